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
  connections_active = registry.add("corvane_connections_active", "Currently active connections", std::make_shared<Gauge>());
  connections_total = registry.add("corvane_connections_total", "Total connections handled", std::make_shared<Counter>());
  connection_failures_total = registry.add("corvane_connection_failures_total", "Total failed connections", std::make_shared<Counter>());
  auth_failures_total = registry.add("corvane_auth_failures_total", "Total authentication failures", std::make_shared<Counter>());
  bytes_upstream_total = registry.add("corvane_bytes_upstream_total", "Total bytes sent upstream", std::make_shared<Counter>());
  bytes_downstream_total = registry.add("corvane_bytes_downstream_total", "Total bytes sent downstream", std::make_shared<Counter>());
  route_decisions_total = registry.add("corvane_route_decisions_total", "Route decisions by rule, action, outcome", std::make_shared<Family<RouteLabels, Counter>>());
  upstream_health = registry.add("corvane_upstream_health", "Upstream health status (1=healthy, 0=unhealthy)", std::make_shared<Family<UpstreamLabels, Gauge>>());
  reload_total = registry.add("corvane_reload_total", "Total config reload attempts", std::make_shared<Counter>());
  reload_failures_total = registry.add("corvane_reload_failures_total", "Total failed config reloads", std::make_shared<Counter>());
  config_generation = registry.add("corvane_config_generation", "Current config generation number", std::make_shared<Gauge>());
  udp_associations_active = registry.add("corvane_udp_associations_active", "Currently active UDP associations", std::make_shared<Gauge>());
  udp_associations_total = registry.add("corvane_udp_associations_total", "Total UDP associations created", std::make_shared<Counter>());
  udp_association_failures_total = registry.add("corvane_udp_association_failures_total", "Total UDP association creation failures", std::make_shared<Counter>());
  udp_association_timeouts_total = registry.add("corvane_udp_association_timeouts_total", "Total UDP association idle timeouts", std::make_shared<Counter>());
  udp_packets_up_total = registry.add("corvane_udp_packets_up_total", "Total UDP packets received from clients", std::make_shared<Counter>());
  udp_packets_down_total = registry.add("corvane_udp_packets_down_total", "Total UDP packets sent to clients", std::make_shared<Counter>());
  udp_bytes_up_total = registry.add("corvane_udp_bytes_up_total", "Total UDP bytes received from clients", std::make_shared<Counter>());
  udp_bytes_down_total = registry.add("corvane_udp_bytes_down_total", "Total UDP bytes sent to clients", std::make_shared<Counter>());
  udp_dropped_packets_total = registry.add("corvane_udp_dropped_packets_total", "Total UDP packets dropped", std::make_shared<Counter>());
  udp_dropped_encode_errors_total = registry.add("corvane_udp_dropped_encode_errors_total", "Total UDP datagrams dropped because response encoding failed", std::make_shared<Counter>());
  udp_dropped_send_errors_total = registry.add("corvane_udp_dropped_send_errors_total", "Total UDP datagrams dropped because response sending failed", std::make_shared<Counter>());
  udp_dropped_response_channel_full_total = registry.add("corvane_udp_dropped_response_channel_full_total", "Total UDP response datagrams dropped because the relay response channel was full", std::make_shared<Counter>());
  udp_target_flows_active = registry.add("corvane_udp_target_flows_active", "Currently active UDP target flows", std::make_shared<Gauge>());
  udp_target_flows_total = registry.add("corvane_udp_target_flows_total", "Total UDP target flows created", std::make_shared<Counter>());
  udp_decode_errors_total = registry.add("corvane_udp_decode_errors_total", "Total UDP datagram decode errors", std::make_shared<Family<DecodeErrorLabels, Counter>>());
  udp_unsupported_upstream_total = registry.add("corvane_udp_unsupported_upstream_total", "Total UDP packets routed to unsupported upstream groups", std::make_shared<Counter>());
  udp_upstream_associations_active = registry.add("corvane_udp_upstream_associations_active", "Currently active UDP upstream associations", std::make_shared<Gauge>());
  udp_upstream_associations_total = registry.add("corvane_udp_upstream_associations_total", "Total UDP upstream associations created", std::make_shared<Counter>());
  udp_upstream_packets_up_total = registry.add("corvane_udp_upstream_packets_up_total", "Total UDP packets sent upstream", std::make_shared<Counter>());
  udp_upstream_packets_down_total = registry.add("corvane_udp_upstream_packets_down_total", "Total UDP packets received from upstream", std::make_shared<Counter>());
  udp_upstream_bytes_up_total = registry.add("corvane_udp_upstream_bytes_up_total", "Total UDP bytes sent upstream", std::make_shared<Counter>());
  udp_upstream_bytes_down_total = registry.add("corvane_udp_upstream_bytes_down_total", "Total UDP bytes received from upstream", std::make_shared<Counter>());
  udp_upstream_failures_total = registry.add("corvane_udp_upstream_failures_total", "Total UDP upstream failures", std::make_shared<Counter>());
  standalone_udp_flows_active = registry.add("corvane_standalone_udp_flows_active", "Currently active standalone UDP flows", std::make_shared<Gauge>());
  standalone_udp_flows_total = registry.add("corvane_standalone_udp_flows_total", "Total standalone UDP flows created", std::make_shared<Counter>());
  standalone_udp_packets_in_total = registry.add("corvane_standalone_udp_packets_in_total", "Total standalone UDP packets received from clients", std::make_shared<Counter>());
  standalone_udp_packets_out_total = registry.add("corvane_standalone_udp_packets_out_total", "Total standalone UDP packets sent to clients", std::make_shared<Counter>());
  standalone_udp_bytes_in_total = registry.add("corvane_standalone_udp_bytes_in_total", "Total standalone UDP bytes received from clients", std::make_shared<Counter>());
  standalone_udp_bytes_out_total = registry.add("corvane_standalone_udp_bytes_out_total", "Total standalone UDP bytes sent to clients", std::make_shared<Counter>());
  standalone_udp_malformed_total = registry.add("corvane_standalone_udp_malformed_total", "Total standalone UDP malformed datagrams", std::make_shared<Counter>());
  standalone_udp_rejected_total = registry.add("corvane_standalone_udp_rejected_total", "Total standalone UDP rejected datagrams", std::make_shared<Counter>());
  standalone_udp_flow_reaps_total = registry.add("corvane_standalone_udp_flow_reaps_total", "Total standalone UDP flows reaped", std::make_shared<Counter>());
  upstream_open_total = registry.add("corvane_upstream_open_total", "Total upstream connection attempts by protocol and outcome", std::make_shared<Family<UpstreamOpenLabels, Counter>>());
  upstream_open_failures_total = registry.add("corvane_upstream_open_failures_total", "Total upstream connection failures by protocol and reason", std::make_shared<Family<UpstreamFailureLabels, Counter>>());
  unsupported_transport_total = registry.add("corvane_unsupported_transport_total", "Total unsupported transport attempts by protocol and transport", std::make_shared<Family<UnsupportedTransportLabels, Counter>>());
  transparent_connections_accepted_total = registry.add("corvane_transparent_connections_accepted_total", "Total transparent proxy connections accepted", std::make_shared<Counter>());
  transparent_original_dst_failed_total = registry.add("corvane_transparent_original_dst_failed_total", "Total transparent proxy original destination lookup failures", std::make_shared<Counter>());
  transparent_route_rejects_total = registry.add("corvane_transparent_route_rejects_total", "Total transparent proxy route rejections", std::make_shared<Counter>());
  unix_listener_connections_accepted_total = registry.add("corvane_unix_listener_connections_accepted_total", "Total Unix listener connections accepted", std::make_shared<Counter>());
  unix_listener_bind_failures_total = registry.add("corvane_unix_listener_bind_failures_total", "Total Unix listener bind failures", std::make_shared<Counter>());
  platform_capability_check_failures_total = registry.add("corvane_platform_capability_check_failures_total", "Total platform capability check failures", std::make_shared<Counter>());
  shadowsocks_tcp_sessions_active = registry.add("corvane_shadowsocks_tcp_sessions_active", "Currently active Shadowsocks TCP sessions", std::make_shared<Gauge>());
  shadowsocks_tcp_sessions_total = registry.add("corvane_shadowsocks_tcp_sessions_total", "Total Shadowsocks TCP sessions accepted", std::make_shared<Counter>());
  shadowsocks_tcp_upstream_sessions_total = registry.add("corvane_shadowsocks_tcp_upstream_sessions_total", "Total Shadowsocks TCP upstream sessions opened", std::make_shared<Counter>());
  shadowsocks_tcp_decrypt_failures_total = registry.add("corvane_shadowsocks_tcp_decrypt_failures_total", "Total Shadowsocks TCP decrypt failures", std::make_shared<Counter>());
  shadowsocks_tcp_frame_parse_failures_total = registry.add("corvane_shadowsocks_tcp_frame_parse_failures_total", "Total Shadowsocks TCP frame parse failures", std::make_shared<Counter>());
  shadowsocks_tcp_unsupported_method_rejects_total = registry.add("corvane_shadowsocks_tcp_unsupported_method_rejects_total", "Total Shadowsocks TCP unsupported method rejects", std::make_shared<Counter>());
  shadowsocks_tcp_active_flows = registry.add("corvane_shadowsocks_tcp_active_flows", "Currently active Shadowsocks TCP flows", std::make_shared<Gauge>());
  shadowsocks_udp_packets_in_total = registry.add("corvane_shadowsocks_udp_packets_in_total", "Total Shadowsocks UDP packets received from clients", std::make_shared<Counter>());
  shadowsocks_udp_packets_out_total = registry.add("corvane_shadowsocks_udp_packets_out_total", "Total Shadowsocks UDP packets sent to clients", std::make_shared<Counter>());
  shadowsocks_udp_bytes_in_total = registry.add("corvane_shadowsocks_udp_bytes_in_total", "Total Shadowsocks UDP bytes received from clients", std::make_shared<Counter>());
  shadowsocks_udp_bytes_out_total = registry.add("corvane_shadowsocks_udp_bytes_out_total", "Total Shadowsocks UDP bytes sent to clients", std::make_shared<Counter>());
  shadowsocks_udp_decrypt_failures_total = registry.add("corvane_shadowsocks_udp_decrypt_failures_total", "Total Shadowsocks UDP decrypt failures", std::make_shared<Counter>());
  shadowsocks_udp_unsupported_method_rejects_total = registry.add("corvane_shadowsocks_udp_unsupported_method_rejects_total", "Total Shadowsocks UDP unsupported method rejects", std::make_shared<Counter>());
  shadowsocks_udp_active_flows = registry.add("corvane_shadowsocks_udp_active_flows", "Currently active Shadowsocks UDP flows", std::make_shared<Gauge>());
  h2_connections_active = registry.add("corvane_h2_connections_active", "Currently active H2 upstream connections", std::make_shared<Gauge>());
  h2_connections_total = registry.add("corvane_h2_connections_total", "Total H2 upstream connections opened", std::make_shared<Counter>());
  h2_streams_active = registry.add("corvane_h2_streams_active", "Currently active H2 streams", std::make_shared<Gauge>());
  h2_streams_total = registry.add("corvane_h2_streams_total", "Total H2 streams by outcome", std::make_shared<Family<H2StreamLabels, Counter>>());
  h2_goaway_total = registry.add("corvane_h2_goaway_total", "Total H2 GOAWAY frames received", std::make_shared<Counter>());
  h2_handshake_failures_total = registry.add("corvane_h2_handshake_failures_total", "Total H2 handshake failures", std::make_shared<Counter>());
  h2_auth_failures_total = registry.add("corvane_h2_auth_failures_total", "Total H2 upstream authentication failures", std::make_shared<Counter>());
  h2_flow_control_stalls_total = registry.add("corvane_h2_flow_control_stalls_total", "Total H2 flow control stalls", std::make_shared<Counter>());
  h2_pool_exhausted_total = registry.add("corvane_h2_pool_exhausted_total", "Total H2 connection pool exhaustion events", std::make_shared<Counter>());
  h2_bytes_relayed_total = registry.add("corvane_h2_bytes_relayed_total", "Total bytes relayed over H2 connections", std::make_shared<Counter>());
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
