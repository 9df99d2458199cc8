// The embedded service: its thread, the readiness wait, the reads of its
// shared state, reload under the service's reload lock, and shutdown.

#include "embed/service.hpp"

#include "config/load.hpp"
#include "core/context_gate.hpp"
#include "log/log.hpp"
#include "metrics/stats.hpp"
#include "runtime/reload.hpp"
#include "runtime/supervisor.hpp"
#include "tls/config.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <variant>
#include <vector>

namespace corvane::embed {

namespace {

constexpr std::string_view kTarget = "corvane_embed";
constexpr auto kReadinessTimeout = std::chrono::seconds(30);

constexpr std::array<std::string_view, core::kListenerProtocolCount> kProtocolNames = {
    "http", "socks4", "socks5",    "shadowsocks", "ssr",  "trojan",  "h2",
    "h3",   "quic",   "websocket", "raw",         "echo", "reverse",
};

// Cuts a service's connections, then stops it: the drain finds nothing left.
void stop_without_drain(runtime::RuntimeState& state, const core::CancellationToken& shutdown) {
  runtime::cancel_from_outside(state, state.connection_token);
  runtime::cancel_from_outside(state, shutdown);
}

// The services whose thread still runs, so that the process's exit can stop
// them. Never destroyed: the exit comes to it after statics may have gone.
class RunningServices {
public:
  static RunningServices& process() noexcept {
    static RunningServices* const running = new RunningServices;
    return *running;
  }

  // False once the exit's stop has begun: the caller stops the service itself.
  bool add(std::shared_ptr<runtime::RuntimeState> state, core::CancellationToken shutdown) {
    std::lock_guard lock(mutex_);
    running_.push_back({std::move(state), std::move(shutdown)});
    return !exiting_;
  }

  void remove(const runtime::RuntimeState* state) noexcept {
    std::shared_ptr<runtime::RuntimeState> last;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (it->state.get() != state) continue;
      last = std::move(it->state);
      running_.erase(it);
      break;
    }
  }

  struct Running {
    std::shared_ptr<runtime::RuntimeState> state;
    core::CancellationToken shutdown;
  };

  // The services running now; from here on add() refuses.
  std::vector<Running> close() {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    return running_;
  }

  std::size_t count() noexcept {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

private:
  std::mutex mutex_;
  std::vector<Running> running_;
  bool exiting_ = false;
};

void run_service_thread(runtime::SupervisorSetup setup, ServiceEnd& end) {
  const core::CancellationToken stop = setup.shutdown_token;
  auto ended = [&](std::string text) {
    CORVANE_EVENT(log::Level::Error, kTarget, "supervisor exited with error: " + text);
    // A failure once the stop was asked for is a failure of the stop.
    end.error = stop.is_cancelled() ? EmbedError::shutdown(std::move(text)) : EmbedError::runtime(std::move(text));
  };
  try {
    auto result = runtime::run_supervisor(std::move(setup));
    if (!result) ended(runtime::fmt_runtime_error(result.error()));
  } catch (const std::exception& e) {
    // Nothing may leave a thread; shutdown() reports the end.
    ended(e.what());
  } catch (...) {
    ended("unknown failure");
  }
}

// The recorded bound address, else the bind text as a numeric address,
// else 0.0.0.0:0.
boost::asio::ip::tcp::endpoint effective_address(const runtime::ListenerAddresses& bound, std::size_t i,
                                                 const config::CompiledListener& listener) {
  if (i < bound.size() && bound[i]) return *bound[i];
  if (auto parsed = runtime::parse_socket_addr(listener.bind)) return *parsed;
  return {boost::asio::ip::address_v4::any(), 0};
}

}  // namespace

std::expected<std::unique_ptr<EmbeddedService>, EmbedError> start_service(
    config::CompiledConfig config, std::optional<runtime::CompatStartOptions> compat) {
  auto setup = runtime::build_runtime_state(std::move(config), std::move(compat));
  if (!setup) return std::unexpected(EmbedError::startup(runtime::fmt_runtime_error(setup.error())));
  std::shared_ptr<runtime::RuntimeState> state = setup->state;
  core::CancellationToken shutdown = setup->shutdown_token;

  auto end = std::make_shared<ServiceEnd>();
  // Listed before its thread starts, which takes it off the list at its end.
  const bool accepted = RunningServices::process().add(state, shutdown);
  auto thread = core::SizedThread::start(std::string(kServiceThreadName), core::default_thread_stack_size(),
                                         [setup = std::move(*setup), end]() mutable {
                                           const runtime::RuntimeState* listed = setup.state.get();
                                           run_service_thread(std::move(setup), *end);
                                           // Before the exit that may be waiting for this thread lets OpenSSL clean up.
                                           tls::release_thread_openssl_state();
                                           RunningServices::process().remove(listed);
                                         });
  if (!thread) {
    RunningServices::process().remove(state.get());
    return std::unexpected(EmbedError::startup(thread.error().message()));
  }
  // The process is exiting: the start goes on only to its own end.
  if (!accepted) stop_without_drain(*state, shutdown);

  // Owned from here on, so that every failure below stops and joins it.
  auto service = std::make_unique<EmbeddedService>(std::move(*thread), std::move(end), state, shutdown);
  auto ready = runtime::wait_until_ready(*state, kReadinessTimeout);
  if (!ready) {
    (void)service->shutdown();  // the readiness failure is the one to report
    const auto* failure = std::get_if<runtime::RuntimeFailure>(&ready.error());
    const bool timed_out = failure && failure->message == "service did not become ready in time";
    return std::unexpected(
        EmbedError::startup(timed_out ? std::string("readiness timeout") : runtime::fmt_runtime_error(ready.error())));
  }
  return service;
}

BoundAddresses EmbeddedService::bound_addresses() const {
  BoundAddresses out;
  std::scoped_lock lock(state_->listener_addresses_mutex, state_->admin_address_mutex);
  auto snapshot = state_->snapshot.load();
  for (std::size_t i = 0; i < snapshot->listeners.size(); ++i) {
    const auto& l = snapshot->listeners[i];
    out.listeners.emplace_back(l.name, effective_address(state_->listener_addresses, i, l));
  }
  out.admin = state_->admin_address;
  return out;
}

ServiceStatus EmbeddedService::status() const {
  ServiceStatus out;
  auto snapshot = state_->snapshot.load();
  {
    std::lock_guard lock(state_->listener_addresses_mutex);
    for (std::size_t i = 0; i < snapshot->listeners.size(); ++i) {
      const auto& l = snapshot->listeners[i];
      ListenerStatus ls;
      ls.name = l.name;
      ls.bind = l.bind;
      for (auto p : l.protocols) ls.protocols.emplace_back(kProtocolNames[static_cast<std::size_t>(p)]);
      ls.local_addr = effective_address(state_->listener_addresses, i, l);
      ls.udp_enabled = l.udp && l.udp->enabled;
      out.listeners.push_back(std::move(ls));
    }
  }
  out.generation = snapshot->generation;
  out.active_connections = state_->active_connections.load(std::memory_order_relaxed);
  out.uptime_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(runtime::Clock::now() - state_->started_at).count());
  out.listener_count = snapshot->listeners.size();
  // The association gauge: the tracker also counts every flow's tasks.
  out.udp_associations_active = metrics::udp_stat(*state_->udp_stats, metrics::UdpStat::associations_active);
  out.upstream_count = snapshot->upstreams.size();
  out.readiness = state_->ready.load(std::memory_order_acquire);
  return out;
}

std::string EmbeddedService::metrics_text() const { return state_->runtime_metrics->render_metrics(); }

std::expected<ServiceReloadOutcome, EmbedError> EmbeddedService::reload_toml(std::string_view text) {
  std::lock_guard lock(reload_lock_);
  auto next = config::load_config_toml(text);
  if (!next) {
    if (state_->runtime_metrics) state_->runtime_metrics->record_reload(false);
    return std::unexpected(EmbedError::reload(next.error()));
  }
  // The apply takes the process's context gate itself, around each step
  // that wakes the service's tasks (health probes, pooled connections).
  if (state_->contexts_gone.load(std::memory_order_acquire))
    return std::unexpected(EmbedError::reload("the service has stopped"));
  auto outcome = runtime::reload_config(*state_, *next);
  if (auto* applied = std::get_if<runtime::ReloadApplied>(&outcome)) {
    return ServiceReloadOutcome{applied->generation, applied->upstreams};
  }
  if (auto* restart = std::get_if<runtime::ReloadRestartRequired>(&outcome)) {
    return std::unexpected(EmbedError::reload(restart->text));
  }
  return std::unexpected(EmbedError::reload(std::get<runtime::ReloadSnapshotFailed>(outcome).text));
}

std::expected<void, EmbedError> EmbeddedService::shutdown() { return stop(true); }

std::expected<void, EmbedError> EmbeddedService::shutdown_without_drain() { return stop(false); }

std::expected<void, EmbedError> EmbeddedService::stop(bool drain) {
  std::lock_guard lock(shutdown_lock_);
  if (shutdown_) {
    if (drain)
      runtime::cancel_from_outside(*state_, *shutdown_);
    else
      stop_without_drain(*state_, *shutdown_);
    shutdown_.reset();
  }
  thread_.join();
  if (end_ && end_->error) {
    EmbedError e = std::move(*end_->error);
    end_.reset();
    return std::unexpected(std::move(e));
  }
  return {};
}

void stop_services_for_exit() noexcept {
  try {
    for (const auto& [state, shutdown] : RunningServices::process().close()) stop_without_drain(*state, shutdown);
  } catch (...) {
    // Nothing more can be done for an exit that is under way.
  }
}

std::size_t running_services() noexcept { return RunningServices::process().count(); }

}  // namespace corvane::embed
