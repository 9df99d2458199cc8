#pragma once
// The service's metric families, listed once: X(type, field, help) for
// each, in registration (and so exposition) order. The family's name is
// "corvane_" and the field. The hub expands the list into its handles and
// their registration.

#define CORVANE_METRIC_FAMILIES(X)                                                                                  \
  X(Gauge, connections_active, "Currently active connections")                                                      \
  X(Counter, connections_total, "Total connections handled")                                                        \
  X(Counter, connection_failures_total, "Total failed connections")                                                 \
  X(Counter, auth_failures_total, "Total authentication failures")                                                  \
  X(Counter, bytes_upstream_total, "Total bytes sent upstream")                                                     \
  X(Counter, bytes_downstream_total, "Total bytes sent downstream")                                                 \
  X(CounterFamily<RouteLabels>, route_decisions_total, "Route decisions by rule, action, outcome")                  \
  X(GaugeFamily<UpstreamLabels>, upstream_health, "Upstream health status (1=healthy, 0=unhealthy)")                \
  X(Counter, reload_total, "Total config reload attempts")                                                          \
  X(Counter, reload_failures_total, "Total failed config reloads")                                                  \
  X(Gauge, config_generation, "Current config generation number")                                                   \
  X(Gauge, udp_associations_active, "Currently active UDP associations")                                            \
  X(Counter, udp_associations_total, "Total UDP associations created")                                              \
  X(Counter, udp_association_failures_total, "Total UDP association creation failures")                             \
  X(Counter, udp_association_timeouts_total, "Total UDP association idle timeouts")                                 \
  X(Counter, udp_packets_up_total, "Total UDP packets received from clients")                                       \
  X(Counter, udp_packets_down_total, "Total UDP packets sent to clients")                                           \
  X(Counter, udp_bytes_up_total, "Total UDP bytes received from clients")                                           \
  X(Counter, udp_bytes_down_total, "Total UDP bytes sent to clients")                                               \
  X(Counter, udp_dropped_packets_total, "Total UDP packets dropped")                                                \
  X(Counter, udp_dropped_encode_errors_total, "Total UDP datagrams dropped because response encoding failed")       \
  X(Counter, udp_dropped_send_errors_total, "Total UDP datagrams dropped because response sending failed")          \
  X(Counter, udp_dropped_response_channel_full_total,                                                               \
    "Total UDP response datagrams dropped because the relay response channel was full")                             \
  X(Gauge, udp_target_flows_active, "Currently active UDP target flows")                                            \
  X(Counter, udp_target_flows_total, "Total UDP target flows created")                                              \
  X(CounterFamily<DecodeErrorLabels>, udp_decode_errors_total, "Total UDP datagram decode errors")                  \
  X(Counter, udp_unsupported_upstream_total, "Total UDP packets routed to unsupported upstream groups")             \
  X(Gauge, udp_upstream_associations_active, "Currently active UDP upstream associations")                          \
  X(Counter, udp_upstream_associations_total, "Total UDP upstream associations created")                            \
  X(Counter, udp_upstream_packets_up_total, "Total UDP packets sent upstream")                                      \
  X(Counter, udp_upstream_packets_down_total, "Total UDP packets received from upstream")                           \
  X(Counter, udp_upstream_bytes_up_total, "Total UDP bytes sent upstream")                                          \
  X(Counter, udp_upstream_bytes_down_total, "Total UDP bytes received from upstream")                               \
  X(Counter, udp_upstream_failures_total, "Total UDP upstream failures")                                            \
  X(Gauge, standalone_udp_flows_active, "Currently active standalone UDP flows")                                    \
  X(Counter, standalone_udp_flows_total, "Total standalone UDP flows created")                                      \
  X(Counter, standalone_udp_packets_in_total, "Total standalone UDP packets received from clients")                 \
  X(Counter, standalone_udp_packets_out_total, "Total standalone UDP packets sent to clients")                      \
  X(Counter, standalone_udp_bytes_in_total, "Total standalone UDP bytes received from clients")                     \
  X(Counter, standalone_udp_bytes_out_total, "Total standalone UDP bytes sent to clients")                          \
  X(Counter, standalone_udp_malformed_total, "Total standalone UDP malformed datagrams")                            \
  X(Counter, standalone_udp_rejected_total, "Total standalone UDP rejected datagrams")                              \
  X(Counter, standalone_udp_flow_reaps_total, "Total standalone UDP flows reaped")                                  \
  X(CounterFamily<UpstreamOpenLabels>, upstream_open_total,                                                         \
    "Total upstream connection attempts by protocol and outcome")                                                   \
  X(CounterFamily<UpstreamFailureLabels>, upstream_open_failures_total,                                             \
    "Total upstream connection failures by protocol and reason")                                                    \
  X(CounterFamily<UnsupportedTransportLabels>, unsupported_transport_total,                                         \
    "Total unsupported transport attempts by protocol and transport")                                               \
  X(Counter, transparent_connections_accepted_total, "Total transparent proxy connections accepted")                \
  X(Counter, transparent_original_dst_failed_total, "Total transparent proxy original destination lookup failures") \
  X(Counter, transparent_route_rejects_total, "Total transparent proxy route rejections")                           \
  X(Counter, unix_listener_connections_accepted_total, "Total Unix listener connections accepted")                  \
  X(Counter, unix_listener_bind_failures_total, "Total Unix listener bind failures")                                \
  X(Counter, platform_capability_check_failures_total, "Total platform capability check failures")                  \
  X(Gauge, shadowsocks_tcp_sessions_active, "Currently active Shadowsocks TCP sessions")                            \
  X(Counter, shadowsocks_tcp_sessions_total, "Total Shadowsocks TCP sessions accepted")                             \
  X(Counter, shadowsocks_tcp_upstream_sessions_total, "Total Shadowsocks TCP upstream sessions opened")             \
  X(Counter, shadowsocks_tcp_decrypt_failures_total, "Total Shadowsocks TCP decrypt failures")                      \
  X(Counter, shadowsocks_tcp_frame_parse_failures_total, "Total Shadowsocks TCP frame parse failures")              \
  X(Counter, shadowsocks_tcp_unsupported_method_rejects_total, "Total Shadowsocks TCP unsupported method rejects")  \
  X(Gauge, shadowsocks_tcp_active_flows, "Currently active Shadowsocks TCP flows")                                  \
  X(Counter, shadowsocks_udp_packets_in_total, "Total Shadowsocks UDP packets received from clients")               \
  X(Counter, shadowsocks_udp_packets_out_total, "Total Shadowsocks UDP packets sent to clients")                    \
  X(Counter, shadowsocks_udp_bytes_in_total, "Total Shadowsocks UDP bytes received from clients")                   \
  X(Counter, shadowsocks_udp_bytes_out_total, "Total Shadowsocks UDP bytes sent to clients")                        \
  X(Counter, shadowsocks_udp_decrypt_failures_total, "Total Shadowsocks UDP decrypt failures")                      \
  X(Counter, shadowsocks_udp_unsupported_method_rejects_total, "Total Shadowsocks UDP unsupported method rejects")  \
  X(Gauge, shadowsocks_udp_active_flows, "Currently active Shadowsocks UDP flows")                                  \
  X(Gauge, h2_connections_active, "Currently active H2 upstream connections")                                       \
  X(Counter, h2_connections_total, "Total H2 upstream connections opened")                                          \
  X(Gauge, h2_streams_active, "Currently active H2 streams")                                                        \
  X(CounterFamily<H2StreamLabels>, h2_streams_total, "Total H2 streams by outcome")                                 \
  X(Counter, h2_goaway_total, "Total H2 GOAWAY frames received")                                                    \
  X(Counter, h2_handshake_failures_total, "Total H2 handshake failures")                                            \
  X(Counter, h2_auth_failures_total, "Total H2 upstream authentication failures")                                   \
  X(Counter, h2_flow_control_stalls_total, "Total H2 flow control stalls")                                          \
  X(Counter, h2_pool_exhausted_total, "Total H2 connection pool exhaustion events")                                 \
  X(Counter, h2_bytes_relayed_total, "Total bytes relayed over H2 connections")
