#include "protocol/reverse/server.hpp"

// GCC 12 misreads the coroutine frame's sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/listener.hpp"
#include "core/target_addr.hpp"
#include "core/task_tracker.hpp"
#include "log/log.hpp"
#include "protocol/reverse/pool.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"
#include "tls/stream.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::protocol::reverse {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "corvane_protocol_reverse::server";
constexpr std::size_t kPoolCapacity = 256;

std::string ep_text(const tcp::endpoint& e) { return core::fmt_endpoint(e); }

void lower(std::atomic<std::uint64_t>& c) noexcept {
  std::uint64_t v = c.load();
  while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {}
}

// Raises `c` unless it is at `limit`; the value seen is returned either way.
bool raise_below(std::atomic<std::uint64_t>& c, std::uint64_t limit, std::uint64_t& seen) noexcept {
  seen = c.load();
  for (;;) {
    if (seen >= limit) return false;
    if (c.compare_exchange_weak(seen, seen + 1)) return true;
  }
}

core::awaitable<void> pause(std::chrono::milliseconds d, const core::CancellationToken& token) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
}

struct ServerCtx {
  asio::any_io_executor ex;  // the listeners' and the pool's
  std::shared_ptr<const ReverseServerSettings> settings;
  core::CancellationToken shutdown;
  std::shared_ptr<ReverseServerCounters> counters;
  std::shared_ptr<ReverseStats> stats;
  std::shared_ptr<const tls::TlsServerConfig> tls;
  std::shared_ptr<ControlPool> pool;
  bool auth = false;
};

core::awaitable<bool> push_control(std::shared_ptr<ControlPool> pool, ControlConnection conn) {
  co_return pool->try_push(std::move(conn));
}

// Fails the connection's steps; the handler logs and closes.
core::awaitable<ReverseResult<void>> admit_control(std::shared_ptr<ServerCtx> ctx, tcp::socket socket,
                                                   tcp::endpoint peer, core::IoWorkerPool::Served counted) {
  const int fd = socket.native_handle();
  CORVANE_EVENT(log::Level::Info, kTarget, "new control connection", log::field("peer", ep_text(peer)),
                log::field("state", fmt_link_state(ReverseLinkState::Connecting)));
  core::BoxedStream stream = std::make_unique<core::TcpStream>(std::move(socket));
  if (ctx->tls) {
    // The handshake gets the credential line's time too: a peer that never
    // starts it must not hold one of the server's control places for ever.
    const auto tls_started = Clock::now();
    auto handshake = tls::accept_tls(std::move(stream), ctx->tls);
    asio::steady_timer deadline(co_await asio::this_coro::executor, ctx->settings->credential_deadline);
    auto r = co_await (std::move(handshake) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       ctx->shutdown.cancelled());
    if (r.index() == 2) co_return std::unexpected(ReverseError::connection_closed());
    if (r.index() == 1) {
      std::string text = fmt::format("reverse control TLS handshake failed: not done within {} ms",
                                     ctx->settings->credential_deadline.count());
      // At the level of the credential line's timeout: a flood of peers
      // that never start TLS must show at the default level.
      CORVANE_EVENT(log::Level::Warn, kTarget, "control connection TLS handshake timed out",
                    log::field("peer", ep_text(peer)), log::field("error", text),
                    log::field("duration_ms", elapsed_ms(tls_started)),
                    log::field("state", fmt_link_state(ReverseLinkState::Connecting)));
      if (ctx->stats) record_reverse_error(*ctx->stats, text);
      co_return std::unexpected(ReverseError::tls(std::move(text)));
    }
    auto& done = std::get<0>(r);
    if (!done) {
      std::string text = "reverse control TLS handshake failed: " + tls::fmt_tls_transport_error(done.error());
      if (ctx->stats) record_reverse_error(*ctx->stats, text);
      co_return std::unexpected(ReverseError::tls(std::move(text)));
    }
    stream = std::move(*done);
  }

  if (!ctx->auth) {
    auto w = co_await send_auth_accept(*stream);
    if (!w) co_return std::unexpected(std::move(w.error()));
    CORVANE_EVENT(log::Level::Info, kTarget, "control connection accepted (no auth)", log::field("peer", ep_text(peer)),
                  log::field("state", fmt_link_state(ReverseLinkState::Authenticating)));
    if (ctx->stats) {
      ++ctx->stats->control_active;
      ++ctx->stats->control_admitted;
    }
  } else {
    const auto started = Clock::now();
    // The line has a deadline of its own: a silent peer must not hold one of
    // the server's control slots for ever.
    asio::steady_timer deadline(co_await asio::this_coro::executor, ctx->settings->credential_deadline);
    auto read = co_await (read_credential_line(*stream) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          ctx->shutdown.cancelled());
    ReverseResult<std::string> redacted = std::unexpected(ReverseError::connection_closed());
    if (read.index() == 0) {
      auto& line = std::get<0>(read);
      if (!line) {
        redacted = std::unexpected(std::move(line.error()));
      } else if (credential_line_matches(*line, *ctx->settings->auth_username,
                                         ctx->settings->auth_password->expose())) {
        auto w = co_await send_auth_accept(*stream);
        if (w)
          redacted = redact_credentials(*line);
        else
          redacted = std::unexpected(std::move(w.error()));
      } else {
        auto w = co_await send_auth_reject(*stream);
        redacted = w ? std::unexpected(ReverseError::auth_failed()) : std::unexpected(std::move(w.error()));
      }
    } else if (read.index() == 1) {
      redacted = std::unexpected(ReverseError::from_io(
          core::IoError(core::IoErrorKind::TimedOut,
                        fmt::format("no credential line within {} ms", ctx->settings->credential_deadline.count()))));
    }
    const auto duration = elapsed_ms(started);
    if (!redacted) {
      const std::string error = fmt_reverse_error(redacted.error());
      CORVANE_EVENT(log::Level::Warn, kTarget, "control connection auth failed", log::field("peer", ep_text(peer)),
                    log::field("error", error), log::field("duration_ms", duration),
                    log::field("state", fmt_link_state(ReverseLinkState::Authenticating)));
      if (ctx->stats) {
        ++ctx->stats->control_refused;
        ++ctx->stats->auth_failures;
        record_reverse_error(*ctx->stats, error);
      }
      asio::steady_timer linger(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::unexpected(std::move(redacted.error()));
    }
    CORVANE_EVENT(log::Level::Info, kTarget, "control connection authenticated", log::field("peer", ep_text(peer)),
                  log::field("auth", *redacted), log::field("duration_ms", duration),
                  log::field("state", fmt_link_state(ReverseLinkState::Authenticating)));
    if (ctx->stats) {
      ++ctx->stats->control_active;
      ++ctx->stats->control_admitted;
      record_reverse_timing(*ctx->stats, ReverseLinkState::Authenticating, duration);
    }
  }

  // The pool lives on the server's executor; the connection waits there
  // without being touched until an external client takes it.
  // (Named, not a temporary: GCC 12 mishandles a temporary passed by value
  // to a coroutine inside a co_await expression.)
  ControlConnection conn{std::move(stream), peer, fd, std::move(counted)};
  auto push = push_control(ctx->pool, std::move(conn));
  const bool pooled = co_await asio::co_spawn(ctx->ex, std::move(push), asio::use_awaitable);
  if (!pooled) {
    CORVANE_EVENT(log::Level::Warn, kTarget, "control channel closed, cannot add to pool",
                  log::field("peer", ep_text(peer)));
    lower(ctx->counters->active_control);
    if (ctx->stats) lower_control_active(*ctx->stats);
  }
  co_return ReverseResult<void>{};
}

core::awaitable<void> handle_control_connection(std::shared_ptr<ServerCtx> ctx, tcp::socket socket, tcp::endpoint peer,
                                                core::IoWorkerPool::Served counted) {
  auto r = co_await admit_control(ctx, std::move(socket), peer, std::move(counted));
  if (!r) {
    lower(ctx->counters->active_control);
    CORVANE_EVENT(log::Level::Debug, kTarget, "control connection handler error", log::field("peer", ep_text(peer)),
                  log::field("error", fmt_reverse_error(r.error())));
  }
}

core::awaitable<void> accept_control_connections(std::shared_ptr<ServerCtx> ctx, tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t max = ctx->settings->max_control_connections;
  // Every admission is waited for: one still running on a worker when the
  // service's run times go would be destroyed with the wrong one.
  core::TaskTracker admissions;
  for (;;) {
    auto place = ctx->settings->workers ? ctx->settings->workers() : WorkerPlace{ex, {}};
    const auto worker = place.executor;
    auto r = co_await (acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable)) || ctx->shutdown.cancelled());
    if (r.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      CORVANE_EVENT(log::Level::Error, kTarget, "failed to accept control connection",
                    log::field("error", core::IoError::from_error_code(ec).message()));
      co_await pause(std::chrono::milliseconds(100), ctx->shutdown);
      continue;
    }
    boost::system::error_code pe;
    const auto peer = socket.remote_endpoint(pe);
    socket.set_option(tcp::no_delay(true), pe);
    const auto before = ctx->counters->active_control.fetch_add(1);
    if (before < max) {
      admissions.spawn(worker, handle_control_connection(ctx, std::move(socket), peer, std::move(place.counted)));
      continue;
    }
    lower(ctx->counters->active_control);
    CORVANE_EVENT(log::Level::Warn, kTarget, "rejecting control connection: max reached",
                  log::field("peer", ep_text(peer)), log::field("max", max));
    if (ctx->stats) {
      ++ctx->stats->control_refused;
      record_reverse_error(*ctx->stats, "max_control_connections");
    }
  }
  admissions.close();
  co_await admissions.wait();
}

core::awaitable<void> relay_external_client(std::shared_ptr<ServerCtx> ctx, tcp::socket external, tcp::endpoint peer,
                                            ControlConnection control) {
  CORVANE_EVENT(log::Level::Info, kTarget, "relaying external client through control connection",
                log::field("peer", ep_text(peer)), log::field("control_peer", ep_text(control.peer)));
  if (ctx->stats) ++ctx->stats->relays_started;
  core::TcpStream ext(std::move(external));
  auto r = co_await (relay_pair(ext, *control.stream, idle_limit_of(ctx->settings->heartbeat_interval_ms)) ||
                     ctx->shutdown.cancelled());
  if (r.index() == 1) co_return;  // aborted by the stop: the drain does not count it
  CORVANE_EVENT(log::Level::Debug, kTarget, "relay finished cleanly", log::field("peer", ep_text(peer)));
  if (ctx->stats) {
    ++ctx->stats->relays_finished;
    lower_control_active(*ctx->stats);
  }
  lower(ctx->counters->active_streams);
  CORVANE_EVENT(log::Level::Debug, kTarget, "relay finished", log::field("peer", ep_text(peer)));
}

// One external client: waits its turn for a control connection, then hands
// the pair to its relay. Nothing is read from the client meanwhile: its
// bytes stay for the target side.
core::awaitable<void> pair_external_client(std::shared_ptr<ServerCtx> ctx, tcp::socket socket, tcp::endpoint peer,
                                           core::TaskTracker relays) {
  auto& c = *ctx->counters;
  const auto limit = ctx->settings->external_wait;
  const auto started = Clock::now();
  // A limit too far off to represent (a handshake timeout of years) is none;
  // compared in its own unit, as converting it to the clock's could overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - started);
  const auto deadline = limit < room ? started + limit : Clock::time_point::max();
  auto control = co_await ctx->pool->take_for(ctx->shutdown, socket.native_handle(), deadline);
  lower(c.pending_external);
  if (!control) {
    lower(c.active_streams);
    switch (control.error()) {
      case WaitEnd::Stopped:
        if (ctx->shutdown.is_cancelled()) co_return;
        CORVANE_EVENT(log::Level::Warn, kTarget, "no control connections available, rejecting external client",
                      log::field("peer", ep_text(peer)));
        break;
      case WaitEnd::TimedOut:
        CORVANE_EVENT(log::Level::Warn, kTarget, "dropping external client: no control connection in time",
                      log::field("peer", ep_text(peer)), log::field("waited_ms", elapsed_ms(started)),
                      log::field("limit_ms", limit.count()));
        break;
      case WaitEnd::ClientEnded:
      case WaitEnd::ClientFailed:
        CORVANE_EVENT(log::Level::Info, kTarget, "external client left before a control connection was free",
                      log::field("peer", ep_text(peer)), log::field("waited_ms", elapsed_ms(started)),
                      log::field("end", control.error() == WaitEnd::ClientFailed ? "reset" : "closed"));
        break;
    }
    co_return;
  }
  lower(c.active_control);
  // The pair runs where its control connection lives.
  auto relay_ex = control->stream->get_executor();
  if (relay_ex != ctx->ex) {
    auto moved = move_socket(socket, relay_ex);
    if (!moved) {
      lower(c.active_streams);
      if (ctx->stats) lower_control_active(*ctx->stats);
      co_return;
    }
    socket = std::move(*moved);
  }
  relays.spawn(relay_ex, relay_external_client(ctx, std::move(socket), peer, std::move(*control)));
}

core::awaitable<void> accept_external_clients(std::shared_ptr<ServerCtx> ctx, tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  // The clients waiting for a control connection and the relays; both
  // watch the server's token and end where they stand.
  core::TaskTracker relays;
  auto& c = *ctx->counters;
  const auto& s = *ctx->settings;
  for (;;) {
    auto r = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) || ctx->shutdown.cancelled());
    if (r.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      CORVANE_EVENT(log::Level::Error, kTarget, "failed to accept external client",
                    log::field("error", core::IoError::from_error_code(ec).message()));
      co_await pause(std::chrono::milliseconds(100), ctx->shutdown);
      continue;
    }
    boost::system::error_code pe;
    const auto peer = socket.remote_endpoint(pe);
    socket.set_option(tcp::no_delay(true), pe);
    std::uint64_t seen = 0;
    if (!raise_below(c.active_streams, s.max_streams_per_listener, seen)) {
      CORVANE_EVENT(log::Level::Warn, kTarget, "dropping external client: max_streams_per_listener reached",
                    log::field("peer", ep_text(peer)), log::field("active", seen),
                    log::field("max", s.max_streams_per_listener));
      ++c.dropped_stream_limit;
      continue;
    }
    if (!raise_below(c.pending_external, s.max_pending_external, seen)) {
      lower(c.active_streams);
      CORVANE_EVENT(log::Level::Warn, kTarget, "dropping external client: max_pending_external reached",
                    log::field("peer", ep_text(peer)), log::field("pending", seen),
                    log::field("max", s.max_pending_external));
      ++c.dropped_pending_limit;
      continue;
    }
    // Each waits apart: one that waits long holds up nobody behind it.
    relays.spawn(ex, pair_external_client(ctx, std::move(socket), peer, relays));
  }
  relays.close();
  co_await relays.wait();
}

core::awaitable<void> pool_control_connections(std::shared_ptr<ServerCtx> ctx) {
  for (;;) {
    auto control = co_await ctx->pool->take(ctx->shutdown);
    if (!control) break;
    CORVANE_EVENT(log::Level::Debug, kTarget, "dropping control connection: no external listener",
                  log::field("control_peer", ep_text(control->peer)));
    lower(ctx->counters->active_control);
    if (ctx->stats) lower_control_active(*ctx->stats);
  }
}

}  // namespace

ReverseServer new_reverse_server(ReverseServerSettings settings) {
  return ReverseServer{std::make_shared<const ReverseServerSettings>(std::move(settings)), core::CancellationToken(),
                       std::make_shared<ReverseServerCounters>(), nullptr};
}

bool is_loopback_bind(const boost::asio::ip::address& a) noexcept {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

ReverseResult<void> check_reverse_server_tls(const ReverseServerTlsSettings& t) {
  if (t.cert.empty()) return std::unexpected(ReverseError::invalid_config("reverse server TLS requires a certificate"));
  if (t.key.expose().empty())
    return std::unexpected(ReverseError::invalid_config("reverse server TLS requires a private key"));
  if (t.require_client_cert && !t.client_ca)
    return std::unexpected(
        ReverseError::invalid_config("reverse server mTLS requires client CA roots when require_client_cert is set"));
  return {};
}

ReverseResult<void> check_reverse_server_exposure(const ReverseServerSettings& s) {
  if (s.external_bind && !is_loopback_bind(s.external_bind->address())) {
    const bool auth =
        s.auth_username && !s.auth_username->empty() && s.auth_password && !s.auth_password->expose().empty();
    if (!auth)
      return std::unexpected(ReverseError::invalid_config(
          fmt::format("reverse server external_bind={} is non-loopback but no authentication is configured; "
                      "set auth_username/auth_password or bind to loopback",
                      ep_text(*s.external_bind))));
    if (!s.allow_bind || s.allow_bind->empty())
      return std::unexpected(ReverseError::invalid_config(
          fmt::format("reverse server external_bind={} is non-loopback but allow_bind is empty; configure an "
                      "explicit allowlist",
                      ep_text(*s.external_bind))));
  }
  if (s.tls) return check_reverse_server_tls(*s.tls);
  return {};
}

ReverseResult<std::shared_ptr<const tls::TlsServerConfig>> build_reverse_server_tls(const ReverseServerTlsSettings& t) {
  if (auto c = check_reverse_server_tls(t); !c) return std::unexpected(std::move(c.error()));
  auto s = tls::with_certificate_chain_pem(tls::TlsServerSettings{}, t.cert);
  if (!s)
    return std::unexpected(ReverseError::tls("invalid server certificate: " + tls::fmt_tls_transport_error(s.error())));
  s = tls::with_private_key_pem(std::move(*s), t.key.expose());
  if (!s) return std::unexpected(ReverseError::tls("invalid server key: " + tls::fmt_tls_transport_error(s.error())));
  if (t.client_ca) {
    s = tls::with_client_ca_pem(std::move(*s), *t.client_ca);
    if (!s) return std::unexpected(ReverseError::tls("invalid client CA: " + tls::fmt_tls_transport_error(s.error())));
  }
  s->require_client_cert = t.require_client_cert;
  auto built = tls::build_tls_server_config(*s);
  if (!built)
    return std::unexpected(
        ReverseError::tls("invalid server TLS config: " + tls::fmt_tls_transport_error(built.error())));
  return std::move(*built);
}

core::awaitable<ReverseResult<void>> run_reverse_server(ReverseServer server) {
  auto ex = co_await asio::this_coro::executor;
  const auto& s = *server.settings;
  if (auto c = check_reverse_server_exposure(s); !c) co_return std::unexpected(std::move(c.error()));
  const bool auth = s.auth_username && s.auth_password;
  if (!auth)
    CORVANE_EVENT(log::Level::Warn, kTarget, "reverse server control channel has no authentication configured",
                  log::field("control_bind", ep_text(s.control_bind)));
  if (s.external_bind && s.allow_bind && !s.allow_bind->empty()) {
    const auto& want = *s.external_bind;
    const bool listed = std::any_of(s.allow_bind->begin(), s.allow_bind->end(), [&](const tcp::endpoint& e) {
      return e.address() == want.address() && e.port() == want.port();
    });
    if (!listed) {
      ++server.counters->denied_bind;
      co_return std::unexpected(ReverseError::bind_not_allowed(want));
    }
  }
  auto control = core::bind_tcp_listener(ex, s.control_bind, false);
  if (!control) co_return std::unexpected(ReverseError::from_io(std::move(control.error())));
  boost::system::error_code ec;
  const auto control_addr = control->local_endpoint(ec);
  if (ec) co_return std::unexpected(ReverseError::from_io(core::IoError::from_error_code(ec)));
  CORVANE_EVENT(log::Level::Info, kTarget, "reverse server listening for control connections",
                log::field("addr", ep_text(control_addr)));
  std::optional<tcp::acceptor> external;
  if (s.external_bind) {
    auto bound = core::bind_tcp_listener(ex, *s.external_bind, false);
    if (!bound) co_return std::unexpected(ReverseError::from_io(std::move(bound.error())));
    CORVANE_EVENT(log::Level::Info, kTarget, "reverse server listening for external clients",
                  log::field("addr", ep_text(bound->local_endpoint(ec))));
    external.emplace(std::move(*bound));
  }

  auto ctx = std::make_shared<ServerCtx>();
  ctx->ex = ex;
  ctx->settings = server.settings;
  ctx->shutdown = server.shutdown;
  ctx->counters = server.counters;
  ctx->stats = server.stats;
  ctx->auth = auth;
  if (s.tls) {
    auto built = build_reverse_server_tls(*s.tls);
    if (!built)
      co_return std::unexpected(
          ReverseError::tls("reverse server TLS build failed: " + fmt_reverse_error(built.error())));
    ctx->tls = std::move(*built);
  }
  ctx->pool = std::make_shared<ControlPool>(
      ex, kPoolCapacity, idle_limit_of(s.heartbeat_interval_ms),
      [counters = server.counters, stats = server.stats](const ControlConnection& c, std::string_view why) {
        CORVANE_EVENT(log::Level::Debug, kTarget, "dropping pooled control connection",
                      log::field("control_peer", ep_text(c.peer)), log::field("reason", why));
        lower(counters->active_control);
        if (stats) lower_control_active(*stats);
      });

  core::TaskTracker tasks;
  tasks.spawn(ex, accept_control_connections(ctx, std::move(*control)));
  if (external)
    tasks.spawn(ex, accept_external_clients(ctx, std::move(*external)));
  else
    tasks.spawn(ex, pool_control_connections(ctx));

  co_await server.shutdown.cancelled();
  CORVANE_EVENT(log::Level::Info, kTarget, "reverse server shutting down, draining active streams");
  const auto started = Clock::now();
  tasks.close();
  co_await tasks.wait();
  const auto drain = elapsed_ms(started);
  if (ctx->stats) {
    ++ctx->stats->drains;
    ctx->stats->drain_ms += drain;
  }
  ctx->pool->close();
  CORVANE_EVENT(log::Level::Info, kTarget, "reverse server drain complete", log::field("drain_ms", drain));
  co_return ReverseResult<void>{};
}

}  // namespace corvane::protocol::reverse
