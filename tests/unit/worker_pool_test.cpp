#include "core/worker_pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using corvane::core::IoWorkerPool;
using namespace std::chrono_literals;

// Work handed out in turn reaches every worker, and one executor always
// runs on the same thread, so a connection placed there runs serially.
TEST(IoWorkerPool, HandsOutEveryWorkerInTurnEachOnOneThread) {
  IoWorkerPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < 6; ++i) executors.push_back(pool.next());

  std::vector<std::thread::id> seen(executors.size());
  for (std::size_t i = 0; i < executors.size(); ++i) {
    std::promise<std::thread::id> where;
    asio::post(executors[i], [&where] { where.set_value(std::this_thread::get_id()); });
    auto f = where.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    seen[i] = f.get();
  }
  EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]) << "worker " << i;
  EXPECT_NE(seen[0], std::this_thread::get_id());
}

// stop() ends the threads and destroys what is still waiting there, so
// whatever such work holds is released before stop() returns.
TEST(IoWorkerPool, StopReleasesWorkStillWaiting) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> started{false};
  {
    IoWorkerPool pool(2);
    asio::co_spawn(
        pool.next(),
        [held = std::move(held), &started]() -> asio::awaitable<void> {
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          started = true;
          co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started);
    EXPECT_FALSE(watch.expired());
    pool.stop();
    EXPECT_TRUE(watch.expired());
    pool.stop();  // a second stop does nothing
  }
  EXPECT_TRUE(watch.expired());
}

// A connection stays on the worker that accepted it unless that worker is
// serving others while one serves none, or serves more than two beyond the
// least busy; a count ends with its connection.
TEST(IoWorkerPool, PlacesAConnectionWhereItWasAcceptedUnlessThatWorkerIsClearlyBusier) {
  struct Case {
    const char* name;
    std::vector<int> loads;
    std::size_t here;
    std::size_t expected;
  };
  const Case cases[] = {
      {"every worker idle", {0, 0, 0}, 1, 1},
      {"accepting worker idle, others busy", {5, 0, 5}, 1, 1},
      {"accepting worker busy, another idle", {1, 0, 0}, 0, 1},
      {"accepting worker busy, the last one idle", {1, 2, 0}, 0, 2},
      {"all busy, within the slack", {3, 1, 2}, 0, 0},
      {"all busy, beyond the slack", {4, 1, 2}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoWorkerPool pool(static_cast<unsigned>(c.loads.size()));
    std::vector<IoWorkerPool::Served> held;
    for (std::size_t i = 0; i < c.loads.size(); ++i) {
      for (int n = 0; n < c.loads[i]; ++n) held.push_back(pool.count_on(i));
    }
    IoWorkerPool::Served served;
    EXPECT_EQ(pool.place(c.here, served), c.expected);
    // Once every other connection has ended, the accepting worker keeps
    // the next one.
    held.clear();
    served = IoWorkerPool::Served();
    IoWorkerPool::Served next;
    EXPECT_EQ(pool.place(c.here, next), c.here);
  }
}

// A connection marked ending on its worker still counts there but no longer
// weighs: the next connection that worker accepts stays, and is not handed
// to an idle thread. A mark made off the pool's threads marks nothing.
TEST(IoWorkerPool, AConnectionMarkedEndingNoLongerDrawsTheNextOneAway) {
  IoWorkerPool pool(2);
  auto old_one = pool.count_on(0);
  std::promise<IoWorkerPool::Ending> made;
  asio::post(pool.executor(0), [&made] { made.set_value(IoWorkerPool::Ending()); });
  auto f = made.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto ending = std::make_optional(f.get());
  EXPECT_EQ(pool.load(0), 0);
  EXPECT_EQ(pool.served(0), 1);

  IoWorkerPool::Served next;
  EXPECT_EQ(pool.place(0, next), 0u);
  EXPECT_EQ(pool.moved(), 0u);

  // Without the mark both count, and an idle worker takes the third.
  ending.reset();
  EXPECT_EQ(pool.load(0), 2);
  IoWorkerPool::Served third;
  EXPECT_EQ(pool.place(0, third), 1u);
  EXPECT_EQ(pool.moved(), 1u);

  {
    IoWorkerPool::Ending here;  // this thread runs no worker
    EXPECT_EQ(pool.load(0), 2);
  }
  EXPECT_EQ(pool.load(0), 2);
}

// Work placed apart from a context goes to the least busy other one, equal
// ones in turn, and is counted there; with one context it stays there.
TEST(IoWorkerPool, PlacesApartOnTheLeastBusyOtherWorker) {
  IoWorkerPool pool(3);
  std::vector<IoWorkerPool::Served> kept(6);
  std::set<std::size_t> seen;
  for (int i = 0; i < 2; ++i) seen.insert(pool.place_apart(0, kept[i]));
  EXPECT_EQ(seen, (std::set<std::size_t>{1, 2}));
  EXPECT_EQ(pool.load(0), 0);
  kept.push_back(pool.count_on(1));
  EXPECT_EQ(pool.place_apart(0, kept[2]), 2u);  // 1 holds two, 2 one
  // Apart from none of them: the idle one.
  EXPECT_EQ(pool.place_apart(pool.size(), kept[3]), 0u);
  kept.clear();
  for (std::size_t i = 0; i < pool.size(); ++i) EXPECT_EQ(pool.load(i), 0) << "worker " << i;

  IoWorkerPool one(1);
  IoWorkerPool::Served alone;
  EXPECT_EQ(one.place_apart(0, alone), 0u);
  EXPECT_EQ(one.load(0), 1);
}

// What a connection leaves running on its worker when it ends is counted
// there until it has finished, so the pool's owner can wait for it before
// it stops the pool; spawned off the pool's threads it is counted nowhere.
TEST(IoWorkerPool, CountsWhatIsLeftBehindOnItsWorkersUntilItEnds) {
  IoWorkerPool pool(2);
  asio::io_context elsewhere;
  auto ends = std::make_shared<std::promise<void>>();
  auto ended = ends->get_future();
  auto left = [](std::chrono::milliseconds d, std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    if (done) done->set_value();
  };
  std::promise<void> spawned;
  asio::post(pool.executor(1), [&] {
    IoWorkerPool::spawn_left_behind(pool.executor(1), left(200ms, ends));
    spawned.set_value();
  });
  spawned.get_future().wait();
  EXPECT_EQ(pool.left_behind().len(), 1u);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 500 && pool.left_behind().len() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.left_behind().len(), 0u);
  // Off the pool's threads: spawned on its executor, counted nowhere.
  auto off = std::make_shared<std::promise<void>>();
  auto off_ended = off->get_future();
  IoWorkerPool::spawn_left_behind(elsewhere.get_executor(), left(0ms, off));
  EXPECT_EQ(pool.left_behind().len(), 0u);
  elsewhere.run_for(5s);
  EXPECT_EQ(off_ended.wait_for(0s), std::future_status::ready);
}

}  // namespace
