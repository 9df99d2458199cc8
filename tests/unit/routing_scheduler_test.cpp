/*
 * Checks which member each scheduler chooses by comparing sequences of member ids. A Pool holds
 * the members, a group over the same shared objects and the routing facts. The test makes the
 * scheduler itself and passes it in, so cursors last from one call to the next. Tests change
 * health or load through the pool's members between calls, and the following pick or preview must
 * reflect it. For random choice, a scripted source replaces chance with a fixed list of draws.
 */
#include "routing/upstream.hpp"
#include "routing_support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

using namespace routing_test;

namespace {

// Candidates and a group, as resolve_upstream_group hands them over.
struct Pool {
  std::vector<SharedMember> members;
  // Declared after `members` because the constructor builds the group from that field, and fields
  // are initialised in declaration order.
  std::shared_ptr<RouterGroup> g;
  Facts facts;

  explicit Pool(std::vector<SharedMember> ms, SchedulerKind kind = SchedulerKind::RoundRobin)
      : members(std::move(ms)), g(group("g", members, kind)) {}

  // The candidate list may be shorter than the group's, as after a health change. A null result
  // becomes "-", so no member may use that as its id.
  std::string pick(UpstreamScheduler& s, std::vector<SharedMember> candidates) const {
    auto m = s.pick(*g, candidates, facts.ctx());
    return m ? *m->id : "-";
  }
  std::string pick(UpstreamScheduler& s) const { return pick(s, members); }
  std::string pick_enabled(UpstreamScheduler& s) const {
    auto m = s.pick_enabled(*g, members, facts.ctx());
    return m ? *m->id : "-";
  }
  std::string preview(UpstreamScheduler& s) const {
    auto m = s.preview(*g, members, facts.ctx());
    return m ? *m->id : "-";
  }
};

std::vector<std::string> picks(const Pool& p, UpstreamScheduler& s, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(p.pick(s));
  return out;
}

using Seq = std::vector<std::string>;

// Hands out scripted indices, so a random group's choice can be followed.
class ScriptedSource final : public RandomSource {
public:
  explicit ScriptedSource(std::deque<std::size_t> script) : script_(std::move(script)) {}
  std::optional<std::size_t> next_index(std::size_t n) override {
    asked.push_back(n);
    // Asking for an index out of none yields nothing and uses up no script entry.
    if (n == 0) return std::nullopt;
    // The script needs one entry for each call with a nonzero `n`; front() on an empty deque is
    // undefined.
    auto v = script_.front();
    script_.pop_front();
    return v % n;
  }
  // The `n` of each call in order, zeros included, which shows how many candidates the scheduler
  // was choosing among.
  std::vector<std::size_t> asked;

private:
  std::deque<std::size_t> script_;
};

}  // namespace

TEST(RoundRobin, RotatesAndContinuesOverFewerCandidates) {
  Pool p({member("A"), member("B"), member("C")});
  RoundRobinScheduler rr;
  EXPECT_EQ(picks(p, rr, 4), (Seq{"A", "B", "C", "A"}));
  // B turned unhealthy and is no longer a candidate; the cursor (4) carries on.
  set_state(*p.members[1], HealthState::Unhealthy);
  std::vector<SharedMember> ac{p.members[0], p.members[2]};
  Seq got;
  // With two candidates the cursor values 4, 5, 6, 7 taken modulo 2 give A, C, A, C, and the
  // cursor ends at 8.
  for (int i = 0; i < 4; ++i) got.push_back(p.pick(rr, ac));
  EXPECT_EQ(got, (Seq{"A", "C", "A", "C"}));
  EXPECT_EQ(rr.cursor(), 8u);
}

TEST(RoundRobin, RechecksHealthOfSuppliedCandidates) {
  Pool p({member("A"), member("B"), member("C")});
  RoundRobinScheduler rr;
  set_state(*p.members[1], HealthState::Disabled);  // still in the list
  // The cursor counts over the usable members only. Stepping past B from raw positions would give
  // A, C, C, A instead.
  EXPECT_EQ(picks(p, rr, 4), (Seq{"A", "C", "A", "C"}));
}

TEST(RoundRobin, PreviewStartsAtCursorAndDoesNotMoveIt) {
  Pool p({member("A"), member("B"), member("C")});
  RoundRobinScheduler rr;
  picks(p, rr, 4);
  EXPECT_EQ(p.preview(rr), "B");
  EXPECT_EQ(p.preview(rr), "B");
  EXPECT_EQ(rr.cursor(), 4u);
  set_state(*p.members[1], HealthState::Unhealthy);
  // Cursor 4 is position 4 % 3 = 1, which is B; as B is unhealthy, the search goes on to C.
  // Counting over the two usable members, 4 % 2 = 0 would give A.
  EXPECT_EQ(p.preview(rr), "C");  // raw positions from the cursor on
  EXPECT_EQ(rr.cursor(), 4u);
}

TEST(RoundRobin, PickEnabledIgnoresHealth) {
  // Only B has its enabled flag off. A and C are merely in a bad health state, so pick_enabled
  // still rotates over them.
  Pool p({member("A", HealthState::Unhealthy), member("B", HealthState::Disabled, false),
          member("C", HealthState::Disabled)});
  RoundRobinScheduler rr;
  Seq got;
  for (int i = 0; i < 4; ++i) got.push_back(p.pick_enabled(rr));
  EXPECT_EQ(got, (Seq{"A", "C", "A", "C"}));
  EXPECT_EQ(p.pick(rr), "-");  // no usable member at all
}

TEST(RoundRobin, ConcurrentPicksTakeConsecutiveCursorValues) {
  Pool p({member("A"), member("B"), member("C"), member("D")});
  RoundRobinScheduler rr;
  constexpr int kThreads = 4, kPicks = 1000;
  std::vector<std::map<std::string, int>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only to its own map, and the vector is sized before the threads start,
      // so the counting needs no lock.
      for (int i = 0; i < kPicks; ++i) ++counts[t][p.pick(rr)];
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> total;
  for (const auto& c : counts) {
    for (const auto& [k, v] : c) total[k] += v;
  }
  // The 4000 picks cover cursor values 0 to 3999, 1000 for each remainder modulo 4. A value taken
  // twice or skipped could upset these exact counts.
  EXPECT_EQ(total, (std::map<std::string, int>{{"A", 1000}, {"B", 1000}, {"C", 1000}, {"D", 1000}}));
}

TEST(LeastConnections, LeastLoadedWithRotatedTies) {
  Pool p({member("A"), member("B"), member("C")});
  p.members[0]->active = 2;
  p.members[1]->in_flight = 1;
  p.members[2]->active = 1;
  LeastConnectionsScheduler lc;
  // In-flight counts like active: B and C both weigh 1 against A's 2, so the tie rotates between
  // them.
  EXPECT_EQ(picks(p, lc, 4), (Seq{"B", "C", "B", "C"}));
  p.members[1]->in_flight = 2;
  // B now weighs 2, the same as A, which leaves C alone at 1 with no tie to rotate.
  EXPECT_EQ(picks(p, lc, 3), (Seq{"C", "C", "C"}));
  // An unusable member is no candidate, however idle.
  p.members[2]->active = 5;
  set_state(*p.members[0], HealthState::Unhealthy);
  p.members[0]->active = 0;
  EXPECT_EQ(picks(p, lc, 2), (Seq{"B", "B"}));
}

TEST(LeastConnections, PreviewChoosesAsAPickDoesAndMovesTheTieCursor) {
  Pool p({member("A"), member("B"), member("C")});
  p.members[0]->active = 1;  // B and C tie
  LeastConnectionsScheduler lc;
  EXPECT_EQ(p.preview(lc), "B");
  EXPECT_EQ(p.preview(lc), "C");
  EXPECT_EQ(lc.tie_cursor(), 2u);
  EXPECT_EQ(p.pick(lc), "B");  // previews and picks share one rotation
  EXPECT_EQ(p.preview(lc), "C");
  // The four calls used tie values 0 to 3: even ones give B, odd ones C.
  EXPECT_EQ(lc.tie_cursor(), 4u);
  set_state(*p.members[1], HealthState::Unhealthy);  // re-checked like a pick
  EXPECT_EQ(p.preview(lc), "C");
  set_state(*p.members[2], HealthState::Disabled);
  // A carries the highest load but is the only usable member left.
  EXPECT_EQ(p.preview(lc), "A");
}

TEST(LeastConnections, PickEnabledIgnoresHealth) {
  Pool p({member("A", HealthState::Unhealthy), member("B", HealthState::Unhealthy)});
  p.members[0]->active = 3;
  LeastConnectionsScheduler lc;
  EXPECT_EQ(p.pick_enabled(lc), "B");
  EXPECT_EQ(p.pick(lc), "-");
}

TEST(RandomScheduler, FollowsTheSourceOverUsableCandidates) {
  auto source = std::make_shared<ScriptedSource>(std::deque<std::size_t>{0, 1, 1});
  Pool p({member("A"), member("B", HealthState::Unhealthy), member("C")});
  RandomScheduler rs(source);
  // Index i means the i-th usable candidate: 1 is C, since B is skipped.
  EXPECT_EQ(picks(p, rs, 2), (Seq{"A", "C"}));
  // Unhealthy B counts as enabled, so this draw is over all three members and index 1 is B.
  EXPECT_EQ(p.pick_enabled(rs), "B");
  EXPECT_EQ(source->asked, (std::vector<std::size_t>{2, 2, 3}));
}

TEST(RandomScheduler, PreviewDrawsOverUsableCandidatesAsAPickDoes) {
  auto source = std::make_shared<ScriptedSource>(std::deque<std::size_t>{1, 0});
  Pool p({member("A"), member("B", HealthState::Unhealthy), member("C")});
  RandomScheduler rs(source);
  EXPECT_EQ(p.preview(rs), "C");  // the draw's member, not the first usable one
  EXPECT_EQ(p.preview(rs), "A");
  set_state(*p.members[0], HealthState::Unhealthy);
  set_state(*p.members[2], HealthState::Unhealthy);
  EXPECT_EQ(p.preview(rs), "-");
  // With no usable member the source is still asked, with 0. The script is empty by then, so the
  // source must answer before reading it.
  EXPECT_EQ(source->asked, (std::vector<std::size_t>{2, 2, 0}));
}

TEST(RandomScheduler, OneOrNoCandidate) {
  Pool one({member("A")});
  RandomScheduler rs;
  EXPECT_EQ(picks(one, rs, 20), Seq(20, "A"));
  Pool none({member("A", HealthState::Unhealthy)});
  EXPECT_EQ(none.pick(rs), "-");
}

TEST(RandomScheduler, ThreadSourceDrawsEveryIndex) {
  ThreadRandomSource src;
  EXPECT_FALSE(src.next_index(0).has_value());
  EXPECT_EQ(src.next_index(1), 0u);
  std::map<std::size_t, int> seen;
  for (int i = 0; i < 3000; ++i) {
    auto v = src.next_index(3);
    // ASSERT rather than EXPECT, since the next lines dereference `v`.
    ASSERT_TRUE(v.has_value());
    ASSERT_LT(*v, 3u);
    ++seen[*v];
  }
  // Expected 1000 each; 700 is far outside any plausible deviation.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_GT(seen[k], 700) << k;
}

TEST(FirstAvailable, RechecksAndPickEnabled) {
  Pool p({member("A"), member("B")});
  FirstAvailableScheduler fa;
  EXPECT_EQ(p.pick(fa), "A");
  set_state(*p.members[0], HealthState::Unhealthy);  // after the list was collected
  EXPECT_EQ(p.pick(fa), "B");
  EXPECT_EQ(p.preview(fa), "B");

  // Disabled is a health state, separate from the enabled flag: X has the flag off and is passed
  // over, while A has only the state and is chosen.
  Pool d({member("X", HealthState::Disabled, false), member("A", HealthState::Disabled), member("B")});
  EXPECT_EQ(d.pick_enabled(fa), "A");
}

TEST(MakeScheduler, KindsAndFreshCursors) {
  EXPECT_NE(dynamic_cast<FirstAvailableScheduler*>(make_scheduler(SchedulerKind::FirstAvailable).get()), nullptr);
  EXPECT_NE(dynamic_cast<RandomScheduler*>(make_scheduler(SchedulerKind::Random).get()), nullptr);
  EXPECT_NE(dynamic_cast<LeastConnectionsScheduler*>(make_scheduler(SchedulerKind::LeastConnections).get()), nullptr);
  // Kept in a variable because `r` points into it and is read after this statement.
  auto rr = make_scheduler(SchedulerKind::RoundRobin);
  auto* r = dynamic_cast<RoundRobinScheduler*>(rr.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->cursor(), 0u);
}
