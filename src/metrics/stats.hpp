#pragma once
// Statistics records that the busy paths count into with plain atomic
// additions; the hub reads them only when the metrics are rendered.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::metrics {

// The UDP relay's block of counters, one per UDP family, by position. The
// four *_active positions are levels that go up and down.
enum class UdpStat : std::size_t {
  associations_active,
  associations_total,
  association_failures,
  association_timeouts,
  packets_up,
  packets_down,
  bytes_up,
  bytes_down,
  dropped_packets,
  dropped_encode_errors,
  dropped_send_errors,
  dropped_response_channel_full,
  target_flows_active,
  target_flows_total,
  decode_errors,
  unsupported_upstream,  // nothing counts into it
  upstream_associations_active,
  upstream_associations_total,
  upstream_packets_up,
  upstream_packets_down,
  upstream_bytes_up,
  upstream_bytes_down,
  upstream_failures,
  standalone_flows_active,
  standalone_flows_total,
  standalone_packets_in,
  standalone_packets_out,
  standalone_bytes_in,
  standalone_bytes_out,
  standalone_malformed,
  standalone_rejected,
  standalone_flow_reaps,
};

inline constexpr std::size_t kUdpStatCount = 32;
using UdpRelayStats = std::array<std::atomic<std::uint64_t>, kUdpStatCount>;

inline std::atomic<std::uint64_t>& udp_stat(UdpRelayStats& s, UdpStat field) noexcept {
  return s[static_cast<std::size_t>(field)];
}
inline std::uint64_t udp_stat(const UdpRelayStats& s, UdpStat field) noexcept {
  return s[static_cast<std::size_t>(field)].load(std::memory_order_relaxed);
}

// The counter positions that rendering folds in by growth, in folding
// order; the levels are stored instead.
inline constexpr std::array<UdpStat, 27> kUdpFoldedCounters{
    UdpStat::associations_total,
    UdpStat::association_failures,
    UdpStat::association_timeouts,
    UdpStat::packets_up,
    UdpStat::packets_down,
    UdpStat::bytes_up,
    UdpStat::bytes_down,
    UdpStat::dropped_packets,
    UdpStat::dropped_encode_errors,
    UdpStat::dropped_send_errors,
    UdpStat::dropped_response_channel_full,
    UdpStat::target_flows_total,
    UdpStat::decode_errors,
    UdpStat::upstream_associations_total,
    UdpStat::upstream_packets_up,
    UdpStat::upstream_packets_down,
    UdpStat::upstream_bytes_up,
    UdpStat::upstream_bytes_down,
    UdpStat::upstream_failures,
    UdpStat::standalone_flows_total,
    UdpStat::standalone_packets_in,
    UdpStat::standalone_packets_out,
    UdpStat::standalone_bytes_in,
    UdpStat::standalone_bytes_out,
    UdpStat::standalone_malformed,
    UdpStat::standalone_rejected,
    UdpStat::standalone_flow_reaps,
};

// The Shadowsocks counters of one service: seven for TCP, then seven for
// UDP. The three *_active / *_flows levels go up and down.
struct ShadowsocksStats {
  std::atomic<std::uint64_t> tcp_sessions_active{0};
  std::atomic<std::uint64_t> tcp_sessions_total{0};
  std::atomic<std::uint64_t> tcp_upstream_sessions_total{0};
  std::atomic<std::uint64_t> tcp_decrypt_failures{0};
  std::atomic<std::uint64_t> tcp_frame_parse_failures{0};
  std::atomic<std::uint64_t> tcp_unsupported_method_rejects{0};
  std::atomic<std::uint64_t> tcp_active_flows{0};
  std::atomic<std::uint64_t> udp_packets_in{0};
  std::atomic<std::uint64_t> udp_packets_out{0};
  std::atomic<std::uint64_t> udp_bytes_in{0};
  std::atomic<std::uint64_t> udp_bytes_out{0};
  std::atomic<std::uint64_t> udp_decrypt_failures{0};
  std::atomic<std::uint64_t> udp_unsupported_method_rejects{0};
  std::atomic<std::uint64_t> udp_active_flows{0};
};

}  // namespace corvane::metrics

namespace corvane::metrics {

using ShadowsocksField = std::atomic<std::uint64_t> ShadowsocksStats::*;

// The Shadowsocks counters folded in by growth, in folding order.
inline constexpr std::array<ShadowsocksField, 11> kShadowsocksFoldedCounters{
    &ShadowsocksStats::tcp_sessions_total,
    &ShadowsocksStats::tcp_upstream_sessions_total,
    &ShadowsocksStats::tcp_decrypt_failures,
    &ShadowsocksStats::tcp_frame_parse_failures,
    &ShadowsocksStats::tcp_unsupported_method_rejects,
    &ShadowsocksStats::udp_packets_in,
    &ShadowsocksStats::udp_packets_out,
    &ShadowsocksStats::udp_bytes_in,
    &ShadowsocksStats::udp_bytes_out,
    &ShadowsocksStats::udp_decrypt_failures,
    &ShadowsocksStats::udp_unsupported_method_rejects,
};

}  // namespace corvane::metrics
