/*
 * Checks how the health of upstream members is decided, recorded and probed. The first tests call
 * the transition and recording functions directly, where each outcome updates counters that then
 * pick the next state. The task tests build members with `probed`, spawn them into a
 * HealthProbeSet, drive the executor until a condition holds, cancel the set and wait for
 * `running()` to reach zero. Most of them replace the connect with a coroutine that sleeps for an
 * hour, so a probe is reliably in flight when the cancel comes. An empty `last_probe_at`
 * afterwards shows that no outcome was recorded.
 */
#include "routing/health.hpp"
#include "routing_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace routing_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// One letter per state keeps each row of the transition table on one line. In those rows the
// lower-case `f` and `s` are thresholds, not states.
constexpr auto U = HealthState::Unknown;
constexpr auto H = HealthState::Healthy;
constexpr auto S = HealthState::Suspect;
constexpr auto X = HealthState::Unhealthy;
constexpr auto R = HealthState::Recovering;
constexpr auto D = HealthState::Disabled;

// `f` consecutive failures make a member unhealthy and `s` consecutive successes make it healthy.
// The interval matters just to tests that spawn tasks; tests that record outcomes by hand can
// leave the default.
HealthSettings settings(std::uint32_t f, std::uint32_t s, HealthState initial = U,
                        std::chrono::nanoseconds interval = 30s) {
  HealthSettings h;
  h.failures_to_unhealthy = f;
  h.successes_to_healthy = s;
  h.initial_state = initial;
  h.interval = interval;
  h.timeout = 2s;
  return h;
}

// Without a target the member gets no ProbeTarget, so spawned tasks leave it alone and its state
// changes through the record functions alone. The chain is an empty one.
SharedMember probed(const char* id, HealthSettings hs, std::optional<tcp::endpoint> target) {
  std::optional<ProbeTarget> pt;
  if (target) pt = ProbeTarget{*target, hs.timeout};
  return std::make_shared<UpstreamMember>(make_shared_text(id), std::make_shared<const corvane::core::UpstreamChain>(),
                                          hs, pt);
}

// Runs `io` in short slices until `done` holds or the bound passes.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds bound = 5000ms) {
  // The predicate is checked before the deadline and between slices, so a condition that already
  // holds succeeds without running a handler. Handlers run on the calling thread, which lets the
  // predicate read their plain results without a lock.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // An io_context that runs out of work is left stopped, and a later `run_for` would return at
    // once without running anything new. Restarting before each slice clears that.
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

// The counterpart of `run_until` for work on a thread pool: it sleeps and does not drive an
// executor. The predicate runs alongside the handlers, so what it reads must be atomic or locked.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds bound = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs one awaitable to its end on the calling thread and hands back its value. The optional tells
// a finished coroutine from one still running, so T needs no special empty value.
template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    // Thrown inside a handler, the exception leaves through `run_for` and `run_until` and so
    // reaches the calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  run_until(io, [&] { return out.has_value(); });
  if (!out) ADD_FAILURE() << "did not finish in time";
  return std::move(*out);
}

// A loopback port that refuses: bound once, then closed.
std::uint16_t refused_port(asio::io_context& io) {
  // Port 0 lets the system choose a free port. It has to be read before the close, because a
  // closed acceptor has no local endpoint to ask for.
  tcp::acceptor a(io, tcp::endpoint(ip("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace

TEST(HealthStateMachine, TransitionTable) {
  // The counts are those after the outcome has been added. With f=3, a third failure in a row
  // arrives as failures=3 and already gives Unhealthy.
  struct T {
    HealthState from;
    bool success;
    std::uint32_t successes, failures, f, s;
    HealthState to;
  };
  const T table[] = {
      // Unknown
      {U, true, 1, 0, 3, 2, U},
      {U, true, 2, 0, 3, 2, H},
      {U, false, 0, 1, 3, 2, S},
      {U, false, 0, 3, 3, 2, X},
      {U, true, 1, 0, 3, 1, H},
      {U, false, 0, 1, 1, 2, X},
      // Healthy
      {H, true, 1, 0, 3, 2, H},
      {H, false, 0, 1, 3, 2, S},
      {H, false, 0, 1, 1, 2, X},
      // Suspect
      {S, true, 1, 0, 3, 2, S},
      {S, true, 2, 0, 3, 2, H},
      {S, false, 0, 2, 3, 2, S},
      {S, false, 0, 3, 3, 2, X},
      {S, true, 1, 0, 3, 1, H},
      {S, false, 0, 1, 1, 2, X},
      // Unhealthy always recovers through Recovering
      {X, true, 1, 0, 3, 1, R},
      {X, true, 9, 0, 3, 2, R},
      {X, false, 0, 9, 3, 2, X},
      // Recovering drops on one failure, whatever F is
      {R, true, 1, 0, 3, 2, R},
      {R, true, 2, 0, 3, 2, H},
      {R, true, 1, 0, 3, 1, H},
      {R, false, 0, 1, 5, 2, X},
      // Disabled never moves
      {D, true, 9, 0, 3, 2, D},
      {D, false, 0, 9, 3, 2, D},
  };
  // The rows share one expectation, so the line of a failure does not tell which row broke; the
  // message spells out the whole row.
  for (const auto& t : table) {
    EXPECT_EQ(next_health_state(t.from, t.success, t.successes, t.failures, settings(t.f, t.s)), t.to)
        << health_state_name(t.from) << (t.success ? " success" : " failure") << " s=" << t.successes
        << " f=" << t.failures << " F=" << t.f << " S=" << t.s;
  }
}

// Thresholds are 3 failures and 2 successes. Failures one and two give Suspect and the third
// Unhealthy. The first success gives Recovering and also counts towards the threshold, so the
// second one reaches 2 and gives Healthy.
TEST(HealthRecords, SequenceWithDefaults) {
  auto hs = settings(3, 2);
  auto m = probed("m", hs, std::nullopt);
  std::vector<HealthState> seen;
  record_probe_failure(*m, "x", hs);
  seen.push_back(m->state());
  record_probe_failure(*m, "x", hs);
  seen.push_back(m->state());
  record_probe_failure(*m, "x", hs);
  seen.push_back(m->state());
  record_probe_success(*m, 1ms, hs);
  seen.push_back(m->state());
  record_probe_success(*m, 1ms, hs);
  seen.push_back(m->state());
  EXPECT_EQ(seen, (std::vector<HealthState>{S, S, X, R, H}));
}

TEST(HealthRecords, FieldsFollowEachOutcome) {
  auto hs = settings(3, 2);
  auto m = probed("m", hs, std::nullopt);
  auto fresh = m->health_snapshot();
  EXPECT_EQ(fresh.state, U);
  EXPECT_FALSE(fresh.last_probe_at || fresh.last_success_at || fresh.last_failure_at || fresh.latency ||
               fresh.last_error);

  record_probe_success(*m, 7ms, hs);
  // A failure after a success must clear the latency and the success count but keep the time of
  // that earlier success.
  record_probe_failure(*m, "timeout", hs);
  auto h = m->health_snapshot();
  EXPECT_EQ(h.last_error, "timeout");
  EXPECT_FALSE(h.latency.has_value());
  EXPECT_EQ(h.consecutive_failures, 1u);
  EXPECT_EQ(h.consecutive_successes, 0u);
  // An assertion rather than an expectation, because the next line dereferences these optionals.
  ASSERT_TRUE(h.last_failure_at && h.last_probe_at && h.last_success_at);
  // Exact equality needs one clock reading stored in both fields; two separate readings could
  // differ.
  EXPECT_EQ(*h.last_probe_at, *h.last_failure_at);

  record_probe_success(*m, 3ms, hs);
  h = m->health_snapshot();
  EXPECT_FALSE(h.last_error.has_value());
  EXPECT_EQ(h.latency, std::chrono::nanoseconds(3ms));
  EXPECT_EQ(h.consecutive_successes, 1u);
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_EQ(*h.last_probe_at, *h.last_success_at);
}

// Thresholds of 1 would turn an Unknown member Unhealthy on a single failure, so a Disabled one
// that stays put does so because of its state and not because a count is too low.
TEST(HealthRecords, DisabledStaysButCountersFollowAndSaturate) {
  auto hs = settings(1, 1, D);
  auto m = probed("m", hs, std::nullopt);
  {
    // The unlocked accessor needs the lock held around it. The inner scope releases it before the
    // recording calls.
    std::unique_lock lock(m->health_lock());
    m->health_unlocked().consecutive_failures = 0xffffffffu;
  }
  record_probe_failure(*m, "refused", hs);
  auto h = m->health_snapshot();
  EXPECT_EQ(h.state, D);
  // This is the largest 32-bit value; a plain increment would wrap to 0 and make a long run of
  // failures look like none.
  EXPECT_EQ(h.consecutive_failures, 0xffffffffu);
  EXPECT_EQ(h.last_error, "refused");
  record_probe_success(*m, 1ms, hs);
  EXPECT_EQ(m->state(), D);
  EXPECT_FALSE(m->eligible());
}

// The second argument is a random fraction from 0 up to 1 that spreads the pause over 80 to 120
// percent of the interval. For 10 s, 0.0 gives 8 s, 0.5 gives 10 s, and 0.999999 stays just below
// 12 s.
TEST(ProbePause, JitterBoundsAndClamp) {
  EXPECT_EQ(probe_pause(10s, 0.0), std::chrono::nanoseconds(8s));
  EXPECT_EQ(probe_pause(10s, 0.5), std::chrono::nanoseconds(10s));
  EXPECT_LT(probe_pause(10s, 0.999999), std::chrono::nanoseconds(12s));
  EXPECT_GT(probe_pause(10s, 0.999999), std::chrono::nanoseconds(11s));
  EXPECT_EQ(probe_pause(0s, 0.3), std::chrono::nanoseconds(0));
  // At 0.9 the factor is 1.16, and the largest nanosecond count times that does not fit its type,
  // so the result has to be capped rather than converted.
  EXPECT_EQ(probe_pause(std::chrono::nanoseconds::max(), 0.9),
            std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxProbeWait));
}

TEST(ProbeTcp, AcceptingAndRefusingPorts) {
  asio::io_context io;
  // Nothing accepts here. The system completes the handshake for a listening socket by itself,
  // which is all a connect probe needs.
  tcp::acceptor open(io, tcp::endpoint(ip("127.0.0.1"), 0));
  auto ok = run_coro(io, probe_tcp(ProbeTarget{open.local_endpoint(), 2s}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_GE(ok->count(), 0);

  auto bad = run_coro(io, probe_tcp(ProbeTarget{tcp::endpoint(ip("127.0.0.1"), refused_port(io)), 2s}));
  ASSERT_FALSE(bad.has_value());
  // The text comes from the system, so just the telling word is looked for.
  EXPECT_NE(bad.error().find("refused"), std::string::npos) << bad.error();
}

TEST(ProbeTcp, UnansweredConnectTimesOut) {
  asio::io_context io;
  // Backlog 0 holds one unaccepted connection; later SYNs go unanswered.
  tcp::acceptor full(io, tcp::endpoint(ip("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler(io);
  // This connection fills the queue and must stay open while the probe runs, or the probe could be
  // answered.
  filler.connect(full.local_endpoint());
  auto r = run_coro(io, probe_tcp(ProbeTarget{full.local_endpoint(), 200ms}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "timeout");
}

TEST(ProbeTasks, LoopbackMembersBecomeHealthyAndUnhealthy) {
  asio::io_context io;
  tcp::acceptor open(io, tcp::endpoint(ip("127.0.0.1"), 0));
  // Two outcomes are needed for either verdict. With pauses of 8 to 12 ms they fit many times into
  // the five seconds that `run_until` allows.
  auto good = probed("good", settings(2, 2, U, 10ms), open.local_endpoint());
  auto bad = probed("bad", settings(2, 2, U, 10ms), tcp::endpoint(ip("127.0.0.1"), refused_port(io)));
  auto nameless = probed("name", settings(2, 2, H, 10ms), std::nullopt);

  HealthProbeSet set;
  std::vector<SharedMember> members{good, bad, nameless};
  spawn_health_probes(io.get_executor(), set, members);
  EXPECT_TRUE(run_until(io, [&] { return good->state() == H && bad->state() == X; }))
      << health_state_name(good->state()) << " " << health_state_name(bad->state());
  EXPECT_TRUE(good->health_snapshot().latency.has_value());
  EXPECT_TRUE(bad->health_snapshot().last_error.has_value());
  // Without a target the member is never probed and keeps its initial state.
  EXPECT_EQ(nameless->state(), H);
  EXPECT_FALSE(nameless->health_snapshot().last_probe_at.has_value());

  // The tasks end on `io`, so the context has to be run again after the cancel before the count
  // can drop.
  set.cancel();
  EXPECT_TRUE(run_until(io, [&] { return set.running() == 0; }));
}

TEST(ProbeTasks, CancelDuringPauseEndsWithoutProbing) {
  asio::io_context io;
  std::atomic<int> probes{0};
  // A pause comes before the first probe, and for one hour it lasts at least 48 minutes. After 20
  // ms the task is therefore still in it. The endpoint is not contacted, as the injected probe
  // replaces the connect.
  auto m = probed("m", settings(3, 2, U, 1h), tcp::endpoint(ip("127.0.0.1"), 9));
  HealthProbeSet set;
  std::vector<SharedMember> members{m};
  spawn_health_probes(io.get_executor(), set, members, [&](const ProbeTarget&) -> asio::awaitable<ProbeOutcome> {
    ++probes;
    co_return std::chrono::nanoseconds(1);
  });
  io.run_for(20ms);
  EXPECT_EQ(set.running(), 1u);
  set.cancel();
  EXPECT_TRUE(run_until(
      io, [&] { return set.running() == 0; }, 2000ms));
  EXPECT_EQ(probes.load(), 0);
  EXPECT_FALSE(m->health_snapshot().last_probe_at.has_value());
}

TEST(ProbeTasks, CancelDuringConnectRecordsNothing) {
  asio::io_context io;
  std::atomic<int> started{0};
  auto m = probed("m", settings(3, 2, U, 1ms), tcp::endpoint(ip("127.0.0.1"), 9));
  HealthProbeSet set;
  std::vector<SharedMember> members{m};
  // A connect that never completes on its own.
  spawn_health_probes(io.get_executor(), set, members, [&](const ProbeTarget&) -> asio::awaitable<ProbeOutcome> {
    ++started;
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    // `as_tuple` turns a cancelled wait into an error code instead of an exception, so the probe
    // returns an ordinary failure. The task has to drop that outcome, as it says nothing about the
    // member.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(std::string("ended"));
  });
  ASSERT_TRUE(run_until(io, [&] { return started.load() == 1; }));
  set.cancel();
  EXPECT_TRUE(run_until(
      io, [&] { return set.running() == 0; }, 2000ms));
  EXPECT_EQ(started.load(), 1);
  EXPECT_FALSE(m->health_snapshot().last_probe_at.has_value());
}

// Eleven members spawned in one call, or a few at a time by one spawner (as
// a reload spawns, letting go of the context gate in between): one
// semaphore of ten permits either way.
class ProbeBatches : public ::testing::TestWithParam<std::vector<std::size_t>> {};

TEST_P(ProbeBatches, AtMostTenConnectsAtOnce) {
  asio::thread_pool pool(4);
  // Atomics, because the probes run on four pool threads at once while the test thread reads.
  std::atomic<int> outstanding{0}, peak{0}, started{0};
  HealthProbeSet set;
  std::vector<SharedMember> members;
  for (int i = 0; i < 11; ++i) {
    members.push_back(
        probed(("m" + std::to_string(i)).c_str(), settings(3, 2, U, 1ms), tcp::endpoint(ip("127.0.0.1"), 9)));
  }
  HealthProbeSpawner spawner(set, [&](const ProbeTarget&) -> asio::awaitable<ProbeOutcome> {
    int now = ++outstanding;
    ++started;
    int seen = peak.load();
    // Raises `peak` to `now` without losing a higher value from another thread. If now=7, seen=5
    // and another thread stores 8, the exchange fails, loads 8 into `seen`, and the loop ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    --outstanding;
    co_return std::unexpected(std::string("never answered"));
  });
  std::span<const SharedMember> rest(members);
  // Each parameter must add up to the eleven members; the check after the loop catches one that
  // leaves some unspawned.
  for (std::size_t n : GetParam()) {
    spawner.spawn(pool.get_executor(), rest.first(n));
    rest = rest.subspan(n);
    std::this_thread::sleep_for(20ms);  // the earlier batch's probes take their permits meanwhile
  }
  ASSERT_TRUE(rest.empty());
  EXPECT_TRUE(wait_until([&] { return started.load() >= 10; }));
  std::this_thread::sleep_for(100ms);  // the eleventh must still be waiting for a permit
  EXPECT_EQ(started.load(), 10);
  EXPECT_EQ(peak.load(), 10);
  set.cancel();
  // The wait comes before the join because `join` blocks until the pool has no work left, and a
  // probe still sleeping would hold it for up to an hour.
  EXPECT_TRUE(wait_until([&] { return set.running() == 0; }));
  EXPECT_EQ(outstanding.load(), 0);
  pool.join();
  for (const auto& m : members) EXPECT_FALSE(m->health_snapshot().last_probe_at.has_value());
}

// The batches place the limit differently: inside one call, inside the third batch (4+4+3, where
// two start and one waits), and exactly between two calls.
INSTANTIATE_TEST_SUITE_P(ProbeTasks, ProbeBatches,
                         ::testing::Values(std::vector<std::size_t>{11}, std::vector<std::size_t>{4, 4, 3},
                                           std::vector<std::size_t>{10, 1}));

// Many tasks of a set end at once (members without a target) while others
// keep probing: sweeping the ended ones out never loses a live one, so a
// cancel still reaches every task.
TEST(ProbeTasks, CancelReachesEveryLiveTaskAmongManyEnded) {
  asio::io_context io;
  std::atomic<int> started{0};
  HealthProbeSet set;
  HealthProbeSpawner spawner(set, [&](const ProbeTarget&) -> asio::awaitable<ProbeOutcome> {
    ++started;
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(std::string("ended"));
  });
  // Twenty rounds of 53 tasks make 1060, of which 60 stay alive. Ten of those hold permits and 50
  // wait, which is why `started` stops at 10 while `running()` is 60.
  constexpr int kRounds = 20, kEnded = 50, kLive = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SharedMember> members;
    for (int i = 0; i < kEnded; ++i) members.push_back(probed("gone", settings(3, 2, H, 1ms), std::nullopt));
    for (int i = 0; i < kLive; ++i)
      members.push_back(probed("live", settings(3, 2, U, 1ms), tcp::endpoint(ip("127.0.0.1"), 9)));
    spawner.spawn(io.get_executor(), members);
    io.poll();  // the target-less tasks end before the next round registers
  }
  ASSERT_TRUE(run_until(io, [&] { return started.load() == 10; }));
  EXPECT_EQ(set.running(), static_cast<std::size_t>(kRounds * kLive));
  set.cancel();
  EXPECT_TRUE(run_until(
      io, [&] { return set.running() == 0; }, 2000ms));
}

TEST(ProbeTasks, SpawnIntoCancelledSetEndsAtOnce) {
  asio::io_context io;
  HealthProbeSet set;
  // Cancelling is lasting: a task registered afterwards must see it and end before its first
  // probe.
  set.cancel();
  auto m = probed("m", settings(3, 2, U, 1ms), tcp::endpoint(ip("127.0.0.1"), 9));
  std::vector<SharedMember> members{m};
  spawn_health_probes(io.get_executor(), set, members);
  EXPECT_TRUE(run_until(
      io, [&] { return set.running() == 0; }, 2000ms));
  EXPECT_FALSE(m->health_snapshot().last_probe_at.has_value());
}

// A set far larger than its ten permits, probed often against targets that
// never answer: ten tasks hold the permits and all the others wait for one.
// Cancelling the set must end them all in time that grows with their number,
// not with its square; the table prints what each size takes.
TEST(ProbeTasks, CancelEndsTasksWaitingForPermitsAtAnySize) {
  struct Row {
    std::size_t members;
    double cancel_ms;
  };
  // Each size is four times the one before, so linear work grows about fourfold per row and
  // quadratic work about sixteenfold.
  std::vector<Row> rows{{2500, 0}, {10000, 0}, {40000, 0}};
  for (auto& row : rows) {
    asio::io_context io;  // one thread, as the service runs its probes
    std::atomic<int> started{0};
    HealthProbeSet set;
    std::vector<SharedMember> members;
    members.reserve(row.members);
    for (std::size_t i = 0; i < row.members; ++i)
      members.push_back(probed("m", settings(3, 2, U, 1ms), tcp::endpoint(ip("127.0.0.1"), 9)));
    spawn_health_probes(io.get_executor(), set, members, [&](const ProbeTarget&) -> asio::awaitable<ProbeOutcome> {
      ++started;
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::unexpected(std::string("never answered"));
    });
    // Every pause (at most 1.2 ms) has passed; once nothing is left to run,
    // every task is in its probe or waiting for a permit.
    ASSERT_TRUE(run_until(io, [&] { return started.load() == 10; }));
    std::this_thread::sleep_for(5ms);
    while (io.poll() > 0) {}
    // Confirms that no task has ended early; otherwise the timing would cover fewer tasks than the
    // row claims.
    ASSERT_EQ(set.running(), row.members);

    const auto began = std::chrono::steady_clock::now();
    set.cancel();
    const bool ended = run_until(
        io, [&] { return set.running() == 0; }, 20000ms);
    // The time covers the cancel call and the run until the last task is gone. `run_until` looks
    // at the count between slices, so it can be off by a few milliseconds.
    row.cancel_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    std::printf("  cancel of %zu probe tasks (%zu waiting for a permit): %.1f ms\n", row.members, row.members - 10,
                row.cancel_ms);
    // Checked after the printing, so a size that fails still shows its time.
    ASSERT_TRUE(ended) << row.members << " tasks still running after " << row.cancel_ms << " ms";
    EXPECT_EQ(started.load(), 10) << "a probe began after the cancel";
    for (const auto& m : members) ASSERT_FALSE(m->health_snapshot().last_probe_at.has_value());
  }
  // Linear growth takes well under a second here at the largest size, a
  // quadratic one many seconds (14.6 s in an optimised build); the bound
  // leaves room for AddressSanitizer (about 1.8 s) and, larger, for
  // ThreadSanitizer, whose every lock and atomic is checked (4.8 to 5.6 s
  // at a load of 8 to 20).
#if defined(__SANITIZE_THREAD__)
  constexpr double kBoundMs = 15000.0;
#else
  constexpr double kBoundMs = 5000.0;
#endif
  EXPECT_LT(rows.back().cancel_ms, kBoundMs);
}
