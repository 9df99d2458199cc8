#include "core/listener.hpp"
#include "core/connect.hpp"
#include "core/worker_pool.hpp"

#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace corvane::core;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using corvane::test::run_on;

namespace {

const tcp::endpoint kLoopbackAny(asio::ip::make_address("127.0.0.1"), 0);

// Polls `done` for up to 5 s; its last answer.
template <typename Done>
bool wait_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

BoundTcpListener bind_or_die(asio::io_context& io, std::size_t limit) {
  auto acceptor = bind_tcp_listener(io.get_executor(), kLoopbackAny, false);
  if (!acceptor) throw std::runtime_error(acceptor.error().message());
  return BoundTcpListener(std::move(*acceptor), limit);
}

awaitable<BoxedStream> dial(std::uint16_t port) {
  auto s = co_await connect_target(TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port), {});
  EXPECT_TRUE(s.has_value());
  co_return std::move(*s);
}

}  // namespace

TEST(BindTcpListener, BindsNonInheritableAndHonoursPortReuse) {
  asio::io_context io;
  auto first = bind_tcp_listener(io.get_executor(), kLoopbackAny, true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_NE(fcntl(first->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  const tcp::endpoint taken = first->local_endpoint();

  // A second socket may share the port only when both ask for port reuse.
  auto shared = bind_tcp_listener(io.get_executor(), taken, true);
  EXPECT_TRUE(shared.has_value()) << shared.error().message();
  auto clash = bind_tcp_listener(io.get_executor(), taken, false);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), IoErrorKind::AddrInUse);
  EXPECT_NE(clash.error().message().find("(os error "), std::string::npos) << clash.error().message();

  auto foreign = bind_tcp_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0), false);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind(), IoErrorKind::AddrNotAvailable);
}

TEST(BoundTcpListener, AcceptedStreamCarriesThePermitAndTheAddresses) {
  asio::io_context io;
  auto listener = bind_or_die(io, 2);
  const auto port = listener.local_endpoint().port();
  CancellationToken token;
  run_on(io, [&]() -> awaitable<void> {
    BoxedStream client;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { client = co_await dial(port); }, asio::detached);
    auto accepted = co_await listener.accept(token);
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) co_return;
    while (!client) co_await sleep_for(1ms);

    EXPECT_EQ(accepted->local, listener.local_endpoint());
    EXPECT_EQ(accepted->peer, client->raw_tcp_socket()->local_endpoint());
    EXPECT_NE(accepted->stream->raw_tcp_socket(), nullptr);
    EXPECT_EQ(listener.connection_limit()->available_permits(), 1u);

    auto w = co_await write_all(*client, as_bytes("hi"));
    EXPECT_TRUE(w.has_value());
    std::array<std::byte, 2> buf;
    auto r = co_await read_exact(*accepted->stream, buf);
    EXPECT_TRUE(r.has_value());

    accepted->stream.reset();
    EXPECT_EQ(listener.connection_limit()->available_permits(), 2u);
  }());
}

// A connection taken off the queue but dropped before its set-up closes
// its socket (the client sees the end) and gives its permit back; one that
// is set up lands on the context it is given, Nagle off.
TEST(BoundTcpListener, PendingConnectionIsClosedWhenDroppedAndAdoptedWhereAsked) {
  asio::io_context io;
  asio::io_context other;
  auto listener = bind_or_die(io, 1);
  const auto port = listener.local_endpoint().port();
  CancellationToken token;
  run_on(io, [&]() -> awaitable<void> {
    {
      BoxedStream client;
      asio::co_spawn(
          io, [&]() -> awaitable<void> { client = co_await dial(port); }, asio::detached);
      auto pending = co_await listener.accept_pending(token);
      EXPECT_TRUE(pending.has_value());
      if (!pending) co_return;
      while (!client) co_await sleep_for(1ms);
      EXPECT_EQ(pending->peer(), client->raw_tcp_socket()->local_endpoint());
      EXPECT_EQ(listener.connection_limit()->available_permits(), 0u);
      { auto dropped = std::move(*pending); }
      EXPECT_EQ(listener.connection_limit()->available_permits(), 1u);
      std::array<std::byte, 1> buf;
      auto r = co_await client->read_some(buf);
      EXPECT_TRUE(r.has_value() && *r == 0) << "the client should see the end of the stream";
    }
    BoxedStream client;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { client = co_await dial(port); }, asio::detached);
    auto pending = co_await listener.accept_pending(token);
    EXPECT_TRUE(pending.has_value());
    if (!pending) co_return;
    auto adopted = std::move(*pending).adopt(other.get_executor());
    EXPECT_TRUE(adopted.has_value());
    if (!adopted) co_return;
    auto* socket = adopted->stream->raw_tcp_socket();
    EXPECT_TRUE(socket->get_executor() == asio::any_io_executor(other.get_executor()));
    tcp::no_delay nodelay;
    socket->get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
    EXPECT_EQ(adopted->local, listener.local_endpoint());
    adopted->stream.reset();
    EXPECT_EQ(listener.connection_limit()->available_permits(), 1u);
  }());
}

TEST(BoundTcpListener, CancellationEndsTheAcceptAlsoAtTheConnectionLimit) {
  asio::io_context io;
  auto listener = bind_or_die(io, 1);
  const auto port = listener.local_endpoint().port();
  run_on(io, [&]() -> awaitable<void> {
    // Waiting for a connection.
    CancellationToken idle;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await sleep_for(5ms);
          idle.cancel();
        },
        asio::detached);
    auto r = co_await listener.accept(idle);
    EXPECT_FALSE(r.has_value());
    if (r) co_return;
    EXPECT_TRUE(is_listener_cancelled(r.error()));
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(r.error().message(), "listener cancelled");
    EXPECT_EQ(listener.connection_limit()->available_permits(), 1u) << "the permit went back";

    // Waiting for a permit: the only one is held by a live connection.
    CancellationToken token;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { (void)co_await dial(port); }, asio::detached);
    auto held = co_await listener.accept(token);
    EXPECT_TRUE(held.has_value());
    BoxedStream another;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { another = co_await dial(port); }, asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await sleep_for(10ms);
          token.cancel();
        },
        asio::detached);
    auto blocked = co_await listener.accept(token);
    EXPECT_FALSE(blocked.has_value());
    if (blocked) co_return;
    EXPECT_TRUE(is_listener_cancelled(blocked.error()));
    EXPECT_EQ(listener.connection_limit()->available_permits(), 0u);

    // Already cancelled: no wait at all.
    auto again = co_await listener.accept(token);
    EXPECT_FALSE(again.has_value());
  }());
}

// Connections already queued by the kernel are taken one per call, each
// with its own peer address and with Nagle off, and the limit still holds.
TEST(BoundTcpListener, QueuedConnectionsAreTakenWithinTheLimit) {
  asio::io_context io;
  auto listener = bind_or_die(io, 2);
  const auto endpoint = listener.local_endpoint();
  asio::io_context clients_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(clients_io);
    clients.back().connect(endpoint);
  }
  run_on(io, [&]() -> awaitable<void> {
    CancellationToken token;
    std::vector<BoxedStream> held;
    std::set<tcp::endpoint> peers;
    for (int i = 0; i < 2; ++i) {
      auto accepted = co_await listener.accept(token);
      EXPECT_TRUE(accepted.has_value());
      if (!accepted) co_return;
      peers.insert(accepted->peer);
      tcp::no_delay nodelay;
      accepted->stream->raw_tcp_socket()->get_option(nodelay);
      EXPECT_TRUE(nodelay.value());
      held.push_back(std::move(accepted->stream));
    }
    EXPECT_EQ(peers, (std::set<tcp::endpoint>{clients[0].local_endpoint(), clients[1].local_endpoint()}));
    EXPECT_EQ(listener.connection_limit()->available_permits(), 0u);

    // The third is queued too, but there is no permit for it.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await sleep_for(10ms);
          token.cancel();
        },
        asio::detached);
    auto blocked = co_await listener.accept(token);
    EXPECT_FALSE(blocked.has_value());

    held.pop_back();
    CancellationToken fresh;
    auto third = co_await listener.accept(fresh);
    EXPECT_TRUE(third.has_value());
    if (third) {
      EXPECT_EQ(third->peer, clients[2].local_endpoint());
    }
  }());
}

TEST(BoundTcpListener, AdmitsOnlyUpToTheLimitThenTheNextInLine) {
  asio::io_context io;
  auto listener = bind_or_die(io, 1);
  const auto port = listener.local_endpoint().port();
  CancellationToken token;
  run_on(io, [&]() -> awaitable<void> {
    std::vector<BoxedStream> clients;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 2; ++i) clients.push_back(co_await dial(port));
        },
        asio::detached);
    auto first = co_await listener.accept(token);
    EXPECT_TRUE(first.has_value());

    bool second_in = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto second = co_await listener.accept(token);
          second_in = second.has_value();
        },
        asio::detached);
    co_await sleep_for(20ms);
    EXPECT_FALSE(second_in) << "the second connection waits while the first holds the permit";
    first->stream.reset();
    while (!second_in) co_await sleep_for(1ms);
  }());
}

TEST(BoundTcpListener, ClosedCounterRefusesEveryAdmission) {
  asio::io_context io;
  auto listener = bind_or_die(io, 4);
  listener.connection_limit()->close();
  CancellationToken token;
  auto r = run_on(io, listener.accept(token));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().message(), "semaphore closed");
  EXPECT_FALSE(is_listener_cancelled(r.error()));
}

// A set's sockets share one port; a port someone else holds is refused
// whether or not that holder asked for port reuse, and once the set holds
// the port a later bind without port reuse is refused too.
TEST(BindTcpListenerSet, SharesOnePortAndKeepsAddressInUse) {
  asio::io_context a;
  asio::io_context b;
  const std::vector<asio::any_io_executor> two{a.get_executor(), b.get_executor()};
  auto set = bind_tcp_listener_set(two, kLoopbackAny, false);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->size(), 2u);
  const auto taken = (*set)[0].local_endpoint();
  EXPECT_NE(taken.port(), 0);
  EXPECT_EQ((*set)[1].local_endpoint(), taken);
  EXPECT_TRUE((*set)[0].get_executor() == two[0]);
  EXPECT_TRUE((*set)[1].get_executor() == two[1]);
  auto later = bind_tcp_listener(a.get_executor(), taken, false);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), IoErrorKind::AddrInUse);

  struct Case {
    const char* name;
    bool holder_reuses_port;
  };
  for (const Case c : {Case{"holder without port reuse", false}, Case{"holder with port reuse", true}}) {
    SCOPED_TRACE(c.name);
    auto holder = bind_tcp_listener(a.get_executor(), kLoopbackAny, c.holder_reuses_port);
    ASSERT_TRUE(holder.has_value());
    auto clash = bind_tcp_listener_set(two, holder->local_endpoint(), false);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().kind(), IoErrorKind::AddrInUse);
  }

  // Asked for, port reuse shares the port with a holder that asked too.
  auto holder = bind_tcp_listener(a.get_executor(), kLoopbackAny, true);
  ASSERT_TRUE(holder.has_value());
  auto shared = bind_tcp_listener_set(two, holder->local_endpoint(), true);
  EXPECT_TRUE(shared.has_value()) << shared.error().message();
}

// How many of this process's epoll sets hold a registration for `fd`.
int epoll_registrations_of(int fd) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]" || ec) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      int target = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &target) == 1 && target == fd) ++found;
    }
  }
  return found;
}

// A member closed while the others stay open takes its registration with it.
// The open file is shared, so a close alone would leave it in its reactor's
// set, pointing at a record Asio has let go: Asio takes a descriptor out of
// epoll before closing it only when it may be a duplicate, that is when it
// was assigned rather than opened by Asio, as every member's is.
TEST(BindTcpListenerSet, AClosedMemberLeavesNoRegistrationBehind) {
  asio::io_context a;
  asio::io_context b;
  const std::vector<asio::any_io_executor> two{a.get_executor(), b.get_executor()};
  for (const std::size_t closed : {0u, 1u}) {
    SCOPED_TRACE(closed == 0 ? "the bound socket" : "its duplicate");
    auto set = bind_tcp_listener_set(two, kLoopbackAny, false);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    const auto limit = AsyncSemaphore::create(4);
    std::optional<BoundTcpListener> gone(std::in_place, std::move((*set)[closed]), limit, nullptr);
    BoundTcpListener kept(std::move((*set)[1 - closed]), limit, nullptr);
    const int fd = gone->acceptor().native_handle();
    ASSERT_EQ(epoll_registrations_of(fd), 1);
    gone.reset();
    EXPECT_EQ(epoll_registrations_of(fd), 0);
    EXPECT_EQ(epoll_registrations_of(kept.acceptor().native_handle()), 1);
  }
}

// The two members of one listener set, each on a worker of its own in an
// accept loop that keeps what it takes and which member took it. `before`
// runs in a member's loop ahead of its first accept.
class AcceptingSet {
public:
  using BeforeAccepting = std::function<awaitable<void>(std::size_t member, BoundTcpListener& listener)>;

  explicit AcceptingSet(std::size_t limit, std::shared_ptr<AcceptBackOff> backoff = nullptr,
                        BeforeAccepting before = {})
      : workers_(2, "listener-test"), limit_(AsyncSemaphore::create(limit)), before_(std::move(before)) {
    auto set = bind_tcp_listener_set(workers_.executors(), kLoopbackAny, false);
    if (!set) {
      ADD_FAILURE() << set.error().message();
      return;
    }
    endpoint_ = (*set)[0].local_endpoint();
    for (std::size_t member = 0; member < set->size(); ++member) {
      asio::co_spawn(
          (*set)[member].get_executor(),
          [this, member,
           listener = BoundTcpListener(std::move((*set)[member]), limit_, backoff)]() mutable -> awaitable<void> {
            if (before_) co_await before_(member, listener);
            for (;;) {
              auto accepted = co_await listener.accept(token_);
              if (!accepted) break;
              std::lock_guard lock(mutex_);
              taken_.emplace_back(member, std::move(accepted->stream));
            }
            ++loops_done_;
          },
          asio::detached);
    }
    loops_ = set->size();
  }

  // Ends the loops and what they took, then the workers.
  ~AcceptingSet() {
    token_.cancel();
    EXPECT_TRUE(wait_until([&] { return loops_done_.load() == loops_; }));
    {
      std::lock_guard lock(mutex_);
      taken_.clear();
    }
    workers_.stop();
  }

  bool bound() const { return loops_ > 0; }
  const tcp::endpoint& endpoint() const { return endpoint_; }
  asio::any_io_executor worker(std::size_t i) const { return workers_.executor(i); }
  const AsyncSemaphore& limit() const { return *limit_; }

  std::size_t taken_count() {
    std::lock_guard lock(mutex_);
    return taken_.size();
  }
  // The member that took each connection, in order.
  std::vector<std::size_t> takers() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    for (const auto& [member, stream] : taken_) out.push_back(member);
    return out;
  }
  // Closes the connection taken last, which gives its permit back.
  void close_last() {
    std::lock_guard lock(mutex_);
    taken_.back().second.reset();
  }

private:
  IoWorkerPool workers_;
  std::shared_ptr<AsyncSemaphore> limit_;
  BeforeAccepting before_;
  tcp::endpoint endpoint_;
  CancellationToken token_;
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, BoxedStream>> taken_;
  std::atomic<std::size_t> loops_done_{0};
  std::size_t loops_ = 0;
};

// Ties a worker up in a task from construction to destruction.
class TiedUp {
public:
  explicit TiedUp(const asio::any_io_executor& worker) {
    asio::post(worker, [this, released = released_] {
      stuck_.set_value();
      released.wait();
    });
    stuck_.get_future().wait();
  }
  ~TiedUp() { release_.set_value(); }

private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> stuck_;
};

// Members of a set on two threads share the connection limit: only as many
// connections as it allows are taken, and an idle member holds no permit,
// so every client is served in turn whichever member's queue it lands in.
TEST(BindTcpListenerSet, MembersShareTheLimitAndAnIdleOneHoldsNoPermit) {
  AcceptingSet set(1);
  ASSERT_TRUE(set.bound());
  asio::io_context clients_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back(clients_io);
    clients.back().connect(set.endpoint());
  }
  for (std::size_t i = 1; i <= clients.size(); ++i) {
    ASSERT_TRUE(wait_until([&] { return set.taken_count() == i; })) << "client " << i << " was never taken";
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(set.taken_count(), i) << "taken beyond the limit";
    EXPECT_EQ(set.limit().available_permits(), 0u);
    set.close_last();  // the permit comes back for the next client
  }
}

// The members of a set watch one socket, and a new connection wakes a
// member that is waiting: while one worker is stuck in a long task, every
// client is still taken, by the other.
TEST(BindTcpListenerSet, AWorkerStuckInATaskDoesNotHoldNewConnectionsBack) {
  AcceptingSet set(64);
  ASSERT_TRUE(set.bound());
  // Both loops wait on the socket before the first worker is tied up.
  std::this_thread::sleep_for(50ms);
  TiedUp stuck(set.worker(0));

  asio::io_context clients_io;
  std::vector<tcp::socket> clients;
  for (std::size_t i = 1; i <= 6; ++i) {
    clients.emplace_back(clients_io);
    clients.back().connect(set.endpoint());
    ASSERT_TRUE(wait_until([&] { return set.taken_count() == i; })) << "client " << i << " waited for the stuck worker";
  }
  for (const auto member : set.takers()) EXPECT_EQ(member, 1u);
}

// A failure of every member is one back-off of the listener: the first to
// meet it begins it, those meeting it meanwhile join it and end with it.
TEST(AcceptBackOff, OneBackOffIsSharedByEveryMemberThatMeetsItMeanwhile) {
  using Clock = AcceptBackOff::Clock;
  AcceptBackOff backoff;
  const auto t0 = Clock::now();
  struct Step {
    Clock::duration at;
    bool began;
    Clock::duration until;
  };
  const Step steps[] = {
      {0ms, true, 100ms},   {10ms, false, 100ms},  {99ms, false, 100ms},
      {100ms, true, 200ms}, {150ms, false, 200ms}, {500ms, true, 600ms},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count());
    const auto w = backoff.enter(t0 + s.at, 100ms);
    EXPECT_EQ(w.began, s.began);
    EXPECT_EQ(w.until, t0 + s.until);
  }
}

// A member that backs off leaves the set's wake-ups: while it sits out a
// long back-off, every client of a burst that comes one after another is
// taken by the other member at once; once back, it takes connections again.
TEST(BindTcpListenerSet, AMemberBackingOffLeavesNewConnectionsToTheOthers) {
  std::atomic<bool> backing_off{false};
  std::atomic<bool> began{false};
  constexpr auto kBackOff = 2s;
  AcceptingSet set(64, std::make_shared<AcceptBackOff>(),
                   [&](std::size_t member, BoundTcpListener& listener) -> awaitable<void> {
                     if (member != 0) co_return;
                     // The first in line for wake-ups, as it was registered first.
                     auto wait = listener.back_off(kBackOff);
                     backing_off = true;
                     began = co_await std::move(wait);
                     backing_off = false;
                   });
  ASSERT_TRUE(set.bound());
  ASSERT_TRUE(wait_until([&] { return backing_off.load(); }));
  std::this_thread::sleep_for(50ms);  // both wait: one on its timer, one on the socket

  asio::io_context clients_io;
  std::vector<tcp::socket> clients;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i <= 20; ++i) {
    clients.emplace_back(clients_io);
    clients.back().connect(set.endpoint());
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return set.taken_count() == i; })) << "client " << i << " was never taken";
    const auto waited = std::chrono::steady_clock::now() - connected;
    EXPECT_LT(waited, 20ms) << "client " << i << " waited "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
  ASSERT_LT(std::chrono::steady_clock::now() - started, kBackOff) << "the burst outlasted the back-off";
  for (const auto member : set.takers()) EXPECT_EQ(member, 1u);
  EXPECT_TRUE(backing_off.load());

  // Back from its back-off, the first member takes what the other, tied up
  // in a task, cannot.
  ASSERT_TRUE(wait_until([&] { return !backing_off.load(); }));
  EXPECT_TRUE(began.load());
  TiedUp stuck(set.worker(1));
  clients.emplace_back(clients_io);
  clients.back().connect(set.endpoint());
  EXPECT_TRUE(wait_until([&] { return set.taken_count() == 21; })) << "the member back from its back-off took nothing";
  const auto takers = set.takers();
  if (takers.size() == 21) {
    EXPECT_EQ(takers.back(), 0u);
  }
}
