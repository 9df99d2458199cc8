#pragma once
// The routing snapshot of one configuration generation and the route
// decision made against it for every request.

#include "routing/matcher.hpp"
#include "routing/rule_index.hpp"
#include "routing/types.hpp"
#include "routing/upstream.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::routing {

// One upstream group as the router holds it. Immutable apart from the
// members' counters and health and the scheduler's cursors.
struct RouterGroup {
  UpstreamGroupId id;
  std::shared_ptr<const std::vector<SharedMember>> members;  // configured member order
  std::shared_ptr<UpstreamScheduler> scheduler;
  SchedulerKind scheduler_kind = SchedulerKind::RoundRobin;
  GroupFallback fallback = GroupFallback::Reject;
};

using SharedGroup = std::shared_ptr<const RouterGroup>;

class Router {
public:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using GroupMap = std::unordered_map<std::string, SharedGroup, TextHash, std::equal_to<>>;

  // Builds the rule index once; the router never changes afterwards.
  Router(std::vector<CompiledRule> rules, RouteAction default_action, GroupMap groups)
      : rules_(std::move(rules)),
        index_(rules_),
        default_action_(std::move(default_action)),
        groups_(std::move(groups)) {}

  const std::vector<CompiledRule>& rules() const noexcept { return rules_; }
  const RuleIndex& index() const noexcept { return index_; }
  const RouteAction& default_action() const noexcept { return default_action_; }
  const GroupMap& groups() const noexcept { return groups_; }
  const RouterGroup* find_group(std::string_view id) const;

private:
  std::vector<CompiledRule> rules_;
  RuleIndex index_;  // over rules_
  RouteAction default_action_;
  GroupMap groups_;
};

// Rules in evaluation order, the default action, and (id, group) pairs; a
// later pair with an id already present replaces the earlier one.
Router build_router(std::vector<CompiledRule> rules, RouteAction default_action,
                    std::vector<std::pair<UpstreamGroupId, SharedGroup>> groups);

// The shared text "default", created once.
const SharedText& default_rule_id();

struct RouteDecision {
  RouteAction action;
  SharedText rule_id;
};

// First rule whose condition holds; the default action otherwise. Looks the
// candidates up in the router's rule index.
RouteDecision decide_route(const Router& router, const RouteContext& ctx);
// The same decision by testing every rule in order, without the index: the
// reference the index is checked against.
RouteDecision decide_route_sequential(const Router& router, const RouteContext& ctx);

class ActiveMemberLease;

// Holds one unit of a member's `in_flight` from the moment a resolution
// chose it. Dropping it gives the unit back; `activate` turns it into an
// ActiveMemberLease. Move-only, so exactly one owner gives the unit back on
// every path, cancellation included.
class MemberLease {
public:
  MemberLease() = default;
  // Counts one unit on `member` (increments its in_flight).
  explicit MemberLease(SharedMember member);
  MemberLease(MemberLease&& other) noexcept;
  MemberLease& operator=(MemberLease&& other) noexcept;
  MemberLease(const MemberLease&) = delete;
  MemberLease& operator=(const MemberLease&) = delete;
  ~MemberLease() { reset(); }

  const SharedMember& member() const noexcept { return member_; }
  bool released() const noexcept { return released_; }
  // Moves the unit from in_flight to active; the returned hold gives it back
  // when the established connection ends. This lease is then released.
  ActiveMemberLease activate();

private:
  void reset() noexcept;
  SharedMember member_;
  bool released_ = true;
};

// One unit of a member's `active`, given back when dropped.
class ActiveMemberLease {
public:
  ActiveMemberLease() = default;
  ActiveMemberLease(ActiveMemberLease&& other) noexcept;
  ActiveMemberLease& operator=(ActiveMemberLease&& other) noexcept;
  ActiveMemberLease(const ActiveMemberLease&) = delete;
  ActiveMemberLease& operator=(const ActiveMemberLease&) = delete;
  ~ActiveMemberLease() { reset(); }

  const SharedMember& member() const noexcept { return member_; }
  explicit operator bool() const noexcept { return member_ != nullptr; }

private:
  friend class MemberLease;
  explicit ActiveMemberLease(SharedMember member) noexcept : member_(std::move(member)) {}
  void reset() noexcept;
  SharedMember member_;
};

struct DirectRoute {
  SelectionReason reason = SelectionReason::Normal;
  RouteDecision decision;  // a fallback still names the group's action
};

struct UpstreamRoute {
  SelectionReason reason = SelectionReason::Normal;
  UpstreamGroupId group;
  SharedText upstream;
  core::SharedChain chain;
  RouteDecision decision;
  MemberLease lease;
};

using RouteResolution = std::variant<DirectRoute, UpstreamRoute>;

enum class RouteErrorKind : std::uint8_t { Rejected, NoUpstreamAvailable, UnknownGroup };

struct RouteError {
  RouteErrorKind kind = RouteErrorKind::Rejected;
  core::RejectReason reason = core::RejectReason::InternalError;  // Rejected
  SharedText rule_id;                                             // Rejected
  UpstreamGroupId group;                                          // the other two
};

std::expected<RouteResolution, RouteError> resolve_upstream_group(const Router& router, const RouteDecision& decision,
                                                                  const RouteContext& ctx);

// The current router of a running service, swapped whole on reload.
// The current router of one service. Readers take it on every request, so
// the read path takes no lock and touches no shared reference count: each
// thread keeps the router it saw last and only reloads it after a publish.
// A replaced router lives until every thread that used it has routed again
// (or ended).
class RouterCell {
public:
  RouterCell();
  RouterCell(const RouterCell&) = delete;
  RouterCell& operator=(const RouterCell&) = delete;

  std::shared_ptr<const Router> load(std::memory_order order = std::memory_order_acquire) const {
    return current_.load(order);
  }
  void store(std::shared_ptr<const Router> router, std::memory_order order = std::memory_order_release);
  // The current router, valid until this thread's next call on any cell.
  const Router* borrow() const;

private:
  std::atomic<std::shared_ptr<const Router>> current_;
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t id_;  // tells cells apart in the per-thread cache
};

// Makes `router` current; requests already holding the previous one finish
// on it.
void publish_router(RouterCell& cell, Router router);
void publish_router(RouterCell& cell, std::shared_ptr<const Router> router);

// The handle the connection server, the UDP relays and the association
// runtime route through: it reads whatever router the cell holds.
class RouteResolver {
public:
  explicit RouteResolver(std::shared_ptr<RouterCell> cell) : cell_(std::move(cell)) {}
  std::expected<RouteResolution, RouteError> route_and_resolve(const RouteContext& ctx) const;
  std::shared_ptr<const Router> current() const { return cell_->load(std::memory_order_acquire); }

private:
  std::shared_ptr<RouterCell> cell_;
};

std::expected<RouteResolution, RouteError> route_and_resolve(const RouteResolver& resolver, const RouteContext& ctx);

}  // namespace corvane::routing
