#include "server/websocket.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/timer.hpp"
#include "protocol/hop_error.hpp"
#include "protocol/websocket/tunnel.hpp"
#include "server/dispatch.hpp"
#include "server/execute.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane::server {

namespace {

namespace asio = core::asio;
namespace ws = protocol::websocket;
using namespace asio::experimental::awaitable_operators;

core::awaitable<core::HopResult> run_hop(core::BoxedStream stream, std::string url) {
  auto r = co_await ws::websocket_client_connect(std::move(stream), std::move(url), ws::kWsMaxMessageSize);
  if (!r) co_return std::unexpected(protocol::to_hop_error(std::move(r.error())));
  co_return std::move(*r);
}

ConnectionSummary cancelled_summary(const std::string& target) {
  ConnectionSummary s;
  s.outcome = ConnectionOutcome::Cancelled;
  s.failure = ConnectionFailure::Cancelled;
  s.protocol = "websocket";
  s.target = target;
  s.route = "websocket-cancelled";
  return s;
}

}  // namespace

core::awaitable<core::HopResult> WebSocketHopHandler::connect(core::BoxedStream stream, const core::TargetAddr&,
                                                              const core::ChainHop& hop, std::size_t) const {
  // The URL is settled now: the operation holds nothing of the hop.
  return run_hop(std::move(stream), ws::ws_hop_url(hop.host, hop.port, hop.tls));
}

core::awaitable<std::expected<void, std::string>> serve_websocket_connection(
    ServeContext ctx, core::BoxedStream client, core::CancellationToken token,
    std::chrono::nanoseconds handshake_timeout) {
  if (!ctx.listener->fixed_target) co_return std::unexpected(std::string(kWebSocketNeedsFixedTarget));
  const core::TargetAddr target = *ctx.listener->fixed_target;

  // A client address the reuse table admits is not asked for credentials.
  const protocol::InboundAuth auth = ctx.inbound_auth();
  protocol::Identity identity;
  std::shared_ptr<const protocol::ListenerCredentials> expected;
  bool reused = false;
  if (auth.required()) {
    if (auto hit = auth.lookup_reuse()) {
      identity = hit->identity;
      reused = true;
    } else {
      expected = auth.credentials;
    }
  }

  std::expected<ws::WsAccepted, ws::WebSocketError> accepted = std::unexpected(ws::WebSocketError::handshake({}));
  {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex);
    if (const auto limit = core::deadline_after(handshake_timeout)) {
      deadline.expires_at(*limit);
    } else {
      deadline.expires_after(std::chrono::hours(24 * 365));
    }
    auto raced =
        co_await (ws::accept_websocket(std::move(client), std::move(expected), ws::kWsMaxMessageSize, ctx.log) ||
                  core::timer_expired(deadline) || token.cancelled());
    if (raced.index() == 1 && std::get<1>(raced)) {
      co_return std::unexpected(fmt_websocket_error(ws::WebSocketError::handshake("handshake timed out")));
    }
    if (raced.index() != 0) co_return std::unexpected(std::string("connection cancelled"));
    accepted = std::move(std::get<0>(raced));
  }
  if (!accepted) {
    if (const auto& refused = accepted.error().refused) log_login_refused(ctx, "websocket", *refused);
    co_return std::unexpected(fmt_websocket_error(accepted.error()));
  }
  if (!reused) {
    if (accepted->identity) identity = std::move(accepted->identity);
    auth.record_reuse(identity);
  }

  ConnectRequest req;
  req.identity = std::move(identity);
  req.target = target;
  req.stream = std::move(accepted->stream);
  req.protocol = RequestProtocol::WebSocket;
  req.reply_context = reply_context_for(RequestProtocol::WebSocket);
  if (ctx.metrics) ctx.metrics->record_connection_opened();
  auto done = co_await (execute_request(AcceptedRequest(std::move(req)), ctx) || token.cancelled());
  ConnectionSummary summary = done.index() == 0 ? std::move(std::get<0>(done)) : cancelled_summary(target_text(target));
  if (ctx.metrics) ctx.metrics->record_connection_completed(summary);
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::server
