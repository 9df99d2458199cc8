#include "server/serve.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/cancel_scope.hpp"
#include "core/timer.hpp"
#include "log/log.hpp"
#include "server/dispatch.hpp"
#include "server/execute.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

namespace corvane::server {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Keeps the active-connections gauge raised for as long as the connection
// is served; a connection dropped before its record lowers it here.
class ActiveConnectionGuard {
public:
  explicit ActiveConnectionGuard(std::shared_ptr<ConnectionMetrics> m) : metrics_(std::move(m)) {
    if (metrics_) metrics_->record_connection_opened();
  }
  ~ActiveConnectionGuard() {
    if (metrics_) metrics_->record_connection_abandoned();
  }
  ActiveConnectionGuard(const ActiveConnectionGuard&) = delete;
  ActiveConnectionGuard& operator=(const ActiveConnectionGuard&) = delete;
  // The record lowers the gauge itself.
  void complete(const ConnectionSummary& s) {
    if (metrics_) metrics_->record_connection_completed(s);
    metrics_.reset();
  }

private:
  std::shared_ptr<ConnectionMetrics> metrics_;
};

// The two active Shadowsocks counts the inbound path raised for this
// connection come down when it ends, however it ends.
class ShadowsocksSessionGuard {
public:
  ShadowsocksSessionGuard() = default;
  ShadowsocksSessionGuard(const ShadowsocksSessionGuard&) = delete;
  ShadowsocksSessionGuard& operator=(const ShadowsocksSessionGuard&) = delete;
  ~ShadowsocksSessionGuard() { release(); }
  void arm(std::shared_ptr<ShadowsocksTcpStats> stats) { stats_ = std::move(stats); }
  void release() noexcept {
    if (!stats_) return;
    saturating_decrement(stats_->tcp_sessions_active);
    saturating_decrement(stats_->tcp_active_flows);
    stats_.reset();
  }

private:
  std::shared_ptr<ShadowsocksTcpStats> stats_;
};

using Accepted = std::expected<AcceptedRequest, AcceptError>;

}  // namespace

void log_connection_completed(const log::Context& context, const ConnectionSummary& s) {
#define CORVANE_COMPLETED_FIELDS                                                                                       \
  log::field("outcome", connection_outcome_name(s.outcome)), log::field("failure", debug_optional_failure(s.failure)), \
      log::field("protocol", debug_optional_text(s.protocol)), log::field("target", debug_optional_text(s.target)),    \
      log::field("route", debug_text(s.route)), log::field("rule", debug_optional_text(s.rule)),                       \
      log::field("upstream_group", debug_optional_text(s.upstream_group)),                                             \
      log::field("upstream", debug_optional_text(s.upstream)),                                                         \
      log::field("selection_reason", routing::debug_selection_reason(s.selection_reason)),                             \
      log::field("bytes_upstream", s.bytes_upstream), log::field("bytes_downstream", s.bytes_downstream)
  if (s.reason)
    CORVANE_EVENT_IN(context, log::Level::Info, "corvane_server", "connection completed", CORVANE_COMPLETED_FIELDS,
                     log::field("reason", *s.reason));
  else
    CORVANE_EVENT_IN(context, log::Level::Info, "corvane_server", "connection completed", CORVANE_COMPLETED_FIELDS);
#undef CORVANE_COMPLETED_FIELDS
}

core::awaitable<ConnectionSummary> serve_connection(ServeContext ctx, core::BoxedStream client) {
  core::BoxedStream wrapped = std::move(client);
  ActiveConnectionGuard active(ctx.metrics);
  ShadowsocksSessionGuard ss_session;

  // When the caller cancels first, the record made below is dropped.
  auto bounded = co_await core::run_bounded(ctx.scope, core::deadline_after(ctx.listener->handshake_timeout),
                                            accept_request(std::move(wrapped), ctx));
  std::optional<Accepted> accepted = std::move(bounded.value);

  ConnectionSummary record;
  if (!accepted) {
    record = handshake_failure_summary(ConnectionOutcome::HandshakeTimedOut, ConnectionFailure::HandshakeTimeout);
  } else if (!*accepted) {
    if (accepted->error().kind == AcceptError::Kind::AuthRejected) {
      if (ctx.metrics) ctx.metrics->record_auth_failure();
      record = handshake_failure_summary(ConnectionOutcome::AuthenticationFailed, ConnectionFailure::Authentication);
    } else {
      record = handshake_failure_summary(ConnectionOutcome::ClientProtocolError, ConnectionFailure::Protocol);
    }
  } else {
    const auto* connect = std::get_if<ConnectRequest>(&**accepted);
    if (connect && connect->protocol == RequestProtocol::Shadowsocks && ctx.shadowsocks_stats) {
      ss_session.arm(ctx.shadowsocks_stats);
    }
    AcceptedRequest request = std::move(**accepted);
    accepted.reset();
    record = co_await execute_request(std::move(request), ctx);
  }

  // The caller dropped the connection (its cancellation won a race): the
  // waits above ended early with errors, so this record is not the
  // connection's. The guards lower the gauges; nothing is counted or logged.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return record;

  active.complete(record);
  // The record's protocol decides, also for a count this connection never
  // raised; the decrement stops at zero.
  if (record.protocol && *record.protocol == "shadowsocks" && ctx.shadowsocks_stats)
    ss_session.arm(ctx.shadowsocks_stats);
  ss_session.release();
  log_connection_completed(ctx.log, record);
  co_return record;
}

}  // namespace corvane::server
