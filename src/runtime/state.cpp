#include "runtime/state.hpp"

#include "admin/reverse.hpp"
#include "core/worker_pool.hpp"
#include "log/log.hpp"
#include "metrics/hub.hpp"
#include "runtime/snapshot.hpp"
#include "runtime/udp_runtime.hpp"
#include "server/hop_registry.hpp"
#include "udp/association.hpp"
#include "udp/shadowsocks_codec.hpp"
#include "udp/standalone_shadowsocks.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <limits>

namespace corvane::runtime {

namespace {

class HubRuntimeMetrics final : public RuntimeMetrics {
public:
  explicit HubRuntimeMetrics(std::shared_ptr<metrics::MetricsHub> hub) : hub_(std::move(hub)) {}
  void record_reload(bool success) override { hub_->record_reload(success); }
  void set_config_generation(std::uint64_t generation) override { hub_->set_config_generation(generation); }
  void record_capability_check_failure() override { hub_->record_capability_check_failure(); }
  void record_unix_connection_accepted() override { hub_->record_unix_connection_accepted(); }
  void record_unix_bind_failure() override { hub_->record_unix_bind_failure(); }
  void record_transparent_accepted() override { hub_->record_transparent_accepted(); }
  void record_transparent_original_dst_failure() override { hub_->record_transparent_original_dst_failure(); }
  void record_transparent_route_reject() override { hub_->record_transparent_route_reject(); }
  void record_udp_association_opened() override { hub_->record_udp_association_opened(); }
  std::string render_metrics() override { return metrics::render_metrics(*hub_); }

private:
  std::shared_ptr<metrics::MetricsHub> hub_;
};

}  // namespace

std::shared_ptr<RuntimeMetrics> hub_runtime_metrics(std::shared_ptr<metrics::MetricsHub> hub) {
  return std::make_shared<HubRuntimeMetrics>(std::move(hub));
}

std::string io_error_text(const core::IoError& e) {
  if (e.payload() != nullptr) return e.payload()->text();
  return e.message();
}

std::string fmt_runtime_error(const RuntimeError& e) {
  struct Visitor {
    std::string operator()(const ConfigError& c) const { return "configuration error: " + c.message; }
    std::string operator()(const ListenerBindError& b) const {
      return fmt::format("listener bind error on {}: {}", b.address, io_error_text(b.error));
    }
    std::string operator()(const AdminBindError& b) const {
      return fmt::format("admin bind error on {}: {}", b.address, io_error_text(b.error));
    }
    std::string operator()(const RuntimeInitError& i) const {
      return "failed to initialise the asynchronous run time: " + io_error_text(i.error);
    }
    std::string operator()(const RuntimeFailure& r) const { return "runtime error: " + r.message; }
  };
  return std::visit(Visitor{}, e);
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text) {
  const std::string_view bad = "invalid socket address syntax";
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(std::string(bad));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(bad));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::unexpected(std::string(bad));
  }
  if (port.empty() || port.size() > 5) return std::unexpected(std::string(bad));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(std::string(bad));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::unexpected(std::string(bad));
  boost::system::error_code ec;
  boost::asio::ip::address addr;
  if (text.starts_with('['))
    addr = boost::asio::ip::make_address_v6(std::string(host), ec);
  else
    addr = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::unexpected(std::string(bad));
  return boost::asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(value));
}

ListenerAddresses RuntimeState::bound_addresses() {
  std::lock_guard lock(listener_addresses_mutex);
  return listener_addresses;
}

std::optional<boost::asio::ip::tcp::endpoint> RuntimeState::bound_admin_address() {
  std::lock_guard lock(admin_address_mutex);
  return admin_address;
}

GiveBackCounts give_back_counts(const RuntimeState& st) {
  GiveBackCounts counts{st.ended_connections.load(std::memory_order_relaxed),
                        st.active_connections.load(std::memory_order_relaxed)};
  // A UDP association counts on top of its control connection: its buffers
  // and flows weigh far more than a connection.
  if (st.udp_registry) counts.ended += st.udp_registry->ended();
  if (st.udp_stats) counts.open += metrics::udp_stat(*st.udp_stats, metrics::UdpStat::associations_active);
  if (st.standalone_sessions) {
    counts.ended += st.standalone_sessions->ended.load(std::memory_order_relaxed);
    counts.open += st.standalone_sessions->live.load(std::memory_order_relaxed);
  }
  return counts;
}

std::expected<void, RuntimeError> wait_until_ready(RuntimeState& state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state.startup_mutex);
  const bool done = state.startup_cv.wait_for(lock, timeout, [&] {
    return state.ready.load(std::memory_order_acquire) || state.startup_error.has_value() || state.stopped;
  });
  if (state.startup_error) return std::unexpected(*state.startup_error);
  if (state.ready.load(std::memory_order_acquire)) return {};
  if (!done) return std::unexpected(RuntimeError{RuntimeFailure{"service did not become ready in time"}});
  return std::unexpected(RuntimeError{RuntimeFailure{"service stopped before it became ready"}});
}

std::expected<SupervisorSetup, RuntimeError> build_runtime_state(config::CompiledConfig config,
                                                                 std::optional<CompatStartOptions> options) {
  for (const auto& listener : config.listeners) {
    if (listener.unix) continue;
    if (auto addr = parse_socket_addr(listener.bind); !addr) {
      return std::unexpected(
          RuntimeError{ListenerBindError{listener.bind, core::IoError(core::IoErrorKind::InvalidInput, addr.error())}});
    }
  }

  auto built = build_runtime_snapshot(config, nullptr);
  if (!built) return std::unexpected(RuntimeError{ConfigError{built.error()}});
  auto snapshot = std::make_shared<const RuntimeSnapshot>(std::move(*built));

  std::optional<std::uint64_t> udp_limit;
  std::string_view udp_limit_from;  // the listener whose value holds
  for (const auto& listener : config.listeners) {
    if (!listener.udp) continue;
    if (!udp_limit) {
      udp_limit = listener.udp->max_associations_global;
      udp_limit_from = listener.name;
    } else if (*udp_limit != listener.udp->max_associations_global) {
      // `listener` is the one whose value is set aside; `first` names the
      // one whose value holds, so the line reads right on its own.
      CORVANE_EVENT(log::Level::Warn, "corvane_runtime::supervisor::startup",
                    "multiple listeners specify udp.max_associations_global with different values; using first",
                    log::field("first", udp_limit_from), log::field("existing", *udp_limit),
                    log::field("listener", listener.name), log::field("other", listener.udp->max_associations_global));
    }
  }

  auto view = std::make_shared<const AdminView>(AdminView{{}, snapshot});
  auto state = std::make_shared<RuntimeState>(snapshot, std::move(view));
  routing::publish_router(*state->router, snapshot->router);
  state->udp_global_limit = udp_limit.value_or(1024);
  state->udp_registry = std::make_shared<UdpRegistry>(state->udp_global_limit);
  state->udp_stats = std::make_shared<metrics::UdpRelayStats>();
  state->standalone_sessions = std::make_shared<udp::StandaloneSessionTally>();
  state->udp_relay = udp::make_association_relay(udp::make_shadowsocks_datagram_codec());
  state->server_stats = std::make_shared<server::ShadowsocksTcpStats>();
  state->reverse_registry = std::make_shared<admin::ReverseRegistry>();
  auto hub = metrics::register_metrics();
  hub->attach_pool_metric_source(state->udp_stats);
  hub->attach_metric_snapshot_source(state->server_stats);
  state->connection_metrics = server::hub_connection_metrics(hub);
  state->runtime_metrics = hub_runtime_metrics(hub);
  // The transparent accept loop's counters live in the state itself; the
  // hub holds them weakly so that the state and the hub do not keep each
  // other alive.
  using SharedCount = std::shared_ptr<const std::atomic<std::uint64_t>>;
  hub->attach_metric_sources(SharedCount(state, &state->folded_connections),
                             SharedCount(state, &state->folded_connection_failures));
  // A pooled HTTP/2 connection is driven on a less busy connection worker
  // than the one of the tunnel that opened it, and counted there like a
  // connection, so that accepted connections keep off it: the tunnels'
  // relays and the connection's framing and writes then run side by side.
  // The workers exist while connections are served; the state is not kept
  // alive.
  auto h2_placement = [weak = std::weak_ptr<RuntimeState>(state)](const core::asio::any_io_executor& here,
                                                                  bool may_move) {
    protocol::http::H2DriverPlace place{here, nullptr, std::nullopt};
    auto s = weak.lock();
    if (!s) return place;
    place.tasks = protocol::http::H2DriverPlace::Tasks{s->h2_pool_tracker, s->h2_pool_token};
    if (!s->connection_workers) return place;
    auto& workers = *s->connection_workers;
    const std::size_t i = workers.index_of(here);
    if (i >= workers.size()) return place;
    auto served = std::make_shared<core::IoWorkerPool::Served>();
    if (may_move)
      place.executor = workers.executor(workers.place(i, *served));
    else
      *served = workers.count_on(i);
    place.hold = std::move(served);
    return place;
  };
  state->hops = std::make_shared<const core::HopRegistry>(
      server::build_hop_registry(nullptr, state->server_stats, std::move(h2_placement)));

  SupervisorSetup setup;
  if (!snapshot->upstreams.empty()) {
    state->health_manager.token = setup.health_token;
    state->health_manager.set.emplace(state->health_tracker);
  }
  state->health_token = setup.health_token;
  state->connection_token = setup.connection_token;
  setup.config = std::move(config);
  setup.options = std::move(options);
  setup.state = std::move(state);
  setup.metrics = std::move(hub);
  return setup;
}

void cancel_from_outside(RuntimeState& state, const core::CancellationToken& token) {
  const auto pass = core::ContextGate::process().enter();
  if (!state.contexts_gone.load(std::memory_order_acquire)) token.cancel();
}

}  // namespace corvane::runtime
