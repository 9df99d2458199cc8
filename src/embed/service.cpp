// The embedded service: its thread, the readiness wait, the reads of its
// shared state, reload under the service's reload lock, and shutdown.

#include "embed/service.hpp"

#include "config/load.hpp"
#include "log/log.hpp"
#include "runtime/reload.hpp"
#include "runtime/supervisor.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <variant>

namespace corvane::embed {

namespace {

constexpr std::string_view kTarget = "corvane_embed";
constexpr auto kReadinessTimeout = std::chrono::seconds(30);

constexpr std::array<std::string_view, core::kListenerProtocolCount> kProtocolNames = {
    "http", "socks4", "socks5",    "shadowsocks", "ssr",  "trojan",  "h2",
    "h3",   "quic",   "websocket", "raw",         "echo", "reverse",
};

void name_this_thread() {
  // The kernel refuses names longer than its limit instead of cutting them.
  char name[16] = {};
  const std::size_t n = std::min(kServiceThreadName.size(), sizeof name - 1);
  std::memcpy(name, kServiceThreadName.data(), n);
  (void)pthread_setname_np(pthread_self(), name);
}

void run_service_thread(runtime::SupervisorSetup setup) {
  name_this_thread();
  try {
    auto result = runtime::run_supervisor(std::move(setup));
    if (!result) {
      CORVANE_EVENT(log::Level::Error, kTarget,
                    "supervisor exited with error: " + runtime::fmt_runtime_error(result.error()));
    }
  } catch (const std::exception& e) {
    // Nothing may leave a thread; the host learns of the end from the state.
    CORVANE_EVENT(log::Level::Error, kTarget, std::string("supervisor exited with error: ") + e.what());
  } catch (...) {
    CORVANE_EVENT(log::Level::Error, kTarget, "supervisor exited with error: unknown failure");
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

  std::thread thread;
  try {
    thread = std::thread(run_service_thread, std::move(*setup));
  } catch (const std::system_error& e) {
    return std::unexpected(EmbedError::startup(e.code().message()));
  }

  // Owned from here on, so that every failure below stops and joins it.
  auto service = std::make_unique<EmbeddedService>(std::move(thread), state, shutdown);
  auto ready = runtime::wait_until_ready(*state, kReadinessTimeout);
  if (!ready) {
    service->shutdown();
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
  out.udp_associations_active = state_->association_tracker.len();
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
  auto outcome = runtime::reload_config(*state_, *next);
  if (auto* applied = std::get_if<runtime::ReloadApplied>(&outcome)) {
    return ServiceReloadOutcome{applied->generation, applied->upstreams};
  }
  if (auto* restart = std::get_if<runtime::ReloadRestartRequired>(&outcome)) {
    return std::unexpected(EmbedError::reload(restart->text));
  }
  return std::unexpected(EmbedError::reload(std::get<runtime::ReloadSnapshotFailed>(outcome).text));
}

void EmbeddedService::shutdown() {
  if (shutdown_) {
    shutdown_->cancel();
    shutdown_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::embed
