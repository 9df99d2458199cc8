#include "protocol/http/hop.hpp"

#include "protocol/http/basic_auth.hpp"
#include "protocol/stream_util.hpp"
#include "protocol/text.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>

namespace corvane::protocol::http {

namespace {

std::unexpected<HttpProtocolError> fail(HttpProtocolError e) { return std::unexpected(std::move(e)); }

bool has_control_byte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string host_text(const core::TargetAddr& t) {
  if (t.host.is_ip() && t.host.ip().is_v6()) return fmt::format("[{}]", t.host.ip().to_string());
  return core::fmt_target_host(t);
}

}  // namespace

HttpResult<std::string> build_connect_request(const core::TargetAddr& target,
                                              const std::optional<core::HopCredentials>& credentials) {
  if (credentials && (has_control_byte(credentials->user) || has_control_byte(credentials->password.expose()))) {
    return fail(HttpProtocolError::of(HttpErrorKind::InvalidCredentials));
  }
  // A name becomes part of the request line, where a bracket or a colon
  // would make it an address.
  if (target.host.is_domain() && !core::is_acceptable_domain(target.host.domain())) {
    return fail(HttpProtocolError::target("host is empty or contains control or forbidden characters"));
  }
  const std::string host = host_text(target);
  std::string req = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, target.port);
  if (credentials) {
    std::string pair = credentials->user + ":" + credentials->password.expose();
    req += "Proxy-Authorization: Basic " + base64_encode(pair) + "\r\n";
    OPENSSL_cleanse(pair.data(), pair.size());
  }
  req += "\r\n";
  return req;
}

core::awaitable<std::expected<core::BoxedStream, HttpProtocolError>> connect_http_hop(
    core::BoxedStream previous, core::TargetAddr target, std::optional<core::HopCredentials> credentials) {
  using Limits = ConnectResponseLimits;
  auto reader = std::make_unique<core::BufferedStream>(std::move(previous), 8192);
  auto request = build_connect_request(target, credentials);
  if (!request) co_return fail(std::move(request.error()));
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*request};
  if (auto w = co_await write_all_flush(*reader, core::as_bytes(*request)); !w) {
    co_return fail(HttpProtocolError::from_io(std::move(w.error())));
  }

  std::string head;
  head.reserve(1024);
  std::size_t line_ends = 0;
  for (;;) {
    if (head.size() >= Limits::max_head_bytes) co_return fail(HttpProtocolError::of(HttpErrorKind::HeaderTooLarge));
    if (reader->buffered().empty()) {
      auto n = co_await reader->fill_more();
      if (!n) co_return fail(HttpProtocolError::from_io(std::move(n.error())));
      if (*n == 0) co_return fail(HttpProtocolError::malformed_response("unexpected EOF reading response"));
    }
    const char c = static_cast<char>(reader->buffered()[0]);
    reader->consume(1);
    head.push_back(c);
    if (c == '\n' && head.size() >= 2 && head[head.size() - 2] == '\r' && ++line_ends > Limits::max_head_lines) {
      co_return fail(HttpProtocolError::of(HttpErrorKind::TooManyHeaders));
    }
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
  }
  if (auto err = utf8_error(head)) {
    co_return fail(HttpProtocolError::malformed_response(fmt::format("invalid UTF-8: {}", *err)));
  }
  auto status = parse_status_line(head, Limits::max_status_line);
  if (!status) co_return fail(std::move(status.error()));
  if (*status >= 200 && *status <= 299) co_return core::BoxedStream(std::move(reader));
  switch (*status) {
    case 403: co_return fail(HttpProtocolError::of(HttpErrorKind::AuthFailed));
    case 407: co_return fail(HttpProtocolError::of(HttpErrorKind::AuthRequired));
    case 502: co_return fail(HttpProtocolError::of(HttpErrorKind::BadGateway));
    case 504: co_return fail(HttpProtocolError::of(HttpErrorKind::GatewayTimeout));
    default: co_return fail(HttpProtocolError::unexpected_status(*status));
  }
}

std::string rewrite_request_head(std::string_view head, const core::TargetAddr& target) {
  const auto lf = head.find('\n');
  std::string_view line = head.substr(0, lf);
  const bool had_cr = line.ends_with('\r');
  if (had_cr) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  if (line.empty() || sp1 == std::string_view::npos) return std::string(head);
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::string(head);
  std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (uri.empty() || uri.front() != '/') return std::string(head);

  std::string out;
  out.reserve(head.size() + 32);
  out.append(line.substr(0, sp1));
  out.append(" http://");
  out.append(core::fmt_target_addr(target));
  out.append(uri);
  out.append(line.substr(sp2));
  if (had_cr) out.push_back('\r');
  if (lf != std::string_view::npos) out.append(head.substr(lf));
  return out;
}

core::awaitable<core::IoResult<std::size_t>> HttpOnlyStream::read_some(core::ByteSpan buf) {
  co_return co_await inner_->read_some(buf);
}

core::awaitable<core::IoResult<std::size_t>> HttpOnlyStream::write_some(core::ConstByteSpan buf) {
  // Bytes of the previous write go out (through every layer) first.
  if (!pending_.empty()) {
    auto f = co_await flush();
    if (!f) co_return std::unexpected(std::move(f.error()));
  }
  const std::size_t n = std::min(buf.size(), kMaxPending - pending_.size());
  pending_.insert(pending_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  co_return n;
}

core::awaitable<core::IoResult<void>> HttpOnlyStream::flush() {
  auto d = co_await drain();
  if (!d) co_return d;
  co_return co_await inner_->flush();
}

core::awaitable<core::IoResult<void>> HttpOnlyStream::shutdown() {
  auto f = co_await flush();
  if (!f) co_return f;
  co_return co_await inner_->shutdown();
}

core::awaitable<core::IoResult<void>> HttpOnlyStream::drain() {
  if (!rewritten_ && pending_.size() >= 4) {
    std::string_view text(reinterpret_cast<const char*>(pending_.data()), pending_.size());
    if (auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
      // The name is printed into a request line.
      if (target_.host.is_domain() && !core::is_acceptable_domain(target_.host.domain())) {
        co_return core::io_fail(core::IoErrorKind::InvalidInput,
                                "httponly target host is empty or contains control or forbidden characters");
      }
      std::string head = rewrite_request_head(text.substr(0, end + 4), target_);
      std::vector<std::byte> rebuilt;
      rebuilt.reserve(head.size() + pending_.size() - (end + 4));
      auto hb = core::as_bytes(head);
      rebuilt.insert(rebuilt.end(), hb.begin(), hb.end());
      rebuilt.insert(rebuilt.end(), pending_.begin() + static_cast<std::ptrdiff_t>(end + 4), pending_.end());
      pending_ = std::move(rebuilt);
      rewritten_ = true;
    }
  }
  std::size_t done = 0;
  while (done < pending_.size()) {
    auto n = co_await inner_->write_some(std::span(pending_).subspan(done));
    if (!n) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
      co_return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
      co_return core::io_fail(core::IoErrorKind::WriteZero, "httponly upstream accepted zero bytes");
    }
    done += *n;
  }
  pending_.clear();
  co_return core::IoResult<void>{};
}

core::BoxedStream connect_httponly_hop(core::BoxedStream previous, core::TargetAddr target) {
  return std::make_unique<HttpOnlyStream>(std::move(previous), std::move(target));
}

}  // namespace corvane::protocol::http
