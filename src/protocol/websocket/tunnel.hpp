#pragma once
// The WebSocket tunnel: one proxied byte stream inside one WebSocket
// connection, on both sides. Each write is one Binary message; the payloads
// of received Binary messages, in order, are the bytes read.
//
// The tunnel stream keeps the ProxyStream rules, with these choices:
//  - a Binary message's bytes are handed out as its frames arrive, across
//    as many reads as they need, not held until the message is whole: a
//    Close inside a fragmented message ends the stream after every byte
//    taken before it (a message over max_message_size fails the read at
//    the frame header that passes the limit);
//  - an empty Binary message is skipped (it is not the end of the stream)
//    and a zero-byte write sends nothing;
//  - Text and Pong messages are skipped, a Ping is answered;
//  - a Close (or the end of the connection) is the end of the stream;
//  - on the listening side shutdown() flushes and sends a Close, so the
//    client sees the end of the target's direction at once; reading goes on
//    until the client's Close comes back;
//  - on the listening side a client's Close is answered at once and ends
//    the client's side in order, as a TCP close(): what is written after
//    it is dropped (drops_writes()), and only a reset of its connection
//    counts as the client gone;
//  - on the listening side a client that half-closes its TCP connection
//    without a Close still gets what is written, in Binary messages, and
//    the Close at shutdown();
//  - on the hop shutdown() only flushes: the Close is sent when the stream
//    is dropped, so data still coming the other way is not cut off by a
//    half-close (the listener would end both directions).

#include "core/stream.hpp"
#include "log/log.hpp"
#include "protocol/inbound_auth.hpp"
#include "protocol/websocket/error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::protocol::websocket {

struct WsUrl {
  bool tls = false;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
};

// "ws://host:port" or "wss://host:port"; an IPv6 host in brackets.
std::string ws_hop_url(std::string_view host, std::uint16_t port, bool tls);
// The inverse of ws_hop_url: a scheme, a host and a decimal port, nothing
// after them. Anything else: the reason.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);
// The Host header of a URL: "host:port", an IPv6 host in brackets.
std::string ws_host_header(const WsUrl& url);

// The user name a "proxy-authorization" value proves against `expected`:
// visible ASCII and tabs only, "Basic " in this case, then the strict
// Base64 of "user:password". Both halves are compared in constant time.
std::optional<std::string> check_ws_proxy_authorization(std::string_view value, const ListenerCredentials& expected);

// Client opening handshake over `stream` for `url` (request target "/",
// Host from the URL, no subprotocol, extension or other header). Every
// failure is Connect with the library's reason; the stream is released.
core::awaitable<std::expected<core::BoxedStream, WebSocketError>> websocket_client_connect(
    core::BoxedStream stream, std::string url, std::size_t max_message_size = kWsMaxMessageSize);

struct WsAccepted {
  core::BoxedStream stream;
  Identity identity;  // the user name, when credentials were checked
};

// Server opening handshake over an accepted stream. With `expected`, the
// upgrade must carry a matching "proxy-authorization" value; a request
// without one is answered 407 and refused. Every failure is Handshake.
// Safe to abandon midway (through asio cancellation).
core::awaitable<std::expected<WsAccepted, WebSocketError>> accept_websocket(
    core::BoxedStream stream, std::shared_ptr<const ListenerCredentials> expected,
    std::size_t max_message_size = kWsMaxMessageSize, log::Context log_context = {});

}  // namespace corvane::protocol::websocket
