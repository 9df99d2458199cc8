#include "runtime/accept.hpp"

#include "core/unix_stream.hpp"
#include "log/log.hpp"
#include "runtime/udp_runtime.hpp"
#include "server/serve.hpp"
#include "tls/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

namespace corvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Counts one open connection for the drain, on every way out.
class ActiveGuard {
public:
  explicit ActiveGuard(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~ActiveGuard() { server::saturating_decrement(count_); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

private:
  std::atomic<std::uint64_t>& count_;
};

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
// A unix-socket connection that holds its listener's permit until dropped.
class PermitStream final : public core::ProxyStream {
public:
  PermitStream(core::BoxedStream inner, core::SemaphorePermit permit)
      : inner_(std::move(inner)), permit_(std::move(permit)) {}
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override {
    return inner_->read_some(buf);
  }
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override {
    return inner_->write_some(buf);
  }
  core::awaitable<core::IoResult<void>> flush() override { return inner_->flush(); }
  core::awaitable<core::IoResult<void>> shutdown() override { return inner_->shutdown(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  core::BoxedStream inner_;
  core::SemaphorePermit permit_;
};
#endif

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

void spawn_connection(AcceptLoopInputs& inputs, core::BoxedStream stream, std::optional<core::tcp::endpoint> peer,
                      const asio::any_io_executor& ex) {
  ConnectionTaskInputs task;
  task.id = inputs.state->next_connection_id.fetch_add(1);
  task.stream = std::move(stream);
  task.peer = peer;
  task.listener = inputs.connection;
  task.state = inputs.state;
  task.generation = inputs.state->snapshot.load()->generation;
  task.token = inputs.connection_token.child_token();
  // Each connection runs on a strand of its own: both relay directions and
  // every stream layer of one connection then never run at the same time.
  inputs.connection_tracker.spawn(asio::make_strand(ex), serve_connection_task(std::move(task)));
}

}  // namespace

asio::awaitable<void> accept_error_backoff(std::string label, core::IoError error) {
  const auto kind = error.kind();
  if (kind != core::IoErrorKind::ConnectionAborted && kind != core::IoErrorKind::WouldBlock &&
      kind != core::IoErrorKind::Interrupted) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  CORVANE_EVENT(log::Level::Error, "corvane_runtime::supervisor::accounting",
                fmt::format("{} accept error: {}", label, io_error_text(error)));
}

asio::awaitable<void> run_tcp_accept_loop(core::BoundTcpListener listener, AcceptLoopInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await listener.accept(inputs.listener_token);
    if (!accepted) {
      if (core::is_listener_cancelled(accepted.error()) || inputs.listener_token.is_cancelled()) co_return;
      co_await accept_error_backoff("tcp", accepted.error());
      continue;
    }
    spawn_connection(inputs, std::move(accepted->stream), accepted->peer, ex);
  }
}

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
asio::awaitable<void> run_unix_accept_loop(asio::local::stream_protocol::acceptor acceptor,
                                           std::size_t connection_limit, AcceptLoopInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  auto limit = core::AsyncSemaphore::create(connection_limit);
  for (;;) {
    if (inputs.listener_token.is_cancelled()) co_return;
    auto admitted = co_await (inputs.listener_token.cancelled() || limit->acquire());
    if (admitted.index() == 0) co_return;
    auto& permit = std::get<1>(admitted);
    if (!permit) {
      co_await accept_error_backoff("unix", core::IoError(core::IoErrorKind::Other, "semaphore closed"));
      continue;
    }
    auto accepted = co_await (inputs.listener_token.cancelled() ||
                              acceptor.async_accept(asio::as_tuple(asio::use_awaitable)));
    if (accepted.index() == 0) co_return;
    auto& [ec, socket] = std::get<1>(accepted);
    if (ec) {
      co_await accept_error_backoff("unix", core::IoError::from_error_code(ec));
      continue;
    }
    core::BoxedStream stream = std::make_unique<PermitStream>(std::make_unique<core::UnixStream>(std::move(socket)),
                                                              std::move(*permit));
    spawn_connection(inputs, std::move(stream), std::nullopt, ex);
  }
}
#endif

asio::awaitable<void> serve_connection_task(ConnectionTaskInputs inputs) {
  ActiveGuard active(inputs.state->active_connections);
  const auto started = Clock::now();
  const auto ex = co_await asio::this_coro::executor;
  const std::string peer_text = inputs.peer ? fmt::format("{}", fmt::streamed(*inputs.peer)) : std::string("None");
  const auto& listener = *inputs.listener;
  core::BoxedStream stream = std::move(inputs.stream);

  if (listener.tls) {
    // Bounded by the handshake timeout and by cancellation, so a slow client
    // cannot hold its permit and the shutdown never waits on a handshake.
    asio::steady_timer timer(ex, listener.handshake_timeout);
    auto handshake = co_await (tls::accept_tls(std::move(stream), listener.tls) ||
                               timer.async_wait(asio::use_awaitable) || inputs.token.cancelled());
    if (handshake.index() != 0) co_return;
    auto& result = std::get<0>(handshake);
    if (!result) {
      CORVANE_EVENT(log::Level::Debug, "corvane_runtime::supervisor::connection",
                    fmt::format("TLS accept failed: {}", tls::fmt_tls_transport_error(result.error())),
                    log::field("peer", peer_text));
      co_return;
    }
    stream = std::move(*result);
  }

  const auto& protocols = listener.settings->protocols;
  if (protocols.size() == 1 && protocols.front() == core::ListenerProtocol::WebSocket &&
      !listener.settings->fixed_target) {
    CORVANE_EVENT(log::Level::Debug, "corvane_runtime::supervisor", "advanced listener ended",
                  log::field("peer", peer_text), log::field("error", "WebSocket listener requires a fixed target"));
    co_return;
  }

  server::ServeContext ctx;
  ctx.listener = listener.settings;
  ctx.peer = inputs.peer;
  auto resolver = std::make_shared<const routing::RouteResolver>(inputs.state->router);
  ctx.resolver = resolver;
  ctx.hops = inputs.state->hops;
  ctx.metrics = inputs.state->connection_metrics;
  if (listener.udp)
    ctx.udp = std::make_shared<RuntimeUdpAssociateFactory>(listener.settings->name, *listener.udp, resolver,
                                                           inputs.state->udp_relay,
                                                           inputs.state->association_tracker);
  ctx.shadowsocks_stats = inputs.state->server_stats;

  auto served = co_await (server::serve_connection(std::move(ctx), std::move(stream)) || inputs.token.cancelled());
  server::ConnectionSummary summary;
  if (served.index() == 0) {
    summary = std::move(std::get<0>(served));
  } else {
    summary.outcome = server::ConnectionOutcome::Cancelled;
    summary.failure = server::ConnectionFailure::Cancelled;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  CORVANE_EVENT(log::Level::Info, "corvane_runtime::supervisor", "connection completed",
                log::field("id", inputs.id), log::field("peer", peer_text),
                log::field("protocol", debug_optional(summary.protocol)),
                log::field("target", debug_optional(summary.target)), log::field("route", summary.route),
                log::field("outcome", server::connection_outcome_name(summary.outcome)),
                log::field("bytes_upstream", summary.bytes_upstream),
                log::field("bytes_downstream", summary.bytes_downstream),
                log::field("duration_ms", static_cast<std::uint64_t>(elapsed.count())));
}

}  // namespace corvane::runtime
