#include "server/dispatch.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "log/log.hpp"
#include "protocol/socks/socks4.hpp"
#include "server/failure.hpp"
#include "server/shadowsocks.hpp"
#include "server/ssr.hpp"
#include "server/trojan.hpp"
#include "uri/redact.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace corvane::server {

namespace {

using core::ListenerProtocol;
using Result = std::expected<AcceptedRequest, AcceptError>;

constexpr std::string_view kAcceptTarget = "corvane_server::accept";
constexpr std::size_t kSniffBuffer = 8192;

std::unexpected<AcceptError> handshake_error(std::string text) {
  return std::unexpected(AcceptError::handshake(std::move(text)));
}

template <class E>
std::unexpected<AcceptError> from_protocol_error(protocol::AcceptError<E> e) {
  if (std::holds_alternative<protocol::AuthRejected>(e)) return std::unexpected(AcceptError::auth_rejected());
  return handshake_error(display(std::get<E>(e)));
}

// A client the listener's login kept out: why, then the error the
// connection server counts.
std::unexpected<AcceptError> login_refused(const ServeContext& ctx, std::string_view protocol,
                                           const protocol::AuthRejected& rejected) {
  log_login_refused(ctx, protocol, rejected);
  return std::unexpected(AcceptError::auth_rejected());
}

// The part of a message a client ended its side in, when its handshake
// failed for that; empty for any other failure.
std::string_view ended_inside(const std::optional<core::IoError>& io, const std::string& part) {
  if (!io || io->kind() != core::IoErrorKind::UnexpectedEof) return {};
  return part;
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
  const auto auth = ctx.inbound_auth();
  const bool login_required = auth.required();
  auto r = co_await protocol::socks::accept_socks5(std::move(client), auth);
  if (!r) {
    if (const auto* rejected = std::get_if<protocol::AuthRejected>(&r.error()))
      co_return login_refused(ctx, "socks5", *rejected);
    using protocol::socks::Socks5ErrorKind;
    const auto& error = std::get<protocol::socks::Socks5Error>(r.error());
    if (error.kind == Socks5ErrorKind::MethodNegotiationFailed) {
      log_inbound_failure(
          ctx, login_required ? "socks5: no offered method is acceptable: the listener requires username/password"
                              : "socks5: no offered method is acceptable: the listener requires no authentication");
    } else if (error.kind == Socks5ErrorKind::UnsupportedCommand) {
      log_inbound_failure(
          ctx, fmt::format("socks5: unsupported command {}{}; only CONNECT and UDP ASSOCIATE are served", error.code,
                           error.code == 0x02 ? " (BIND)" : ""));
    } else if (error.kind == Socks5ErrorKind::Io) {
      // A message cut short is told like HTTP's and SOCKS4's; a client
      // whose connection failed (a reset, ...) has no reason worth a record.
      if (const auto part = ended_inside(error.io, error.detail); !part.empty())
        log_inbound_failure(ctx, fmt::format("socks5: {}", display(protocol::socks::Socks5Error::with_detail(
                                                               Socks5ErrorKind::MalformedMessage,
                                                               fmt::format("unexpected EOF reading {}", part)))));
    } else if (error.kind != Socks5ErrorKind::UnexpectedEof) {
      log_inbound_failure(ctx, fmt::format("socks5: {}", display(error)));
    }
    co_return from_protocol_error(std::move(r.error()));
  }
  if (r->command == protocol::socks::Socks5Command::UdpAssociate) {
    UdpAssociateRequest req{std::move(r->identity), std::move(r->target), std::move(r->stream), ReplyContext::Socks5,
                            RequestProtocol::Socks5};
    co_return Result(std::move(req));
  }
  ConnectRequest req{std::move(r->identity), std::move(r->target), std::move(r->stream), ReplyContext::Socks5,
                     RequestProtocol::Socks5};
  co_return Result(std::move(req));
}

core::awaitable<Result> accept_socks4(core::BoxedStream client, const ServeContext& ctx) {
  auto r = co_await protocol::socks::accept_socks4(std::move(client), ctx.inbound_auth());
  if (!r) {
    if (std::holds_alternative<protocol::AuthRejected>(r.error())) {
      log_inbound_failure(ctx, "socks4: the listener requires username/password, which SOCKS4 cannot send");
    } else if (const auto& error = std::get<protocol::socks::Socks4Error>(r.error());
               error.kind != protocol::socks::Socks4ErrorKind::Io) {
      log_inbound_failure(ctx, fmt::format("socks4: {}", display(error)));
    } else if (const auto part = ended_inside(error.io, error.detail); !part.empty()) {
      // The same words as an end inside the user ID or the domain.
      log_inbound_failure(ctx, fmt::format("socks4: {}", display(protocol::socks::Socks4Error::malformed(
                                                             fmt::format("unexpected EOF reading {}", part)))));
    }
    co_return from_protocol_error(std::move(r.error()));
  }
  ConnectRequest req{std::move(r->identity), std::move(r->target), std::move(r->stream), ReplyContext::Socks4,
                     RequestProtocol::Socks4};
  co_return Result(std::move(req));
}

core::awaitable<Result> accept_http(std::unique_ptr<core::BufferedStream> client, const ServeContext& ctx) {
  auto r = co_await protocol::http::accept_http_forward(std::move(client), ctx.inbound_auth());
  if (!r) {
    if (const auto* rejected = std::get_if<protocol::AuthRejected>(&r.error()))
      co_return login_refused(ctx, "http", *rejected);
    if (const auto& error = std::get<protocol::http::HttpProtocolError>(r.error());
        error.kind != protocol::http::HttpErrorKind::Io) {
      // The parser's words; a request target may carry a login
      // (ftp://user:password@host/), which is masked.
      log_inbound_failure(ctx, uri::redact_uris_in_text(fmt::format("http: {}", display(error))));
    }
    co_return from_protocol_error(std::move(r.error()));
  }
  if (auto* c = std::get_if<protocol::http::HttpConnectRequest>(&*r)) {
    ConnectRequest req{std::move(c->identity), std::move(c->target), std::move(c->stream), ReplyContext::Http,
                       RequestProtocol::Http};
    co_return Result(std::move(req));
  }
  HttpForwardAccepted req{std::move(std::get<protocol::http::HttpForwardRequest>(*r))};
  co_return Result(std::move(req));
}

std::span<const std::uint8_t> sniffed_bytes(const core::BufferedStream& in, std::size_t limit) {
  const auto b = in.buffered();
  return {reinterpret_cast<const std::uint8_t*>(b.data()), std::min(b.size(), limit)};
}

void trace_http(const ServeContext& ctx, std::span<const std::uint8_t> sniffed) {
  CORVANE_EVENT_IN(
      ctx.log, log::Level::Trace, kAcceptTarget,
      fmt::format("detected protocol: http (prefix={})", sniffed.first(std::min<std::size_t>(sniffed.size(), 16))));
}

// A method and its space fit in the first few dozen bytes.
constexpr std::size_t kSniffLimit = 65;

// The client's first bytes in words, for a client no protocol of the
// listener matched.
std::string_view first_bytes_name(const core::BufferedStream& in) {
  const auto bytes = sniffed_bytes(in, kSniffLimit);
  if (bytes.empty()) return "no bytes";
  switch (bytes[0]) {
    case 0x05: return "SOCKS5 greeting";
    case 0x04: return "SOCKS4 request";
    case 0x16: return "TLS handshake";
    default: break;
  }
  if (sniff_http_method(bytes) == SniffVerdict::Http) return "HTTP request";
  return "unrecognised bytes";
}

std::unexpected<AcceptError> no_matching_protocol(const ServeContext& ctx, const core::BufferedStream& in) {
  std::vector<std::string_view> names;
  for (auto p : ctx.listener->protocols) names.push_back(core::fmt_listener_protocol(p));
  log_inbound_failure(ctx,
                      fmt::format("{} on a listener that speaks {}", first_bytes_name(in), fmt::join(names, ", ")));
  return handshake_error(std::string(kNoMatchingProtocol));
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

  // The first bytes are read into the buffer the handshake then reads
  // from: nothing is replayed through another layer, and once the handshake
  // has drained the buffer the stream exposes its socket again.
  auto in = std::make_unique<core::BufferedStream>(std::move(client), kSniffBuffer);
  auto got = co_await in->fill_more();
  if (!got) co_return handshake_error(got.error().message());
  if (*got == 0) co_return handshake_error(core::IoError::early_eof().message());
  const auto byte = static_cast<std::uint8_t>(in->buffered()[0]);

  if (has(set, ListenerProtocol::Socks5) && byte == 0x05) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Trace, kAcceptTarget,
                     fmt::format("detected protocol: socks5 (first_byte={:#04x})", byte));
    co_return co_await accept_socks5(std::move(in), ctx);
  }
  if (has(set, ListenerProtocol::Socks4) && byte == 0x04) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Trace, kAcceptTarget,
                     fmt::format("detected protocol: socks4 (first_byte={:#04x})", byte));
    co_return co_await accept_socks4(std::move(in), ctx);
  }
  if (has(set, ListenerProtocol::Http)) {
    // A client that sends the method in pieces gets two more reads.
    auto verdict = sniff_http_method(sniffed_bytes(*in, kSniffLimit));
    for (int more = 0; verdict == SniffVerdict::NeedMore && more < 2 && in->buffered().size() < kSniffLimit; ++more) {
      auto r = co_await in->fill_more();
      if (!r) co_return handshake_error(r.error().message());
      if (*r == 0) break;
      verdict = sniff_http_method(sniffed_bytes(*in, kSniffLimit));
    }
    if (verdict != SniffVerdict::Http) co_return no_matching_protocol(ctx, *in);
    trace_http(ctx, sniffed_bytes(*in, kSniffLimit));
    co_return co_await accept_http(std::move(in), ctx);
  }
  if (set.size() == 1) {
    // These inbound protocols are served once their codecs exist.
    switch (set[0]) {
      // The first flight is already in the buffer, so a refused client's
      // connection closes with nothing unread (a clean close, not a reset).
      case ListenerProtocol::Shadowsocks: co_return co_await accept_shadowsocks_inbound(std::move(in), ctx);
      case ListenerProtocol::Ssr: co_return co_await accept_ssr_inbound(std::move(in), ctx);
      case ListenerProtocol::Trojan: co_return co_await accept_trojan_inbound(std::move(in), ctx);
      default: break;
    }
  }
  co_return no_matching_protocol(ctx, *in);
}

void log_login_refused(const ServeContext& ctx, std::string_view protocol, const protocol::AuthRejected& rejected) {
  // The user name sent, never the password.
  if (rejected.login_sent) {
    log_inbound_failure(ctx, fmt::format("{}: wrong login for user {}", protocol, debug_text(rejected.username)));
  } else {
    log_inbound_failure(ctx, fmt::format("{}: no login was sent; the listener requires username/password", protocol));
  }
}

void log_inbound_failure(const ServeContext& ctx, std::string_view reason) {
  log_inbound_failure(ctx.log, ctx.listener->name, reason);
}

void log_inbound_failure(const log::Context& connection, std::string_view listener, std::string_view reason) {
  CORVANE_EVENT_IN(connection, log::Level::Info, kAcceptTarget, "inbound handshake failed",
                   log::field("listener", listener), log::field("reason", reason));
}

}  // namespace corvane::server
