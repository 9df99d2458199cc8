#include "runtime/reverse.hpp"

// GCC 12 misreads the coroutine frame's sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "admin/reverse.hpp"
#include "config/values.hpp"
#include "core/target_addr.hpp"
#include "core/worker_pool.hpp"
#include "log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

namespace corvane::runtime {

namespace asio = boost::asio;
namespace rv = protocol::reverse;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "corvane_runtime::supervisor";
}  // namespace

std::expected<rv::ReverseTarget, std::string> ReverseRouteResolver::resolve() const {
  auto r = check_reverse_route(policy_);
  if (!r) return std::unexpected(std::move(r.error()));
  return rv::ReverseTarget{std::move(r->first), r->second};
}

rv::ReverseServerSettings reverse_server_settings(const config::CompiledReverseServer& s) {
  rv::ReverseServerSettings out;
  out.auth_username = s.auth_username;
  out.auth_password = s.auth_password;
  if (s.tls)
    out.tls = rv::ReverseServerTlsSettings{s.tls->cert, s.tls->key, s.tls->client_ca, s.tls->require_client_cert};
  out.control_bind = s.control_bind;
  out.external_bind = s.external_bind;
  out.heartbeat_interval_ms = s.heartbeat_interval_ms;
  out.max_control_connections = 256;
  out.max_streams_per_listener = s.max_streams_per_listener;
  out.max_pending_external = 1024;
  return out;
}

rv::ReverseClientSettings reverse_client_settings(const config::CompiledReverseClient& c) {
  rv::ReverseClientSettings out;
  out.server_addr = c.server_addr;
  out.auth_username = c.auth_username;
  out.auth_password = c.auth_password;
  if (c.tls)
    out.tls = rv::ReverseClientTlsSettings{c.tls->ca, c.tls->server_name, c.tls->client_cert, c.tls->client_key};
  out.default_target_host = c.default_target_host;
  out.default_target_port = c.default_target_port;
  out.reconnect_initial_ms = c.reconnect_initial_ms;
  out.reconnect_max_ms = c.reconnect_max_ms;
  out.heartbeat_interval_ms = c.heartbeat_interval_ms;
  out.connect_timeout_ms = 10000;
  out.parallel_connections = c.parallel_connections;
  return out;
}

rv::KestalServerSettings kestal_server_settings(const config::CompiledReverseServer& s) {
  rv::KestalServerSettings out;
  std::optional<std::string> password;
  if (s.auth_password) password = s.auth_password->expose();
  out.credentials = rv::join_credentials(s.auth_username, password);
  out.control_bind = s.control_bind;
  out.external_bind = s.external_bind;
  out.max_control_connections = s.max_control_connections;
  out.heartbeat_interval_ms = s.heartbeat_interval_ms;
  return out;
}

rv::KestalClientSettings attach_reverse_resolver(const config::CompiledReverseClient& c,
                                                 std::shared_ptr<const rv::TargetResolver> r) {
  rv::KestalClientSettings out;
  std::optional<std::string> password;
  if (c.auth_password) password = c.auth_password->expose();
  out.credentials = rv::join_credentials(c.auth_username, password);
  out.server_chain = c.backward_chain;
  out.server_addr = c.server_addr;
  out.reconnect_initial_ms = c.reconnect_initial_ms;
  out.reconnect_max_ms = c.reconnect_max_ms;
  out.heartbeat_interval_ms = c.heartbeat_interval_ms;
  out.target_connect_timeout_ms = 10000;
  out.stop_token = core::CancellationToken();
  out.resolver = std::move(r);
  return out;
}

core::awaitable<void> run_reverse_server_task(rv::ReverseServer server, core::CancellationToken service_shutdown) {
  // The server's own token is a child of the service's, so a service stop
  // reaches the server, which then drains its relays and returns.
  (void)service_shutdown;
  auto result = co_await rv::run_reverse_server(std::move(server));
  if (!result)
    CORVANE_EVENT(log::Level::Error, kTarget, "reverse server error",
                  log::field("error", rv::fmt_reverse_error(result.error())));
}

void start_reverse_tunnels(asio::any_io_executor ex, const RuntimeSnapshot& snap, RuntimeState& state,
                           const core::TaskTracker& tracker, core::CancellationToken shutdown) {
  if (snap.reverse_servers.empty() && snap.reverse_clients.empty()) return;
  auto stats = std::make_shared<rv::ReverseStats>();
  // Like client connections, every reverse connection and its relay live on
  // a connection worker; the service thread keeps the listeners, the
  // control pools and the supervision. Each task below is waited for by
  // `tracker` before the workers stop, and each waits for what it started.
  rv::WorkerPicker workers;
  // The settings do not keep the workers alive: the supervisor owns them.
  if (state.connection_workers) {
    workers = [pool = std::weak_ptr<core::IoWorkerPool>(state.connection_workers), ex] {
      rv::WorkerPlace place{ex, {}};
      if (auto p = pool.lock()) place.executor = p->executor(p->place_apart(p->size(), place.counted));
      return place;
    };
  }
  // A client runs one session at a time, counted on its worker as one
  // connection.
  auto spawn_client = [&](core::awaitable<void> task) {
    auto place = workers ? workers() : rv::WorkerPlace{ex, {}};
    tracker.spawn(place.executor, core::run_counted(std::move(task), std::move(place.counted)));
  };
  for (const auto& s : snap.reverse_servers) {
    if (s.kestal_compat) {
      auto ks = kestal_server_settings(s);
      ks.workers = workers;
      auto settings = std::make_shared<const rv::KestalServerSettings>(std::move(ks));
      tracker.spawn(ex, rv::run_kestal_backward_server_task(std::move(settings), shutdown, core::CancellationToken()));
      continue;
    }
    auto settings = reverse_server_settings(s);
    if (auto checked = rv::check_reverse_server_exposure(settings); !checked) {
      CORVANE_EVENT(log::Level::Error, kTarget, "reverse server configuration validation failed; skipping",
                    log::field("server_id", s.id), log::field("error", rv::fmt_reverse_error(checked.error())));
      continue;
    }
    settings.workers = workers;
    // An outside client gets as long for its control connection as any
    // client gets for its handshake.
    settings.external_wait = std::chrono::ceil<std::chrono::milliseconds>(config::to_nanos(snap.timeouts.handshake));
    auto server = rv::new_reverse_server(std::move(settings));
    server.shutdown = shutdown.child_token();
    server.stats = stats;
    if (state.reverse_registry)
      admin::register_reverse_status(*state.reverse_registry,
                                     admin::ReverseServerStatus{std::make_shared<const std::string>(s.id),
                                                                core::fmt_endpoint(s.control_bind), server.counters});
    tracker.spawn(ex, run_reverse_server_task(std::move(server), shutdown));
  }
  for (const auto& c : snap.reverse_clients) {
    const std::uint32_t count = std::max<std::uint32_t>(c.parallel_connections, 1);
    ReverseRoutePolicy policy{c.server_addr, c.default_target_host, c.default_target_port, state.router, c.id};
    auto resolver = std::make_shared<const ReverseRouteResolver>(std::move(policy));
    for (std::uint32_t conn = 0; conn < count; ++conn) {
      if (c.kestal_compat) {
        auto settings = std::make_shared<const rv::KestalClientSettings>(attach_reverse_resolver(c, resolver));
        spawn_client(rv::run_kestal_backward_client_task(std::move(settings), shutdown));
        continue;
      }
      auto client = rv::new_reverse_client(reverse_client_settings(c));
      client.stats = stats;
      client.resolver = resolver;
      spawn_client(rv::run_reverse_client(std::move(client), c.id, conn, shutdown));
    }
  }
}

}  // namespace corvane::runtime
