#pragma once
// The inbound half of a served connection: the listener's protocol set and
// the client's first bytes choose one handshake, whose result is the
// accepted request or the reason there is none.

#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/http/inbound.hpp"
#include "protocol/inbound_auth.hpp"
#include "protocol/socks/socks5.hpp"
#include "server/context.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::server {

enum class RequestProtocol : std::uint8_t { Http, H2, H3, WebSocket, Socks4, Socks5, Shadowsocks, Ssr, Trojan, Raw };
// "http", "h2", ..., "raw".
std::string_view request_protocol_label(RequestProtocol p) noexcept;
// The listener protocol of the same name, as routing rules see it.
core::ListenerProtocol listener_protocol_of(RequestProtocol p) noexcept;

enum class ReplyContext : std::uint8_t { Http, H2, H3, WebSocket, Socks4, Socks5, Shadowsocks, Trojan, Raw };
// The reply context every path sets for its protocol.
ReplyContext reply_context_for(RequestProtocol p) noexcept;

struct ConnectRequest {
  protocol::Identity identity;
  core::TargetAddr target;
  core::BoxedStream stream;
  ReplyContext reply_context = ReplyContext::Raw;
  RequestProtocol protocol = RequestProtocol::Raw;
};

struct HttpForwardAccepted {
  protocol::http::HttpForwardRequest request;
};

struct UdpAssociateRequest {
  protocol::Identity identity;
  core::TargetAddr target;   // the address the client declared
  core::BoxedStream stream;  // the control connection
  ReplyContext reply_context = ReplyContext::Socks5;
  RequestProtocol protocol = RequestProtocol::Socks5;
};

struct EchoRequest {
  core::BoxedStream stream;
};

using AcceptedRequest = std::variant<ConnectRequest, HttpForwardAccepted, UdpAssociateRequest, EchoRequest>;

struct AcceptError {
  enum class Kind : std::uint8_t { AuthRejected, Handshake };
  Kind kind = Kind::Handshake;
  std::string message;  // Handshake: the cause's display text

  static AcceptError auth_rejected() { return {Kind::AuthRejected, {}}; }
  static AcceptError handshake(std::string m) { return {Kind::Handshake, std::move(m)}; }
};

inline constexpr std::string_view kNoMatchingProtocol = "no matching protocol for listener";

using SniffVerdict = protocol::http::SniffResult;
inline SniffVerdict sniff_http_method(std::span<const std::uint8_t> bytes) {
  return protocol::http::sniff_http_method(bytes);
}

// The one record of a connection whose client the listener could not serve
// as it asked (wrong protocol, wrong password): the listener and why.
void log_inbound_failure(const ServeContext& ctx, std::string_view reason);
// The same for a connection not yet given a serving context.
void log_inbound_failure(const log::Context& connection, std::string_view listener, std::string_view reason);
// That record for a client the listener's login kept out: "PROTOCOL: wrong
// login for user "NAME"" or "PROTOCOL: no login was sent; ...".
void log_login_refused(const ServeContext& ctx, std::string_view protocol, const protocol::AuthRejected& rejected);

// Runs exactly one inbound handshake on `client` for the context's listener.
// Owns the stream: it ends up inside the request or is dropped.
core::awaitable<std::expected<AcceptedRequest, AcceptError>> accept_request(core::BoxedStream client,
                                                                            const ServeContext& ctx);

}  // namespace corvane::server
