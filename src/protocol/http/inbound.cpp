#include "protocol/http/inbound.hpp"

#include "protocol/http/basic_auth.hpp"
#include "protocol/http/head.hpp"
#include "protocol/stream_util.hpp"
#include "protocol/text.hpp"

#include <fmt/format.h>

namespace corvane::protocol::http {

namespace {

using core::BufferedStream;

std::unexpected<AcceptError<HttpProtocolError>> accept_fail(HttpProtocolError e) {
  return std::unexpected(AcceptError<HttpProtocolError>(std::move(e)));
}

bool is_method_byte(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

// Splits a header line at its first ":", both halves trimmed.
std::optional<std::pair<std::string_view, std::string_view>> split_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

bool is_proxy_authorization(std::string_view name) { return iequals_ascii(name, "proxy-authorization"); }

// The proxy request head, line by line through the buffered reader.
core::awaitable<HttpResult<std::string>> read_proxy_request_head(BufferedStream& in) {
  std::string head;
  head.reserve(1024);
  std::size_t crlf_lines = 0;
  for (;;) {
    if (head.size() >= kMaxHeadBytes) co_return std::unexpected(HttpProtocolError::of(HttpErrorKind::HeaderTooLarge));
    const std::size_t allowed = kMaxHeadBytes + 1 - head.size();
    std::string line;
    bool eof = false;
    while (line.size() < allowed && (line.empty() || line.back() != '\n')) {
      if (in.buffered().empty()) {
        auto n = co_await in.fill_more();
        if (!n) co_return std::unexpected(HttpProtocolError::from_io(std::move(n.error())));
        if (*n == 0) {
          eof = true;
          break;
        }
      }
      auto avail = in.buffered();
      std::size_t take = std::min(avail.size(), allowed - line.size());
      std::size_t k = 0;
      while (k < take) {
        char c = static_cast<char>(avail[k++]);
        line.push_back(c);
        if (c == '\n') break;
      }
      in.consume(k);
    }
    if (line.empty() || (eof && line.back() != '\n' && head.size() + line.size() <= kMaxHeadBytes)) {
      co_return std::unexpected(HttpProtocolError::malformed_request("unexpected EOF reading request"));
    }
    if (head.size() + line.size() > kMaxHeadBytes) {
      co_return std::unexpected(HttpProtocolError::of(HttpErrorKind::HeaderTooLarge));
    }
    head += line;
    if (line.size() >= 2 && line.ends_with("\r\n") && ++crlf_lines >= kMaxRequestHeaderLines + 1) {
      co_return std::unexpected(HttpProtocolError::of(HttpErrorKind::TooManyHeaders));
    }
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) co_return head;
  }
}

// The login a head presents, judged by the listener's rules: a fresh reuse
// entry lets the client in with its identity; otherwise CONNECT requests by
// the last Proxy-Authorization header that decodes, forward requests by the
// first Proxy-Authorization line. A user name is recorded for reuse (which
// renews a reused entry).
std::expected<Identity, AuthRejected> authenticate_head(const std::vector<std::string_view>& lines, bool is_connect,
                                                        const InboundAuth& auth) {
  if (!auth.required()) return Identity{};
  Identity identity;
  if (auto hit = auth.lookup_reuse()) {
    identity = hit->identity;
  } else {
    std::optional<BasicCredentials> presented;
    if (is_connect) {
      // A later undecodable header does not undo an earlier one.
      for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        auto h = split_header_line(lines[i]);
        if (!h || !is_proxy_authorization(h->first)) continue;
        if (auto decoded = decode_basic_credentials(h->second)) presented = std::move(decoded);
      }
    } else {
      for (auto line : lines) {
        auto h = split_header_line(line);
        if (h && is_proxy_authorization(h->first)) {
          presented = decode_basic_credentials(h->second);
          break;
        }
      }
    }
    if (!presented ||
        !check_listener_credentials(*auth.credentials, presented->username, presented->password.expose())) {
      if (!presented) return std::unexpected(AuthRejected{});
      return std::unexpected(AuthRejected{true, std::move(presented->username)});
    }
    identity = ClientIdentity::user_name(std::move(presented->username));
  }
  if (identity && identity->kind == ClientIdentity::Kind::UserName) auth.record_reuse(identity);
  return identity;
}

// The 407 answer, then the end of a refused login.
core::awaitable<std::unexpected<AcceptError<HttpProtocolError>>> refuse_login(BufferedStream& reader,
                                                                              AuthRejected rejected) {
  (void)co_await send_proxy_auth_required(reader);
  co_return std::unexpected(AcceptError<HttpProtocolError>(std::move(rejected)));
}

}  // namespace

SniffResult sniff_http_method(std::span<const std::uint8_t> first) {
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == ' ') return i >= 1 && i <= 16 ? SniffResult::Http : SniffResult::NotHttp;
    if (!is_method_byte(first[i]) || i >= 16) return SniffResult::NotHttp;
  }
  return SniffResult::NeedMore;
}

HttpResult<core::TargetAddr> parse_connect_authority(std::string_view a) {
  if (a.find('@') != std::string_view::npos) return std::unexpected(login_in_target(a));
  // The explainers read their target with the same function, so they give
  // what a CONNECT does; only the words are CONNECT's own.
  auto target = core::parse_request_target(a);
  if (target) return std::move(*target);
  const core::TargetAddrError& e = target.error();
  auto target_fail = [](std::string t) { return std::unexpected(HttpProtocolError::target(std::move(t))); };
  using S = core::TargetSyntax;
  switch (e.syntax) {
    case S::UnclosedBracket: return target_fail("unclosed bracket in IPv6 address");
    case S::BracketedNotAnAddress: return target_fail("invalid IPv6 address: invalid IP address syntax");
    case S::NothingAfterBracket: return target_fail("missing port");
    case S::NoColonAfterBracket: return target_fail("expected ':' between IPv6 address and port");
    case S::MissingPort: return target_fail("missing port in authority");
    case S::InvalidPort: return target_fail(fmt::format("invalid port: {}", e.detail));
    case S::UnbracketedIpv6:
    case S::None: break;
  }
  if (e.host_fault == core::HostFault::Empty) return target_fail("empty host");
  return target_fail(e.message);
}

core::awaitable<std::expected<HttpAccepted, AcceptError<HttpProtocolError>>> accept_http_forward(
    core::BoxedStream client, InboundAuth auth) {
  co_return co_await accept_http_forward(std::make_unique<BufferedStream>(std::move(client), 8192), std::move(auth));
}

core::awaitable<std::expected<HttpAccepted, AcceptError<HttpProtocolError>>> accept_http_forward(
    std::unique_ptr<core::BufferedStream> reader, InboundAuth auth) {
  auto raw = co_await read_proxy_request_head(*reader);
  if (!raw) co_return accept_fail(std::move(raw.error()));

  const std::string text = utf8_lossy(*raw);
  auto first = split_whitespace(text);
  const bool is_connect = !first.empty() && to_lower_ascii(first[0]) == "connect";
  auto lines = split_crlf(text);

  std::optional<core::TargetAddr> connect_target;
  if (is_connect) {
    auto parts = split_whitespace(lines[0]);
    if (parts.size() != 3) {
      co_return accept_fail(
          HttpProtocolError::malformed_request(fmt::format("expected 3 parts in request line, got {}", parts.size())));
    }
    auto target = parse_connect_authority(parts[1]);
    if (!target) co_return accept_fail(std::move(target.error()));
    connect_target = std::move(*target);
  }

  auto identity = authenticate_head(lines, is_connect, auth);
  if (!identity) co_return co_await refuse_login(*reader, std::move(identity.error()));

  if (is_connect) {
    co_return HttpAccepted(HttpConnectRequest{std::move(*connect_target), std::move(*identity), std::move(reader)});
  }
  // The head is complete and already in hand; parsing it again from the
  // start with the forward rules is the same as replaying it.
  auto head = parse_request_head(*raw);
  if (!head) co_return accept_fail(std::move(head.error()));
  co_return HttpAccepted(HttpForwardRequest{std::move(*head), std::move(*identity), std::move(reader)});
}

core::awaitable<std::expected<HttpNextRequest, AcceptError<HttpProtocolError>>> accept_next_forward_request(
    core::BufferedStream& reader, const InboundAuth& auth) {
  auto raw = co_await read_proxy_request_head(reader);
  if (!raw) co_return accept_fail(std::move(raw.error()));
  const std::string text = utf8_lossy(*raw);
  // Whatever its method, a later request is a forward request: its login is
  // judged by the forward rules, before the head is parsed.
  auto identity = authenticate_head(split_crlf(text), false, auth);
  if (!identity) co_return co_await refuse_login(reader, std::move(identity.error()));
  auto head = parse_request_head(*raw);
  if (!head) co_return accept_fail(std::move(head.error()));
  co_return HttpNextRequest{std::move(*head), std::move(*identity)};
}

core::awaitable<core::IoResult<void>> send_proxy_auth_required(core::ProxyStream& s) {
  co_return co_await write_all_flush(s, core::as_bytes(kProxyAuthRequired));
}

core::awaitable<core::IoResult<void>> send_http_failure_reply(core::ProxyStream& s, const FailureClass& failure) {
  std::string_view reply = kBadGateway;
  if (failure.kind == FailureKind::Timeout) reply = kGatewayTimeout;
  if (failure.kind == FailureKind::PolicyDenied) reply = kForbidden;
  co_return co_await core::write_all(s, core::as_bytes(reply));
}

core::awaitable<core::IoResult<void>> send_connect_established(core::ProxyStream& s) {
  co_return co_await write_all_flush(s, core::as_bytes(kConnectionEstablished));
}

}  // namespace corvane::protocol::http
