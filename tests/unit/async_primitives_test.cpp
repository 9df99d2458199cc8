/*
 * Exercises cancellation tokens, a semaphore, a task tracker, a swappable shared value, a
 * per-thread run-time marker and a periodic timer. Single-threaded cases drive a coroutine on an
 * io_context through run_on and order their steps with short sleeps; the threaded ones launch up
 * to 2000 coroutines on an eight-thread pool and count completions in atomics. A race written with
 * || yields a variant whose index names the winner, so index 1 means the timer won and the wait on
 * the primitive was abandoned. In the token and semaphore pool tests the counters move while a
 * coroutine still owns its handles, so the leak checks come after pool.join.
 */
#include "core/cancel.hpp"
#include "core/interval.hpp"
#include "core/runtime_marker.hpp"
#include "core/semaphore.hpp"
#include "core/swap_cell.hpp"
#include "core/task_tracker.hpp"

#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace corvane::core;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using corvane::test::run_on;
using corvane::test::run_sync;

namespace {

// The timer lives in the coroutine frame and starts when the coroutine is first resumed, not when
// it is called. A cancelled wait throws out of the co_await, which is how the losing side of a ||
// race ends.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits on `io_threads` threads until `pred` holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so a condition that already holds succeeds whatever
  // the limit.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

asio::awaitable<void> count_after_post(std::atomic<int>* ran) {
  // Posting forces a suspension, so the increment happens in a later turn of the executor,
  // possibly on another pool thread. The counter behind the pointer must outlive the task.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++*ran;
}

}  // namespace

// ---- cancellation tokens ----

TEST(CancellationToken, CancelReachesDescendantsButNotAncestors) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  // Cancelling from the bottom up lets each step check that the levels above are still untouched.
  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  auto copy = root;  // copies share one state
  copy.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled()) << "a child of a cancelled token is born cancelled";
}

TEST(CancellationToken, DroppedChildrenDeregisterAndGrandchildrenStayReachable) {
  CancellationToken root;
  {
    auto a = root.child_token();
    auto b = root.child_token();
    auto b_copy = b;
    // The count is of tokens, not handles: b_copy shares b's state, so three handles make two
    // children.
    EXPECT_EQ(root.child_count(), 2u);
  }
  EXPECT_EQ(root.child_count(), 0u);

  // The middle token's handles are gone; its child must still hear the root.
  auto grandchild = root.child_token().child_token();
  // The temporary middle token has already been destroyed here, yet it must still count as the
  // root's child because the grandchild hangs below it.
  EXPECT_EQ(root.child_count(), 1u);
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationToken, CancelledWakesWaitersAndLosesRacesCleanly) {
  asio::io_context io;
  CancellationToken root;
  auto child = root.child_token();
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await child.cancelled();
          ++woken;
        },
        asio::detached);
  }
  // The closure is a temporary that dies at the end of this full expression, and the coroutine
  // reaches its captures through it, so the coroutine has to finish before run_on returns.
  run_on(io, [&]() -> asio::awaitable<void> {
    // A lost race must leave the token usable and the loser gone.
    auto r = co_await (child.cancelled() || sleep_for(10ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(woken, 0);
    root.cancel();
    co_await sleep_for(1ms);
    co_await child.cancelled();  // already cancelled: completes at once
  }());
  // An io_context that has run out of work stays stopped, and run_for would return at once without
  // the restart. The second is an upper limit; run_for returns earlier when no work is left.
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(woken, 3);
}

TEST(CancellationToken, ManyThreadsCreateWaitDropAndCancel) {
  asio::thread_pool pool(8);
  CancellationToken root;
  constexpr int kTasks = 2000;
  std::atomic<int> finished{0};
  std::atomic<int> started{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          auto mid = root.child_token();
          auto leaf = mid.child_token();
          ++started;
          if (i % 3 == 0) {
            // Children that come and go while the tree is being cancelled.
            for (int k = 0; k < 5; ++k) (void)leaf.child_token();
          }
          // Every fifth leaf cancels itself and finishes without the root; the other tasks finish
          // only through root.cancel.
          if (i % 5 == 0) leaf.cancel();
          co_await leaf.cancelled();
          EXPECT_TRUE(leaf.is_cancelled());
          ++finished;
        },
        asio::detached);
  }
  // Only just over half of the 2000 tasks need to have started, so the cancel can land while
  // others are still creating tokens. Those late ones get children of a cancelled root and must
  // finish too.
  ASSERT_TRUE(eventually([&] { return started.load() > kTasks / 2; }));
  root.cancel();
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  // A task raises finished before its frame releases mid and leaf, so the child count is settled
  // only after the join.
  pool.join();
  EXPECT_EQ(root.child_count(), 0u);
}

// ---- semaphore ----

TEST(AsyncSemaphore, HandsPermitsOverInArrivalOrder) {
  asio::io_context io;
  auto sem = AsyncSemaphore::create(1);
  std::vector<int> order;
  run_on(io, [&]() -> asio::awaitable<void> {
    // Taking the only permit first makes all four tasks below queue up in spawn order.
    auto first = co_await sem->acquire();
    EXPECT_TRUE(first.has_value());
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto p = co_await sem->acquire();
            EXPECT_TRUE(p.has_value());
            order.push_back(i);
            co_await sleep_for(1ms);
          },
          asio::detached);
    }
    co_await sleep_for(5ms);
    // A newcomer must not jump the queue even with try_acquire.
    EXPECT_EQ(sem->try_acquire().error(), AcquireError::NoPermits);
    // Without this release the permit would stay with first until the coroutine ends, while the
    // loop below waits for that same permit to come back.
    first->release();
    while (order.size() < 4 || sem->available_permits() != 1) co_await sleep_for(1ms);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncSemaphore, CloseWakesWaitersAndRefusesLaterAcquires) {
  asio::io_context io;
  auto sem = AsyncSemaphore::create(1);
  run_on(io, [&]() -> asio::awaitable<void> {
    auto held = sem->try_acquire();
    EXPECT_TRUE(held.has_value());
    std::optional<AcquireError> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto p = co_await sem->acquire();
          seen = p.error();
        },
        asio::detached);
    co_await sleep_for(2ms);
    sem->close();
    while (!seen) co_await sleep_for(1ms);
    EXPECT_EQ(*seen, AcquireError::Closed);
    EXPECT_EQ(fmt_acquire_error(*seen), "semaphore closed");
    // The only permit is still held here, so an acquire that ignored the close would wait forever
    // instead of returning an error.
    auto later = co_await sem->acquire();
    EXPECT_EQ(later.error(), AcquireError::Closed);
  }());
}

TEST(AsyncSemaphore, AbandonedWaitLeavesQueueAndPassesPermitOn) {
  asio::io_context io;
  auto sem = AsyncSemaphore::create(1);
  run_on(io, [&]() -> asio::awaitable<void> {
    auto held = sem->try_acquire();
    // Loses against the timer: must leave the queue.
    auto r = co_await (sem->acquire() || sleep_for(2ms));
    EXPECT_EQ(r.index(), 1u);
    bool got = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto p = co_await sem->acquire();
          got = p.has_value();
        },
        asio::detached);
    co_await sleep_for(1ms);
    held->release();
    while (!got) co_await sleep_for(1ms);
  }());
  // Zero would mean the abandoned wait swallowed the permit, and two would mean it was returned
  // twice, for instance by both release and held's destructor.
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncSemaphore, ManyThreadsNeverExceedTheLimit) {
  asio::thread_pool pool(8);
  constexpr std::size_t kLimit = 4;
  constexpr int kTasks = 2000;
  auto sem = AsyncSemaphore::create(kLimit);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(pool),
        [&, i]() -> asio::awaitable<void> {
          // Every seventh task races its acquire against 0 to 49 microseconds: i = 56 gives 6, i =
          // 350 gives 0. If the acquire wins, r holds the permit until the coroutine returns.
          if (i % 7 == 0) {
            // Waits abandoned at random moments must neither leak nor duplicate permits.
            auto r = co_await (sem->acquire() || sleep_for(std::chrono::microseconds(i % 50)));
            (void)r;
            ++done;
            co_return;
          }
          auto p = co_await sem->acquire();
          EXPECT_TRUE(p.has_value());
          int now = ++inside;
          int prev = max_inside.load();
          // Raises the maximum without a lock. With now = 3 and prev = 2, if another thread stores
          // 4 first, the exchange fails and reloads prev as 4, and 3 > 4 ends the loop.
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
          // Yields with the permit still held, so that other tasks get a chance to overlap inside
          // the section.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          // Comes before p is destroyed; otherwise the next holder could enter first and push the
          // count over the limit.
          --inside;
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }));
  // done is raised before p and r give up their permits, so the permit count can be checked only
  // after the join.
  pool.join();
  EXPECT_LE(max_inside.load(), static_cast<int>(kLimit));
  EXPECT_EQ(sem->available_permits(), kLimit);
}

// ---- task tracker ----

TEST(TaskTracker, WaitEndsOnlyWhenClosedAndEmpty) {
  asio::io_context io;
  TaskTracker tracker;
  run_on(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tracker.spawn(ex, sleep_for(20ms));
    tracker.spawn(ex, sleep_for(5ms));
    // Tasks count from the moment they are spawned, before either has finished its sleep.
    EXPECT_EQ(tracker.len(), 2u);

    // Open: never finishes, even once empty.
    auto r = co_await (tracker.wait() || sleep_for(40ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(tracker.is_empty());

    // Counts as a live task without any coroutine, so the test decides exactly when it ends.
    auto token = tracker.track();
    tracker.close();
    auto r2 = co_await (tracker.wait() || sleep_for(10ms));
    EXPECT_EQ(r2.index(), 1u) << "a live task keeps a closed tracker waiting";
    token.reset();
    co_await tracker.wait();
    EXPECT_TRUE(tracker.is_closed());
  }());
}

TEST(TaskTracker, CountsTasksSpawnedFromManyThreads) {
  asio::thread_pool pool(8);
  TaskTracker tracker;
  constexpr int kTasks = 1000;
  std::atomic<int> ran{0};
  for (int i = 0; i < kTasks; ++i) {
    tracker.spawn(pool.get_executor(), count_after_post(&ran));
  }
  // Early tasks may finish while later ones are still being spawned, so the count can touch zero
  // midway. Closing after the loop keeps that from looking like the end.
  tracker.close();
  asio::io_context io;
  run_on(io, tracker.wait());
  // Read before pool.join, so tracker.wait alone must guarantee that all 1000 increments have
  // happened.
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_EQ(tracker.len(), 0u);
  pool.join();
}

TEST(TaskTracker, TaskDestroyedWithItsRunTimeIsUncounted) {
  TaskTracker tracker;
  {
    asio::io_context io;
    tracker.spawn(io.get_executor(), sleep_for(1h));
    // poll runs what is ready without blocking, which takes the task as far as its one-hour timer
    // and leaves it suspended there. Destroying io then destroys the frame, and that must lower
    // the count.
    io.poll();
    EXPECT_EQ(tracker.len(), 1u);
  }
  EXPECT_EQ(tracker.len(), 0u);
}

// ---- swap cell ----

TEST(SwapCell, ReadersKeepWhatTheyLoaded) {
  SwapCell<int> cell(std::make_shared<const int>(1));
  auto held = cell.load();
  cell.store(std::make_shared<const int>(2));
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(*cell.load(), 2);
  auto old = cell.exchange(std::make_shared<const int>(3));
  EXPECT_EQ(*old, 2);

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop) {
        int v = *cell.load();
        // A reader may see a value twice or skip some, but with a single writer storing rising
        // values it must never see one go down.
        EXPECT_GE(v, last) << "values are published whole and in order";
        last = v;
      }
    });
  }
  for (int v = 4; v < 20000; ++v) cell.store(std::make_shared<const int>(v));
  stop = true;
  for (auto& t : readers) t.join();
}

// ---- run-time marker ----

TEST(RuntimeMarker, TellsRunTimeThreadsApart) {
  EXPECT_EQ(current_runtime(), nullptr);
  asio::io_context io;
  asio::io_context* seen = nullptr;
  asio::io_context* seen_nested = nullptr;
  asio::post(io, [&] {
    seen = current_runtime();
    asio::io_context inner;
    {
      RuntimeScope scope(inner);
      seen_nested = current_runtime();
    }
    // Leaving the nested scope must bring back the outer context, not clear the marker.
    EXPECT_EQ(current_runtime(), &io);
  });
  std::thread t([&] { run_marked(io); });
  // The join also orders the handler's writes to the plain pointers before the reads below.
  t.join();
  EXPECT_EQ(seen, &io);
  EXPECT_NE(seen_nested, nullptr);
  EXPECT_NE(seen_nested, &io);
  // The marker belongs to the thread that ran io, so this one must still be unmarked.
  EXPECT_FALSE(in_runtime());
}

// ---- interval ----

TEST(IntervalTimer, RefusesZeroPeriod) {
  asio::io_context io;
  auto zero = IntervalTimer::create(io.get_executor(), 0s);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_FALSE(IntervalTimer::create(io.get_executor(), -1ms).has_value());
}

TEST(IntervalTimer, FirstTickAtOnceAndLateTicksNotMadeUp) {
  asio::io_context io;
  run_on(io, [&]() -> asio::awaitable<void> {
    using clock = IntervalTimer::clock;
    const auto period = 30ms;
    auto start = clock::now();
    auto timer = IntervalTimer::create(co_await asio::this_coro::executor, period);
    EXPECT_TRUE(timer.has_value());
    auto t0 = co_await timer->tick();
    EXPECT_TRUE(t0.has_value());
    EXPECT_LE(*t0, clock::now());
    // A first tick no earlier than start and already past on return shows that it is due at once,
    // not one period later.
    EXPECT_GE(*t0, start);

    auto t1 = co_await timer->tick();
    EXPECT_GE(*t1 - *t0, period) << "on-time ticks are a period apart or more";

    // Stall for several periods: one overdue tick, then a full period's rest.
    co_await sleep_for(5 * period);
    auto before_late = clock::now();
    auto late = co_await timer->tick();
    // A tick carries the time it was due, not the time it was delivered.
    EXPECT_LT(*late, before_late);
    auto next = co_await timer->tick();
    // Taking the first tick as 0 and t1 as 30 ms, the overdue tick was due near 60 ms and the
    // stall ends at 180 ms or later. The next must then come at 210 ms or later, not at 90 ms.
    EXPECT_GE(*next, before_late + period) << "missed ticks must not be made up";
  }());
}
