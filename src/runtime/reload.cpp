#include "runtime/reload.hpp"

#include "config/validate.hpp"
#include "core/context_gate.hpp"
#include "log/log.hpp"
#include "protocol/http/h2_pool.hpp"
#include "runtime/snapshot.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::runtime {

namespace {

// Probe tasks spawned under one pass of the context gate.
constexpr std::size_t kProbeSpawnStep = 256;

// A path's parts as two paths are compared: repeated and trailing
// separators and "." parts fall away, except a "." that starts a relative
// path. ".." stays, and nothing is looked up on disk: whether a link leads
// to the same socket is for the bind to find out.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && (part != "." || at == 0)) out.push_back(part);
    at = end + 1;
  }
  return out;
}

bool same_unix_socket(const config::UnixSocketSettings& a, const config::UnixSocketSettings& b) {
  return path_components(a.path) == path_components(b.path) && a.unlink_existing == b.unlink_existing &&
         a.mode == b.mode;
}

std::string listener_reason(const config::CompiledListener& a, const config::CompiledListener& b) {
  const std::string& name = b.name;
  if (a.name != b.name) return fmt::format("listener name changed ('{}' -> '{}')", a.name, b.name);
  if (a.bind != b.bind)
    return fmt::format("listener bind address changed for '{}': '{}' -> '{}'", name, a.bind, b.bind);
  if (a.udp && !b.udp) return fmt::format("UDP configuration removed for '{}'", name);
  if (a.udp && b.udp) {
    const auto& x = *a.udp;
    const auto& y = *b.udp;
    if (x.bind != y.bind || x.upstream_udp_bind != y.upstream_udp_bind)
      return fmt::format("UDP listener configuration changed for '{}'", name);
    if (x.max_associations != y.max_associations || x.max_associations_global != y.max_associations_global ||
        x.max_targets_per_association != y.max_targets_per_association || x.max_datagram_size != y.max_datagram_size)
      return fmt::format("UDP listener limits changed for '{}'", name);
    if (x != y) return fmt::format("UDP listener settings changed for '{}'", name);
  }
  if (!a.udp && b.udp)
    return fmt::format("UDP configuration added for '{}': '{}'", name, core::fmt_endpoint(b.udp->bind));
  if (!a.transparent && b.transparent && b.transparent->enabled)
    return fmt::format("transparent proxy enabled for '{}'", name);
  if (a.transparent && b.transparent && *a.transparent != *b.transparent)
    return fmt::format("transparent config changed for '{}': enabled {} -> {}", name, a.transparent->enabled,
                       b.transparent->enabled);
  if (a.transparent && a.transparent->enabled && !b.transparent)
    return fmt::format("transparent proxy configuration removed for '{}'", name);
  if (a.unix && !b.unix) return fmt::format("unix socket removed for '{}'", name);
  if (a.unix && b.unix && !same_unix_socket(*a.unix, *b.unix))
    return fmt::format("unix socket path changed for '{}': '{}' -> '{}'", name, a.unix->path, b.unix->path);
  if (!a.unix && b.unix) return fmt::format("unix socket added for '{}'", name);
  if (a.reuse_port != b.reuse_port) return fmt::format("listener socket options changed for '{}'", name);
  if (a.protocols != b.protocols) return fmt::format("listener protocols changed for '{}'", name);
  if (a.auth.has_value() != b.auth.has_value()) return fmt::format("listener auth presence changed for '{}'", name);
  if (a.auth && *a.auth != *b.auth) return fmt::format("listener auth material changed for '{}'", name);
  if (a.tls.has_value() != b.tls.has_value()) return fmt::format("listener TLS presence changed for '{}'", name);
  if (a.tls && *a.tls != *b.tls) return fmt::format("listener TLS material changed for '{}'", name);
  if (a.shadowsocks.has_value() != b.shadowsocks.has_value())
    return fmt::format("listener shadowsocks presence changed for '{}'", name);
  if (a.shadowsocks && *a.shadowsocks != *b.shadowsocks)
    return fmt::format("listener shadowsocks configuration changed for '{}'", name);
  if (a.trojan.has_value() != b.trojan.has_value())
    return fmt::format("listener trojan presence changed for '{}'", name);
  if (a.trojan && *a.trojan != *b.trojan) return fmt::format("listener trojan configuration changed for '{}'", name);
  if (a.connection_limit != b.connection_limit || a.fixed_target != b.fixed_target || a.local_bind != b.local_bind)
    return fmt::format("listener connection_limit/fixed_target/local_bind changed for '{}'", name);
  return {};
}

// Reverse servers and clients are started once, with the service: any
// change to them needs a restart. `kind` is "reverse server" or "reverse
// client".
template <class Endpoint>
std::string reverse_reason(std::string_view kind, const std::vector<Endpoint>& running,
                           const std::vector<Endpoint>& next) {
  if (running.size() != next.size())
    return fmt::format("{} count changed ({} -> {})", kind, running.size(), next.size());
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i].id != next[i].id)
      return fmt::format("{} id changed ('{}' -> '{}')", kind, running[i].id, next[i].id);
    if (running[i] != next[i]) return fmt::format("{} configuration changed for '{}'", kind, next[i].id);
  }
  return {};
}

}  // namespace

std::optional<std::string> restart_required_reason(const std::vector<config::CompiledListener>& listeners,
                                                   const config::TimeoutSettings& timeouts,
                                                   const std::optional<config::CompiledAdmin>& admin,
                                                   const std::vector<config::CompiledReverseServer>& reverse_servers,
                                                   const std::vector<config::CompiledReverseClient>& reverse_clients,
                                                   const config::CompiledConfig& next) {
  constexpr std::string_view suffix = "; restart required";
  if (listeners.size() != next.listeners.size())
    return fmt::format("listener count changed ({} -> {}){}", listeners.size(), next.listeners.size(), suffix);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    auto reason = listener_reason(listeners[i], next.listeners[i]);
    if (!reason.empty()) return reason + std::string(suffix);
  }
  if (timeouts != next.timeouts) return "timeout configuration changed; restart required";
  // Only the admin endpoint needs a restart: the admin server reads the
  // rest of its section (authentication, the metrics switch, PAC, static
  // content) from the snapshot in force for every request.
  const bool same_admin = (!admin && !next.admin) || (admin && next.admin && admin->bind == next.admin->bind &&
                                                      admin->enabled == next.admin->enabled);
  if (!same_admin) return "admin endpoint bind configuration changed; restart required";
  auto reason = reverse_reason("reverse server", reverse_servers, next.reverse_servers);
  if (reason.empty()) reason = reverse_reason("reverse client", reverse_clients, next.reverse_clients);
  if (!reason.empty()) return reason + std::string(suffix);
  return std::nullopt;
}

void apply_health_state(RuntimeState& state) {
  auto& gate = core::ContextGate::process();
  // Held throughout, so the supervisor's cancel of the set in force, which
  // follows its cancel of the health token, comes after this set is in place.
  std::lock_guard lock(state.health_manager_mutex);
  auto& manager = state.health_manager;
  if (manager.set) {
    const auto pass = gate.enter();
    manager.set->cancel();
  }
  auto snap = state.snapshot.load();
  std::vector<routing::SharedMember> members;
  for (const auto& [id, m] : snap->upstreams) members.push_back(m);
  if (members.empty()) {
    manager = HealthManager{};
    return;
  }
  HealthManager next;
  next.token = state.health_token;
  next.set.emplace(state.health_tracker);
  // A pass of the gate for each step only: another service's stop, a
  // release or the exit then waits for one step, not for the whole of a
  // large configuration. After each wait the service may have begun to
  // stop; then nothing more is spawned.
  //
  // Each step is spawned by the service thread, not here: the tasks are
  // then made, and later freed, by the thread that runs them. Made here,
  // each set's frames were freed by the service thread into this thread's
  // heap, and every later reload, allocating from that heap, spent its time
  // in the allocator and took about twice the first. A step is counted with
  // the probes, so a stop waits for the steps still queued; a step that
  // runs after its set was cancelled spawns nothing.
  const auto spawner =
      std::make_shared<routing::HealthProbeSpawner>(*next.set, routing::probe_tcp, routing::ProbeThreads::One);
  const auto all = std::make_shared<const std::vector<routing::SharedMember>>(std::move(members));
  for (std::size_t at = 0; at < all->size(); at += kProbeSpawnStep) {
    if (auto hook = between_probe_spawns_for_tests.load(std::memory_order_relaxed)) hook();
    const auto pass = gate.enter();
    if (state.contexts_gone.load(std::memory_order_acquire)) break;
    std::lock_guard runtime_lock(state.health_runtime_mutex);
    if (!state.health_runtime || state.health_token.is_cancelled()) break;
    const std::size_t count = std::min(kProbeSpawnStep, all->size() - at);
    boost::asio::post(*state.health_runtime,
                      [ex = *state.health_runtime, spawner, all, at, count, counted = state.health_tracker.track()] {
                        spawner->spawn(ex, std::span<const routing::SharedMember>(*all).subspan(at, count));
                      });
  }
  manager = std::move(next);
}

ReloadOutcome reload_config(RuntimeState& state, const config::CompiledConfig& next) {
  const auto current = state.snapshot.load();
  if (auto reason = restart_required_reason(current->listeners, current->timeouts, current->admin,
                                            current->reverse_servers, current->reverse_clients, next)) {
    state.runtime_metrics->record_reload(false);
    return ReloadRestartRequired{std::move(*reason)};
  }
  auto built = build_runtime_snapshot(next, current.get());
  if (!built) {
    state.runtime_metrics->record_reload(false);
    return ReloadSnapshotFailed{"snapshot build: " + built.error()};
  }
  auto snapshot = std::make_shared<const RuntimeSnapshot>(std::move(*built));
  state.snapshot.store(snapshot);
  routing::publish_router(*state.router, snapshot->router);
  auto view = state.admin_view.load();
  state.admin_view.store(std::make_shared<const AdminView>(AdminView{view->addresses, snapshot}));
  apply_health_state(state);
  {
    // The pooled connections let go of here may be the last hold on
    // sessions that live on any service's workers.
    const auto pass = core::ContextGate::process().enter();
    protocol::http::clear_h2_pool();
  }
  state.runtime_metrics->set_config_generation(snapshot->generation);
  state.runtime_metrics->record_reload(true);
  // The upstreams in force are judged as the start judged its own, against
  // where the listeners are bound (a reload cannot change that).
  for (const auto& w : config::collect_loop_warnings(next, state.bound_addresses())) {
    CORVANE_EVENT(log::Level::Warn, "corvane_runtime::supervisor", w.message, log::field("key", w.key));
  }
  return ReloadApplied{snapshot->generation, snapshot->upstreams.size()};
}

}  // namespace corvane::runtime
