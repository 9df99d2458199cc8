#include "server/dispatch.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "log/log.hpp"
#include "protocol/socks/socks4.hpp"
#include "server/prefixed_stream.hpp"
#include "server/shadowsocks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace corvane::server {

namespace {

using core::ListenerProtocol;
using Result = std::expected<AcceptedRequest, AcceptError>;

constexpr std::string_view kAcceptTarget = "corvane_server::accept";

std::unexpected<AcceptError> handshake_error(std::string text) {
  return std::unexpected(AcceptError::handshake(std::move(text)));
}

template <class E>
std::unexpected<AcceptError> from_protocol_error(protocol::AcceptError<E> e) {
  if (std::holds_alternative<protocol::AuthRejected>(e)) return std::unexpected(AcceptError::auth_rejected());
  return handshake_error(display(std::get<E>(e)));
}

bool has(const std::vector<ListenerProtocol>& set, ListenerProtocol p) {
  return std::find(set.begin(), set.end(), p) != set.end();
}

core::awaitable<Result> accept_raw(core::BoxedStream client, const ServeContext& ctx) {
  if (!ctx.listener->fixed_target) co_return handshake_error("raw listener requires fixed_target");
  ConnectRequest req{std::nullopt, *ctx.listener->fixed_target, std::move(client), ReplyContext::Raw,
                     RequestProtocol::Raw};
  co_return Result(std::move(req));
}

core::awaitable<Result> accept_socks5(core::BoxedStream client, const ServeContext& ctx) {
  auto r = co_await protocol::socks::accept_socks5(std::move(client), ctx.inbound_auth());
  if (!r) co_return from_protocol_error(std::move(r.error()));
  if (r->command == protocol::socks::Socks5Command::UdpAssociate) {
    UdpAssociateRequest req{std::move(r->identity), std::move(r->target), std::move(r->stream),
                            ReplyContext::Socks5, RequestProtocol::Socks5};
    co_return Result(std::move(req));
  }
  ConnectRequest req{std::move(r->identity), std::move(r->target), std::move(r->stream), ReplyContext::Socks5,
                     RequestProtocol::Socks5};
  co_return Result(std::move(req));
}

core::awaitable<Result> accept_socks4(core::BoxedStream client, const ServeContext& ctx) {
  auto r = co_await protocol::socks::accept_socks4(std::move(client), ctx.inbound_auth());
  if (!r) co_return from_protocol_error(std::move(r.error()));
  ConnectRequest req{std::move(r->identity), std::move(r->target), std::move(r->stream), ReplyContext::Socks4,
                     RequestProtocol::Socks4};
  co_return Result(std::move(req));
}

core::awaitable<Result> accept_http(core::BoxedStream client, const ServeContext& ctx) {
  auto r = co_await protocol::http::accept_http_forward(std::move(client), ctx.inbound_auth());
  if (!r) co_return from_protocol_error(std::move(r.error()));
  if (auto* c = std::get_if<protocol::http::HttpConnectRequest>(&*r)) {
    ConnectRequest req{std::move(c->identity), std::move(c->target), std::move(c->stream), ReplyContext::Http,
                       RequestProtocol::Http};
    co_return Result(std::move(req));
  }
  HttpForwardAccepted req{std::move(std::get<protocol::http::HttpForwardRequest>(*r))};
  co_return Result(std::move(req));
}

void trace_http(const std::vector<std::uint8_t>& sniffed) {
  CORVANE_EVENT(log::Level::Trace, kAcceptTarget,
                fmt::format("detected protocol: http (prefix={})",
                            std::span(sniffed.data(), std::min<std::size_t>(sniffed.size(), 16))));
}

// One read of up to 32 bytes appended to `sniffed`.
core::awaitable<core::IoResult<void>> sniff_more(core::ProxyStream& s, std::vector<std::uint8_t>& sniffed) {
  std::array<std::byte, 32> buf{};
  auto n = co_await s.read_some(buf);
  if (!n) co_return std::unexpected(std::move(n.error()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
  sniffed.insert(sniffed.end(), p, p + *n);
  co_return core::IoResult<void>{};
}

}  // namespace

std::string_view request_protocol_label(RequestProtocol p) noexcept {
  static constexpr std::string_view labels[] = {"http",   "h2",          "h3",  "websocket", "socks4",
                                                "socks5", "shadowsocks", "ssr", "trojan",    "raw"};
  return labels[static_cast<std::size_t>(p)];
}

core::ListenerProtocol listener_protocol_of(RequestProtocol p) noexcept {
  switch (p) {
    case RequestProtocol::Http: return ListenerProtocol::Http;
    case RequestProtocol::H2: return ListenerProtocol::H2;
    case RequestProtocol::H3: return ListenerProtocol::H3;
    case RequestProtocol::WebSocket: return ListenerProtocol::WebSocket;
    case RequestProtocol::Socks4: return ListenerProtocol::Socks4;
    case RequestProtocol::Socks5: return ListenerProtocol::Socks5;
    case RequestProtocol::Shadowsocks: return ListenerProtocol::Shadowsocks;
    case RequestProtocol::Ssr: return ListenerProtocol::Ssr;
    case RequestProtocol::Trojan: return ListenerProtocol::Trojan;
    case RequestProtocol::Raw: return ListenerProtocol::Raw;
  }
  return ListenerProtocol::Raw;
}

ReplyContext reply_context_for(RequestProtocol p) noexcept {
  switch (p) {
    case RequestProtocol::Http: return ReplyContext::Http;
    case RequestProtocol::H2: return ReplyContext::H2;
    case RequestProtocol::H3: return ReplyContext::H3;
    case RequestProtocol::WebSocket: return ReplyContext::WebSocket;
    case RequestProtocol::Socks4: return ReplyContext::Socks4;
    case RequestProtocol::Socks5: return ReplyContext::Socks5;
    case RequestProtocol::Shadowsocks:
    case RequestProtocol::Ssr: return ReplyContext::Shadowsocks;
    case RequestProtocol::Trojan: return ReplyContext::Trojan;
    case RequestProtocol::Raw: return ReplyContext::Raw;
  }
  return ReplyContext::Raw;
}

core::awaitable<Result> accept_request(core::BoxedStream client, const ServeContext& ctx) {
  const auto& set = ctx.listener->protocols;
  if (set.size() == 1 && set[0] == ListenerProtocol::Raw) co_return co_await accept_raw(std::move(client), ctx);
  if (set.size() == 1 && set[0] == ListenerProtocol::Echo) {
    EchoRequest req{std::move(client)};
    co_return Result(std::move(req));
  }

  std::array<std::byte, 1> first{};
  auto got = co_await client->read_some(first);
  if (!got) co_return handshake_error(got.error().message());
  if (*got == 0) co_return handshake_error(core::IoError::early_eof().message());
  const auto byte = static_cast<std::uint8_t>(first[0]);

  if (has(set, ListenerProtocol::Socks5) && byte == 0x05) {
    CORVANE_EVENT(log::Level::Trace, kAcceptTarget, fmt::format("detected protocol: socks5 (first_byte={:#04x})", byte));
    auto s = std::make_unique<PrefixedStream>(std::vector<std::uint8_t>{byte}, std::move(client));
    co_return co_await accept_socks5(std::move(s), ctx);
  }
  if (has(set, ListenerProtocol::Socks4) && byte == 0x04) {
    CORVANE_EVENT(log::Level::Trace, kAcceptTarget, fmt::format("detected protocol: socks4 (first_byte={:#04x})", byte));
    auto s = std::make_unique<PrefixedStream>(std::vector<std::uint8_t>{byte}, std::move(client));
    co_return co_await accept_socks4(std::move(s), ctx);
  }
  if (has(set, ListenerProtocol::Http)) {
    std::vector<std::uint8_t> sniffed{byte};
    sniffed.reserve(65);
    if (auto r = co_await sniff_more(*client, sniffed); !r) co_return handshake_error(r.error().message());
    auto verdict = sniff_http_method(sniffed);
    if (verdict == SniffVerdict::NeedMore) {
      if (auto r = co_await sniff_more(*client, sniffed); !r) co_return handshake_error(r.error().message());
      verdict = sniff_http_method(sniffed);
      if (verdict == SniffVerdict::Http) {
        trace_http(sniffed);
        auto s = std::make_unique<PrefixedStream>(std::move(sniffed), std::move(client));
        co_return co_await accept_http(std::move(s), ctx);
      }
      co_return handshake_error(std::string(kNoMatchingProtocol));
    }
    if (verdict == SniffVerdict::NotHttp) co_return handshake_error(std::string(kNoMatchingProtocol));
    trace_http(sniffed);
    auto s = std::make_unique<PrefixedStream>(std::move(sniffed), std::move(client));
    co_return co_await accept_http(std::move(s), ctx);
  }
  if (set.size() == 1) {
    // These inbound protocols are served once their codecs exist.
    switch (set[0]) {
      case ListenerProtocol::Shadowsocks: co_return co_await accept_shadowsocks_inbound(byte, std::move(client), ctx);
      case ListenerProtocol::Ssr: co_return handshake_error("ssr inbound is not supported yet");
      case ListenerProtocol::Trojan: co_return handshake_error("trojan inbound is not supported yet");
      default: break;
    }
  }
  co_return handshake_error(std::string(kNoMatchingProtocol));
}

}  // namespace corvane::server
