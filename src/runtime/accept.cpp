#include "runtime/accept.hpp"

#include "core/cancel_scope.hpp"
#include "core/timer.hpp"
#include "core/unix_stream.hpp"
#include "core/worker_pool.hpp"
#include "log/log.hpp"
#include "runtime/udp_runtime.hpp"
#include "server/dispatch.hpp"
#include "server/h2_listener.hpp"
#include "server/serve.hpp"
#include "server/transparent.hpp"
#include "server/websocket.hpp"
#include "tls/stream.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kSupervisorTarget = "corvane_runtime::supervisor";

// Counts one open connection for the drain, on every way out, and its end
// for the memory give-back.
class ActiveGuard {
public:
  ActiveGuard(std::atomic<std::uint64_t>& count, std::atomic<std::uint64_t>& ended) : count_(count), ended_(ended) {
    count_.fetch_add(1);
  }
  ~ActiveGuard() {
    server::saturating_decrement(count_);
    ended_.fetch_add(1, std::memory_order_relaxed);
  }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

private:
  std::atomic<std::uint64_t>& count_;
  std::atomic<std::uint64_t>& ended_;
};

// An accepted connection together with what it holds of its listener's
// limit; the hold is released after the stream is closed.
template <class Hold>
class HoldingStream final : public core::ProxyStream {
public:
  HoldingStream(core::BoxedStream inner, Hold hold) : hold_(std::move(hold)), inner_(std::move(inner)) {}
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override { return inner_->read_some(buf); }
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override {
    return inner_->write_some(buf);
  }
  core::awaitable<core::IoResult<void>> flush() override { return inner_->flush(); }
  core::awaitable<core::IoResult<void>> shutdown() override { return inner_->shutdown(); }
  core::awaitable<core::IoResult<std::size_t>> write_vectored(std::span<const core::ConstByteSpan> bufs) override {
    return inner_->write_vectored(bufs);
  }
  bool is_write_vectored() const noexcept override { return inner_->is_write_vectored(); }
  core::tcp::socket* raw_tcp_socket() noexcept override { return inner_->raw_tcp_socket(); }
  core::tcp::socket* transport_socket() noexcept override { return inner_->transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return inner_->unsent_bytes(); }
  bool readable_now() noexcept override { return inner_->readable_now(); }
  core::awaitable<core::IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  void release_write_buffer() noexcept override { inner_->release_write_buffer(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  Hold hold_;  // declared first: released last
  core::BoxedStream inner_;
};

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

ConnectionTaskInputs make_task(AcceptLoopInputs& inputs, std::optional<core::tcp::endpoint> peer,
                               std::shared_ptr<const ListenerConnectionInputs> listener) {
  ConnectionTaskInputs task;
  // Transparent connections take no id.
  task.id = listener ? 0 : inputs.state->next_connection_id.fetch_add(1);
  task.peer = peer;
  task.listener = listener ? std::move(listener) : inputs.connection;
  task.state = inputs.state;
  task.generation = inputs.state->snapshot.load()->generation;
  task.token = inputs.connection_token.child_token();
  task.drain = inputs.listener_token;
  return task;
}

// Each connection runs serially: on a connection worker's single-threaded
// context, or on a strand of its own. Both relay directions and every
// stream layer of one connection then never run at the same time. Its
// scope, bound to the spawn, lets deadlines and the token end its waits.
template <class Body>
void spawn_serial(AcceptLoopInputs& inputs, const asio::any_io_executor& ex, bool on_worker, ConnectionTaskInputs task,
                  Body body) {
  const asio::any_io_executor serial = on_worker ? ex : asio::any_io_executor(asio::make_strand(ex));
  auto scope = core::CancelScope::create(serial);
  task.scope = scope.get();
  inputs.connection_tracker.spawn(serial, body(std::move(task)), std::move(scope));
}

void spawn_connection(AcceptLoopInputs& inputs, core::BoxedStream stream, std::optional<core::tcp::endpoint> peer,
                      const asio::any_io_executor& ex, core::IoWorkerPool::Served served, bool on_worker,
                      std::shared_ptr<const ListenerConnectionInputs> listener = nullptr,
                      std::shared_ptr<core::AsyncSemaphore> connection_limit = nullptr) {
  auto task = make_task(inputs, peer, std::move(listener));
  task.stream = std::move(stream);
  task.connection_limit = std::move(connection_limit);
  spawn_serial(inputs, ex, on_worker, std::move(task), [&served](ConnectionTaskInputs t) {
    return core::run_counted(serve_connection_task(std::move(t)), std::move(served));
  });
}

// A loop on the service thread places each connection on the least busy
// worker, counted there.
asio::any_io_executor place_from_service(const std::shared_ptr<core::IoWorkerPool>& workers,
                                         const asio::any_io_executor& ex, core::IoWorkerPool::Served& served) {
  return workers ? workers->executor(workers->place_apart(workers->size(), served)) : ex;
}

// Sets the accepted socket up on the context that serves it, then serves it.
asio::awaitable<void> adopt_and_serve(core::PendingConnection pending, ConnectionTaskInputs task,
                                      [[maybe_unused]] core::IoWorkerPool::Served served = {}) {
  // The connection never asks its own address; the system call is saved.
  auto accepted = std::move(pending).adopt(co_await asio::this_coro::executor, false);
  if (!accepted) {
    CORVANE_EVENT(log::Level::Error, "corvane_runtime::supervisor::accounting",
                  fmt::format("tcp accept error: {}", io_error_text(accepted.error())),
                  log::field("listener", task.listener->settings->name));
    co_return;
  }
  task.stream = std::move(accepted->stream);
  co_await serve_connection_task(std::move(task));
}

}  // namespace

namespace {

constexpr std::chrono::milliseconds kAcceptBackOff{100};

// A failure of one accept, which the next one need not wait out.
bool is_transient_accept_error(const core::IoError& error) noexcept {
  const auto kind = error.kind();
  return kind == core::IoErrorKind::ConnectionAborted || kind == core::IoErrorKind::WouldBlock ||
         kind == core::IoErrorKind::Interrupted;
}

void log_accept_error(std::string_view label, const core::IoError& error) {
  CORVANE_EVENT(log::Level::Error, "corvane_runtime::supervisor::accounting",
                fmt::format("{} accept error: {}", label, io_error_text(error)));
}

// A TCP listener's record names the listener: one service often has several.
void log_tcp_accept_error(std::string_view listener, const core::IoError& error) {
  CORVANE_EVENT(log::Level::Error, "corvane_runtime::supervisor::accounting",
                fmt::format("tcp accept error: {}", io_error_text(error)), log::field("listener", listener));
}

}  // namespace

asio::awaitable<void> accept_error_backoff(std::string label, core::IoError error) {
  if (!is_transient_accept_error(error)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kAcceptBackOff);
    co_await timer.async_wait(asio::use_awaitable);
  }
  log_accept_error(label, error);
}

asio::awaitable<void> run_tcp_accept_loop(core::BoundTcpListener listener, AcceptLoopInputs inputs, bool serve_here) {
  const auto ex = co_await asio::this_coro::executor;
  const auto workers = inputs.state->connection_workers;
  // A loop on a connection worker serves what it accepts there, unless the
  // pool places it on a less busy worker.
  const std::size_t here = serve_here && workers ? workers->index_of(ex) : 0;
  const bool placed = serve_here && workers && here < workers->size();
  for (;;) {
    // It only takes the descriptor; the connection's own task does the rest.
    auto pending = co_await listener.accept_pending(inputs.listener_token);
    if (!pending) {
      if (core::is_listener_cancelled(pending.error()) || inputs.listener_token.is_cancelled()) co_return;
      // The members of the listener's set back off together (no descriptor
      // left is a failure every worker meets): said once per back-off.
      if (is_transient_accept_error(pending.error()) || co_await listener.back_off(kAcceptBackOff))
        log_tcp_accept_error(inputs.name, pending.error());
      continue;
    }
    auto task = make_task(inputs, pending->peer(), nullptr);
    task.connection_limit = listener.connection_limit();
    core::IoWorkerPool::Served served;  // counted only where the pool places it
    const auto at =
        placed ? workers->executor(workers->place(here, served)) : (serve_here || !workers ? ex : workers->next());
    spawn_serial(inputs, at, placed || serve_here || workers != nullptr, std::move(task), [&](ConnectionTaskInputs t) {
      return adopt_and_serve(std::move(*pending), std::move(t), std::move(served));
    });
  }
}

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
asio::awaitable<void> run_unix_accept_loop(asio::local::stream_protocol::acceptor acceptor,
                                           std::size_t connection_limit, AcceptLoopInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  const auto workers = inputs.state->connection_workers;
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
    core::IoWorkerPool::Served served;
    const auto conn_ex = place_from_service(workers, ex, served);
    auto accepted = co_await (inputs.listener_token.cancelled() ||
                              acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable)));
    if (accepted.index() == 0) co_return;
    auto& [ec, socket] = std::get<1>(accepted);
    if (ec) {
      co_await accept_error_backoff("unix", core::IoError::from_error_code(ec));
      continue;
    }
    core::BoxedStream stream = std::make_unique<HoldingStream<core::SemaphorePermit>>(
        std::make_unique<core::UnixStream>(std::move(socket)), std::move(*permit));
    spawn_connection(inputs, std::move(stream), std::nullopt, conn_ex, std::move(served), workers != nullptr, nullptr,
                     limit);
  }
}
#endif

asio::awaitable<void> run_transparent_accept_loop(asio::ip::tcp::acceptor acceptor, std::size_t connection_limit,
                                                  AcceptLoopInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  const auto workers = inputs.state->connection_workers;
  auto& state = *inputs.state;
  // Taken without waiting: a transparent connection over the limit is dropped.
  auto admitted = core::AsyncSemaphore::create(connection_limit);
  const std::string label = fmt::format("transparent on '{}'", inputs.name);
  // A redirected client speaks to its original destination, not to a proxy:
  // every connection is a raw tunnel there, routed like any other request.
  ListenerConnectionInputs raw = *inputs.connection;
  raw.tls.reset();
  raw.udp.reset();
  for (;;) {
    if (inputs.listener_token.is_cancelled()) co_return;
    core::IoWorkerPool::Served served;
    const auto conn_ex = place_from_service(workers, ex, served);
    auto accepted = co_await (inputs.listener_token.cancelled() ||
                              acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable)));
    if (accepted.index() == 0) co_return;
    auto& [ec, socket] = std::get<1>(accepted);
    if (ec) {
      co_await accept_error_backoff(label, core::IoError::from_error_code(ec));
      continue;
    }
    boost::system::error_code ignored;
    auto admission = admitted->try_acquire();
    if (!admission) {
      CORVANE_EVENT(log::Level::Debug, kSupervisorTarget, "dropping transparent connection: connection limit reached",
                    log::field("listener", inputs.name),
                    log::field("limit", static_cast<std::uint64_t>(connection_limit)));
      socket.close(ignored);
      continue;
    }
    state.folded_connections.fetch_add(1);
    auto original = server::original_destination(socket);
    if (!original) {
      admission->release();
      state.folded_connection_failures.fetch_add(1);
      const auto text = server::fmt_transparent_error(original.error());
      CORVANE_EVENT(log::Level::Info, kSupervisorTarget, "transparent_original_dst_failed",
                    log::field("listener", inputs.name), log::field("error", text));
      CORVANE_EVENT(
          log::Level::Warn, kSupervisorTarget,
          fmt::format("failed to get original destination for transparent connection on '{}': {}", inputs.name, text));
      socket.close(ignored);
      continue;
    }
    auto address = original->address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    auto settings = std::make_shared<server::ListenerServeSettings>(*raw.settings);
    settings->protocols = {core::ListenerProtocol::Raw};
    settings->fixed_target = core::TargetAddr::from_ip(address, original->port());
    settings->transparent = true;
    auto per_connection = std::make_shared<ListenerConnectionInputs>(raw);
    per_connection->settings = std::move(settings);
    std::optional<core::tcp::endpoint> peer;
    if (auto remote = socket.remote_endpoint(ignored); !ignored) peer = remote;
    core::BoxedStream stream = std::make_unique<HoldingStream<core::SemaphorePermit>>(
        std::make_unique<core::TcpStream>(std::move(socket)), std::move(*admission));
    spawn_connection(inputs, std::move(stream), peer, conn_ex, std::move(served), workers != nullptr,
                     std::move(per_connection));
  }
}

asio::awaitable<void> serve_connection_task(ConnectionTaskInputs inputs) {
  ActiveGuard active(inputs.state->active_connections, inputs.state->ended_connections);
  const auto started = Clock::now();
  const auto ex = co_await asio::this_coro::executor;
  const std::string peer_text = inputs.peer ? core::fmt_endpoint(*inputs.peer) : std::string("None");
  const auto& listener = *inputs.listener;
  core::BoxedStream stream = std::move(inputs.stream);
  // What is logged of this connection says which connection it is.
  log::Context conn_log("conn", {log::field("id", inputs.id), log::field("peer", peer_text)});

  if (listener.tls) {
    // Bounded by the handshake timeout and by cancellation, so a slow client
    // cannot hold its permit and the shutdown never waits on a handshake.
    inputs.scope->watch(inputs.token);
    auto handshake = co_await core::run_bounded(inputs.scope, core::deadline_after(listener.handshake_timeout),
                                                tls::accept_tls(std::move(stream), listener.tls));
    inputs.scope->unwatch();
    if (handshake.end != core::PhaseEnd::Done) co_return;
    auto& result = *handshake.value;
    if (!result) {
      const std::string text = tls::fmt_tls_transport_error(result.error());
      CORVANE_EVENT(log::Level::Debug, "corvane_runtime::supervisor::connection",
                    fmt::format("TLS accept failed: {}", text), log::field("peer", peer_text));
      // The TLS library knows a plain HTTP request when it sees one. A
      // failure below TLS (the client went away) is not the client's
      // handshake failing and stays at the record above.
      if (text.find("http request") != std::string::npos || text.find("https proxy request") != std::string::npos)
        server::log_inbound_failure(conn_log, listener.settings->name, "plain HTTP request on a TLS listener");
      else if (result.error().kind == tls::TlsTransportErrorKind::Handshake)
        server::log_inbound_failure(conn_log, listener.settings->name, text);
      co_return;
    }
    stream = std::move(*result);
  }

  const auto& protocols = listener.settings->protocols;
  const bool websocket = protocols.size() == 1 && protocols.front() == core::ListenerProtocol::WebSocket;
  if (websocket && !listener.settings->fixed_target) {
    CORVANE_EVENT(log::Level::Debug, "corvane_runtime::supervisor", "advanced listener ended",
                  log::field("peer", peer_text), log::field("error", server::kWebSocketNeedsFixedTarget));
    co_return;
  }

  server::ServeContext ctx;
  ctx.listener = listener.settings;
  ctx.peer = inputs.peer;
  const auto& resolver = inputs.state->route_resolver;
  ctx.resolver = resolver;
  ctx.hops = inputs.state->hops;
  ctx.metrics = inputs.state->connection_metrics;
  if (listener.udp)
    ctx.udp = std::make_shared<RuntimeUdpAssociateFactory>(listener.settings->name, *listener.udp, resolver,
                                                           inputs.state->udp_relay, inputs.state->udp_registry,
                                                           inputs.state->udp_stats, inputs.state->association_tracker);
  ctx.shadowsocks_stats = inputs.state->server_stats;
  ctx.log = std::move(conn_log);

  if (protocols.size() == 1 && protocols.front() == core::ListenerProtocol::H2) {
    server::H2ListenerLimits limits;
    limits.handshake_timeout = listener.handshake_timeout;
    limits.connection_limit = std::move(inputs.connection_limit);
    limits.tunnel_workers = inputs.state->connection_workers;
    auto h2 = co_await server::serve_h2_connect(std::move(ctx), std::move(stream), inputs.drain, inputs.token, limits);
    if (!h2) {
      CORVANE_EVENT(log::Level::Debug, "corvane_runtime::supervisor", "advanced listener ended",
                    log::field("peer", peer_text), log::field("error", h2.error()));
    }
    co_return;
  }

  if (websocket) {
    auto served = co_await server::serve_websocket_connection(std::move(ctx), std::move(stream), inputs.token,
                                                              listener.handshake_timeout);
    if (!served) {
      CORVANE_EVENT(log::Level::Debug, "corvane_runtime::supervisor", "advanced listener ended",
                    log::field("peer", peer_text), log::field("error", served.error()));
    }
    co_return;
  }

  // The token ends the connection's current wait through the scope its
  // spawn is bound to; deadlines inside use the same scope.
  auto& scope = *inputs.scope;
  ctx.scope = &scope;
  scope.watch(inputs.token);
  auto served =
      co_await core::run_bounded(&scope, std::nullopt, server::serve_connection(std::move(ctx), std::move(stream)));
  scope.unwatch();
  server::ConnectionSummary summary;
  if (served.end == core::PhaseEnd::Done) {
    summary = std::move(*served.value);
  } else {
    summary.outcome = server::ConnectionOutcome::Cancelled;
    summary.failure = server::ConnectionFailure::Cancelled;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  CORVANE_EVENT(log::Level::Info, "corvane_runtime::supervisor", "connection completed", log::field("id", inputs.id),
                log::field("peer", peer_text), log::field("protocol", debug_optional(summary.protocol)),
                log::field("target", debug_optional(summary.target)), log::field("route", summary.route),
                log::field("outcome", server::connection_outcome_name(summary.outcome)),
                log::field("bytes_upstream", summary.bytes_upstream),
                log::field("bytes_downstream", summary.bytes_downstream),
                log::field("duration_ms", static_cast<std::uint64_t>(elapsed.count())));
}

}  // namespace corvane::runtime
