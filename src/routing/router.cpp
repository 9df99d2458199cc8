/*
 * Turns a request context into a direct route, an upstream member with a counted lease, or a typed
 * error. A resolver borrows the router from a RouterCell, finds the first matching rule through
 * the router's index, and resolves that rule's action against the router's groups. Choosing a
 * member adds one to its in_flight; the lease gives that unit back when dropped or moves it to
 * active. Publishing stores the new router and then raises the cell's generation, which tells each
 * thread's small cache to reload.
 */
#include "routing/router.hpp"

#include <boost/container/small_vector.hpp>

namespace corvane::routing {

namespace {

// Candidate lists live on the stack for groups of ordinary size.
using Candidates = boost::container::small_vector<SharedMember, 16>;

// A group without a member list reads as an empty one, so it reaches the group's fallback instead
// of a null dereference. The span borrows from the group, which must outlive it.
std::span<const SharedMember> members_of(const RouterGroup& g) {
  if (!g.members) return {};
  return {g.members->data(), g.members->size()};
}

std::unexpected<RouteError> no_upstream(const UpstreamGroupId& id) {
  return std::unexpected(
      RouteError{RouteErrorKind::NoUpstreamAvailable, core::RejectReason::InternalError, nullptr, id});
}

}  // namespace

// The pointer is owned by the router's map and is valid only while the router lives.
const RouterGroup* Router::find_group(std::string_view id) const {
  auto it = groups_.find(id);
  return it == groups_.end() ? nullptr : it->second.get();
}

Router build_router(std::vector<CompiledRule> rules, RouteAction default_action,
                    std::vector<std::pair<UpstreamGroupId, SharedGroup>> groups) {
  Router::GroupMap map;
  map.reserve(groups.size());
  for (auto& [id, group] : groups) map.insert_or_assign(std::string(id.view()), std::move(group));
  return Router(std::move(rules), std::move(default_action), std::move(map));
}

const SharedText& default_rule_id() {
  static const SharedText id = make_shared_text("default");
  return id;
}

RouteDecision decide_route(const Router& router, const RouteContext& ctx) {
  const auto& rules = router.rules();
  const std::size_t at = router.index().first_match(rules, ctx);
  // An index equal to the rule count means no match: with three rules, 0 to 2 name a rule and 3
  // falls through to the default action.
  if (at < rules.size()) return RouteDecision{rules[at].action, rules[at].id};
  return RouteDecision{router.default_action(), default_rule_id()};
}

RouteDecision decide_route_sequential(const Router& router, const RouteContext& ctx) {
  for (const auto& rule : router.rules()) {
    if (evaluate_match(rule.matcher, ctx)) return RouteDecision{rule.action, rule.id};
  }
  return RouteDecision{router.default_action(), default_rule_id()};
}

// ---- leases -------------------------------------------------------------

MemberLease::MemberLease(SharedMember member) : member_(std::move(member)), released_(member_ == nullptr) {
  // A null member counts nothing and starts out released, so dropping the lease is harmless.
  if (member_) member_->in_flight.fetch_add(1, std::memory_order_relaxed);
}

MemberLease::MemberLease(MemberLease&& other) noexcept : member_(std::move(other.member_)), released_(other.released_) {
  // The unit now belongs to the new lease; the source must not give it back as well.
  other.released_ = true;
}

MemberLease& MemberLease::operator=(MemberLease&& other) noexcept {
  if (this != &other) {
    // Gives back the unit this lease already holds before taking over the other's; otherwise the
    // old member's in_flight would stay one too high.
    reset();
    member_ = std::move(other.member_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void MemberLease::reset() noexcept {
  if (member_ && !released_) member_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  released_ = true;
  member_.reset();
}

// With in_flight 3 and active 5, a call leaves 2 and 6. The lease keeps its member for reading but
// is released, so its destructor subtracts nothing and a second call returns an empty hold.
ActiveMemberLease MemberLease::activate() {
  if (!member_ || released_) return ActiveMemberLease();
  member_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  member_->active.fetch_add(1, std::memory_order_relaxed);
  released_ = true;
  return ActiveMemberLease(member_);
}

ActiveMemberLease::ActiveMemberLease(ActiveMemberLease&& other) noexcept : member_(std::move(other.member_)) {}

ActiveMemberLease& ActiveMemberLease::operator=(ActiveMemberLease&& other) noexcept {
  if (this != &other) {
    reset();
    member_ = std::move(other.member_);
  }
  return *this;
}

// Does not add on construction: activate has already counted the unit given back here. Clearing
// the member makes a repeated reset do nothing.
void ActiveMemberLease::reset() noexcept {
  if (member_) member_->active.fetch_sub(1, std::memory_order_relaxed);
  member_.reset();
}

// ---- resolution ---------------------------------------------------------

std::expected<RouteResolution, RouteError> resolve_upstream_group(const Router& router, const RouteDecision& decision,
                                                                  const RouteContext& ctx) {
  const auto& action = decision.action;
  switch (action.kind) {
    case RouteActionKind::Direct: return DirectRoute{SelectionReason::Normal, decision};
    case RouteActionKind::Reject:
      return std::unexpected(RouteError{RouteErrorKind::Rejected, action.reason, decision.rule_id, {}});
    case RouteActionKind::UpstreamGroup: break;
  }

  const RouterGroup* group = router.find_group(action.group.view());
  if (!group) {
    return std::unexpected(
        RouteError{RouteErrorKind::UnknownGroup, core::RejectReason::InternalError, nullptr, action.group});
  }

  const auto members = members_of(*group);
  Candidates candidates;
  // Eligibility is sampled once, so the scheduler chooses from a fixed list in configured order.
  for (const auto& m : members) {
    if (m->eligible()) candidates.push_back(m);
  }

  SharedMember chosen;
  SelectionReason reason = SelectionReason::Normal;
  if (!candidates.empty()) {
    if (group->scheduler) chosen = group->scheduler->pick(*group, candidates, ctx);
    // A null pick is an error here; the group's fallback applies only when no member was eligible.
    if (!chosen) return no_upstream(group->id);
  } else {
    switch (group->fallback) {
      case GroupFallback::Reject: return no_upstream(group->id);
      case GroupFallback::Direct: return DirectRoute{SelectionReason::DirectFallback, decision};
      case GroupFallback::UseUnhealthy: break;
    }
    // This fallback ignores health but still leaves out disabled members. If all are disabled, the
    // result is NoUpstreamAvailable.
    for (const auto& m : members) {
      if (m->enabled) candidates.push_back(m);
    }
    if (candidates.empty()) return no_upstream(group->id);
    if (group->scheduler) chosen = group->scheduler->pick_enabled(*group, candidates, ctx);
    if (!chosen) chosen = candidates.front();
    reason = SelectionReason::UnhealthyFallback;
  }

  // Counting starts only after every failing return, so errors leave the counters unchanged.
  MemberLease lease(chosen);
  return UpstreamRoute{reason, group->id, chosen->id, chosen->chain, decision, std::move(lease)};
}

namespace {

// Starts at 1 because 0 marks an unused cache entry. Ids are not reused, so a new cell cannot
// match an entry left by a destroyed one.
std::atomic<std::uint64_t> next_cell_id{1};

// A few cells per thread are plenty: one per running service.
struct CachedRouter {
  std::uint64_t cell = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const Router> router;
};
thread_local std::array<CachedRouter, 4> cached_routers;
thread_local std::size_t next_cache_slot = 0;

}  // namespace

RouterCell::RouterCell() : id_(next_cell_id.fetch_add(1, std::memory_order_relaxed)) {}

void RouterCell::store(std::shared_ptr<const Router> router, std::memory_order order) {
  current_.store(std::move(router), order);
  // Must follow the pointer store. Raised first, it would let a thread cache the old router under
  // the new generation and keep it until the next publish.
  generation_.fetch_add(1, std::memory_order_release);
}

const Router* RouterCell::borrow() const {
  // The generation is read before the pointer: a publish racing with this
  // read at worst leaves a newer router cached under the older generation,
  // which the next read then replaces.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (auto& entry : cached_routers) {
    if (entry.cell == id_) {
      if (entry.generation != generation) {
        entry.router = current_.load(std::memory_order_acquire);
        entry.generation = generation;
      }
      return entry.router.get();
    }
  }
  // Slots are reused in turn: a thread's fifth distinct cell takes the first slot again, dropping
  // that slot's hold on its router.
  auto& slot = cached_routers[next_cache_slot++ % cached_routers.size()];
  slot.cell = id_;
  slot.generation = generation;
  slot.router = current_.load(std::memory_order_acquire);
  return slot.router.get();
}

void publish_router(RouterCell& cell, std::shared_ptr<const Router> router) {
  // The previous router is freed when the last request holding it ends.
  cell.store(std::move(router), std::memory_order_release);
}

void publish_router(RouterCell& cell, Router router) {
  publish_router(cell, std::make_shared<const Router>(std::move(router)));
}

std::expected<RouteResolution, RouteError> RouteResolver::route_and_resolve(const RouteContext& ctx) const {
  const Router* router = cell_->borrow();
  if (!router) {
    // Nothing published yet: refuse rather than guess a route.
    return std::unexpected(
        RouteError{RouteErrorKind::Rejected, core::RejectReason::InternalError, default_rule_id(), {}});
  }
  const RouteDecision decision = decide_route(*router, ctx);
  return resolve_upstream_group(*router, decision, ctx);
}

std::expected<RouteResolution, RouteError> route_and_resolve(const RouteResolver& resolver, const RouteContext& ctx) {
  return resolver.route_and_resolve(ctx);
}

}  // namespace corvane::routing
