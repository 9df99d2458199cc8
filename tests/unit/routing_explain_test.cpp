#include "routing/explain.hpp"
#include "routing_support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace routing_test;
using corvane::core::ChainHop;
using corvane::core::HopCredentials;
using corvane::core::ProtocolKind;
using corvane::core::SecretString;

namespace {

corvane::core::UpstreamChain socks_chain(const char* host, std::uint16_t port, const char* user = nullptr,
                                         const char* pass = nullptr) {
  ChainHop hop;
  hop.protocols = {ProtocolKind::Socks5};
  hop.host = host;
  hop.port = port;
  if (user) hop.credentials = HopCredentials{user, SecretString(pass)};
  return {hop};
}

RouteAction to_g() { return RouteAction::upstream_group(UpstreamGroupId("g")); }

// Always the first index; counts how often it is asked.
class CountingSource final : public RandomSource {
public:
  std::optional<std::size_t> next_index(std::size_t n) override {
    ++asked;
    if (n == 0) return std::nullopt;
    return 0;
  }
  int asked = 0;
};

}  // namespace

TEST(ExplainRoute, DefaultRejectAndRequestFacts) {
  auto r = router({}, RouteAction::reject(RejectReason::Blocked));
  Facts f;
  f.target = ipt("2001:db8::1", 443);
  f.listener = "edge";
  f.transport = RouteTransport::Udp;
  f.protocol = ListenerProtocol::Http;
  auto e = explain_route(r, f.ctx(), 7);
  EXPECT_EQ(e.target, "[2001:db8::1]:443");
  EXPECT_EQ(e.listener, "edge");
  EXPECT_EQ(e.protocol, "http");
  EXPECT_EQ(e.transport, "udp");
  EXPECT_EQ(e.matched_rule, "default");
  EXPECT_EQ(e.action, "reject(target address blocked)");
  EXPECT_FALSE(e.upstream_group || e.scheduler || e.selected_upstream || e.chain);
  EXPECT_TRUE(e.eligible_upstreams.empty());
  EXPECT_EQ(e.generation, 7u);
}

TEST(ExplainRoute, DirectRuleKeepsDomainCase) {
  auto r = router({rule("d", MatchExpr::always(), RouteAction::direct())}, RouteAction::reject(RejectReason::Blocked));
  Facts f;
  f.target = dom("Example.com", 80);
  auto e = explain_route(r, f.ctx(), 0);
  EXPECT_EQ(e.target, "Example.com:80");
  EXPECT_EQ(e.matched_rule, "d");
  EXPECT_EQ(e.action, "direct");
  EXPECT_FALSE(e.upstream_group.has_value());
}

TEST(ExplainRoute, GroupMembersAndPreviewWithoutSideEffects) {
  auto a = member("a", HealthState::Healthy, true, socks_chain("127.0.0.1", 1080, "alice", "s3cret"));
  auto b = member("b", HealthState::Unhealthy);
  auto c = member("c", HealthState::Suspect);
  auto g = group("g", {a, b, c}, SchedulerKind::RoundRobin);
  auto r = router({rule("to-g", MatchExpr::always(), to_g())}, RouteAction::direct(), {g});
  // Live traffic on a: one established connection, one attempt under way.
  MemberLease pending(a);
  auto established = MemberLease(a).activate();

  auto e = explain_route(r, Facts{}.ctx(), 3);
  EXPECT_EQ(e.action, "upstream group g");
  EXPECT_EQ(e.upstream_group, "g");
  EXPECT_EQ(e.scheduler, "round-robin");
  ASSERT_EQ(e.eligible_upstreams.size(), 3u);
  EXPECT_EQ(e.eligible_upstreams[0].id, "a");
  EXPECT_EQ(e.eligible_upstreams[0].health, "Healthy");
  EXPECT_TRUE(e.eligible_upstreams[0].eligible);
  EXPECT_EQ(e.eligible_upstreams[0].active, 1u);
  EXPECT_EQ(e.eligible_upstreams[0].in_flight, 1u);
  EXPECT_EQ(e.eligible_upstreams[1].health, "Unhealthy");
  EXPECT_FALSE(e.eligible_upstreams[1].eligible);
  EXPECT_TRUE(e.eligible_upstreams[2].eligible);
  EXPECT_EQ(e.selected_upstream, "a");
  ASSERT_TRUE(e.chain.has_value());
  EXPECT_EQ(*e.chain, "socks5://****:****@127.0.0.1:1080");
  EXPECT_EQ(e.chain->find("s3cret"), std::string::npos);
  EXPECT_EQ(e.chain->find("alice"), std::string::npos);

  // Explaining again and again moves neither the cursor nor any counter.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(explain_route(r, Facts{}.ctx(), 3).selected_upstream, "a");
  auto* rr = dynamic_cast<RoundRobinScheduler*>(g->scheduler.get());
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->cursor(), 0u);
  for (const auto& [m, active, in_flight] : {std::tuple{a, 1u, 1u}, std::tuple{b, 0u, 0u}, std::tuple{c, 0u, 0u}}) {
    EXPECT_EQ(m->active.load(), active) << *m->id;
    EXPECT_EQ(m->in_flight.load(), in_flight) << *m->id;
  }
  // A real resolution afterwards still starts at the first position.
  Facts facts;
  auto ctx = facts.ctx();
  auto res = resolve_upstream_group(r, decide_route(r, ctx), ctx);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*std::get<UpstreamRoute>(*res).upstream, "a");
}

TEST(ExplainRoute, ShowsWhatEachSchedulerWouldChoose) {
  struct KindCase {
    SchedulerKind kind;
    std::vector<std::string> shown;  // three explanations after one real pick over three idle members
    std::uint64_t cursor_after;      // round-robin's cursor or least-connections' tie cursor
    int draws;                       // numbers the explanations drew
  };
  const KindCase cases[] = {
      {SchedulerKind::FirstAvailable, {"a", "a", "a"}, 0, 0},
      // The cursor stays where the pick left it.
      {SchedulerKind::RoundRobin, {"b", "b", "b"}, 1, 0},
      // The tie cursor moves on with every explanation, as with every pick.
      {SchedulerKind::LeastConnections, {"b", "c", "a"}, 4, 0},
      // Every explanation draws (this source always answers the first index).
      {SchedulerKind::Random, {"a", "a", "a"}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(scheduler_kind_name(c.kind));
    auto g = group("g", {member("a"), member("b"), member("c")}, c.kind);
    auto source = std::make_shared<CountingSource>();
    if (c.kind == SchedulerKind::Random) g->scheduler = std::make_shared<RandomScheduler>(source);
    auto r = router({rule("to-g", MatchExpr::always(), to_g())}, RouteAction::direct(), {g});
    const Facts facts;
    const auto ctx = facts.ctx();
    ASSERT_TRUE(resolve_upstream_group(r, decide_route(r, ctx), ctx).has_value());  // lease dropped at once
    const int asked = source->asked;

    std::vector<std::string> shown;
    for (int i = 0; i < 3; ++i) shown.push_back(explain_route(r, ctx, 0).selected_upstream.value_or("-"));
    EXPECT_EQ(shown, c.shown);

    EXPECT_EQ(source->asked - asked, c.draws);
    if (auto* lc = dynamic_cast<LeastConnectionsScheduler*>(g->scheduler.get())) {
      EXPECT_EQ(lc->tie_cursor(), c.cursor_after);
    }
    if (auto* rr = dynamic_cast<RoundRobinScheduler*>(g->scheduler.get())) {
      EXPECT_EQ(rr->cursor(), c.cursor_after);
    }
    // No lease is taken and no member counter moves.
    for (const auto& m : *g->members) EXPECT_EQ(m->in_flight.load(), 0u) << *m->id;
  }
}

TEST(ExplainRoute, RandomGroupNamesEveryMemberInTime) {
  // With a real source, explanations spread over the members as picks do;
  // 200 draws over three members all missing one has odds of about 1e-35.
  auto g = group("g", {member("a"), member("b"), member("c")}, SchedulerKind::Random);
  auto r = router({rule("to-g", MatchExpr::always(), to_g())}, RouteAction::direct(), {g});
  const Facts facts;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(explain_route(r, facts.ctx(), 0).selected_upstream.value_or("-"));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
}

TEST(ExplainRoute, NoEligibleMemberAndFallbacks) {
  struct FallbackCase {
    GroupFallback fallback;
    std::optional<std::string> selected;
  };
  const FallbackCase cases[] = {
      {GroupFallback::Direct, std::nullopt},
      {GroupFallback::Reject, std::nullopt},
      {GroupFallback::UseUnhealthy, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(group_fallback_name(c.fallback));
    auto off = member("off", HealthState::Unhealthy, false);
    auto x = member("x", HealthState::Unhealthy, true, socks_chain("10.0.0.1", 1080));
    auto y = member("y", HealthState::Disabled);
    auto r = router({}, to_g(), {group("g", {off, x, y}, SchedulerKind::LeastConnections, c.fallback)});
    auto e = explain_route(r, Facts{}.ctx(), 0);
    EXPECT_EQ(e.action, "upstream group g");
    EXPECT_EQ(e.scheduler, "least-connections");
    ASSERT_EQ(e.eligible_upstreams.size(), 3u);
    for (const auto& u : e.eligible_upstreams) EXPECT_FALSE(u.eligible) << u.id;
    EXPECT_EQ(e.selected_upstream, c.selected);
    EXPECT_EQ(e.chain.has_value(), c.selected.has_value());
    if (e.chain) {
      EXPECT_EQ(*e.chain, "socks5://10.0.0.1:1080");
    }
    for (const auto& m : {off, x, y}) EXPECT_EQ(m->in_flight.load(), 0u);
  }
}

TEST(ExplainRoute, GroupMissingFromRouter) {
  auto r = router({rule("to-g", MatchExpr::always(), to_g())}, RouteAction::direct());
  auto e = explain_route(r, Facts{}.ctx(), 0);
  EXPECT_EQ(e.matched_rule, "to-g");
  EXPECT_EQ(e.action, "upstream group g");
  EXPECT_EQ(e.upstream_group, "g");
  EXPECT_FALSE(e.scheduler || e.selected_upstream || e.chain);
  EXPECT_TRUE(e.eligible_upstreams.empty());
}
