#include "routing/router.hpp"
#include "routing_support.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

using namespace routing_test;

namespace {

const UpstreamRoute& upstream_of(const std::expected<RouteResolution, RouteError>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<UpstreamRoute>(*r));
  return std::get<UpstreamRoute>(*r);
}

const DirectRoute& direct_of(const std::expected<RouteResolution, RouteError>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(*r));
  return std::get<DirectRoute>(*r);
}

std::expected<RouteResolution, RouteError> resolve(const Router& r, const Facts& f = Facts{}) {
  auto ctx = f.ctx();
  return resolve_upstream_group(r, decide_route(r, ctx), ctx);
}

}  // namespace

TEST(RoutingTypes, DebugAndDisplayTexts) {
  EXPECT_EQ(debug_route_action(RouteAction::upstream_group(UpstreamGroupId("g1"))),
            "UpstreamGroup(UpstreamGroupId(\"g1\"))");
  EXPECT_EQ(debug_route_action(RouteAction::reject(RejectReason::Blocked)), "Reject(Blocked)");
  EXPECT_EQ(debug_route_action(RouteAction::direct()), "Direct");
  EXPECT_EQ(debug_upstream_group_id(UpstreamGroupId("a\"b\\c")), "UpstreamGroupId(\"a\\\"b\\\\c\")");
  EXPECT_EQ(fmt::format("{}", UpstreamGroupId("g1")), "g1");
  EXPECT_EQ(debug_selection_reason(std::nullopt), "None");
  EXPECT_EQ(debug_selection_reason(SelectionReason::UnhealthyFallback), "Some(UnhealthyFallback)");
}

TEST(RoutingTypes, NamesRoundTrip) {
  for (auto k : {SchedulerKind::FirstAvailable, SchedulerKind::RoundRobin, SchedulerKind::Random,
                 SchedulerKind::LeastConnections}) {
    EXPECT_EQ(scheduler_kind_from_name(scheduler_kind_name(k)), k);
  }
  EXPECT_EQ(scheduler_kind_name(SchedulerKind::LeastConnections), "least-connections");
  EXPECT_FALSE(scheduler_kind_from_name("Round-Robin"));
  for (auto f : {GroupFallback::Reject, GroupFallback::Direct, GroupFallback::UseUnhealthy}) {
    EXPECT_EQ(group_fallback_from_name(group_fallback_name(f)), f);
  }
  EXPECT_EQ(group_fallback_name(GroupFallback::UseUnhealthy), "use-unhealthy");
  EXPECT_EQ(route_transport_from_word("reverse_tcp"), RouteTransport::ReverseTcp);
  EXPECT_FALSE(route_transport_from_word("TCP"));
  EXPECT_EQ(health_state_name(HealthState::Recovering), "Recovering");
}

TEST(RoutingTypes, UpstreamIdPattern) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"A-1._x", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"-a", false},
      {".a", false},
      {"", false},
      {"a b", false},
      {"a\n", false},
      {"é", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(upstream_id_matches(id), ok) << id;
  EXPECT_EQ(upstream_id_pattern().pattern(), std::string(UPSTREAM_ID_PATTERN));
}

TEST(RoutingTypes, EligibilityFollowsStateAndEnabled) {
  const std::pair<HealthState, bool> cases[] = {
      {HealthState::Unknown, true},    {HealthState::Healthy, true},    {HealthState::Suspect, true},
      {HealthState::Recovering, true}, {HealthState::Unhealthy, false}, {HealthState::Disabled, false},
  };
  for (auto [state, eligible] : cases) {
    EXPECT_EQ(member("m", state)->eligible(), eligible) << health_state_name(state);
    EXPECT_FALSE(member("m", state, false)->eligible()) << health_state_name(state);
  }
}

TEST(RouteDecision, DefaultWhenNoRuleMatches) {
  auto r = router({}, RouteAction::direct());
  auto d = decide_route(r, Facts{}.ctx());
  EXPECT_EQ(d.action, RouteAction::direct());
  EXPECT_EQ(*d.rule_id, "default");
  EXPECT_EQ(d.rule_id, default_rule_id());  // one shared text
  auto res = resolve(r);
  EXPECT_EQ(direct_of(res).reason, SelectionReason::Normal);
}

TEST(RouteDecision, FirstMatchingRuleWins) {
  auto r = router({rule("miss", MatchExpr::host_exact("other.test"), RouteAction::reject(RejectReason::Blocked)),
                   rule("first", MatchExpr::host_suffix("com"), RouteAction::direct()),
                   rule("second", MatchExpr::always(), RouteAction::reject(RejectReason::AccessDenied))},
                  RouteAction::reject(RejectReason::InternalError));
  auto d = decide_route(r, Facts{}.ctx());
  EXPECT_EQ(*d.rule_id, "first");
  EXPECT_EQ(d.action, RouteAction::direct());
  // The decision shares the rule's id text.
  EXPECT_EQ(d.rule_id, r.rules()[1].id);
}

TEST(RouteDecision, RejectsCarryReasonAndRule) {
  auto by_rule = router({rule("block", MatchExpr::always(), RouteAction::reject(RejectReason::AccessDenied))},
                        RouteAction::direct());
  auto e = resolve(by_rule);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, RouteErrorKind::Rejected);
  EXPECT_EQ(e.error().reason, RejectReason::AccessDenied);
  EXPECT_EQ(*e.error().rule_id, "block");

  auto by_default = router({}, RouteAction::reject(RejectReason::Blocked));
  e = resolve(by_default);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().reason, RejectReason::Blocked);
  EXPECT_EQ(*e.error().rule_id, "default");
}

TEST(RouteDecision, UnknownGroup) {
  auto r = router({}, RouteAction::upstream_group(UpstreamGroupId("missing")));
  auto e = resolve(r);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, RouteErrorKind::UnknownGroup);
  EXPECT_EQ(e.error().group.view(), "missing");
}

TEST(RouteDecision, LaterGroupWithSameIdReplacesEarlier) {
  auto a = member("a");
  auto b = member("b");
  auto r = router({}, RouteAction::upstream_group(UpstreamGroupId("g")), {group("g", {a}), group("g", {b})});
  EXPECT_EQ(r.groups().size(), 1u);
  EXPECT_EQ(*upstream_of(resolve(r)).upstream, "b");
}

TEST(RouteDecision, EligibleMemberIsLeased) {
  auto a = member("a", HealthState::Unhealthy);
  auto b = member("b", HealthState::Healthy);
  auto r = router({rule("to-g", MatchExpr::always(), RouteAction::upstream_group(UpstreamGroupId("g")))},
                  RouteAction::direct(), {group("g", {a, b})});
  auto res = resolve(r);
  const auto& up = upstream_of(res);
  EXPECT_EQ(up.reason, SelectionReason::Normal);
  EXPECT_EQ(up.group.view(), "g");
  EXPECT_EQ(*up.upstream, "b");
  EXPECT_EQ(up.chain, b->chain);
  EXPECT_EQ(*up.decision.rule_id, "to-g");
  EXPECT_EQ(up.lease.member(), b);
  EXPECT_EQ(b->in_flight.load(), 1u);
  EXPECT_EQ(b->active.load(), 0u);
  EXPECT_EQ(a->in_flight.load(), 0u);
}

TEST(RouteDecision, FallbacksWhenNoMemberIsEligible) {
  struct FallbackCase {
    const char* what;
    HealthState state;
    bool enabled;
    GroupFallback fallback;
    // 0: NoUpstreamAvailable, 1: DirectFallback, 2: UnhealthyFallback through member "m0"
    int outcome;
  };
  const FallbackCase cases[] = {
      {"unhealthy, reject", HealthState::Unhealthy, true, GroupFallback::Reject, 0},
      {"unhealthy, direct", HealthState::Unhealthy, true, GroupFallback::Direct, 1},
      {"unhealthy, use-unhealthy", HealthState::Unhealthy, true, GroupFallback::UseUnhealthy, 2},
      {"disabled members are enabled members", HealthState::Disabled, true, GroupFallback::UseUnhealthy, 2},
      {"no enabled member, use-unhealthy", HealthState::Healthy, false, GroupFallback::UseUnhealthy, 0},
      {"no enabled member, direct", HealthState::Healthy, false, GroupFallback::Direct, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SharedMember> ms{member("m0", c.state, c.enabled), member("m1", c.state, c.enabled)};
    auto r = router({}, RouteAction::upstream_group(UpstreamGroupId("g")),
                    {group("g", ms, SchedulerKind::FirstAvailable, c.fallback)});
    auto res = resolve(r);
    switch (c.outcome) {
      case 0:
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind, RouteErrorKind::NoUpstreamAvailable);
        EXPECT_EQ(res.error().group.view(), "g");
        break;
      case 1: {
        const auto& d = direct_of(res);
        EXPECT_EQ(d.reason, SelectionReason::DirectFallback);
        EXPECT_EQ(d.decision.action, RouteAction::upstream_group(UpstreamGroupId("g")));
        break;
      }
      case 2: {
        const auto& up = upstream_of(res);
        EXPECT_EQ(up.reason, SelectionReason::UnhealthyFallback);
        EXPECT_EQ(*up.upstream, "m0");
        EXPECT_EQ(ms[0]->in_flight.load(), 1u);
        break;
      }
    }
  }
}

TEST(RouteDecision, UseUnhealthyRotatesThroughEnabledMembers) {
  std::vector<SharedMember> ms{member("a", HealthState::Unhealthy), member("b", HealthState::Disabled),
                               member("c", HealthState::Unhealthy, false)};
  auto r = router({}, RouteAction::upstream_group(UpstreamGroupId("g")),
                  {group("g", ms, SchedulerKind::RoundRobin, GroupFallback::UseUnhealthy)});
  std::vector<std::string> picked;
  for (int i = 0; i < 4; ++i) picked.push_back(*upstream_of(resolve(r)).upstream);
  EXPECT_EQ(picked, (std::vector<std::string>{"a", "b", "a", "b"}));
  // Every lease was dropped with its resolution.
  for (const auto& m : ms) EXPECT_EQ(m->in_flight.load(), 0u);
}

TEST(MemberLeases, ActivateAndDrop) {
  auto m = member("m");
  auto r = router({}, RouteAction::upstream_group(UpstreamGroupId("g")), {group("g", {m})});
  {
    auto res = resolve(r);
    auto& up = std::get<UpstreamRoute>(*res);
    EXPECT_FALSE(up.lease.released());
    EXPECT_EQ(m->in_flight.load(), 1u);
    {
      ActiveMemberLease active = up.lease.activate();
      EXPECT_TRUE(up.lease.released());
      EXPECT_EQ(m->in_flight.load(), 0u);
      EXPECT_EQ(m->active.load(), 1u);
      // A second activate has nothing left to move.
      EXPECT_FALSE(up.lease.activate());
      EXPECT_EQ(m->active.load(), 1u);
    }
    EXPECT_EQ(m->active.load(), 0u);
  }
  EXPECT_EQ(m->in_flight.load(), 0u);
  {
    auto res = resolve(r);
    EXPECT_EQ(m->in_flight.load(), 1u);
  }
  EXPECT_EQ(m->in_flight.load(), 0u);  // dropped without activation
}

TEST(MemberLeases, MovesKeepOneUnit) {
  auto a = member("a");
  auto b = member("b");
  MemberLease la(a);
  MemberLease moved(std::move(la));
  EXPECT_TRUE(la.released());
  EXPECT_EQ(a->in_flight.load(), 1u);
  MemberLease lb(b);
  lb = std::move(moved);  // gives b's unit back, takes over a's
  EXPECT_EQ(b->in_flight.load(), 0u);
  EXPECT_EQ(a->in_flight.load(), 1u);
  ActiveMemberLease act = lb.activate();
  ActiveMemberLease act2 = std::move(act);
  EXPECT_EQ(a->active.load(), 1u);
  act2 = ActiveMemberLease();
  EXPECT_EQ(a->active.load(), 0u);
  EXPECT_EQ(a->in_flight.load(), 0u);
}

TEST(MemberLeases, ReturnedWhenTheHoldingTaskIsCancelled) {
  auto m = member("m");
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  auto hold = [](SharedMember member, boost::asio::io_context& io) -> boost::asio::awaitable<void> {
    MemberLease lease(member);
    auto active = MemberLease(member).activate();
    boost::asio::steady_timer forever(io, std::chrono::hours(24));
    co_await forever.async_wait(boost::asio::use_awaitable);  // throws when cancelled
  };
  boost::asio::co_spawn(io, hold(m, io), boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                          finished = true;
                        }));
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(m->in_flight.load(), 1u);
  EXPECT_EQ(m->active.load(), 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(finished);
  EXPECT_EQ(m->in_flight.load(), 0u);
  EXPECT_EQ(m->active.load(), 0u);
}

TEST(RouterCell, PublishSwapsForLaterRequestsOnly) {
  auto cell = std::make_shared<RouterCell>();
  RouteResolver resolver(cell);

  // Nothing published: refused, not guessed.
  auto none = route_and_resolve(resolver, Facts{}.ctx());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, RouteErrorKind::Rejected);

  auto m = member("m");
  publish_router(*cell, router({}, RouteAction::upstream_group(UpstreamGroupId("g")), {group("g", {m})}));
  auto res = route_and_resolve(resolver, Facts{}.ctx());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*std::get<UpstreamRoute>(*res).upstream, "m");

  auto held = resolver.current();  // a request in progress keeps its snapshot
  publish_router(*cell, router({}, RouteAction::reject(RejectReason::Blocked)));
  EXPECT_EQ(held->default_action().kind, RouteActionKind::UpstreamGroup);
  auto after = route_and_resolve(resolver, Facts{}.ctx());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().reason, RejectReason::Blocked);

  // The lease outlives both the old router and the snapshot that produced it.
  held.reset();
  EXPECT_EQ(m->in_flight.load(), 1u);
  res = std::unexpected(RouteError{});
  EXPECT_EQ(m->in_flight.load(), 0u);
}
