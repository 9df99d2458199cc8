#pragma once
// The shared state of one running service and the one-owner setup that the
// supervisor consumes.

#include "config/compiled.hpp"
#include "core/cancel.hpp"
#include "core/context_gate.hpp"
#include "core/hop.hpp"
#include "core/io_error.hpp"
#include "core/swap_cell.hpp"
#include "core/task_tracker.hpp"
#include "metrics/stats.hpp"
#include "routing/health.hpp"
#include "routing/router.hpp"
#include "server/auth.hpp"
#include "server/context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::core {
class IoWorkerPool;
}

namespace corvane::metrics {
class MetricsHub;
}

namespace corvane::admin {
class ReverseRegistry;
}

namespace corvane::udp {
class UdpAssociationRelay;      // udp/session.hpp
struct StandaloneSessionTally;  // udp/standalone_shadowsocks.hpp
}  // namespace corvane::udp

namespace corvane::runtime {

using Clock = std::chrono::steady_clock;

// ---- errors ---------------------------------------------------------------

struct ConfigError {
  std::string message;
};
struct ListenerBindError {
  std::string address;  // as written in the configuration
  core::IoError error;
};
struct AdminBindError {
  std::string address;
  core::IoError error;
};
struct RuntimeInitError {
  core::IoError error;
};
struct RuntimeFailure {
  std::string message;
};

using RuntimeError = std::variant<ConfigError, ListenerBindError, AdminBindError, RuntimeInitError, RuntimeFailure>;

std::string fmt_runtime_error(const RuntimeError& e);
// The display text of an I/O error: its payload's text when it carries one.
std::string io_error_text(const core::IoError& e);

// ---- narrow seams for subsystems that are built elsewhere -----------------

// Runtime events of the metrics hub; the default records nothing.
class RuntimeMetrics {
public:
  virtual ~RuntimeMetrics() = default;
  virtual void record_reload(bool /*success*/) {}
  virtual void set_config_generation(std::uint64_t /*generation*/) {}
  virtual void record_capability_check_failure() {}
  virtual void record_unix_connection_accepted() {}
  virtual void record_unix_bind_failure() {}
  virtual void record_transparent_accepted() {}
  virtual void record_transparent_original_dst_failure() {}
  virtual void record_transparent_route_reject() {}
  virtual void record_udp_association_opened() {}
  // The exposition text of the service's metrics.
  virtual std::string render_metrics() { return {}; }
};

// The runtime events of a service's metrics hub.
std::shared_ptr<RuntimeMetrics> hub_runtime_metrics(std::shared_ptr<metrics::MetricsHub> hub);

// Changes and restores the operating system's proxy settings.
enum class SystemProxyKind : std::uint8_t { Http, Socks5 };
class SystemProxy {
public:
  virtual ~SystemProxy() = default;
  // Applies the settings; the returned token is handed back to restore().
  virtual std::expected<std::shared_ptr<void>, std::string> apply(SystemProxyKind kind,
                                                                  const boost::asio::ip::tcp::endpoint& target) = 0;
  virtual std::expected<void, std::string> restore(std::shared_ptr<void> applied) = 0;
};

// Start options given by the command-line compatible front end.
struct CompatStartOptions {
  // Each password listener gets its own reuse table with this time-out, so a
  // login on one listener never opens another.
  std::uint64_t auth_reuse_timeout_seconds = 0;
  bool system_proxy = false;
  bool ssh_insecure_host_keys = false;
  std::shared_ptr<SystemProxy> system_proxy_backend;  // required when system_proxy is set
};

// ---- snapshot ---------------------------------------------------------------

struct RuntimeSnapshot {
  std::vector<config::CompiledListener> listeners;
  std::vector<config::CompiledReverseServer> reverse_servers;
  std::vector<config::CompiledReverseClient> reverse_clients;
  std::optional<config::CompiledAdmin> admin;
  config::TimeoutSettings timeouts;
  // Read when shutdown begins, so a reloaded shutdown_grace applies.
  config::ProcessSettings process;
  std::map<std::string, routing::SharedMember> upstreams;
  std::shared_ptr<const routing::Router> router;
  std::uint64_t generation = 0;
};

using ListenerAddresses = std::vector<std::optional<boost::asio::ip::tcp::endpoint>>;

struct AdminView {
  ListenerAddresses addresses;
  std::shared_ptr<const RuntimeSnapshot> snapshot;
};

// Either empty, or the probes' token with their running tasks.
struct HealthManager {
  std::optional<core::CancellationToken> token;
  std::optional<routing::HealthProbeSet> set;
};

using udp::UdpAssociationRelay;
class UdpRegistry;  // runtime/udp_runtime.hpp

// ---- state ----------------------------------------------------------------

struct RuntimeState {
  std::shared_ptr<server::ConnectionMetrics> connection_metrics;
  std::shared_ptr<RuntimeMetrics> runtime_metrics;

  std::mutex health_runtime_mutex;
  // The supervisor's context, run by one thread.
  std::optional<boost::asio::any_io_executor> health_runtime;

  core::SwapCell<RuntimeSnapshot> snapshot;
  std::shared_ptr<routing::RouterCell> router;
  // Reads `router`; holds no per-request state, so every connection shares it.
  std::shared_ptr<const routing::RouteResolver> route_resolver;
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> active_connections{0};
  // Connections that ended: what tells the memory give-back a burst is over.
  std::atomic<std::uint64_t> ended_connections{0};
  std::atomic<std::uint64_t> next_connection_id{1};

  std::mutex admin_address_mutex;
  std::optional<boost::asio::ip::tcp::endpoint> admin_address;
  std::mutex listener_addresses_mutex;
  ListenerAddresses listener_addresses;

  core::SwapCell<AdminView> admin_view;

  std::mutex health_manager_mutex;
  HealthManager health_manager;
  core::CancellationToken health_token;
  // The supervisor's connection token: cancelled, it cuts every connection
  // at once, as the end of the drain does.
  core::CancellationToken connection_token;
  // The probe tasks of every set started on health_runtime, reloads
  // included; shutdown waits for them once it has cancelled the set.
  core::TaskTracker health_tracker;

  core::TaskTracker association_tracker;
  std::uint64_t udp_global_limit = 1024;
  std::shared_ptr<UdpRegistry> udp_registry;  // every live SOCKS5 UDP association
  // The client sessions of every standalone Shadowsocks UDP relay.
  std::shared_ptr<udp::StandaloneSessionTally> standalone_sessions;
  std::shared_ptr<metrics::UdpRelayStats> udp_stats;
  std::shared_ptr<server::ShadowsocksTcpStats> server_stats;
  std::shared_ptr<admin::ReverseRegistry> reverse_registry;  // native reverse servers, for the admin view
  std::atomic<std::uint64_t> folded_connections{0};
  std::atomic<std::uint64_t> folded_connection_failures{0};
  Clock::time_point started_at = Clock::now();

  // The UDP association relay; a test may put another in its place.
  std::shared_ptr<UdpAssociationRelay> udp_relay;

  // Single-threaded contexts that serve accepted TCP connections; absent
  // when the service runs without them (connections then use strands).
  std::shared_ptr<core::IoWorkerPool> connection_workers;

  // Set, under the process's closed context gate, once the service's
  // contexts go: an outside call then finds nothing left to wake.
  std::atomic<bool> contexts_gone{false};

  // The drivers of the pooled HTTP/2 upstream connections this service
  // opened and their pool slots' reapers, which run on its workers:
  // shutdown cancels the token once no connection needs them, and waits.
  core::TaskTracker h2_pool_tracker;
  core::CancellationToken h2_pool_token;

  // One hop registry per service, shared by every connection.
  std::shared_ptr<const core::HopRegistry> hops;

  // Start-up outcome, so that a waiter learns of a failure at once instead
  // of waiting for readiness that never comes.
  std::mutex startup_mutex;
  std::condition_variable startup_cv;
  std::optional<RuntimeError> startup_error;
  bool stopped = false;

  RuntimeState(std::shared_ptr<const RuntimeSnapshot> first, std::shared_ptr<const AdminView> view)
      : snapshot(std::move(first)),
        router(std::make_shared<routing::RouterCell>()),
        route_resolver(std::make_shared<const routing::RouteResolver>(router)),
        admin_view(std::move(view)) {}

  // Bound address of each listener by configuration position (absent where
  // nothing was bound to a socket).
  ListenerAddresses bound_addresses();
  std::optional<boost::asio::ip::tcp::endpoint> bound_admin_address();
};

// What the give-back of freed memory looks at: the connections and UDP
// associations (SOCKS5 associations, and the standalone relays' client
// sessions) that ended so far, and those open now.
struct GiveBackCounts {
  std::uint64_t ended = 0;
  std::uint64_t open = 0;
};
GiveBackCounts give_back_counts(const RuntimeState& st);

// Blocks until the service is ready, its start-up failed, it stopped, or
// the timeout passed. A start-up failure is returned as that error; a
// timeout or a stop before readiness as RuntimeFailure.
std::expected<void, RuntimeError> wait_until_ready(RuntimeState& state, std::chrono::milliseconds timeout);

// Cancels one of the service's tokens from a thread that runs none of its
// contexts, holding a pass of the process's context gate: nothing once the
// service's contexts are gone.
void cancel_from_outside(RuntimeState& state, const core::CancellationToken& token);

struct SupervisorSetup {
  config::CompiledConfig config;
  std::optional<CompatStartOptions> options;
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<metrics::MetricsHub> metrics;
  core::CancellationToken shutdown_token;
  core::CancellationToken listener_token;
  core::CancellationToken connection_token;
  core::CancellationToken admin_token;
  core::CancellationToken health_token;
  core::TaskTracker service_tracker;
  core::TaskTracker connection_tracker;
  core::TaskTracker admin_tracker;
};

// Parses "1.2.3.4:80" or "[::1]:80".
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);

using config::to_nanos;

std::expected<SupervisorSetup, RuntimeError> build_runtime_state(config::CompiledConfig config,
                                                                 std::optional<CompatStartOptions> options);

}  // namespace corvane::runtime
