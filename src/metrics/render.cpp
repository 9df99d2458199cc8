// Folding the statistics records into their families and writing the
// Prometheus text exposition of the hub.

#include "metrics/hub.hpp"
#include "protocol/http/h2_stats.hpp"

#include <mutex>

namespace corvane::metrics {

namespace {

// The growth since the last rendering; a value that went down (a restarted
// record) adds nothing and becomes the new starting point.
std::uint64_t take_growth(std::uint64_t current, std::uint64_t& last) noexcept {
  const std::uint64_t growth = current > last ? current - last : 0;
  last = current;
  return growth;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

std::uint64_t load(const std::atomic<std::uint64_t>& v) noexcept { return v.load(std::memory_order_relaxed); }

using CounterHandle = std::shared_ptr<Counter> MetricsHub::*;

// Where each folded UDP counter goes, in kUdpFoldedCounters order; the
// decode errors go to a labelled member instead (null here).
constexpr std::array<CounterHandle, 27> kUdpTargets{
    &MetricsHub::udp_associations_total,
    &MetricsHub::udp_association_failures_total,
    &MetricsHub::udp_association_timeouts_total,
    &MetricsHub::udp_packets_up_total,
    &MetricsHub::udp_packets_down_total,
    &MetricsHub::udp_bytes_up_total,
    &MetricsHub::udp_bytes_down_total,
    &MetricsHub::udp_dropped_packets_total,
    &MetricsHub::udp_dropped_encode_errors_total,
    &MetricsHub::udp_dropped_send_errors_total,
    &MetricsHub::udp_dropped_response_channel_full_total,
    &MetricsHub::udp_target_flows_total,
    nullptr,  // decode_errors
    &MetricsHub::udp_upstream_associations_total,
    &MetricsHub::udp_upstream_packets_up_total,
    &MetricsHub::udp_upstream_packets_down_total,
    &MetricsHub::udp_upstream_bytes_up_total,
    &MetricsHub::udp_upstream_bytes_down_total,
    &MetricsHub::udp_upstream_failures_total,
    &MetricsHub::standalone_udp_flows_total,
    &MetricsHub::standalone_udp_packets_in_total,
    &MetricsHub::standalone_udp_packets_out_total,
    &MetricsHub::standalone_udp_bytes_in_total,
    &MetricsHub::standalone_udp_bytes_out_total,
    &MetricsHub::standalone_udp_malformed_total,
    &MetricsHub::standalone_udp_rejected_total,
    &MetricsHub::standalone_udp_flow_reaps_total,
};
static_assert(kUdpTargets.size() == kUdpFoldedCounters.size());

constexpr std::array<CounterHandle, 11> kShadowsocksTargets{
    &MetricsHub::shadowsocks_tcp_sessions_total,
    &MetricsHub::shadowsocks_tcp_upstream_sessions_total,
    &MetricsHub::shadowsocks_tcp_decrypt_failures_total,
    &MetricsHub::shadowsocks_tcp_frame_parse_failures_total,
    &MetricsHub::shadowsocks_tcp_unsupported_method_rejects_total,
    &MetricsHub::shadowsocks_udp_packets_in_total,
    &MetricsHub::shadowsocks_udp_packets_out_total,
    &MetricsHub::shadowsocks_udp_bytes_in_total,
    &MetricsHub::shadowsocks_udp_bytes_out_total,
    &MetricsHub::shadowsocks_udp_decrypt_failures_total,
    &MetricsHub::shadowsocks_udp_unsupported_method_rejects_total,
};
static_assert(kShadowsocksTargets.size() == kShadowsocksFoldedCounters.size());

void add_h2_streams(Family<H2StreamLabels, Counter>& family, std::string_view outcome, std::uint64_t growth) {
  if (growth == 0) return;
  H2StreamLabels labels{"h2", std::string(outcome)};
  family.with(std::move(labels), [growth](Counter& c) { c.add(growth); });
}

}  // namespace

void MetricsHub::fold_udp() {
  std::lock_guard lock(udp_mutex_);
  if (!udp_) return;
  const UdpRelayStats& s = *udp_->stats;
  udp_associations_active->set(clamp_to_gauge(udp_stat(s, UdpStat::associations_active)));
  udp_target_flows_active->set(clamp_to_gauge(udp_stat(s, UdpStat::target_flows_active)));
  udp_upstream_associations_active->set(clamp_to_gauge(udp_stat(s, UdpStat::upstream_associations_active)));
  for (std::size_t i = 0; i < kUdpFolded; ++i) {
    // The standalone level sits between the association counters and the
    // standalone ones.
    if (kUdpFoldedCounters[i] == UdpStat::standalone_flows_total) {
      standalone_udp_flows_active->set(clamp_to_gauge(udp_stat(s, UdpStat::standalone_flows_active)));
    }
    const std::uint64_t growth = take_growth(udp_stat(s, kUdpFoldedCounters[i]), udp_->last[i]);
    if (kUdpTargets[i] == nullptr) {
      // The member appears only once there is something to count.
      if (growth != 0) {
        DecodeErrorLabels labels{"total"};
        udp_decode_errors_total->with(std::move(labels), [growth](Counter& c) { c.add(growth); });
      }
      continue;
    }
    (this->*kUdpTargets[i])->add(growth);
  }
}

void MetricsHub::fold_shadowsocks() {
  std::lock_guard lock(shadowsocks_mutex_);
  if (!shadowsocks_) return;
  const ShadowsocksStats& s = *shadowsocks_->stats;
  shadowsocks_tcp_sessions_active->set(clamp_to_gauge(load(s.tcp_sessions_active)));
  shadowsocks_tcp_active_flows->set(clamp_to_gauge(load(s.tcp_active_flows)));
  shadowsocks_udp_active_flows->set(clamp_to_gauge(load(s.udp_active_flows)));
  for (std::size_t i = 0; i < kShadowsocksFolded; ++i) {
    (this->*kShadowsocksTargets[i])->add(take_growth(load(s.*kShadowsocksFoldedCounters[i]), shadowsocks_->last[i]));
  }
}

void MetricsHub::fold_h2() {
  const auto& s = protocol::http::h2_upstream_stats();
  // Each last-seen mutex is taken in turn and all are kept to the end, so
  // that two renderings never both add the same growth.
  std::unique_lock connections(h2_last_[0].mutex);
  const std::uint64_t opened = load(s.connections_opened);
  const std::uint64_t closed = load(s.connections_closed);
  h2_connections_total->add(take_growth(opened, h2_last_[0].value));
  h2_connections_active->set(clamp_to_gauge(saturating_sub(opened, closed)));

  std::unique_lock streams_opened_lock(h2_last_[1].mutex);
  const std::uint64_t streams_opened = load(s.streams_opened);
  add_h2_streams(*h2_streams_total, "opened", take_growth(streams_opened, h2_last_[1].value));

  std::unique_lock streams_closed_lock(h2_last_[2].mutex);
  const std::uint64_t streams_closed = load(s.streams_closed);
  add_h2_streams(*h2_streams_total, "closed", take_growth(streams_closed, h2_last_[2].value));
  h2_streams_active->set(clamp_to_gauge(saturating_sub(streams_opened, streams_closed)));

  std::unique_lock goaway(h2_last_[3].mutex);
  h2_goaway_total->add(take_growth(load(s.goaway_received), h2_last_[3].value));
  std::unique_lock handshake(h2_last_[4].mutex);
  h2_handshake_failures_total->add(take_growth(load(s.handshake_failures), h2_last_[4].value));
  std::unique_lock auth(h2_last_[5].mutex);
  h2_auth_failures_total->add(take_growth(load(s.auth_failures), h2_last_[5].value));
  std::unique_lock stalls(h2_last_[6].mutex);
  h2_flow_control_stalls_total->add(take_growth(load(s.flow_control_stalls), h2_last_[6].value));
  std::unique_lock exhausted(h2_last_[7].mutex);
  h2_pool_exhausted_total->add(take_growth(load(s.pool_exhausted), h2_last_[7].value));
  std::unique_lock bytes(h2_last_[8].mutex);
  h2_bytes_relayed_total->add(take_growth(load(s.bytes_relayed), h2_last_[8].value));
  // The locks are released in reverse order as they leave scope.
}

void MetricsHub::fold_counter_source(CounterSource& source, Counter& into) {
  std::lock_guard lock(source.mutex);
  auto counter = source.counter.lock();
  if (!counter) return;
  const std::uint64_t current = load(*counter);
  std::lock_guard last(source.last.mutex);
  into.add(take_growth(current, source.last.value));
}

std::string render_metrics(MetricsHub& hub) {
  hub.fold_udp();
  hub.fold_shadowsocks();
  hub.fold_h2();
  MetricsHub::fold_counter_source(hub.transparent_accepted_, *hub.transparent_connections_accepted_total);
  MetricsHub::fold_counter_source(hub.transparent_original_dst_, *hub.transparent_original_dst_failed_total);

  std::string out;
  out.reserve(16 * 1024);
  for (const auto& entry : hub.registry.entries()) {
    const auto& d = entry.descriptor;
    out.append("# HELP ").append(d.name).push_back(' ');
    out.append(d.help).push_back('\n');
    out.append("# TYPE ").append(d.name).push_back(' ');
    out.append(metric_type_name(entry.metric->type())).push_back('\n');
    entry.metric->encode(out, d.name);
  }
  out.append("# EOF\n");
  return out;
}

}  // namespace corvane::metrics
