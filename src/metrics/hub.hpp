#pragma once
// The metrics of one running service: the registry of its 76 families, a
// recording handle per family, and the statistics records folded into the
// families when the metrics are rendered (render.hpp).

#include "metrics/families.hpp"
#include "metrics/stats.hpp"
#include "metrics/types.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::metrics {

class MetricsHub;

// Every family registered in its fixed order, every value 0, no source
// attached.
std::shared_ptr<MetricsHub> register_metrics();

// Folds the attached records in and writes the exposition text; safe from
// any thread at any time.
std::string render_metrics(MetricsHub& hub);

class MetricsHub {
  struct Private {};

public:
  explicit MetricsHub(Private);
  MetricsHub(const MetricsHub&) = delete;
  MetricsHub& operator=(const MetricsHub&) = delete;

  // ---- statistics sources ----
  // Each replaces the record held before. Only what a record counts after
  // it is attached is folded in.
  void attach_pool_metric_source(std::shared_ptr<const UdpRelayStats> stats);
  void attach_metric_snapshot_source(std::shared_ptr<const ShadowsocksStats> stats);
  // The transparent listeners' accepted and original-destination failure
  // counters. Held weakly: they live in the runtime state, which holds the
  // hub.
  void attach_metric_sources(std::weak_ptr<const std::atomic<std::uint64_t>> accepted,
                             std::weak_ptr<const std::atomic<std::uint64_t>> original_dst_failures);

  // ---- connection events ----
  void record_connection_opened() noexcept { connections_active->inc(); }
  void record_connection_completed(bool failed, std::uint64_t bytes_upstream, std::uint64_t bytes_downstream) noexcept;
  // A connection dropped before it was completed leaves the active gauge.
  void record_connection_abandoned() noexcept { connections_active->dec(); }
  void record_route_decision(std::string_view rule, std::string_view action, std::string_view outcome);
  void record_upstream_open(std::string_view protocol, std::string_view outcome);
  void record_upstream_open_failure(std::string_view protocol, std::string_view reason);
  void record_client_auth_failure() noexcept { auth_failures_total->inc(); }

  // ---- runtime events ----
  void record_reload(bool success) noexcept;
  void set_config_generation(std::uint64_t generation) noexcept { config_generation->set(clamp_to_gauge(generation)); }
  void record_capability_check_failure() noexcept { platform_capability_check_failures_total->inc(); }
  void record_unix_connection_accepted() noexcept { unix_listener_connections_accepted_total->inc(); }
  void record_unix_bind_failure() noexcept { unix_listener_bind_failures_total->inc(); }
  void record_transparent_accepted() noexcept { transparent_connections_accepted_total->inc(); }
  void record_transparent_original_dst_failure() noexcept { transparent_original_dst_failed_total->inc(); }
  void record_transparent_route_reject() noexcept { transparent_route_rejects_total->inc(); }
  void record_udp_association_opened() noexcept;

  const Registry& families() const noexcept { return registry; }

private:
  friend std::string render_metrics(MetricsHub& hub);

  Registry registry;

public:
  // ---- one handle per family, in registration order ----
#define CORVANE_METRIC_HANDLE(type, field, help) std::shared_ptr<type> field;
  CORVANE_METRIC_FAMILIES(CORVANE_METRIC_HANDLE)
#undef CORVANE_METRIC_HANDLE

private:
  struct LastSeen {
    std::mutex mutex;
    std::uint64_t value = 0;
  };
  struct CounterSource {
    std::mutex mutex;
    std::weak_ptr<const std::atomic<std::uint64_t>> counter;  // expired: nothing attached
    LastSeen last;
  };
  static constexpr std::size_t kUdpFolded = kUdpFoldedCounters.size();
  static constexpr std::size_t kShadowsocksFolded = kShadowsocksFoldedCounters.size();
  struct UdpSource {
    std::shared_ptr<const UdpRelayStats> stats;
    std::array<std::uint64_t, kUdpFolded> last{};
  };
  struct ShadowsocksSource {
    std::shared_ptr<const ShadowsocksStats> stats;
    std::array<std::uint64_t, kShadowsocksFolded> last{};
  };

  CounterSource transparent_accepted_;
  CounterSource transparent_original_dst_;
  std::mutex udp_mutex_;
  std::optional<UdpSource> udp_;
  std::mutex shadowsocks_mutex_;
  std::optional<ShadowsocksSource> shadowsocks_;
  // connections, streams opened, streams closed, GOAWAY, handshake failures,
  // authentication failures, flow-control stalls, pool exhaustion, bytes.
  std::array<LastSeen, 9> h2_last_;

  friend std::shared_ptr<MetricsHub> register_metrics();
  // Registers a new zero metric and returns its handle.
  template <class M>
  std::shared_ptr<M> add(std::string_view name, std::string_view help) {
    return registry.add(name, help, std::make_shared<M>());
  }
  void fold_udp();
  void fold_shadowsocks();
  void fold_h2();
  static void fold_counter_source(CounterSource& source, Counter& into);
};

}  // namespace corvane::metrics
