#pragma once
// The HTTP forward proxy: serves absolute-form requests of one client
// connection, each over a fresh outbound connection, streaming bodies
// through fixed-size buffers.

#include "core/stream.hpp"
#include "log/log.hpp"
#include "protocol/failure_class.hpp"
#include "protocol/http/head.hpp"
#include "protocol/inbound_auth.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvane::core {
class CancelScope;
}

namespace corvane::protocol::http {

struct ForwardLimits {
  static constexpr std::size_t max_chunk_line = 1024;
  static constexpr std::uint64_t max_chunk_size = 64ull << 20;
  static constexpr std::uint64_t max_body_size = 64ull << 20;
  static constexpr std::size_t max_trailer_line = 8192;
  static constexpr std::size_t max_trailer_bytes = 32768;
  static constexpr std::size_t max_response_chunk_line = 1024;
  static constexpr std::uint64_t max_response_chunk_size = 64ull << 20;
  static constexpr std::size_t max_response_trailer_line = 8192;
  static constexpr std::size_t max_response_trailer_bytes = 65536;
  static constexpr std::size_t max_informational_responses = 8;
};

// Opens the outbound connection of one request, routed for the identity that
// request proved. The connection server implements it with its router and
// chain connector and keeps the route fields of the latest request itself.
// A rejecting route is PolicyDenied.
class ForwardOutbound {
public:
  virtual ~ForwardOutbound() = default;
  virtual core::awaitable<std::expected<core::BoxedStream, FailureClass>> open(const core::TargetAddr& target,
                                                                               const Identity& identity) = 0;
  // The connection's log context, written before the path's own events.
  virtual const log::Context* log_context() const noexcept { return nullptr; }
  // How long a kept-alive connection waits for its next request head,
  // counted from the end of the previous response; nullopt: no limit.
  virtual std::optional<std::chrono::nanoseconds> next_head_timeout() const noexcept { return std::nullopt; }
  // The connection task's scope when the forward path runs on the task's
  // own coroutine (see core::run_bounded); nullptr otherwise.
  virtual core::CancelScope* scope() const noexcept { return nullptr; }
};

// How the connection ended. What the client received, and the completion
// record the connection server makes of it:
enum class ForwardEnding : std::uint8_t {
  Completed,           // complete responses          -> Completed
  ExpectationRefused,  // the 417 answer              -> ClientProtocolError, Protocol
  Rejected,            // the 403 answer              -> the rejected summary
  ConnectFailed,       // 504 (timeout) or 502        -> RouteFailed, from `failure`
  HeadNotSent,         // 502                         -> RelayFailed, Relay
  RequestBodyFailed,   // nothing, both streams shut  -> ClientProtocolError, Protocol
  UpgradeRefused,      // the 501 answer              -> RelayFailed, Protocol
  ResponseFailed,      // nothing further             -> RelayFailed, Relay
  LoginRefused,        // a later request's 407       -> AuthenticationFailed
};

struct ForwardSummary {
  ForwardEnding ending = ForwardEnding::Completed;
  std::string target;                         // "host:port" of the latest request
  std::uint64_t bytes_upstream = 0;           // request heads and bodies sent upstream
  std::uint64_t bytes_downstream = 0;         // response heads and bodies sent to the client
  std::size_t requests = 0;                   // requests started
  std::optional<FailureClass> failure;        // Rejected, ConnectFailed
  std::optional<HttpProtocolError> error;     // the fault behind the other failed endings
  std::optional<AuthRejected> login_refused;  // LoginRefused: what the refused request sent
};

// Serves `first`, whose login the intake checked and which proved
// `identity`, and, while both sides allow persistence, the requests that
// follow on `client`; each of those is authenticated by `auth` on its own
// (accept_next_forward_request) and routed for its own identity. Never fails:
// every ending is in the summary. The outbound opener must outlive the call.
core::awaitable<ForwardSummary> serve_forward_request(std::unique_ptr<core::BufferedStream> client,
                                                      HttpRequestHead first, Identity identity, InboundAuth auth,
                                                      ForwardOutbound& outbound);

inline constexpr std::string_view kExpectationFailed = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kNotImplemented = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n";

}  // namespace corvane::protocol::http
