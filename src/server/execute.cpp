#include "server/execute.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/relay.hpp"
#include "core/timer.hpp"
#include "log/log.hpp"
#include "protocol/http/forward.hpp"
#include "protocol/http/h2_session.hpp"
#include "server/outbound.hpp"
#include "server/reply.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <array>
#include <vector>

namespace corvane::server {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kExecTarget = "corvane_server::execute";

std::string_view relay_reason_name(core::RelayCloseReason r) {
  switch (r) {
    case core::RelayCloseReason::ClientClosed: return "ClientClosed";
    case core::RelayCloseReason::ServerClosed: return "ServerClosed";
    case core::RelayCloseReason::BothClosed: return "BothClosed";
    case core::RelayCloseReason::Error: return "Error";
  }
  return "Error";
}

routing::RouteContext route_context(const ServeContext& ctx, const core::TargetAddr& target,
                                    const protocol::Identity& identity, RequestProtocol protocol) {
  std::optional<std::string_view> id;
  if (identity) id = identity->name;
  return routing::RouteContext{
      target, ctx.peer, ctx.listener->name, id, routing::RouteTransport::Tcp, listener_protocol_of(protocol)};
}

ConnectionSummary route_summary(const OutboundConnection& out, std::string label, std::string target) {
  ConnectionSummary s;
  s.protocol = std::move(label);
  s.target = std::move(target);
  s.route = out.route;
  s.rule = out.rule;
  s.upstream_group = out.upstream_group;
  s.upstream = out.upstream;
  s.selection_reason = out.selection_reason;
  return s;
}

core::awaitable<ConnectionSummary> execute_connect(ConnectRequest req, const ServeContext& ctx) {
  std::string label(request_protocol_label(req.protocol));
  std::string target = target_text(req.target);
  CORVANE_EVENT_IN(ctx.log, log::Level::Info, kExecTarget,
                   fmt::format("connecting to {}", core::fmt_target_addr(req.target)));

  const auto rctx = route_context(ctx, req.target, req.identity, req.protocol);
  auto opened = co_await open_outbound(ctx, rctx);
  if (!opened) {
    const FailureClass failure = std::move(opened.error());
    (void)co_await send_reply(req.protocol, req.reply_context, *req.stream, failure);
    if (failure.kind == FailureKind::PolicyDenied)
      co_return rejected_summary(std::move(label), std::move(target), "reject");
    ConnectionSummary s;
    s.outcome = ConnectionOutcome::RouteFailed;
    s.failure = connection_failure_for(failure);
    s.protocol = std::move(label);
    s.target = std::move(target);
    s.route = "error";
    co_return s;
  }

  OutboundConnection out = std::move(*opened);
  ConnectionSummary s = route_summary(out, std::move(label), std::move(target));
  // An HTTP/2 client gone before the relay began (its 200 could not go out,
  // or the listener cut the tunnel, which ends this frame at its next
  // suspension): the target sees it go, as the relay's own end shows it.
  struct GoneBeforeRelay {
    core::ProxyStream& client;
    core::ProxyStream& outbound;
    bool armed;
    ~GoneBeforeRelay() {
      if (armed && client.peer_gone()) core::reset_on_close(outbound);
    }
  } gone_before_relay{*req.stream, *out.stream, req.protocol == RequestProtocol::H2};
  if (auto r = co_await send_success_reply(req.protocol, req.reply_context, *req.stream); !r) {
    if (req.protocol == RequestProtocol::H2) {
      // The stream was reset before its 200: the listener's own event.
      CORVANE_EVENT_IN(ctx.log, log::Level::Warn, "corvane_server::advanced", "H2 send 200 response failed",
                       log::field("error", "stream closed"));
    } else {
      CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget,
                       fmt::format("failed to send success reply: {}", r.error()));
    }
    s.outcome = ConnectionOutcome::ClientProtocolError;
    s.failure = ConnectionFailure::Protocol;
    co_return s;  // the outbound stream and the hold go with `out`
  }

  core::RelaySettings settings;
  settings.buffer_size = 64 * 1024;
  settings.remaining_direction_idle = std::chrono::seconds(1);
  settings.upstream_end_passed_on = out.end_passed_on;
  settings.scope = ctx.scope;
  settings.log_context = &ctx.log;
  auto relayed = co_await core::relay_bidirectional(*req.stream, *out.stream, settings);
  gone_before_relay.armed = false;
  // An HTTP/2 client ends a tunnel with RST_STREAM CANCEL or by closing its
  // connection, not with a half-close: that is the tunnel's normal end.
  if (relayed.reason == core::RelayCloseReason::Error && req.protocol == RequestProtocol::H2 &&
      protocol::http::h2_ended_by_peer(*req.stream)) {
    relayed.reason = core::RelayCloseReason::ClientClosed;
    relayed.error.reset();
  }
  CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget,
                   fmt::format("relay complete: upstream={}B downstream={}B reason={}", relayed.bytes_upstream,
                               relayed.bytes_downstream, relay_reason_name(relayed.reason)));
  s.bytes_upstream = relayed.bytes_upstream;
  s.bytes_downstream = relayed.bytes_downstream;
  if (relayed.reason == core::RelayCloseReason::Error) {
    s.outcome = ConnectionOutcome::RelayFailed;
    s.failure = ConnectionFailure::Relay;
    // After a successful open: often only a client that left, so not a
    // warning. A relay the caller cancelled has nothing to say: the caller
    // drops this record and makes its own, with its own line, even when a
    // direction failed on its way out.
    const bool caller_cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (!caller_cancelled && (!relayed.error || !relayed.error->is_cancelled())) {
      log_relay_failed(ctx, *s.target, s.route,
                       relayed.error ? relayed.error->message() : std::string("unknown error"));
    }
  }
  co_return s;
}

// The HTTP forward path's origin connections, each through open_outbound;
// the route fields and the upstream hold of the latest request stay here.
class ServeForwardOutbound final : public protocol::http::ForwardOutbound {
public:
  explicit ServeForwardOutbound(const ServeContext& ctx) : ctx_(ctx) {}

  core::awaitable<std::expected<core::BoxedStream, FailureClass>> open(const core::TargetAddr& target,
                                                                       const protocol::Identity& identity) override {
    const core::TargetAddr owned = target;
    const auto rctx = route_context(ctx_, owned, identity, RequestProtocol::Http);
    auto opened = co_await open_outbound(ctx_, rctx);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    last_ = std::move(*opened);
    co_return std::move(last_->stream);
  }

  const std::optional<OutboundConnection>& last() const noexcept { return last_; }
  const log::Context* log_context() const noexcept override { return &ctx_.log; }
  std::optional<std::chrono::nanoseconds> next_head_timeout() const noexcept override {
    return ctx_.listener->handshake_timeout;
  }
  core::CancelScope* scope() const noexcept override { return ctx_.scope; }

private:
  const ServeContext& ctx_;
  std::optional<OutboundConnection> last_;
};

core::awaitable<ConnectionSummary> execute_forward(HttpForwardAccepted req, const ServeContext& ctx) {
  using protocol::http::ForwardEnding;
  const std::string first_target = target_text(req.request.head.target);
  ServeForwardOutbound outbound(ctx);
  auto fs =
      co_await protocol::http::serve_forward_request(std::move(req.request.stream), std::move(req.request.head),
                                                     std::move(req.request.identity), ctx.inbound_auth(), outbound);
  std::string target = fs.target.empty() ? first_target : fs.target;

  if (fs.ending == ForwardEnding::LoginRefused) {
    // Refused as a first request's login is: the same record and count;
    // the bytes of the requests served before it still count.
    log_login_refused(ctx, "http", *fs.login_refused);
    if (ctx.metrics) ctx.metrics->record_auth_failure();
    ConnectionSummary s =
        handshake_failure_summary(ConnectionOutcome::AuthenticationFailed, ConnectionFailure::Authentication);
    s.bytes_upstream = fs.bytes_upstream;
    s.bytes_downstream = fs.bytes_downstream;
    co_return s;
  }

  if (fs.ending == ForwardEnding::Rejected) co_return rejected_summary(std::nullopt, std::move(target), "reject");
  ConnectionSummary s;
  s.protocol = "http";
  s.target = std::move(target);
  s.bytes_upstream = fs.bytes_upstream;
  s.bytes_downstream = fs.bytes_downstream;
  if (fs.ending == ForwardEnding::ConnectFailed) {
    s.outcome = ConnectionOutcome::RouteFailed;
    s.failure = fs.failure ? connection_failure_for(*fs.failure) : ConnectionFailure::Relay;
    s.route = "error";
    co_return s;
  }
  if (const auto& last = outbound.last()) {
    s.route = last->route;
    s.rule = last->rule;
    s.upstream_group = last->upstream_group;
    s.upstream = last->upstream;
    s.selection_reason = last->selection_reason;
  } else {
    s.route = "error";
  }
  switch (fs.ending) {
    case ForwardEnding::Completed: s.outcome = ConnectionOutcome::Completed; break;
    case ForwardEnding::ExpectationRefused:
    case ForwardEnding::RequestBodyFailed:
      s.outcome = ConnectionOutcome::ClientProtocolError;
      s.failure = ConnectionFailure::Protocol;
      break;
    case ForwardEnding::HeadNotSent:
    case ForwardEnding::ResponseFailed:
      s.outcome = ConnectionOutcome::RelayFailed;
      s.failure = ConnectionFailure::Relay;
      break;
    case ForwardEnding::UpgradeRefused:
      s.outcome = ConnectionOutcome::RelayFailed;
      s.failure = ConnectionFailure::Protocol;
      break;
    default: break;
  }
  if (s.outcome == ConnectionOutcome::RelayFailed && fs.error) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Info, kExecTarget, "forward request failed", log::field("target", *s.target),
                     log::field("route", s.route),
                     log::field("reason", protocol::http::fmt_http_protocol_error(*fs.error)));
  }
  co_return s;
}

ConnectionSummary udp_summary(std::string route, ConnectionOutcome outcome, std::optional<ConnectionFailure> failure) {
  ConnectionSummary s;
  s.outcome = outcome;
  s.failure = failure;
  s.protocol = "socks5";
  s.route = std::move(route);
  return s;
}

core::awaitable<ConnectionSummary> execute_udp(UdpAssociateRequest req, const ServeContext& ctx) {
  namespace socks = protocol::socks;
  const socks::Socks5Addr declared = protocol_address_from_target(req.target);
  if (!ctx.udp || !ctx.udp->is_udp_enabled()) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget, "UDP ASSOCIATE rejected: UDP service not available");
    (void)co_await socks::write_socks5_reply(*req.stream, 0x02, declared);
    co_return udp_summary("udp_associate_disabled", ConnectionOutcome::RouteFailed, ConnectionFailure::Protocol);
  }

  auto start = ctx.udp->start_udp_association(ctx.listener->name, ctx.peer, req.identity, ctx.association);
  std::optional<std::expected<UdpAssociationHandle, UdpRelayError>> started;
  if (const auto deadline = core::deadline_after(ctx.listener->connect_timeout); !deadline) {
    started = co_await std::move(start);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto raced = co_await (std::move(start) || core::timer_expired(timer));
    if (raced.index() == 0) started = std::move(std::get<0>(raced));
  }
  if (!started) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget, "UDP ASSOCIATE failed: timeout");
    (void)co_await socks::write_socks5_reply(*req.stream, 0x01, declared);
    co_return udp_summary("udp_associate_timeout", ConnectionOutcome::HandshakeTimedOut,
                          ConnectionFailure::RouteTimeout);
  }
  if (!*started) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget,
                     fmt::format("UDP ASSOCIATE failed: {}", started->error().text));
    (void)co_await socks::write_socks5_reply(*req.stream, 0x01, declared);
    auto failed = udp_summary("udp_associate_failed", ConnectionOutcome::RouteFailed, ConnectionFailure::Protocol);
    failed.reason = started->error().text;
    co_return failed;
  }

  UdpAssociationHandle handle = std::move(**started);
  const auto bound = socks::Socks5Addr::from_ip(handle.relay_addr.address(), handle.relay_addr.port());
  if (auto w = co_await socks::write_socks5_reply(*req.stream, 0x00, bound); !w) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget,
                     fmt::format("failed to send UDP ASSOCIATE reply: {}", display(w.error())));
    handle.token.cancel();
    co_return udp_summary("udp_associate_reply_failed", ConnectionOutcome::ClientProtocolError,
                          ConnectionFailure::Protocol);
  }
  const std::string assoc_id = fmt::format("UdpAssociationId({})", handle.id);
  CORVANE_EVENT_IN(
      ctx.log, log::Level::Info, kExecTarget, "UDP ASSOCIATE established, keeping TCP control connection alive",
      log::field("association_id", assoc_id), log::field("relay_addr", core::fmt_endpoint(handle.relay_addr)));

  auto read_one = [](core::ProxyStream& s) -> core::awaitable<core::IoResult<void>> {
    std::array<std::byte, 1> b{};
    co_return co_await core::read_exact(s, b);
  };
  auto ended = co_await (read_one(*req.stream) || handle.token.cancelled());
  if (ended.index() == 0) {
    if (std::get<0>(ended)) {
      CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget, "TCP control connection closed by client",
                       log::field("association_id", assoc_id));
    } else {
      CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget, "TCP control connection read failed",
                       log::field("association_id", assoc_id));
    }
  } else {
    CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kExecTarget, "UDP association cancelled",
                     log::field("association_id", assoc_id));
  }
  handle.token.cancel();
  co_return udp_summary("udp_associate", ConnectionOutcome::Completed, std::nullopt);
}

core::awaitable<ConnectionSummary> execute_echo(EchoRequest req) {
  std::vector<std::byte> buf(16384);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await req.stream->read_some(buf);
    if (!n || *n == 0) break;
    total += *n;
    auto w = co_await core::write_all(*req.stream, std::span<const std::byte>(buf.data(), *n));
    if (!w) break;
    if (auto f = co_await req.stream->flush(); !f) break;
  }
  ConnectionSummary s;
  s.protocol = "echo";
  s.route = "echo";
  s.bytes_upstream = total;
  s.bytes_downstream = total;
  co_return s;
}

}  // namespace

void log_relay_failed(const ServeContext& ctx, std::string_view target, std::string_view route,
                      std::string_view reason) {
  CORVANE_EVENT_IN(ctx.log, log::Level::Info, kExecTarget, "relay failed", log::field("target", target),
                   log::field("route", route), log::field("reason", reason));
}

std::string target_text(const core::TargetAddr& t) { return core::fmt_target_addr(t); }

protocol::socks::Socks5Addr protocol_address_from_target(const core::TargetAddr& t) {
  return protocol::socks::to_socks5_addr(t);
}

core::awaitable<ConnectionSummary> execute_request(AcceptedRequest request, const ServeContext& ctx) {
  switch (request.index()) {
    case 0: co_return co_await execute_connect(std::move(std::get<0>(request)), ctx);
    case 1: co_return co_await execute_forward(std::move(std::get<1>(request)), ctx);
    case 2: co_return co_await execute_udp(std::move(std::get<2>(request)), ctx);
    default: co_return co_await execute_echo(std::move(std::get<3>(request)));
  }
}

}  // namespace corvane::server
