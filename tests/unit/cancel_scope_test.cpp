// A task's scope: deadlines and a watched token end the task's current wait
// without racing it, on the task's own coroutine.

#include "core/cancel_scope.hpp"
#include "core/task_tracker.hpp"

#include "test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

using namespace corvane::core;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps; a cut wait reports false instead of throwing.
asio::awaitable<bool> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Runs `body` as the service runs a connection: spawned with its scope's
// slot bound, counted by a tracker. Returns once it has finished.
void run_scoped(asio::io_context& io, std::function<asio::awaitable<void>(CancelScope&)> body,
                std::chrono::seconds limit = 10s) {
  TaskTracker tracker;
  auto scope = CancelScope::create(io.get_executor());
  auto& s = *scope;
  tracker.spawn(io.get_executor(), body(s), std::move(scope));
  tracker.close();
  io.restart();
  const auto until = Clock::now() + limit;
  while (!tracker.is_empty() && Clock::now() < until) io.run_one_for(50ms);
  EXPECT_TRUE(tracker.is_empty()) << "the task did not finish";
}

}  // namespace

TEST(CancelScope, ADeadlineCutsOnlyItsOwnPhaseAndTheTaskGoesOn) {
  asio::io_context io;
  std::vector<PhaseEnd> ends;
  bool later_wait_ran = false;
  run_scoped(io, [&](CancelScope& scope) -> asio::awaitable<void> {
    // Cut: the wait was far longer than its deadline.
    auto cut = co_await run_bounded(&scope, Clock::now() + 30ms, nap(10s));
    ends.push_back(cut.end);
    EXPECT_FALSE(cut.value);
    // Finished within: the value is kept, and the disarmed deadline does
    // not cut a later wait once its time has come.
    auto done = co_await run_bounded(&scope, Clock::now() + 40ms, nap(1ms));
    ends.push_back(done.end);
    EXPECT_EQ(done.value, std::optional<bool>(true));
    later_wait_ran = co_await nap(80ms);
    // A later deadline, armed while the timer still runs for an earlier one
    // that has ended, cuts at its own time, not at the earlier one's.
    (void)co_await run_bounded(&scope, Clock::now() + 20ms, nap(1ms));
    const auto armed = Clock::now();
    auto late = co_await run_bounded(&scope, armed + 100ms, nap(10s));
    ends.push_back(late.end);
    EXPECT_GE(Clock::now() - armed, 100ms);
    // No deadline at all.
    auto open = co_await run_bounded(&scope, std::nullopt, nap(1ms));
    ends.push_back(open.end);
  });
  EXPECT_EQ(ends, (std::vector<PhaseEnd>{PhaseEnd::TimedOut, PhaseEnd::Done, PhaseEnd::TimedOut, PhaseEnd::Done}));
  EXPECT_TRUE(later_wait_ran);
}

TEST(CancelScope, AWatchedTokenCancelledOnAnotherThreadEndsTheTaskForGood) {
  struct Case {
    const char* name;
    bool cancel_before_watch;
  };
  for (const Case c : {Case{"while waiting", false}, Case{"before the watch", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CancellationToken root;
    auto token = root.child_token();
    std::optional<PhaseEnd> end;
    bool threw_after = false;
    std::thread canceller;
    if (c.cancel_before_watch) root.cancel();
    const auto started = Clock::now();
    run_scoped(io, [&](CancelScope& scope) -> asio::awaitable<void> {
      scope.watch(token);
      if (!c.cancel_before_watch)
        canceller = std::thread([&] {
          std::this_thread::sleep_for(20ms);
          root.cancel();
        });
      auto r = co_await run_bounded(&scope, Clock::now() + 10s, nap(10s));
      end = r.end;
      EXPECT_TRUE(scope.token_cancelled());
      // Whatever the task waits on next ends at once.
      try {
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        co_await t.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        threw_after = true;
      }
      scope.unwatch();
    });
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(end, PhaseEnd::Cancelled);
    EXPECT_TRUE(threw_after);
    EXPECT_LT(Clock::now() - started, 5s);
  }
}

TEST(CancelScope, ACancelAfterUnwatchOrAfterTheTaskIsGoneTouchesNothing) {
  asio::io_context io;
  CancellationToken token;
  bool napped = false;
  run_scoped(io, [&](CancelScope& scope) -> asio::awaitable<void> {
    scope.watch(token);
    scope.unwatch();
    token.cancel();
    napped = co_await nap(20ms);
    EXPECT_FALSE(scope.token_cancelled());
  });
  EXPECT_TRUE(napped);

  // The task has finished and its scope is freed while the token's callback
  // is still queued: the callback finds nothing to cut.
  asio::io_context io2;
  CancellationToken late;
  run_scoped(io2, [&](CancelScope& scope) -> asio::awaitable<void> {
    scope.watch(late);
    late.cancel();  // posted, runs after the task below has returned
    co_return;
  });
  io2.restart();
  io2.poll();
}

TEST(CancelScope, WithoutAScopeTheDeadlineIsRacedAndTheCallersCancelWins) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto r = corvane::test::run_on(io, [&]() -> asio::awaitable<std::vector<PhaseEnd>> {
    std::vector<PhaseEnd> ends;
    ends.push_back((co_await run_bounded(nullptr, Clock::now() + 20ms, nap(10s))).end);
    ends.push_back((co_await run_bounded(nullptr, Clock::now() + 10s, nap(1ms))).end);
    // The caller's own race is lost by the bounded wait: Cancelled, not a
    // timeout.
    auto outer = co_await (run_bounded(nullptr, Clock::now() + 10s, nap(10s)) || nap(20ms));
    EXPECT_EQ(outer.index(), 1u);
    co_return ends;
  }());
  EXPECT_EQ(r, (std::vector<PhaseEnd>{PhaseEnd::TimedOut, PhaseEnd::Done}));
}

// The deadline and the operation's own completion come due in one turn of
// the loop (the thread is held past both): a success wins whichever handler
// runs first; an operation still waiting is cut as before. With the scope
// and raced against a timer.
TEST(RunBounded, ASuccessInTheDeadlinesTurnIsDone) {
  struct Case {
    const char* name;
    bool scoped;
    std::chrono::milliseconds op_after_deadline;  // when the operation completes
    PhaseEnd expected;
  };
  const Case cases[] = {
      {"scoped, completion queued behind the deadline", true, 1ms, PhaseEnd::Done},
      {"scoped, completion queued before the deadline", true, -1ms, PhaseEnd::Done},
      {"scoped, still waiting", true, 10s, PhaseEnd::TimedOut},
      {"raced, completion queued behind the deadline", false, 1ms, PhaseEnd::Done},
      {"raced, completion queued before the deadline", false, -1ms, PhaseEnd::Done},
      {"raced, still waiting", false, 10s, PhaseEnd::TimedOut},
  };
  // Completes at `at`: true, or false when cut first.
  auto wait_until = [](Clock::time_point at) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<Bounded<bool>> got;
    auto body = [&](CancelScope* scope) -> asio::awaitable<void> {
      const auto deadline = Clock::now() + 20ms;
      const auto completes = deadline + c.op_after_deadline;
      // Holds the thread until both are due, so one poll of the timers
      // finds both.
      asio::post(io, [deadline] { std::this_thread::sleep_until(deadline + 10ms); });
      got = co_await run_bounded(scope, deadline, wait_until(completes));
      // The task's cancellation state is clean again either way.
      const bool clean = co_await nap(1ms);
      EXPECT_TRUE(clean);
    };
    if (c.scoped) {
      run_scoped(io, [&](CancelScope& scope) { return body(&scope); });
    } else {
      corvane::test::run_on(io, body(nullptr));
    }
    if (!got) {
      ADD_FAILURE() << "the bounded phase did not return";
      continue;
    }
    EXPECT_EQ(got->end, c.expected);
    EXPECT_EQ(got->value.has_value(), c.expected == PhaseEnd::Done);
    EXPECT_NE(got->value, std::optional<bool>(false));
  }
}

TEST(CancellationToken, OnCancelRunsOnceUnlessTheRegistrationIsGone) {
  CancellationToken root;
  auto child = root.child_token();
  std::atomic<int> kept{0}, dropped{0}, late{0};
  auto keep = child.on_cancel([&] { ++kept; });
  {
    auto drop = child.on_cancel([&] { ++dropped; });
  }
  std::thread t([&] { root.cancel(); });
  t.join();
  child.cancel();  // a second cancel calls nothing again
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registered on a cancelled token: called at once.
  auto after = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
}
