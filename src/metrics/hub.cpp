#include "metrics/hub.hpp"

#include <charconv>

namespace corvane::metrics {

std::string_view metric_type_name(MetricType t) noexcept { return t == MetricType::Counter ? "counter" : "gauge"; }

void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
}

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Counter::encode(std::string& out, std::string_view name) const {
  out.append(name);
  out.append(kSampleSuffix);
  out.push_back(' ');
  append_value(out);
  out.push_back('\n');
}

void Gauge::encode(std::string& out, std::string_view name) const {
  out.append(name);
  out.push_back(' ');
  append_value(out);
  out.push_back('\n');
}

MetricsHub::MetricsHub(Private) {
#define CORVANE_METRIC_REGISTER(type, field, help) field = add<type>("corvane_" #field, help);
  CORVANE_METRIC_FAMILIES(CORVANE_METRIC_REGISTER)
#undef CORVANE_METRIC_REGISTER
}

std::shared_ptr<MetricsHub> register_metrics() { return std::make_shared<MetricsHub>(MetricsHub::Private{}); }

void MetricsHub::attach_pool_metric_source(std::shared_ptr<const UdpRelayStats> stats) {
  std::lock_guard lock(udp_mutex_);
  udp_.reset();
  if (!stats) return;
  UdpSource source{std::move(stats), {}};
  for (std::size_t i = 0; i < kUdpFolded; ++i) source.last[i] = udp_stat(*source.stats, kUdpFoldedCounters[i]);
  udp_ = std::move(source);
}

void MetricsHub::attach_metric_snapshot_source(std::shared_ptr<const ShadowsocksStats> stats) {
  std::lock_guard lock(shadowsocks_mutex_);
  shadowsocks_.reset();
  if (!stats) return;
  ShadowsocksSource source{std::move(stats), {}};
  for (std::size_t i = 0; i < kShadowsocksFolded; ++i) {
    source.last[i] = ((*source.stats).*kShadowsocksFoldedCounters[i]).load(std::memory_order_relaxed);
  }
  shadowsocks_ = std::move(source);
}

void MetricsHub::attach_metric_sources(std::weak_ptr<const std::atomic<std::uint64_t>> accepted,
                                       std::weak_ptr<const std::atomic<std::uint64_t>> original_dst_failures) {
  {
    std::lock_guard lock(transparent_accepted_.mutex);
    transparent_accepted_.counter = std::move(accepted);
  }
  std::lock_guard lock(transparent_original_dst_.mutex);
  transparent_original_dst_.counter = std::move(original_dst_failures);
}

void MetricsHub::record_connection_completed(bool failed, std::uint64_t bytes_upstream,
                                             std::uint64_t bytes_downstream) noexcept {
  connections_total->inc();
  if (failed) connection_failures_total->inc();
  bytes_upstream_total->add(bytes_upstream);
  bytes_downstream_total->add(bytes_downstream);
  connections_active->dec();
}

void MetricsHub::record_route_decision(std::string_view rule, std::string_view action, std::string_view outcome) {
  RouteLabels labels{std::string(rule), std::string(action), std::string(outcome)};
  route_decisions_total->with(std::move(labels), [](Counter& c) { c.inc(); });
}

void MetricsHub::record_upstream_open(std::string_view protocol, std::string_view outcome) {
  UpstreamOpenLabels labels{std::string(protocol), std::string(outcome)};
  upstream_open_total->with(std::move(labels), [](Counter& c) { c.inc(); });
}

void MetricsHub::record_upstream_open_failure(std::string_view protocol, std::string_view reason) {
  UpstreamFailureLabels labels{std::string(protocol), std::string(reason)};
  upstream_open_failures_total->with(std::move(labels), [](Counter& c) { c.inc(); });
}

void MetricsHub::record_reload(bool success) noexcept {
  reload_total->inc();
  if (!success) reload_failures_total->inc();
}

void MetricsHub::record_udp_association_opened() noexcept {
  udp_associations_active->inc();
  udp_associations_total->inc();
}

}  // namespace corvane::metrics
