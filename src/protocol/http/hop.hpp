#pragma once
// Upstream HTTP proxies as hops of a chain: the `http` hop opens a CONNECT
// tunnel; the `httponly` hop sends plain forward requests and only turns the
// first request line into absolute form.

#include "core/chain.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/http/head.hpp"

#include <expected>
#include <optional>
#include <vector>

namespace corvane::protocol::http {

struct ConnectResponseLimits {
  static constexpr std::size_t max_status_line = 1024;
  static constexpr std::size_t max_head_bytes = 32768;
  static constexpr std::size_t max_head_lines = 100;
};

// "CONNECT host:port HTTP/1.1" with a Host line and, with credentials,
// Basic proxy authorisation; then the response head, read a byte at a time
// through an 8192-byte buffer that becomes the returned stream (so bytes
// the proxy sent behind its head are read first). Any 2xx succeeds.
core::awaitable<std::expected<core::BoxedStream, HttpProtocolError>> connect_http_hop(
    core::BoxedStream previous, core::TargetAddr target, std::optional<core::HopCredentials> credentials);

// The CONNECT request bytes, or InvalidCredentials for a control byte in
// the user name or password, or TargetParseError for a name that could
// not stand in a request line.
HttpResult<std::string> build_connect_request(const core::TargetAddr& target,
                                              const std::optional<core::HopCredentials>& credentials);

// Rewrites the request line of a complete head from origin form to
// "http://host:port/..." for `target`; any other line (absolute form,
// authority form, "*", malformed) comes back unchanged.
std::string rewrite_request_head(std::string_view head, const core::TargetAddr& target);

// The stream of an `httponly` hop. Writes are buffered (at most 65536 bytes
// per call) and reach the upstream on the next write, flush or shutdown;
// the first complete head that passes through is rewritten, nothing after.
class HttpOnlyStream final : public core::ProxyStream {
public:
  HttpOnlyStream(core::BoxedStream inner, core::TargetAddr target)
      : inner_(std::move(inner)), target_(std::move(target)) {}

  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override;
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override;
  core::awaitable<core::IoResult<void>> flush() override;
  core::awaitable<core::IoResult<void>> shutdown() override;
  core::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  core::tcp::socket* transport_socket() noexcept override { return inner_->transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return inner_->unsent_bytes(); }

  static constexpr std::size_t kMaxPending = 65536;

private:
  core::awaitable<core::IoResult<void>> drain();

  std::vector<std::byte> pending_;
  core::BoxedStream inner_;
  core::TargetAddr target_;
  bool rewritten_ = false;
};

// No handshake; never fails.
core::BoxedStream connect_httponly_hop(core::BoxedStream previous, core::TargetAddr target);

}  // namespace corvane::protocol::http
