#pragma once
// Counters of the HTTP/2 CONNECT client, one record for the whole process:
// its connection pool is shared by every service.

#include <atomic>
#include <cstdint>

namespace corvane::protocol::http {

struct H2UpstreamStats {
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> connections_closed{0};
  std::atomic<std::uint64_t> streams_opened{0};
  std::atomic<std::uint64_t> streams_closed{0};
  std::atomic<std::uint64_t> goaway_received{0};
  std::atomic<std::uint64_t> handshake_failures{0};
  std::atomic<std::uint64_t> auth_failures{0};
  std::atomic<std::uint64_t> flow_control_stalls{0};
  std::atomic<std::uint64_t> pool_exhausted{0};
  std::atomic<std::uint64_t> bytes_relayed{0};
};

// The process's record, created with every count at 0 on first use.
H2UpstreamStats& h2_upstream_stats() noexcept;

}  // namespace corvane::protocol::http
