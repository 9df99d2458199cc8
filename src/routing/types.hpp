#pragma once
// Values shared by the configuration compiler, the router, the schedulers,
// the health probes and the runtime: rule actions, group ids, the run-time
// record of one upstream and its health.

#include "core/chain.hpp"
#include "core/protocol.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane::routing {

// Immutable text shared by reference count (rule ids, member ids, match texts).
using SharedText = std::shared_ptr<const std::string>;
SharedText make_shared_text(std::string_view text);

// ---- request transport --------------------------------------------------

enum class RouteTransport : std::uint8_t { Tcp = 0, Udp = 1, ReverseTcp = 2 };

// "tcp", "udp", "reverse_tcp".
std::string_view fmt_route_transport(RouteTransport t) noexcept;
// Exactly the three words above; nothing else.
std::optional<RouteTransport> route_transport_from_word(std::string_view word) noexcept;

// ---- upstream group id --------------------------------------------------

// Shared immutable id text; copies share it.
class UpstreamGroupId {
public:
  UpstreamGroupId();
  explicit UpstreamGroupId(std::string_view id);
  explicit UpstreamGroupId(SharedText id);

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  const SharedText& shared() const noexcept { return text_; }

  friend bool operator==(const UpstreamGroupId& a, const UpstreamGroupId& b) noexcept { return a.view() == b.view(); }

private:
  // Null for the empty id, so the many direct decisions copy no shared
  // reference count between threads.
  SharedText text_;
};

// UpstreamGroupId("g1"); quotes and backslashes in the id are escaped.
std::string debug_upstream_group_id(const UpstreamGroupId& id);

// ---- rule action --------------------------------------------------------

enum class RouteActionKind : std::uint8_t { Direct = 0, UpstreamGroup = 1, Reject = 2 };

struct RouteAction {
  RouteActionKind kind = RouteActionKind::Direct;
  UpstreamGroupId group;                                          // UpstreamGroup
  core::RejectReason reason = core::RejectReason::InternalError;  // Reject

  static RouteAction direct() { return {}; }
  static RouteAction upstream_group(UpstreamGroupId id) {
    return {RouteActionKind::UpstreamGroup, std::move(id), core::RejectReason::InternalError};
  }
  static RouteAction reject(core::RejectReason r) { return {RouteActionKind::Reject, UpstreamGroupId(), r}; }

  friend bool operator==(const RouteAction& a, const RouteAction& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case RouteActionKind::Direct: return true;
      case RouteActionKind::UpstreamGroup: return a.group == b.group;
      case RouteActionKind::Reject: return a.reason == b.reason;
    }
    return false;
  }
};

// Direct, UpstreamGroup(UpstreamGroupId("g1")), Reject(Blocked).
std::string debug_route_action(const RouteAction& a);

// ---- selection, health, scheduling vocabulary ---------------------------

enum class SelectionReason : std::uint8_t { Normal = 0, DirectFallback = 1, UnhealthyFallback = 2 };

std::string_view selection_reason_name(SelectionReason r) noexcept;
// "None" or "Some(Normal)".
std::string debug_selection_reason(std::optional<SelectionReason> r);

enum class HealthState : std::uint8_t {
  Unknown = 0,
  Healthy = 1,
  Suspect = 2,
  Unhealthy = 3,
  Recovering = 4,
  Disabled = 5,
};

// "Unknown" ... "Disabled".
std::string_view health_state_name(HealthState s) noexcept;
// Every state but Unhealthy and Disabled lets a member be chosen.
constexpr bool health_state_eligible(HealthState s) noexcept {
  return s != HealthState::Unhealthy && s != HealthState::Disabled;
}

enum class SchedulerKind : std::uint8_t {
  FirstAvailable = 0,
  RoundRobin = 1,
  Random = 2,
  LeastConnections = 3,
};

// "first-available", "round-robin", "random", "least-connections".
std::string_view scheduler_kind_name(SchedulerKind k) noexcept;
std::optional<SchedulerKind> scheduler_kind_from_name(std::string_view name) noexcept;

enum class GroupFallback : std::uint8_t { Reject = 0, Direct = 1, UseUnhealthy = 2 };

// "reject", "direct", "use-unhealthy".
std::string_view group_fallback_name(GroupFallback f) noexcept;
std::optional<GroupFallback> group_fallback_from_name(std::string_view name) noexcept;

// ---- upstream ids -------------------------------------------------------

inline constexpr std::string_view UPSTREAM_ID_PATTERN = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";

// UPSTREAM_ID_PATTERN, compiled once on first use.
const re2::RE2& upstream_id_pattern();
// Whether `id` matches UPSTREAM_ID_PATTERN.
bool upstream_id_matches(std::string_view id);

// ---- upstream members ---------------------------------------------------

struct HealthSettings {
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::uint32_t failures_to_unhealthy = 3;
  std::uint32_t successes_to_healthy = 2;
  HealthState initial_state = HealthState::Unknown;
  friend bool operator==(const HealthSettings&, const HealthSettings&) = default;
};

struct ProbeTarget {
  boost::asio::ip::tcp::endpoint address;
  std::chrono::nanoseconds timeout{};
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

struct HealthRecord {
  using WallTime = std::chrono::system_clock::time_point;

  HealthState state = HealthState::Unknown;
  std::uint32_t consecutive_successes = 0;
  std::uint32_t consecutive_failures = 0;
  std::optional<WallTime> last_probe_at;
  std::optional<WallTime> last_success_at;
  std::optional<WallTime> last_failure_at;
  std::optional<std::chrono::nanoseconds> latency;
  std::optional<std::string> last_error;
};

// One configured upstream, shared by every group that lists it, its probe
// task and every lease taken on it. Only the counters and the health record
// change once it is published.
class UpstreamMember {
public:
  UpstreamMember(SharedText id, core::SharedChain chain, HealthSettings settings,
                 std::optional<ProbeTarget> probe_target);
  UpstreamMember(const UpstreamMember&) = delete;
  UpstreamMember& operator=(const UpstreamMember&) = delete;

  const SharedText id;
  const core::SharedChain chain;
  const HealthSettings health_settings;
  const std::optional<ProbeTarget> probe_target;

  std::atomic<std::uint64_t> active{0};     // established connections
  std::atomic<std::uint64_t> in_flight{0};  // leases not yet activated

  // Set before the member is shared; a member that is not enabled is never
  // a candidate.
  bool enabled = true;

  // State under the read lock.
  HealthState state() const;
  // Copy of the whole record under the read lock.
  HealthRecord health_snapshot() const;
  // Enabled and in an eligible state.
  bool eligible() const { return enabled && health_state_eligible(state()); }

  // Writers (the health probes) take the lock for the few updates of one
  // transition; nothing holds it across a suspension.
  std::shared_mutex& health_lock() const noexcept { return health_lock_; }
  HealthRecord& health_unlocked() noexcept { return health_; }

private:
  mutable std::shared_mutex health_lock_;
  HealthRecord health_;
};

using SharedMember = std::shared_ptr<UpstreamMember>;

}  // namespace corvane::routing

template <>
struct fmt::formatter<corvane::routing::UpstreamGroupId> : fmt::formatter<std::string_view> {
  auto format(const corvane::routing::UpstreamGroupId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.view(), ctx);
  }
};
