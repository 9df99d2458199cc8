#pragma once
// The listening side of HTTP/1 proxying: the method sniff of mixed
// listeners, the intake that reads a proxy request head, tells CONNECT from
// forward requests and authenticates the client, and the fixed answers.

#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/failure_class.hpp"
#include "protocol/http/head.hpp"
#include "protocol/inbound_auth.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

namespace corvane::protocol::http {

enum class SniffResult : std::uint8_t { Http, NeedMore, NotHttp };
// On the first bytes of a connection: a method of 1 to 16 letters or "-"
// followed by a space.
SniffResult sniff_http_method(std::span<const std::uint8_t> first_bytes);

// "host:port" of a CONNECT request line, read by core::parse_request_target
// (as the explainers read theirs); the port is mandatory.
// TargetParseError texts: "unclosed bracket in IPv6 address", "missing port",
// "expected ':' between IPv6 address and port", "missing port in authority",
// "empty host", "invalid port: {}", "invalid IPv6 address: {}".
HttpResult<core::TargetAddr> parse_connect_authority(std::string_view authority);

// A CONNECT request. The stream is the intake's buffered reader: bytes the
// client sent behind the head come first. The connection server answers with
// send_connect_established or send_http_failure_reply.
struct HttpConnectRequest {
  core::TargetAddr target;
  Identity identity;
  core::BoxedStream stream;
};

// A forward request, parsed by read_request_head's rules; the stream is
// positioned at the body, with whatever the client sent behind the head
// still buffered. Goes to serve_forward_request.
struct HttpForwardRequest {
  HttpRequestHead head;
  Identity identity;
  std::unique_ptr<core::BufferedStream> stream;
};

using HttpAccepted = std::variant<HttpConnectRequest, HttpForwardRequest>;

// Reads the head (at most 32768 bytes and 128 lines, through an 8192-byte
// buffered reader) and authenticates when the listener has credentials:
// CONNECT requests by the last Proxy-Authorization header, forward requests
// by the first. Missing or wrong credentials are answered with the 407 reply
// and end as AuthRejected; head faults end with their error and no answer.
core::awaitable<std::expected<HttpAccepted, AcceptError<HttpProtocolError>>> accept_http_forward(
    core::BoxedStream client, InboundAuth auth);
// The same over a reader that may already hold the first bytes (the
// protocol sniff); at least 8192 bytes of capacity.
core::awaitable<std::expected<HttpAccepted, AcceptError<HttpProtocolError>>> accept_http_forward(
    std::unique_ptr<core::BufferedStream> reader, InboundAuth auth);

// A later request on a kept-alive forward connection, authenticated as a
// first forward request is: by its own first Proxy-Authorization line, with
// the same reuse rules; a refused login is answered with the 407 reply and
// ends as AuthRejected. Head faults end with their error and no answer.
struct HttpNextRequest {
  HttpRequestHead head;
  Identity identity;
};
core::awaitable<std::expected<HttpNextRequest, AcceptError<HttpProtocolError>>> accept_next_forward_request(
    core::BufferedStream& reader, const InboundAuth& auth);

// The 407 answer (127 bytes), written whole and flushed.
core::awaitable<core::IoResult<void>> send_proxy_auth_required(core::ProxyStream& s);
// 504 for a timeout, 403 for a policy refusal, 502 for anything else;
// written whole, not flushed.
core::awaitable<core::IoResult<void>> send_http_failure_reply(core::ProxyStream& s, const FailureClass& failure);
// "HTTP/1.1 200 Connection Established", written whole and flushed.
core::awaitable<core::IoResult<void>> send_connect_established(core::ProxyStream& s);

inline constexpr std::string_view kProxyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corvane\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kGatewayTimeout = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace corvane::protocol::http
