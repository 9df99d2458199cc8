#include "routing/types.hpp"

#include <re2/re2.h>

#include <mutex>

namespace corvane::routing {

namespace {

const SharedText& empty_text() {
  static const SharedText empty = std::make_shared<const std::string>();
  return empty;
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

SharedText make_shared_text(std::string_view text) { return std::make_shared<const std::string>(text); }

std::string_view fmt_route_transport(RouteTransport t) noexcept {
  switch (t) {
    case RouteTransport::Tcp: return "tcp";
    case RouteTransport::Udp: return "udp";
    case RouteTransport::ReverseTcp: return "reverse_tcp";
  }
  return "tcp";
}

std::optional<RouteTransport> route_transport_from_word(std::string_view word) noexcept {
  if (word == "tcp") return RouteTransport::Tcp;
  if (word == "udp") return RouteTransport::Udp;
  if (word == "reverse_tcp") return RouteTransport::ReverseTcp;
  return std::nullopt;
}

UpstreamGroupId::UpstreamGroupId() = default;
UpstreamGroupId::UpstreamGroupId(std::string_view id) : text_(make_shared_text(id)) {}
UpstreamGroupId::UpstreamGroupId(SharedText id) : text_(std::move(id)) {}

std::string debug_upstream_group_id(const UpstreamGroupId& id) {
  return "UpstreamGroupId(" + quote_debug(id.view()) + ")";
}

std::string debug_route_action(const RouteAction& a) {
  switch (a.kind) {
    case RouteActionKind::Direct: return "Direct";
    case RouteActionKind::UpstreamGroup: return "UpstreamGroup(" + debug_upstream_group_id(a.group) + ")";
    case RouteActionKind::Reject: return fmt::format("Reject({})", core::reject_reason_debug(a.reason));
  }
  return "Direct";
}

std::string_view selection_reason_name(SelectionReason r) noexcept {
  switch (r) {
    case SelectionReason::Normal: return "Normal";
    case SelectionReason::DirectFallback: return "DirectFallback";
    case SelectionReason::UnhealthyFallback: return "UnhealthyFallback";
  }
  return "Normal";
}

std::string debug_selection_reason(std::optional<SelectionReason> r) {
  if (!r) return "None";
  return fmt::format("Some({})", selection_reason_name(*r));
}

std::string_view health_state_name(HealthState s) noexcept {
  switch (s) {
    case HealthState::Unknown: return "Unknown";
    case HealthState::Healthy: return "Healthy";
    case HealthState::Suspect: return "Suspect";
    case HealthState::Unhealthy: return "Unhealthy";
    case HealthState::Recovering: return "Recovering";
    case HealthState::Disabled: return "Disabled";
  }
  return "Unknown";
}

std::string_view scheduler_kind_name(SchedulerKind k) noexcept {
  switch (k) {
    case SchedulerKind::FirstAvailable: return "first-available";
    case SchedulerKind::RoundRobin: return "round-robin";
    case SchedulerKind::Random: return "random";
    case SchedulerKind::LeastConnections: return "least-connections";
  }
  return "round-robin";
}

std::optional<SchedulerKind> scheduler_kind_from_name(std::string_view name) noexcept {
  for (auto k : {SchedulerKind::FirstAvailable, SchedulerKind::RoundRobin, SchedulerKind::Random,
                 SchedulerKind::LeastConnections}) {
    if (scheduler_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

std::string_view group_fallback_name(GroupFallback f) noexcept {
  switch (f) {
    case GroupFallback::Reject: return "reject";
    case GroupFallback::Direct: return "direct";
    case GroupFallback::UseUnhealthy: return "use-unhealthy";
  }
  return "reject";
}

std::optional<GroupFallback> group_fallback_from_name(std::string_view name) noexcept {
  for (auto f : {GroupFallback::Reject, GroupFallback::Direct, GroupFallback::UseUnhealthy}) {
    if (group_fallback_name(f) == name) return f;
  }
  return std::nullopt;
}

const re2::RE2& upstream_id_pattern() {
  static const re2::RE2 pattern{re2::StringPiece(UPSTREAM_ID_PATTERN.data(), UPSTREAM_ID_PATTERN.size())};
  return pattern;
}

bool upstream_id_matches(std::string_view id) {
  return re2::RE2::PartialMatch(re2::StringPiece(id.data(), id.size()), upstream_id_pattern());
}

UpstreamMember::UpstreamMember(SharedText id_, core::SharedChain chain_, HealthSettings settings,
                               std::optional<ProbeTarget> target)
    : id(id_ ? std::move(id_) : empty_text()),
      chain(chain_ ? std::move(chain_) : std::make_shared<const core::UpstreamChain>()),
      health_settings(settings),
      probe_target(std::move(target)) {
  health_.state = settings.initial_state;
}

HealthState UpstreamMember::state() const {
  std::shared_lock lock(health_lock_);
  return health_.state;
}

HealthRecord UpstreamMember::health_snapshot() const {
  std::shared_lock lock(health_lock_);
  return health_;
}

}  // namespace corvane::routing
