// Wake-ups from threads that run none of the woken task's context, while
// the context's owner destroys it: the waking thread is held right after
// its wake-up (the test-only pause point) until the context is gone, then
// goes on with what it still holds. Under ASan a touch of the destroyed
// context is a heap-use-after-free.

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/cancel.hpp"
#include "core/cancel_scope.hpp"
#include "core/detail/waiter.hpp"
#include "core/semaphore.hpp"
#include "core/stream.hpp"
#include "core/task_tracker.hpp"
#include "core/worker_pool.hpp"
#include "embed/outbound.hpp"
#include "protocol/http/h2_pool.hpp"
#include "protocol/http/h2_session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace core = corvane::core;
namespace http = corvane::protocol::http;
using core::tcp;

// ---- owners of a context ----

class Owner {
public:
  virtual ~Owner() = default;
  virtual asio::any_io_executor executor() = 0;
  // Stops the context and destroys it; returns once it is gone.
  virtual void destroy() = 0;
};

// A private context made, run and destroyed by one thread of its own, as
// the upstream test's probe does.
class OwnThread final : public Owner {
public:
  OwnThread() : thread_([this] { run(); }) { ready_.get_future().wait(); }
  ~OwnThread() override {
    if (thread_.joinable()) destroy();
  }
  asio::any_io_executor executor() override { return ex_; }
  void destroy() override {
    // Not a post: the owner may destroy the context while a post that made
    // it stop is still signalling it.
    io_->stop();
    thread_.join();
  }

private:
  void run() {
    // On the heap, where a touch after its end is seen.
    auto io = std::make_unique<asio::io_context>(1);
    auto work = asio::make_work_guard(*io);
    io_ = io.get();
    ex_ = io->get_executor();
    ready_.set_value();
    io->run();
  }
  std::promise<void> ready_;
  asio::io_context* io_ = nullptr;
  asio::any_io_executor ex_;
  std::thread thread_;
};

// A service's connection workers, destroyed by the thread that stops them.
class Workers final : public Owner {
public:
  asio::any_io_executor executor() override { return pool_.executor(0); }
  void destroy() override { pool_.stop(); }

private:
  core::IoWorkerPool pool_{1, "life-test"};
};

// An outbound connector's run time.
class Outbound final : public Owner {
public:
  Outbound() : rt_(*corvane::embed::OutboundRuntime::create(1)) {}
  asio::any_io_executor executor() override { return rt_->context().get_executor(); }
  void destroy() override { rt_.reset(); }

private:
  std::shared_ptr<corvane::embed::OutboundRuntime> rt_;
};

enum class OwnerKind { OwnThread, Workers, Outbound };

std::unique_ptr<Owner> make_owner(OwnerKind kind) {
  switch (kind) {
    case OwnerKind::OwnThread: return std::make_unique<OwnThread>();
    case OwnerKind::Workers: return std::make_unique<Workers>();
    case OwnerKind::Outbound: return std::make_unique<Outbound>();
  }
  return nullptr;
}

// Every task spawned on the one-threaded `ex` before this call has run up
// to its first wait.
void settle(const asio::any_io_executor& ex) {
  for (int i = 0; i < 2; ++i) {
    std::promise<void> ran;
    asio::post(ex, [&] { ran.set_value(); });
    ran.get_future().wait();
  }
}

// ---- the pause point ----

thread_local std::function<void()> t_after_wake;

void run_after_wake() {
  if (auto hold = std::exchange(t_after_wake, nullptr)) hold();
}

// Runs `wake` on this thread while the owner's context is destroyed by
// another thread right after the first wake-up, before `wake` lets go of
// what it woke. True when the pause point was reached.
bool wake_while_owner_goes(Owner& owner, const std::function<void()>& wake) {
  bool held = false;
  t_after_wake = [&] {
    held = true;
    std::thread([&] { owner.destroy(); }).join();
  };
  core::detail::after_wake_for_tests = &run_after_wake;
  wake();
  core::detail::after_wake_for_tests = nullptr;
  t_after_wake = nullptr;
  return held;
}

// ---- the private-context cases ----

// A task waiting on the owner's context, and the wake-up that ends its wait
// from another thread.
struct Waiting {
  core::CancellationToken token;
  std::shared_ptr<core::AsyncSemaphore> sem = core::AsyncSemaphore::create(1);
  std::optional<core::SemaphorePermit> permit;
  core::TaskTracker tracker;
  std::optional<core::TaskTracker::Token> tracked;
};

struct WakeCase {
  const char* name;
  std::function<void(Waiting&, const asio::any_io_executor&)> arm;
  std::function<void(Waiting&)> wake;
};

// The test holds the only permit; a task on the owner's context waits for it.
void wait_for_the_permit(Waiting& w, const asio::any_io_executor& ex) {
  w.permit.emplace(*w.sem->try_acquire());
  asio::co_spawn(
      ex, [](std::shared_ptr<core::AsyncSemaphore> s) -> asio::awaitable<void> { (void)co_await s->acquire(); }(w.sem),
      asio::detached);
}

const WakeCase kWakeCases[] = {
    {"TokenCancel",
     [](Waiting& w, const asio::any_io_executor& ex) {
       asio::co_spawn(
           ex, [](core::CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(w.token),
           asio::detached);
     },
     [](Waiting& w) { w.token.cancel(); }},
    // The cancel also reaches a scope's watch, which posts into the context.
    {"TokenCancelWithScopeWatch",
     [](Waiting& w, const asio::any_io_executor& ex) {
       asio::co_spawn(
           ex,
           [](core::CancellationToken t) -> asio::awaitable<void> {
             auto scope = core::CancelScope::create(co_await asio::this_coro::executor);
             scope->watch(t);
             co_await t.cancelled();
           }(w.token),
           asio::detached);
     },
     [](Waiting& w) { w.token.cancel(); }},
    {"SemaphoreRelease", wait_for_the_permit, [](Waiting& w) { w.permit->release(); }},
    {"SemaphoreClose", wait_for_the_permit, [](Waiting& w) { w.sem->close(); }},
    {"TrackerDone",
     [](Waiting& w, const asio::any_io_executor& ex) {
       w.tracked.emplace(w.tracker.track());
       w.tracker.close();
       asio::co_spawn(
           ex, [](core::TaskTracker t) -> asio::awaitable<void> { co_await t.wait(); }(w.tracker), asio::detached);
     },
     [](Waiting& w) { w.tracked.reset(); }},
};

class WakeWhileOwnerGoes : public ::testing::TestWithParam<std::tuple<OwnerKind, int>> {};

TEST_P(WakeWhileOwnerGoes, LeavesTheDestroyedContextAlone) {
  const auto& c = kWakeCases[std::get<1>(GetParam())];
  Waiting waiting;
  auto owner = make_owner(std::get<0>(GetParam()));
  c.arm(waiting, owner->executor());
  settle(owner->executor());
  EXPECT_TRUE(wake_while_owner_goes(*owner, [&] { c.wake(waiting); })) << "the wake-up woke nobody";
}

std::string wake_case_name(const ::testing::TestParamInfo<std::tuple<OwnerKind, int>>& info) {
  static const char* const kOwners[] = {"OwnThread", "Workers", "Outbound"};
  return std::string(kOwners[static_cast<int>(std::get<0>(info.param))]) + "_" +
         kWakeCases[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeWhileOwnerGoes,
                         ::testing::Combine(::testing::Values(OwnerKind::OwnThread, OwnerKind::Workers,
                                                              OwnerKind::Outbound),
                                            ::testing::Range(0, static_cast<int>(std::size(kWakeCases)))),
                         wake_case_name);

// An HTTP/2 waker whose context went before the notify came: a stream's
// reader on a context that is gone, notified by a driver elsewhere.
TEST(H2WakerLife, NotifyAfterItsContextWentPostsNothing) {
  for (auto kind : {OwnerKind::OwnThread, OwnerKind::Workers, OwnerKind::Outbound}) {
    auto owner = make_owner(kind);
    std::promise<std::shared_ptr<http::H2Waker>> made;
    asio::co_spawn(
        owner->executor(),
        [](std::promise<std::shared_ptr<http::H2Waker>>& out) -> asio::awaitable<void> {
          auto waker = http::H2Waker::create(co_await asio::this_coro::executor);
          out.set_value(waker);
          co_await waker->wait();
        }(made),
        asio::detached);
    auto waker = made.get_future().get();
    settle(owner->executor());
    owner->destroy();
    waker->notify();
  }
}

// ---- the pool's case ----

// A bare HTTP/2 CONNECT server on one accepted connection: every request
// gets 200 and an open stream.
asio::awaitable<void> answer_200(std::shared_ptr<http::H2Session> session) {
  for (;;) {
    while (auto st = session->next_request()) session->respond(*st, 200, {}, true);
    if (session->ended()) co_return;
    co_await session->wait_event();
  }
}

struct DropCase {
  const char* name;
  std::function<void(const http::H2PoolKey&)> drop;
};

class PoolDropWhileOwnerGoes : public ::testing::TestWithParam<DropCase> {};

// A service's worker opened a pooled connection (its slot's reaper waits
// there); another thread empties the pool while the service stops.
TEST_P(PoolDropWhileOwnerGoes, LeavesTheSlotOwnersContextAlone) {
  http::clear_h2_pool();
  asio::io_context server_io(1);
  auto server_work = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  Workers owner;
  const auto ex = owner.executor();
  tcp::socket client(ex);
  client.connect(acceptor.local_endpoint());
  auto server = http::H2Session::create(http::H2Role::Server, std::make_unique<core::TcpStream>(acceptor.accept()),
                                        server_io.get_executor());
  ASSERT_TRUE(server.has_value());
  asio::co_spawn(
      server_io, [](auto s) -> asio::awaitable<void> { co_await s->run(); }(*server), asio::detached);
  asio::co_spawn(server_io, answer_200(*server), asio::detached);

  http::H2PoolKey key;
  key.host = "owner.example";
  key.port = 443;
  key.scope = 0x11fe0001;  // no hop registry of this process uses it
  std::promise<bool> opened;
  asio::co_spawn(
      ex,
      [](http::H2PoolKey k, tcp::socket s, std::promise<bool>& out) -> asio::awaitable<void> {
        const core::TargetAddr target{core::TargetHost{std::string("example.com")}, 443};
        auto tunnel = co_await http::connect_h2_tunnel(std::move(k), std::nullopt,
                                                       std::make_unique<core::TcpStream>(std::move(s)), target);
        const bool ok = tunnel.has_value();
        tunnel = std::unexpected(http::H2ConnectError{});  // the tunnel goes; the slot stays pooled
        out.set_value(ok);
      }(key, std::move(client), opened),
      asio::detached);
  ASSERT_TRUE(opened.get_future().get());
  settle(ex);
  ASSERT_EQ(http::h2_pool_connection_count(key), 1u);

  EXPECT_TRUE(wake_while_owner_goes(owner, [&] { GetParam().drop(key); })) << "the drop woke no reaper";
  EXPECT_EQ(http::h2_pool_connection_count(key), 0u);

  (*server)->abort();
  server_work.reset();
  server_thread.join();
}

INSTANTIATE_TEST_SUITE_P(
    Drops, PoolDropWhileOwnerGoes,
    ::testing::Values(DropCase{"Clear", [](const http::H2PoolKey&) { http::clear_h2_pool(); }},
                      DropCase{"ForgetScope", [](const http::H2PoolKey& k) { http::forget_h2_pool_scope(k.scope); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
