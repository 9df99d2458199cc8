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
  connections_active = add<Gauge>("corvane_connections_active", "Currently active connections");
  connections_total = add<Counter>("corvane_connections_total", "Total connections handled");
  connection_failures_total = add<Counter>("corvane_connection_failures_total", "Total failed connections");
  auth_failures_total = add<Counter>("corvane_auth_failures_total", "Total authentication failures");
  bytes_upstream_total = add<Counter>("corvane_bytes_upstream_total", "Total bytes sent upstream");
  bytes_downstream_total = add<Counter>("corvane_bytes_downstream_total", "Total bytes sent downstream");
  route_decisions_total = add<Family<RouteLabels, Counter>>("corvane_route_decisions_total",
                                                            "Route decisions by rule, action, outcome");
  upstream_health = add<Family<UpstreamLabels, Gauge>>("corvane_upstream_health",
                                                       "Upstream health status (1=healthy, 0=unhealthy)");
  reload_total = add<Counter>("corvane_reload_total", "Total config reload attempts");
  reload_failures_total = add<Counter>("corvane_reload_failures_total", "Total failed config reloads");
  config_generation = add<Gauge>("corvane_config_generation", "Current config generation number");
  udp_associations_active = add<Gauge>("corvane_udp_associations_active", "Currently active UDP associations");
  udp_associations_total = add<Counter>("corvane_udp_associations_total", "Total UDP associations created");
  udp_association_failures_total = add<Counter>("corvane_udp_association_failures_total",
                                                "Total UDP association creation failures");
  udp_association_timeouts_total = add<Counter>("corvane_udp_association_timeouts_total",
                                                "Total UDP association idle timeouts");
  udp_packets_up_total = add<Counter>("corvane_udp_packets_up_total", "Total UDP packets received from clients");
  udp_packets_down_total = add<Counter>("corvane_udp_packets_down_total", "Total UDP packets sent to clients");
  udp_bytes_up_total = add<Counter>("corvane_udp_bytes_up_total", "Total UDP bytes received from clients");
  udp_bytes_down_total = add<Counter>("corvane_udp_bytes_down_total", "Total UDP bytes sent to clients");
  udp_dropped_packets_total = add<Counter>("corvane_udp_dropped_packets_total", "Total UDP packets dropped");
  udp_dropped_encode_errors_total = add<Counter>("corvane_udp_dropped_encode_errors_total",
                                                 "Total UDP datagrams dropped because response encoding failed");
  udp_dropped_send_errors_total = add<Counter>("corvane_udp_dropped_send_errors_total",
                                               "Total UDP datagrams dropped because response sending failed");
  udp_dropped_response_channel_full_total = add<Counter>("corvane_udp_dropped_response_channel_full_total",
      "Total UDP response datagrams dropped because the relay response channel was full");
  udp_target_flows_active = add<Gauge>("corvane_udp_target_flows_active", "Currently active UDP target flows");
  udp_target_flows_total = add<Counter>("corvane_udp_target_flows_total", "Total UDP target flows created");
  udp_decode_errors_total = add<Family<DecodeErrorLabels, Counter>>("corvane_udp_decode_errors_total",
                                                                    "Total UDP datagram decode errors");
  udp_unsupported_upstream_total = add<Counter>("corvane_udp_unsupported_upstream_total",
                                                "Total UDP packets routed to unsupported upstream groups");
  udp_upstream_associations_active = add<Gauge>("corvane_udp_upstream_associations_active",
                                                "Currently active UDP upstream associations");
  udp_upstream_associations_total = add<Counter>("corvane_udp_upstream_associations_total",
                                                 "Total UDP upstream associations created");
  udp_upstream_packets_up_total = add<Counter>("corvane_udp_upstream_packets_up_total",
                                               "Total UDP packets sent upstream");
  udp_upstream_packets_down_total = add<Counter>("corvane_udp_upstream_packets_down_total",
                                                 "Total UDP packets received from upstream");
  udp_upstream_bytes_up_total = add<Counter>("corvane_udp_upstream_bytes_up_total", "Total UDP bytes sent upstream");
  udp_upstream_bytes_down_total = add<Counter>("corvane_udp_upstream_bytes_down_total",
                                               "Total UDP bytes received from upstream");
  udp_upstream_failures_total = add<Counter>("corvane_udp_upstream_failures_total", "Total UDP upstream failures");
  standalone_udp_flows_active = add<Gauge>("corvane_standalone_udp_flows_active",
                                           "Currently active standalone UDP flows");
  standalone_udp_flows_total = add<Counter>("corvane_standalone_udp_flows_total", "Total standalone UDP flows created");
  standalone_udp_packets_in_total = add<Counter>("corvane_standalone_udp_packets_in_total",
                                                 "Total standalone UDP packets received from clients");
  standalone_udp_packets_out_total = add<Counter>("corvane_standalone_udp_packets_out_total",
                                                  "Total standalone UDP packets sent to clients");
  standalone_udp_bytes_in_total = add<Counter>("corvane_standalone_udp_bytes_in_total",
                                               "Total standalone UDP bytes received from clients");
  standalone_udp_bytes_out_total = add<Counter>("corvane_standalone_udp_bytes_out_total",
                                                "Total standalone UDP bytes sent to clients");
  standalone_udp_malformed_total = add<Counter>("corvane_standalone_udp_malformed_total",
                                                "Total standalone UDP malformed datagrams");
  standalone_udp_rejected_total = add<Counter>("corvane_standalone_udp_rejected_total",
                                               "Total standalone UDP rejected datagrams");
  standalone_udp_flow_reaps_total = add<Counter>("corvane_standalone_udp_flow_reaps_total",
                                                 "Total standalone UDP flows reaped");
  upstream_open_total = add<Family<UpstreamOpenLabels, Counter>>("corvane_upstream_open_total",
      "Total upstream connection attempts by protocol and outcome");
  upstream_open_failures_total = add<Family<UpstreamFailureLabels, Counter>>("corvane_upstream_open_failures_total",
      "Total upstream connection failures by protocol and reason");
  unsupported_transport_total = add<Family<UnsupportedTransportLabels, Counter>>("corvane_unsupported_transport_total",
      "Total unsupported transport attempts by protocol and transport");
  transparent_connections_accepted_total = add<Counter>("corvane_transparent_connections_accepted_total",
                                                        "Total transparent proxy connections accepted");
  transparent_original_dst_failed_total = add<Counter>("corvane_transparent_original_dst_failed_total",
                                                       "Total transparent proxy original destination lookup failures");
  transparent_route_rejects_total = add<Counter>("corvane_transparent_route_rejects_total",
                                                 "Total transparent proxy route rejections");
  unix_listener_connections_accepted_total = add<Counter>("corvane_unix_listener_connections_accepted_total",
                                                          "Total Unix listener connections accepted");
  unix_listener_bind_failures_total = add<Counter>("corvane_unix_listener_bind_failures_total",
                                                   "Total Unix listener bind failures");
  platform_capability_check_failures_total = add<Counter>("corvane_platform_capability_check_failures_total",
                                                          "Total platform capability check failures");
  shadowsocks_tcp_sessions_active = add<Gauge>("corvane_shadowsocks_tcp_sessions_active",
                                               "Currently active Shadowsocks TCP sessions");
  shadowsocks_tcp_sessions_total = add<Counter>("corvane_shadowsocks_tcp_sessions_total",
                                                "Total Shadowsocks TCP sessions accepted");
  shadowsocks_tcp_upstream_sessions_total = add<Counter>("corvane_shadowsocks_tcp_upstream_sessions_total",
                                                         "Total Shadowsocks TCP upstream sessions opened");
  shadowsocks_tcp_decrypt_failures_total = add<Counter>("corvane_shadowsocks_tcp_decrypt_failures_total",
                                                        "Total Shadowsocks TCP decrypt failures");
  shadowsocks_tcp_frame_parse_failures_total = add<Counter>("corvane_shadowsocks_tcp_frame_parse_failures_total",
                                                            "Total Shadowsocks TCP frame parse failures");
  shadowsocks_tcp_unsupported_method_rejects_total =
      add<Counter>("corvane_shadowsocks_tcp_unsupported_method_rejects_total",
                   "Total Shadowsocks TCP unsupported method rejects");
  shadowsocks_tcp_active_flows = add<Gauge>("corvane_shadowsocks_tcp_active_flows",
                                            "Currently active Shadowsocks TCP flows");
  shadowsocks_udp_packets_in_total = add<Counter>("corvane_shadowsocks_udp_packets_in_total",
                                                  "Total Shadowsocks UDP packets received from clients");
  shadowsocks_udp_packets_out_total = add<Counter>("corvane_shadowsocks_udp_packets_out_total",
                                                   "Total Shadowsocks UDP packets sent to clients");
  shadowsocks_udp_bytes_in_total = add<Counter>("corvane_shadowsocks_udp_bytes_in_total",
                                                "Total Shadowsocks UDP bytes received from clients");
  shadowsocks_udp_bytes_out_total = add<Counter>("corvane_shadowsocks_udp_bytes_out_total",
                                                 "Total Shadowsocks UDP bytes sent to clients");
  shadowsocks_udp_decrypt_failures_total = add<Counter>("corvane_shadowsocks_udp_decrypt_failures_total",
                                                        "Total Shadowsocks UDP decrypt failures");
  shadowsocks_udp_unsupported_method_rejects_total =
      add<Counter>("corvane_shadowsocks_udp_unsupported_method_rejects_total",
                   "Total Shadowsocks UDP unsupported method rejects");
  shadowsocks_udp_active_flows = add<Gauge>("corvane_shadowsocks_udp_active_flows",
                                            "Currently active Shadowsocks UDP flows");
  h2_connections_active = add<Gauge>("corvane_h2_connections_active", "Currently active H2 upstream connections");
  h2_connections_total = add<Counter>("corvane_h2_connections_total", "Total H2 upstream connections opened");
  h2_streams_active = add<Gauge>("corvane_h2_streams_active", "Currently active H2 streams");
  h2_streams_total = add<Family<H2StreamLabels, Counter>>("corvane_h2_streams_total", "Total H2 streams by outcome");
  h2_goaway_total = add<Counter>("corvane_h2_goaway_total", "Total H2 GOAWAY frames received");
  h2_handshake_failures_total = add<Counter>("corvane_h2_handshake_failures_total", "Total H2 handshake failures");
  h2_auth_failures_total = add<Counter>("corvane_h2_auth_failures_total", "Total H2 upstream authentication failures");
  h2_flow_control_stalls_total = add<Counter>("corvane_h2_flow_control_stalls_total", "Total H2 flow control stalls");
  h2_pool_exhausted_total = add<Counter>("corvane_h2_pool_exhausted_total",
                                         "Total H2 connection pool exhaustion events");
  h2_bytes_relayed_total = add<Counter>("corvane_h2_bytes_relayed_total", "Total bytes relayed over H2 connections");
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
