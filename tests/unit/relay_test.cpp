#include "core/relay.hpp"
#include "core/cancel_scope.hpp"
#include "core/stream.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

using namespace corvane::core;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Bytes = std::vector<std::byte>;

// Runs `body` on its own single-threaded context and fails the test when it
// has not finished in time. Everything a test uses lives in its coroutine,
// so an unfinished test is torn down with the context.
template <class F>
void run_bounded(F body, std::chrono::seconds limit = 5s) {
  bool finished = false;
  std::exception_ptr failure;
  asio::io_context ctx;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  ctx.run_for(limit);
  ASSERT_TRUE(finished) << "test did not finish within " << limit.count() << " s";
  if (failure) std::rethrow_exception(failure);
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::byte>(x);
  }
  return out;
}

awaitable<std::pair<tcp::socket, tcp::socket>> loopback_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(a), std::move(b)};
}

// Sends `data` in pieces of `piece` bytes, `gap` apart; stops at an error.
awaitable<void> send_bytes(tcp::socket& s, ConstByteSpan data, std::size_t piece = SIZE_MAX,
                           std::chrono::milliseconds gap = 0ms) {
  asio::steady_timer timer(s.get_executor());
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t n = std::min(piece, data.size() - off);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(data.data() + off, n), use_tuple);
    if (ec) co_return;
    off += n;
    if (gap > 0ms && off < data.size()) {
      timer.expires_after(gap);
      co_await timer.async_wait(use_tuple);
    }
  }
}

void shut_send(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// Reads until end of stream or an error.
awaitable<void> receive_all(tcp::socket& s, Bytes& out) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return;
  }
}

// Small buffers on the target's side of the tunnel, so that a push towards
// a target that does not read is held after a few hundred KiB.
void small_target_buffers(tcp::socket& target, int outbound_fd) {
  target.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  const int small = 64 * 1024;
  ::setsockopt(outbound_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

// Reads only once the relay has ended (`done`): what was queued for the
// target, then how its connection ended (a reset, or an end of stream).
awaitable<boost::system::error_code> end_after_relay(tcp::socket& s, const bool& done) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!done) {
    poll.expires_after(20ms);
    co_await poll.async_wait(use_tuple);
  }
  std::vector<std::byte> buf(64 * 1024);
  boost::system::error_code ec;
  while (!ec) std::tie(ec, std::ignore) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
  co_return ec;
}

// Sends until the connection fails.
awaitable<void> flood(tcp::socket& s) {
  const Bytes chunk = pattern(64 * 1024, 9);
  for (;;) {
    auto [ec, n] = co_await s.async_write_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return;
  }
}

// A stream over TCP that the relay cannot splice: it hides its socket. With
// `hold_writes` it keeps written bytes until flush or shutdown, as a record
// layer does; a relay that never flushes stalls behind it. With
// `shutdown_after_eof` its shutdown waits until its own read has seen end
// of stream.
class WrappedStream final : public ProxyStream {
public:
  struct Options {
    bool hold_writes = false;
    bool shutdown_after_eof = false;
  };

  WrappedStream(tcp::socket s, Options o) : inner_(std::move(s)), opts_(o), eof_event_(inner_.get_executor()) {
    eof_event_.expires_at(asio::steady_timer::time_point::max());
  }

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override {
    auto r = co_await inner_.read_some(buf);
    if (r && *r == 0 && !buf.empty()) {
      saw_eof_ = true;
      eof_event_.cancel();
    }
    co_return r;
  }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override {
    if (!opts_.hold_writes) co_return co_await inner_.write_some(buf);
    held_.insert(held_.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  awaitable<IoResult<void>> flush() override {
    if (!held_.empty()) {
      Bytes out;
      out.swap(held_);
      if (auto r = co_await write_all(inner_, out); !r) co_return r;
    }
    co_return co_await inner_.flush();
  }
  awaitable<IoResult<void>> shutdown() override {
    if (auto r = co_await flush(); !r) co_return r;
    if (opts_.shutdown_after_eof && !saw_eof_) co_await eof_event_.async_wait(use_tuple);
    co_return co_await inner_.shutdown();
  }
  // The relay waits for bytes without holding its buffer.
  bool readable_now() noexcept override { return inner_.readable_now(); }
  // Watched, as a TLS layer's socket is.
  tcp::socket* transport_socket() noexcept override { return inner_.transport_socket(); }
  awaitable<IoResult<void>> wait_readable() override { return inner_.wait_readable(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
  TcpStream inner_;
  Options opts_;
  Bytes held_;
  bool saw_eof_ = false;
  asio::steady_timer eof_event_;
};

// Gives the relay its socket but fails every byte operation, so bytes only
// arrive when the relay moves them through the socket itself.
class SocketOnlyStream final : public ProxyStream {
public:
  explicit SocketOnlyStream(tcp::socket s) : inner_(std::move(s)) {}

  awaitable<IoResult<std::size_t>> read_some(ByteSpan) override { co_return refused(); }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan) override { co_return refused(); }
  awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan>) override { co_return refused(); }
  awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  awaitable<IoResult<void>> shutdown() override { co_return co_await inner_.shutdown(); }
  tcp::socket* raw_tcp_socket() noexcept override { return inner_.raw_tcp_socket(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
  static std::unexpected<IoError> refused() { return io_fail(IoErrorKind::Unsupported, "stream byte operation used"); }
  TcpStream inner_;
};

// A framing stream over TCP that asks the relay for `hint`-byte buffers and
// records the largest buffer each of its reads and writes was given (in
// `seen`, which outlives the stream).
class HintedStream final : public ProxyStream {
public:
  struct Seen {
    std::size_t largest_read = 0;
    std::size_t largest_write = 0;
  };
  HintedStream(tcp::socket s, std::size_t hint, Seen& seen) : inner_(std::move(s)), hint_(hint), seen_(seen) {}

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override {
    seen_.largest_read = std::max(seen_.largest_read, buf.size());
    co_return co_await inner_.read_some(buf);
  }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override {
    seen_.largest_write = std::max(seen_.largest_write, buf.size());
    co_return co_await inner_.write_some(buf);
  }
  awaitable<IoResult<void>> flush() override { co_return co_await inner_.flush(); }
  awaitable<IoResult<void>> shutdown() override { co_return co_await inner_.shutdown(); }
  std::size_t relay_buffer_hint() const noexcept override { return hint_; }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
  TcpStream inner_;
  std::size_t hint_;
  Seen& seen_;
};

// Takes nothing.
class ZeroWriter final : public ProxyStream {
public:
  explicit ZeroWriter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  awaitable<IoResult<std::size_t>> read_some(ByteSpan) override { co_return 0; }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan) override { co_return 0; }
  awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  asio::any_io_executor get_executor() override { return ex_; }

private:
  asio::any_io_executor ex_;
};

enum class Path { Spliced, Buffered, Holding };

// A path, and whether the relay is joined: run on a task's own coroutine
// with its scope, as a connection runs it, so that one direction runs there.
using PathParam = std::tuple<Path, bool>;

std::string path_name(const testing::TestParamInfo<PathParam>& info) {
  std::string name = "Unknown";
  switch (std::get<0>(info.param)) {
    case Path::Spliced: name = "Spliced"; break;
    case Path::Buffered: name = "Buffered"; break;
    case Path::Holding: name = "Holding"; break;
  }
  return name + (std::get<1>(info.param) ? "Joined" : "Grouped");
}

BoxedStream make_stream(tcp::socket s, Path path, WrappedStream::Options extra = {}) {
  switch (path) {
    case Path::Spliced: return std::make_unique<TcpStream>(std::move(s));
    case Path::Buffered: return std::make_unique<WrappedStream>(std::move(s), extra);
    case Path::Holding: extra.hold_writes = true; return std::make_unique<WrappedStream>(std::move(s), extra);
  }
  return nullptr;
}

// client application <-> client stream | relay | outbound stream <-> server
struct Rig {
  tcp::socket app_client;
  BoxedStream client;
  BoxedStream outbound;
  tcp::socket app_server;
  int outbound_fd = -1;
  bool joined = false;
};

awaitable<Rig> make_rig(Path path, WrappedStream::Options extra = {}) {
  auto [app_client, client] = co_await loopback_pair();
  auto [outbound, app_server] = co_await loopback_pair();
  const int outbound_fd = outbound.native_handle();
  co_return Rig{std::move(app_client), make_stream(std::move(client), path, extra),
                make_stream(std::move(outbound), path, extra), std::move(app_server), outbound_fd};
}

awaitable<Rig> make_rig(PathParam param, WrappedStream::Options extra = {}) {
  Rig rig = co_await make_rig(std::get<0>(param), extra);
  rig.joined = std::get<1>(param);
  co_return rig;
}

// Runs the relay as a connection task does: on a coroutine of its own bound
// to a scope that watches `token`; a joined rig hands the relay that scope.
awaitable<RelayResult> relay_as_task(Rig& rig, RelaySettings settings, CancellationToken token = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto scope = CancelScope::create(ex);
  if (rig.joined) settings.scope = scope.get();
  auto body = [](Rig& rig, RelaySettings settings, CancelScope& scope,
                 CancellationToken token) -> awaitable<RelayResult> {
    scope.watch(token);
    auto r = co_await relay_bidirectional(*rig.client, *rig.outbound, settings);
    scope.unwatch();
    co_return r;
  };
  std::optional<RelayResult> res;
  asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
  auto& s = *scope;
  asio::co_spawn(ex, body(rig, settings, s, token),
                 asio::bind_cancellation_slot(s.slot(), [&res, &finished, scope](std::exception_ptr e, RelayResult r) {
                   EXPECT_FALSE(e);
                   res = std::move(r);
                   finished.cancel();
                 }));
  while (!res) co_await finished.async_wait(use_tuple);
  co_return std::move(*res);
}

// Runs the relay and then drops both streams, as the connection task does;
// the applications see the close.
awaitable<void> relay_then_drop(Rig& rig, RelaySettings settings, RelayResult& out) {
  out = co_await relay_as_task(rig, settings);
  rig.client.reset();
  rig.outbound.reset();
}

awaitable<void> send_then_shut(tcp::socket& s, ConstByteSpan data) {
  co_await send_bytes(s, data);
  shut_send(s);
}

class RelayPaths : public testing::TestWithParam<PathParam> {};

INSTANTIATE_TEST_SUITE_P(AllPaths, RelayPaths,
                         testing::Combine(testing::Values(Path::Spliced, Path::Buffered, Path::Holding),
                                          testing::Bool()),
                         path_name);

TEST_P(RelayPaths, MovesExactBytesBothWaysAtOnce) {
  run_bounded([&]() -> awaitable<void> {
    Rig rig = co_await make_rig(GetParam());
    const Bytes up = pattern(1 << 20, 1);
    const Bytes down = pattern(3 << 20, 2);
    Bytes got_up;
    Bytes got_down;
    RelayResult res;
    co_await (relay_then_drop(rig, {}, res) &&
              (send_then_shut(rig.app_client, up) && receive_all(rig.app_client, got_down)) &&
              (send_then_shut(rig.app_server, down) && receive_all(rig.app_server, got_up)));
    EXPECT_EQ(res.bytes_upstream, up.size());
    EXPECT_EQ(res.bytes_downstream, down.size());
    EXPECT_NE(res.reason, RelayCloseReason::Error) << (res.error ? res.error->message() : "");
    EXPECT_TRUE(got_up == up) << got_up.size();
    EXPECT_TRUE(got_down == down) << got_down.size();
  });
}

// Bytes that are already waiting when the relay starts, on either side
// (a server that speaks first, a client that sent before the reply), are
// passed on at once, and also when they are a whole stream that has ended.
TEST_P(RelayPaths, BytesQueuedBeforeTheStartArePassedOn) {
  for (const bool ended : {false, true}) {
    run_bounded([&]() -> awaitable<void> {
      Rig rig = co_await make_rig(GetParam());
      const Bytes banner = pattern(100, 3);
      const Bytes early = pattern(200, 4);
      co_await send_bytes(rig.app_server, banner);
      co_await send_bytes(rig.app_client, early);
      if (ended) {
        shut_send(rig.app_server);
        shut_send(rig.app_client);
      }
      Bytes got_down(banner.size());
      Bytes got_up(early.size());
      RelayResult res;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, relay_then_drop(rig, {}, res), asio::detached);
      co_await asio::async_read(rig.app_client, asio::buffer(got_down), asio::use_awaitable);
      co_await asio::async_read(rig.app_server, asio::buffer(got_up), asio::use_awaitable);
      EXPECT_TRUE(got_down == banner);
      EXPECT_TRUE(got_up == early);
      if (!ended) {
        shut_send(rig.app_server);
        shut_send(rig.app_client);
      }
      Bytes rest;
      co_await receive_all(rig.app_client, rest);
      EXPECT_TRUE(rest.empty());
      while (rig.client) {  // the relay still holds the rig until it returns
        asio::steady_timer t(ex, 1ms);
        co_await t.async_wait(use_tuple);
      }
      EXPECT_NE(res.reason, RelayCloseReason::Error) << (res.error ? res.error->message() : "");
    });
  }
}

// One side half-closes first; the other only answers after seeing that,
// in pieces, and then closes. Everything arrives and the first closer is
// named.
TEST_P(RelayPaths, HalfCloseKeepsTheOtherDirection) {
  struct Case {
    bool client_first;
    RelayCloseReason reason;
  };
  for (const Case c : {Case{true, RelayCloseReason::ClientClosed}, Case{false, RelayCloseReason::ServerClosed}}) {
    run_bounded([&]() -> awaitable<void> {
      Rig rig = co_await make_rig(GetParam());
      const Bytes first = pattern(200 * 1000, 3);
      const Bytes answer = pattern(700 * 1000, 4);
      tcp::socket& closer = c.client_first ? rig.app_client : rig.app_server;
      tcp::socket& answerer = c.client_first ? rig.app_server : rig.app_client;
      Bytes got_first;
      Bytes got_answer;
      auto answer_after_eof = [&]() -> awaitable<void> {
        co_await receive_all(answerer, got_first);
        co_await send_bytes(answerer, answer, 100 * 1000);
        shut_send(answerer);
      };
      RelayResult res;
      co_await (relay_then_drop(rig, {}, res) && (send_then_shut(closer, first) && receive_all(closer, got_answer)) &&
                answer_after_eof());
      EXPECT_EQ(res.reason, c.reason) << (res.error ? res.error->message() : "");
      EXPECT_EQ(c.client_first ? res.bytes_upstream : res.bytes_downstream, first.size());
      EXPECT_EQ(c.client_first ? res.bytes_downstream : res.bytes_upstream, answer.size());
      EXPECT_TRUE(got_first == first) << got_first.size();
      EXPECT_TRUE(got_answer == answer) << got_answer.size();
    });
  }
}

// Small exchanges: each side waits for the other's bytes before it sends
// again, so a relay that leaves bytes in a holding writer never finishes.
TEST_P(RelayPaths, PassesBytesOnBeforeWaitingForMore) {
  run_bounded([&]() -> awaitable<void> {
    Rig rig = co_await make_rig(GetParam());
    constexpr int kRounds = 20;
    auto client_app = [&]() -> awaitable<void> {
      char buf[4];
      for (int i = 0; i < kRounds; ++i) {
        co_await asio::async_write(rig.app_client, asio::buffer("ping", 4), asio::use_awaitable);
        co_await asio::async_read(rig.app_client, asio::buffer(buf), asio::use_awaitable);
        EXPECT_EQ(std::memcmp(buf, "pong", 4), 0);
      }
      shut_send(rig.app_client);
    };
    auto server_app = [&]() -> awaitable<void> {
      char buf[4];
      for (int i = 0; i < kRounds; ++i) {
        co_await asio::async_read(rig.app_server, asio::buffer(buf), asio::use_awaitable);
        EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
        co_await asio::async_write(rig.app_server, asio::buffer("pong", 4), asio::use_awaitable);
      }
      Bytes rest;
      co_await receive_all(rig.app_server, rest);
      EXPECT_TRUE(rest.empty());
      shut_send(rig.app_server);
    };
    RelayResult res;
    co_await (relay_then_drop(rig, {}, res) && client_app() && server_app());
    EXPECT_EQ(res.reason, RelayCloseReason::ClientClosed);
    EXPECT_EQ(res.bytes_upstream, 4u * kRounds);
    EXPECT_EQ(res.bytes_downstream, 4u * kRounds);
  });
}

// After the client's half-close the server keeps answering in small pieces
// with pauses well under the idle limit, for longer than the limit in all:
// the relay must not cut it.
TEST_P(RelayPaths, SlowRemainingSideGetsEverythingThrough) {
  run_bounded([&]() -> awaitable<void> {
    Rig rig = co_await make_rig(GetParam());
    const Bytes request = pattern(100, 5);
    const Bytes answer = pattern(15 * 1000, 6);
    Bytes got_request;
    Bytes got_answer;
    auto server_app = [&]() -> awaitable<void> {
      co_await receive_all(rig.app_server, got_request);
      co_await send_bytes(rig.app_server, answer, 1000, 100ms);
      shut_send(rig.app_server);
    };
    RelayResult res;
    RelaySettings settings;
    settings.remaining_direction_idle = 1s;
    co_await (relay_then_drop(rig, settings, res) &&
              (send_then_shut(rig.app_client, request) && receive_all(rig.app_client, got_answer)) && server_app());
    EXPECT_EQ(res.reason, RelayCloseReason::ClientClosed) << (res.error ? res.error->message() : "");
    EXPECT_EQ(res.bytes_downstream, answer.size());
    EXPECT_TRUE(got_request == request);
    EXPECT_TRUE(got_answer == answer) << got_answer.size();
  });
}

// After the client's half-close the server sends a little and then nothing
// while keeping its connection open: the idle limit ends the relay.
TEST_P(RelayPaths, IdleRemainingSideIsCut) {
  run_bounded([&]() -> awaitable<void> {
    Rig rig = co_await make_rig(GetParam());
    const Bytes answer = pattern(1000, 7);
    Bytes rest;
    Bytes got_answer;
    auto server_app = [&]() -> awaitable<void> {
      Bytes request(3);
      co_await asio::async_read(rig.app_server, asio::buffer(request), asio::use_awaitable);
      co_await send_bytes(rig.app_server, answer);
      // Takes the half-close and stays open, sending nothing more.
      co_await receive_all(rig.app_server, rest);
    };
    RelayResult res;
    RelaySettings settings;
    settings.remaining_direction_idle = 200ms;
    co_await (relay_then_drop(rig, settings, res) &&
              (send_then_shut(rig.app_client, as_bytes("GET")) && receive_all(rig.app_client, got_answer)) &&
              server_app());
    EXPECT_EQ(res.reason, RelayCloseReason::Error);
    CO_ASSERT(res.error.has_value());
    EXPECT_EQ(res.error->kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(res.bytes_upstream, 3u);
    EXPECT_EQ(res.bytes_downstream, answer.size());
    EXPECT_TRUE(got_answer == answer) << got_answer.size();
  });
}

// An outbound that passes the client's end on (a hop whose own proxy ends
// the tunnel) lifts the limit after the client's half-close: a late answer
// still comes back. After a half-close from the outbound side the limit
// still cuts a client that stays silent.
TEST_P(RelayPaths, AnOutboundThatPassesTheEndOnLiftsTheLimitOnlyAfterTheClientsEnd) {
  for (const bool client_first : {true, false}) {
    run_bounded([&]() -> awaitable<void> {
      Rig rig = co_await make_rig(GetParam());
      const Bytes request = pattern(3, 5);
      const Bytes answer = pattern(1000, 9);
      tcp::socket& closer = client_first ? rig.app_client : rig.app_server;
      tcp::socket& answerer = client_first ? rig.app_server : rig.app_client;
      Bytes got_request;
      Bytes got_answer;
      // Answers long after the limit, then ends its side.
      auto late_answer = [&]() -> awaitable<void> {
        co_await receive_all(answerer, got_request);
        asio::steady_timer wait(answerer.get_executor(), 600ms);
        co_await wait.async_wait(use_tuple);
        co_await send_bytes(answerer, answer);
        shut_send(answerer);
      };
      RelayResult res;
      RelaySettings settings;
      settings.remaining_direction_idle = 200ms;
      settings.upstream_end_passed_on = true;
      co_await (relay_then_drop(rig, settings, res) &&
                (send_then_shut(closer, request) && receive_all(closer, got_answer)) && late_answer());
      EXPECT_TRUE(got_request == request);
      if (client_first) {
        EXPECT_EQ(res.reason, RelayCloseReason::ClientClosed) << (res.error ? res.error->message() : "");
        EXPECT_TRUE(got_answer == answer) << got_answer.size();
      } else {
        EXPECT_EQ(res.reason, RelayCloseReason::Error);
        CO_ASSERT(res.error.has_value());
        EXPECT_EQ(res.error->kind(), IoErrorKind::TimedOut);
        EXPECT_TRUE(got_answer.empty()) << got_answer.size();
      }
    });
  }
}

// Reads `s` until end of stream in pieces of `piece` bytes, `gap` apart: a
// reader slower than the relay's idle limit allows for the whole of it.
awaitable<void> receive_slowly(tcp::socket& s, Bytes& out, std::size_t piece, std::chrono::milliseconds gap) {
  std::vector<std::byte> buf(piece);
  asio::steady_timer timer(s.get_executor());
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return;
    timer.expires_after(gap);
    co_await timer.async_wait(use_tuple);
  }
}

// One side half-closes after more bytes than its receiver takes within the
// idle limit: they wait in the relay's socket towards it. The limit counts
// only once they have left, so the receiver gets them all, and its reply
// still gets through before both ends close in order.
TEST_P(RelayPaths, TheIdleLimitCountsOnceTheEndedSidesBytesHaveLeft) {
  for (const bool upstream : {true, false}) {
    SCOPED_TRACE(upstream ? "client half-closes" : "target half-closes");
    run_bounded(
        [&]() -> awaitable<void> {
          Rig rig = co_await make_rig(GetParam());
          tcp::socket& sender = upstream ? rig.app_client : rig.app_server;
          tcp::socket& receiver = upstream ? rig.app_server : rig.app_client;
          // Little ahead of the slow reader in its own kernel.
          receiver.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
          const Bytes bulk = pattern(1 << 20, 11);
          const Bytes reply = pattern(1000, 12);
          Bytes got_bulk;
          Bytes got_reply;
          auto slow_side = [&]() -> awaitable<void> {
            // About 1.3 s for the whole, against a limit of 200 ms.
            co_await receive_slowly(receiver, got_bulk, 16 * 1024, 20ms);
            co_await send_then_shut(receiver, reply);
          };
          RelayResult res;
          RelaySettings settings;
          settings.remaining_direction_idle = 200ms;
          co_await (relay_then_drop(rig, settings, res) &&
                    (send_then_shut(sender, bulk) && receive_all(sender, got_reply)) && slow_side());
          EXPECT_EQ(res.reason, upstream ? RelayCloseReason::ClientClosed : RelayCloseReason::ServerClosed)
              << (res.error ? res.error->message() : "");
          EXPECT_TRUE(got_bulk == bulk) << got_bulk.size();
          EXPECT_TRUE(got_reply == reply) << got_reply.size();
        },
        10s);
  }
}

// A target that takes nothing after the client's half-close: the bytes
// queued towards it do not drain, and the limit runs out as if none were.
TEST_P(RelayPaths, BytesThatDoNotDrainDoNotHoldTheLimitOff) {
  run_bounded([&]() -> awaitable<void> {
    Rig rig = co_await make_rig(GetParam());
    rig.app_server.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
    // Room for the whole request on the way, so the upstream direction ends.
    const int room = 256 * 1024;
    ::setsockopt(rig.outbound_fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const Bytes request = pattern(200 * 1000, 13);
    RelayResult res;
    RelaySettings settings;
    settings.remaining_direction_idle = 200ms;
    Bytes got_answer;
    const auto start = std::chrono::steady_clock::now();
    co_await (relay_then_drop(rig, settings, res) &&
              (send_then_shut(rig.app_client, request) && receive_all(rig.app_client, got_answer)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(res.reason, RelayCloseReason::Error);
    CO_ASSERT(res.error.has_value());
    EXPECT_EQ(res.error->kind(), IoErrorKind::TimedOut);
    EXPECT_LT(took, 1500ms);
  });
}

// The server resets its connection. With the client idle only the reading
// direction fails and the other must be stopped. With the client sending,
// writes go into the reset socket. When the reset was already collected
// before the relay starts, reading the outbound side just ends and the next
// write into it fails with EPIPE, which must not raise SIGPIPE.
enum class ResetClient { Idle, Sends, SendsAfterCollectedReset };

awaitable<void> peer_reset_case(PathParam path, ResetClient mode) {
  auto ex = co_await asio::this_coro::executor;
  Rig rig = co_await make_rig(path);
  rig.app_server.set_option(asio::socket_base::linger(true, 0));
  rig.app_server.close();
  if (mode == ResetClient::SendsAfterCollectedReset) {
    int err = 0;
    for (int i = 0; i < 100 && err == 0; ++i) {
      socklen_t len = sizeof err;
      ::getsockopt(rig.outbound_fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        asio::steady_timer t(ex, 10ms);
        co_await t.async_wait(use_tuple);
      }
    }
    CO_ASSERT(err == ECONNRESET);
  }
  Bytes got;
  RelayResult res;
  if (mode == ResetClient::Idle) {
    co_await (relay_then_drop(rig, {}, res) && receive_all(rig.app_client, got));
  } else {
    co_await (relay_then_drop(rig, {}, res) && flood(rig.app_client) && receive_all(rig.app_client, got));
  }
  EXPECT_EQ(res.reason, RelayCloseReason::Error);
  CO_ASSERT(res.error.has_value());
  EXPECT_TRUE(res.error->kind() == IoErrorKind::ConnectionReset || res.error->kind() == IoErrorKind::BrokenPipe)
      << res.error->message();
  EXPECT_TRUE(got.empty());
}

TEST_P(RelayPaths, PeerResetEndsTheRelayWithError) {
  for (const ResetClient mode : {ResetClient::Idle, ResetClient::Sends, ResetClient::SendsAfterCollectedReset})
    run_bounded([&]() -> awaitable<void> { co_await peer_reset_case(GetParam(), mode); });
}

// The client pushes more than the buffers on the way hold into a target that
// does not read, so the upstream direction is blocked writing and nothing
// reads the client. A client that then resets ends the tunnel, and the
// target's side is reset too (what it never took is not delivered later);
// one that only shuts its sending side still gets the target's answer once
// the target reads. With a pair limit as the reverse tunnels run it, too.
TEST_P(RelayPaths, AClientEndingWhileTheUpstreamIsBlockedWriting) {
  struct Case {
    const char* name;
    bool reset;
    bool pair_idle;
  };
  for (const Case c :
       {Case{"reset", true, false}, Case{"half-close", false, false}, Case{"reset with a pair limit", true, true}}) {
    SCOPED_TRACE(c.name);
    run_bounded(
        [&]() -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          Rig rig = co_await make_rig(GetParam());
          // Small fixed buffers on the target's side: 8 MiB cannot all go.
          small_target_buffers(rig.app_server, rig.outbound_fd);
          const Bytes push = pattern(8 << 20, 31);
          const Bytes answer = pattern(100 * 1000, 32);
          Bytes got_push;
          Bytes got_answer;
          RelayResult res;
          RelaySettings settings;
          if (c.pair_idle) {
            settings.remaining_direction_idle.reset();
            settings.pair_idle = 60s;
          }
          bool relay_done = false;
          std::chrono::steady_clock::time_point reset_at;
          std::chrono::steady_clock::time_point ended_at;
          auto relay = [&]() -> awaitable<void> {
            co_await relay_then_drop(rig, settings, res);
            ended_at = std::chrono::steady_clock::now();
            relay_done = true;
          };
          auto client_app = [&]() -> awaitable<void> {
            asio::steady_timer stall(ex, 300ms);
            auto sent = co_await (asio::async_write(rig.app_client, asio::buffer(push), use_tuple) ||
                                  stall.async_wait(use_tuple));
            EXPECT_EQ(sent.index(), 1u) << "the push was not held up";
            if (c.reset) {
              rig.app_client.set_option(asio::socket_base::linger(true, 0));
              rig.app_client.close();
              reset_at = std::chrono::steady_clock::now();
              co_return;
            }
            shut_send(rig.app_client);
            co_await receive_all(rig.app_client, got_answer);
          };
          auto server_app = [&]() -> awaitable<void> {
            if (c.reset) {
              // The reset instead of an end of stream.
              const auto ec = co_await end_after_relay(rig.app_server, relay_done);
              EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
              co_return;
            }
            // Starts reading well after the client's half-close.
            asio::steady_timer t(ex, 600ms);
            co_await t.async_wait(use_tuple);
            EXPECT_FALSE(relay_done) << "a half-closed tunnel ended";
            co_await receive_all(rig.app_server, got_push);
            // What the client had sent when it stopped.
            EXPECT_TRUE(got_push.size() <= push.size() && std::equal(got_push.begin(), got_push.end(), push.begin()));
            co_await send_then_shut(rig.app_server, answer);
          };
          co_await (relay() && client_app() && server_app());
          if (c.reset) {
            EXPECT_EQ(res.reason, RelayCloseReason::Error);
            EXPECT_TRUE(res.error && res.error->kind() == IoErrorKind::ConnectionReset)
                << (res.error ? res.error->message() : "no error");
            EXPECT_LT(ended_at - reset_at, 1s);
          } else {
            EXPECT_EQ(res.reason, RelayCloseReason::ClientClosed) << (res.error ? res.error->message() : "");
            EXPECT_EQ(res.bytes_upstream, got_push.size());
            EXPECT_EQ(res.bytes_downstream, answer.size());
            EXPECT_TRUE(got_answer == answer) << got_answer.size();
          }
        },
        10s);
  }
}

// A client stream that tells whether its peer is gone as the test says, as
// an HTTP/2 stream does once it was reset or its connection ended.
class GoneStream final : public ProxyStream {
public:
  GoneStream(tcp::socket s, const bool& gone) : inner_(std::move(s)), gone_(gone) {}
  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override { return inner_.read_some(buf); }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override { return inner_.write_some(buf); }
  awaitable<IoResult<void>> flush() override { return inner_.flush(); }
  awaitable<IoResult<void>> shutdown() override { return inner_.shutdown(); }
  bool peer_gone() noexcept override { return gone_; }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
  TcpStream inner_;
  const bool& gone_;
};

// The caller cuts a relay whose upstream direction is blocked writing into
// a target that does not read. With the client gone (an HTTP/2 listener
// cuts its tunnels so when the client's connection ends) the target's side
// is reset; with the client still there (a shutdown) it is closed in order,
// behind what the target was sent.
TEST(Relay, ACutResetsTheOutboundSideOnlyWhenTheClientIsGone) {
  for (const bool client_gone : {true, false}) {
    SCOPED_TRACE(client_gone ? "client gone" : "client there");
    run_bounded(
        [&]() -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          bool gone = false;
          auto [app_client, client] = co_await loopback_pair();
          auto [outbound, app_server] = co_await loopback_pair();
          small_target_buffers(app_server, outbound.native_handle());
          Rig rig{std::move(app_client), std::make_unique<GoneStream>(std::move(client), gone),
                  std::make_unique<TcpStream>(std::move(outbound)), std::move(app_server)};
          CancellationToken cut;
          RelayResult res;
          bool relay_done = false;
          auto relay = [&]() -> awaitable<void> {
            res = co_await relay_as_task(rig, {}, cut);
            rig.client.reset();
            rig.outbound.reset();
            relay_done = true;
          };
          auto client_app = [&]() -> awaitable<void> {
            const Bytes push = pattern(8 << 20, 41);
            asio::steady_timer stall(ex, 300ms);
            auto sent = co_await (asio::async_write(rig.app_client, asio::buffer(push), use_tuple) ||
                                  stall.async_wait(use_tuple));
            EXPECT_EQ(sent.index(), 1u) << "the push was not held up";
            // In one step: the client watch cannot look in between.
            gone = client_gone;
            cut.cancel();
          };
          auto server_app = [&]() -> awaitable<void> {
            const auto ec = co_await end_after_relay(rig.app_server, relay_done);
            if (client_gone) {
              EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
            } else {
              EXPECT_EQ(ec, asio::error::eof) << ec.message();
            }
          };
          co_await (relay() && client_app() && server_app());
          EXPECT_EQ(res.reason, RelayCloseReason::Error);
          EXPECT_TRUE(res.error && res.error->is_cancelled()) << (res.error ? res.error->message() : "no error");
        },
        10s);
  }
}

// A client stream over TCP whose end reads as `end` when one is given, as a
// TLS stream ended without close_notify or a WebSocket message over the
// limit does; its peer never counts as gone.
class FailingEndStream final : public ProxyStream {
public:
  FailingEndStream(tcp::socket s, std::optional<IoError> end) : inner_(std::move(s)), end_(std::move(end)) {}
  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override {
    auto r = co_await inner_.read_some(buf);
    if (r && *r == 0 && !buf.empty() && end_) co_return std::unexpected(*end_);
    co_return r;
  }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override { return inner_.write_some(buf); }
  awaitable<IoResult<void>> flush() override { return inner_.flush(); }
  awaitable<IoResult<void>> shutdown() override { return inner_.shutdown(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
  TcpStream inner_;
  std::optional<IoError> end_;
};

// A client whose stream fails as it is read has cut what its target got
// short: the target is reset, on both ways the relay runs. The same stream
// ending in order passes its end on as a FIN after every byte.
TEST(Relay, AClientStreamThatFailsAsItIsReadResetsTheTarget) {
  for (const bool fails : {true, false}) {
    for (const bool joined : {false, true}) {
      SCOPED_TRACE(std::string(fails ? "fails" : "ends") + (joined ? ", joined" : ", grouped"));
      run_bounded(
          [&]() -> awaitable<void> {
            auto [app_client, client] = co_await loopback_pair();
            auto [outbound, app_server] = co_await loopback_pair();
            std::optional<IoError> end;
            if (fails)
              end = IoError(IoErrorKind::UnexpectedEof, "peer closed the connection without a TLS close_notify");
            Rig rig{std::move(app_client), std::make_unique<FailingEndStream>(std::move(client), end),
                    std::make_unique<TcpStream>(std::move(outbound)), std::move(app_server)};
            rig.joined = joined;
            const Bytes sent = pattern(256 << 10, 53);
            RelayResult res;
            auto relay = [&]() -> awaitable<void> {
              res = co_await relay_as_task(rig, {});
              rig.client.reset();
              rig.outbound.reset();
            };
            auto server_app = [&]() -> awaitable<void> {
              std::vector<std::byte> buf(64 * 1024);
              std::size_t got = 0;
              boost::system::error_code ec;
              while (!ec) {
                std::size_t n = 0;
                std::tie(ec, n) = co_await rig.app_server.async_read_some(asio::buffer(buf), use_tuple);
                got += n;
              }
              if (fails) {
                EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
              } else {
                EXPECT_EQ(ec, asio::error::eof) << ec.message();
                EXPECT_EQ(got, sent.size());
                shut_send(rig.app_server);
              }
            };
            co_await (relay() && send_then_shut(rig.app_client, sent) && server_app());
            if (fails) {
              EXPECT_EQ(res.reason, RelayCloseReason::Error);
              EXPECT_TRUE(res.error && res.error->kind() == IoErrorKind::UnexpectedEof);
            } else {
              EXPECT_NE(res.reason, RelayCloseReason::Error);
            }
          },
          10s);
    }
  }
}

// A client stream that counts the shutdowns it is asked for; with `stalls`
// none of them ever finishes, as with a peer that does not take the end.
class EndCountingStream final : public ProxyStream {
public:
  EndCountingStream(tcp::socket s, int& shutdowns, bool stalls)
      : inner_(std::move(s)), shutdowns_(shutdowns), stalls_(stalls) {}

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override { co_return co_await inner_.read_some(buf); }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override { co_return co_await inner_.write_some(buf); }
  awaitable<IoResult<void>> flush() override { co_return co_await inner_.flush(); }
  awaitable<IoResult<void>> shutdown() override {
    ++shutdowns_;
    if (stalls_) {
      asio::steady_timer never(inner_.get_executor(), asio::steady_timer::time_point::max());
      co_await never.async_wait(use_tuple);
      co_return io_fail(IoErrorKind::Cancelled, "operation cancelled");
    }
    co_return co_await inner_.shutdown();
  }
  bool readable_now() noexcept override { return inner_.readable_now(); }
  tcp::socket* transport_socket() noexcept override { return inner_.transport_socket(); }
  awaitable<IoResult<void>> wait_readable() override { return inner_.wait_readable(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
  TcpStream inner_;
  int& shutdowns_;
  bool stalls_;
};

// The relay's own cut on the limit after the client's end shuts the
// client's stream down before the relay returns (a TLS layer sends its
// close_notify there), for a short while only; not while the direction
// towards the client is held in a write, where a record would be left half
// written, and not a second time after the target's own end was passed on.
TEST(Relay, ItsOwnCutAfterTheClientsEndShutsTheClientDown) {
  struct Case {
    const char* name;
    bool client_half_closes;  // else the target answers and ends first
    bool client_reads;
    bool stalls;
    int shutdowns;
  };
  const Case cases[] = {
      {"silent target", true, true, false, 1},
      {"client not reading a push", true, false, false, 0},
      {"end never taken", true, true, true, 1},
      {"target ended, silent client", false, true, false, 1},
  };
  for (const auto& c : cases) {
    for (const bool joined : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (joined ? ", joined" : ", grouped"));
      run_bounded([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int shutdowns = 0;
        auto [app_client, client] = co_await loopback_pair();
        auto [outbound, app_server] = co_await loopback_pair();
        if (!c.client_reads) small_target_buffers(app_client, client.native_handle());
        Rig rig{std::move(app_client), std::make_unique<EndCountingStream>(std::move(client), shutdowns, c.stalls),
                std::make_unique<WrappedStream>(std::move(outbound), WrappedStream::Options{}), std::move(app_server)};
        rig.joined = joined;
        RelaySettings settings;
        settings.remaining_direction_idle = 200ms;
        RelayResult res;
        std::chrono::steady_clock::duration took{};
        auto relay = [&]() -> awaitable<void> {
          const auto start = std::chrono::steady_clock::now();
          co_await relay_then_drop(rig, settings, res);
          took = std::chrono::steady_clock::now() - start;
        };
        auto client_app = [&]() -> awaitable<void> {
          if (c.client_half_closes) {
            co_await send_then_shut(rig.app_client, as_bytes("GET"));
          } else {
            co_await send_bytes(rig.app_client, as_bytes("GET"));
          }
          if (!c.client_reads) co_return;
          Bytes got;
          co_await receive_all(rig.app_client, got);
        };
        auto server_app = [&]() -> awaitable<void> {
          Bytes request(3);
          co_await asio::async_read(rig.app_server, asio::buffer(request), asio::use_awaitable);
          if (!c.client_half_closes) {
            co_await send_then_shut(rig.app_server, as_bytes("answer"));
          } else if (!c.client_reads) {
            // Held in the relay's write towards the client until the cut.
            const Bytes push = pattern(8 << 20, 43);
            auto [ec, sent] = co_await asio::async_write(rig.app_server, asio::buffer(push), use_tuple);
            EXPECT_LT(sent, push.size()) << "the push was not held up";
          }
          // Open, silent, for longer than the relay may take.
          asio::steady_timer open(ex, 2s);
          co_await open.async_wait(use_tuple);
        };
        co_await ((relay() && client_app()) || server_app());
        EXPECT_EQ(res.reason, RelayCloseReason::Error);
        EXPECT_TRUE(res.error && res.error->kind() == IoErrorKind::TimedOut)
            << (res.error ? res.error->message() : "no error");
        EXPECT_EQ(shutdowns, c.shutdowns);
        // The limit, the short wait for the end, and slack; the target stays
        // open for 2 s.
        EXPECT_LT(took, 1500ms);
      });
    }
  }
}

// Whether the target's side of the tunnel has been reset (not just closed
// in order behind bytes the target never took), looked at without reading.
bool reset_seen(tcp::socket& s) {
  pollfd p{s.native_handle(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// The client sends a little, then its upstream direction sits still for
// longer than the watch waits before it rests. One client had half-closed
// and resets much later (the remaining direction has no limit, so nothing
// else ends the tunnel); another then pushes into a target that does not
// read and resets while that write is held. Each tunnel ends within a
// second of the reset, and its target sees a reset. Both run side by side.
TEST_P(RelayPaths, AClientLeavingAfterALongIdleIsStillFound) {
  run_bounded(
      [&]() -> awaitable<void> {
        auto one = [&](bool half_closed) -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          Rig rig = co_await make_rig(GetParam());
          small_target_buffers(rig.app_server, rig.outbound_fd);
          RelaySettings settings;
          settings.remaining_direction_idle.reset();
          RelayResult res;
          bool relay_done = false;
          std::chrono::steady_clock::time_point reset_at;
          std::chrono::steady_clock::time_point ended_at;
          auto relay = [&]() -> awaitable<void> {
            co_await relay_then_drop(rig, settings, res);
            ended_at = std::chrono::steady_clock::now();
            relay_done = true;
          };
          const char* name = half_closed ? "half-closed" : "held push";
          auto client_app = [&]() -> awaitable<void> {
            const Bytes hello = pattern(1024, 34);
            co_await send_bytes(rig.app_client, hello);
            if (half_closed) shut_send(rig.app_client);
            asio::steady_timer t(ex, 2500ms);
            co_await t.async_wait(use_tuple);
            if (!half_closed) {
              const Bytes push = pattern(8 << 20, 33);
              t.expires_after(300ms);
              auto sent = co_await (asio::async_write(rig.app_client, asio::buffer(push), use_tuple) ||
                                    t.async_wait(use_tuple));
              EXPECT_EQ(sent.index(), 1u) << name << ": the push was not held up";
            }
            EXPECT_FALSE(relay_done) << name << ": the tunnel ended before the client left";
            rig.app_client.set_option(asio::socket_base::linger(true, 0));
            rig.app_client.close();
            reset_at = std::chrono::steady_clock::now();
          };
          co_await (relay() && client_app());
          EXPECT_EQ(res.reason, RelayCloseReason::Error) << name;
          EXPECT_TRUE(res.error && res.error->kind() == IoErrorKind::ConnectionReset)
              << name << ": " << (res.error ? res.error->message() : "no error");
          EXPECT_LT(ended_at - reset_at, 1s) << name;
          asio::steady_timer t(ex);
          for (int i = 0; i < 25 && !reset_seen(rig.app_server); ++i) {
            t.expires_after(20ms);
            co_await t.async_wait(use_tuple);
          }
          EXPECT_TRUE(reset_seen(rig.app_server)) << name << ": the target's side was not reset";
        };
        co_await (one(true) && one(false));
      },
      10s);
}

// CPU time of the calling thread.
std::chrono::microseconds thread_cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The target has ended its side, so the downstream direction is over, and
// the client pushes into the target, which does not read: the upstream
// write is held with no limit on the remaining direction (as the reverse
// tunnels run). The relay waits without using the thread (the test's
// coroutines all run on it and only wait too); the target's reset then
// ends it.
TEST_P(RelayPaths, AWriteHeldAfterTheDownstreamEndedWaitsIdly) {
  run_bounded(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Rig rig = co_await make_rig(GetParam());
        small_target_buffers(rig.app_server, rig.outbound_fd);
        RelaySettings settings;
        settings.remaining_direction_idle.reset();
        RelayResult res;
        auto client_app = [&]() -> awaitable<void> {
          Bytes got;
          co_await receive_all(rig.app_client, got);  // the target's end
          const Bytes push = pattern(8 << 20, 35);
          asio::steady_timer held(ex, 300ms);
          auto sent =
              co_await (asio::async_write(rig.app_client, asio::buffer(push), use_tuple) || held.async_wait(use_tuple));
          EXPECT_EQ(sent.index(), 1u) << "the push was not held up";
          const auto cpu_before = thread_cpu_time();
          held.expires_after(600ms);
          co_await held.async_wait(use_tuple);
          const auto used = thread_cpu_time() - cpu_before;
          EXPECT_LT(used, 150ms) << "the thread was busy for " << used.count() << " us of 600 ms";
          rig.app_server.set_option(asio::socket_base::linger(true, 0));
          rig.app_server.close();
        };
        shut_send(rig.app_server);
        co_await (relay_then_drop(rig, settings, res) && client_app());
        EXPECT_EQ(res.reason, RelayCloseReason::Error);
      },
      10s);
}

// The relay's event about a failed direction is written on the caller's
// coroutine after both directions end, and carries the connection's context
// it was given.
TEST(Relay, TheFailureEventCarriesTheConnectionsContext) {
  std::vector<std::string> lines;
  corvane::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(corvane::log::set_filter("info,corvane_core::relay=debug"));
  const corvane::log::Context conn("conn",
                                   {corvane::log::field("id", 7), corvane::log::field("peer", "127.0.0.1:5000")});
  for (const bool joined : {false, true}) {
    lines.clear();
    run_bounded([&]() -> awaitable<void> {
      Rig rig = co_await make_rig(Path::Spliced);
      rig.joined = joined;
      rig.app_server.set_option(asio::socket_base::linger(true, 0));
      rig.app_server.close();
      RelaySettings settings;
      settings.log_context = &conn;
      RelayResult res;
      co_await relay_then_drop(rig, settings, res);
      EXPECT_EQ(res.reason, RelayCloseReason::Error);
    });
    const auto found = std::ranges::count_if(lines, [](const std::string& l) {
      return l.find("conn{id=7 peer=127.0.0.1:5000}: corvane_core::relay: relay direction failed") != std::string::npos;
    });
    EXPECT_EQ(found, 1) << (lines.empty() ? std::string("no line") : lines.front());
  }
  corvane::log::set_filter("info");
  corvane::log::set_sink(nullptr);
}

// Connection workers block SIGPIPE for good rather than around each splice:
// the write into the gone peer still just fails, and the signal it raised
// is not left pending on the thread.
TEST(RelaySigpipe, AThreadThatBlocksItForGoodLeavesNoSignalPending) {
  std::thread worker([] {
    block_sigpipe_in_this_thread();
    for (int round = 0; round < 3; ++round)
      run_bounded([&]() -> awaitable<void> {
        co_await peer_reset_case({Path::Spliced, false}, ResetClient::SendsAfterCollectedReset);
      });
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  });
  worker.join();
}

// The caller cancels while the relay waits on idle peers or while both
// directions are stuck writing to peers that do not read. It must return
// promptly, and the streams are destroyed right after: a direction still
// running would touch freed memory.
TEST_P(RelayPaths, CallerCancellationStopsBothDirections) {
  for (const bool busy : {false, true}) {
    run_bounded([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Rig rig = co_await make_rig(GetParam());
      CancellationToken cancel;
      std::optional<RelayResult> res;
      asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
      asio::co_spawn(ex, relay_as_task(rig, {}, cancel), [&](std::exception_ptr e, RelayResult r) {
        EXPECT_FALSE(e);
        res = std::move(r);
        finished.cancel();
      });

      // The relay is running: a byte goes through.
      co_await asio::async_write(rig.app_client, asio::buffer("x", 1), asio::use_awaitable);
      char c = 0;
      co_await asio::async_read(rig.app_server, asio::buffer(&c, 1), asio::use_awaitable);
      EXPECT_EQ(c, 'x');

      auto cancel_and_drop = [&]() -> awaitable<void> {
        if (busy) {
          // Long enough for both directions to fill the socket buffers.
          asio::steady_timer t(ex, 200ms);
          co_await t.async_wait(use_tuple);
        }
        cancel.cancel();  // from the service, as a shutdown does
        if (!res) co_await finished.async_wait(use_tuple);
        rig.client.reset();
        rig.outbound.reset();
        asio::steady_timer settle(ex, 50ms);
        co_await settle.async_wait(use_tuple);
      };
      if (busy) {
        co_await (cancel_and_drop() && flood(rig.app_client) && flood(rig.app_server));
      } else {
        co_await cancel_and_drop();
      }
      if (!res) {
        ADD_FAILURE() << "relay did not return";
        co_return;
      }
      EXPECT_EQ(res->reason, RelayCloseReason::Error);
      CO_ASSERT(res->error.has_value());
      EXPECT_TRUE(res->error->is_cancelled()) << res->error->message();
      EXPECT_GE(res->bytes_upstream, 1u);
    });
  }
}

// Both ends of stream are already there; each half-close completes only
// after the other direction has read its end, so the two cannot be ordered.
TEST(Relay, EndsArrivingTogetherAreBothClosed) {
  run_bounded([&]() -> awaitable<void> {
    Rig rig = co_await make_rig(Path::Buffered, {.shutdown_after_eof = true});
    shut_send(rig.app_client);
    shut_send(rig.app_server);
    RelayResult res;
    co_await relay_then_drop(rig, {}, res);
    EXPECT_EQ(res.reason, RelayCloseReason::BothClosed) << (res.error ? res.error->message() : "");
    EXPECT_EQ(res.bytes_upstream, 0u);
    EXPECT_EQ(res.bytes_downstream, 0u);
  });
}

// Plain TCP on both sides: the streams' own byte operations are never used.
TEST(Relay, PlainTcpMovesBytesThroughTheSockets) {
  run_bounded([&]() -> awaitable<void> {
    auto [app_client, client_side] = co_await loopback_pair();
    auto [outbound_side, app_server] = co_await loopback_pair();
    Rig rig{std::move(app_client), std::make_unique<SocketOnlyStream>(std::move(client_side)),
            std::make_unique<SocketOnlyStream>(std::move(outbound_side)), std::move(app_server)};
    const Bytes up = pattern(300 * 1000, 8);
    const Bytes down = pattern(900 * 1000, 9);
    Bytes got_up;
    Bytes got_down;
    auto server_app = [&]() -> awaitable<void> {
      co_await receive_all(rig.app_server, got_up);
      co_await send_then_shut(rig.app_server, down);
    };
    RelayResult res;
    co_await (relay_then_drop(rig, {}, res) &&
              (send_then_shut(rig.app_client, up) && receive_all(rig.app_client, got_down)) && server_app());
    EXPECT_EQ(res.reason, RelayCloseReason::ClientClosed) << (res.error ? res.error->message() : "");
    EXPECT_EQ(res.bytes_upstream, up.size());
    EXPECT_EQ(res.bytes_downstream, down.size());
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
  });
}

// A stream's buffer hint sizes the buffers of both directions it takes part
// in (reads from it and writes into it move whole batches); a hint below the
// configured size leaves the configured size.
TEST(Relay, StreamHintSetsTheBufferedPathsBufferSize) {
  struct Case {
    std::size_t hint;
    std::size_t configured;
    std::size_t expected;
  };
  for (const Case c : {Case{131064, 64 * 1024, 131064}, Case{4096, 64 * 1024, 64 * 1024}}) {
    run_bounded([&]() -> awaitable<void> {
      auto [app_client, client_side] = co_await loopback_pair();
      auto [outbound_side, app_server] = co_await loopback_pair();
      HintedStream::Seen client;
      Rig rig{std::move(app_client), std::make_unique<HintedStream>(std::move(client_side), c.hint, client),
              std::make_unique<WrappedStream>(std::move(outbound_side), WrappedStream::Options{}),
              std::move(app_server)};
      // More than either size, sent at once, so that some read fills its buffer.
      const Bytes up = pattern(2 << 20, 12);
      const Bytes down = pattern(2 << 20, 13);
      Bytes got_up;
      Bytes got_down;
      RelaySettings settings;
      settings.buffer_size = c.configured;
      RelayResult res;
      co_await (relay_then_drop(rig, settings, res) &&
                (send_then_shut(rig.app_client, up) && receive_all(rig.app_client, got_down)) &&
                (send_then_shut(rig.app_server, down) && receive_all(rig.app_server, got_up)));
      EXPECT_NE(res.reason, RelayCloseReason::Error) << (res.error ? res.error->message() : "");
      EXPECT_TRUE(got_up == up) << got_up.size();
      EXPECT_TRUE(got_down == down) << got_down.size();
      EXPECT_EQ(client.largest_read, c.expected);
      EXPECT_LE(client.largest_write, c.expected);
    });
  }
}

// Without a free descriptor for the pipes the relay still moves everything.
TEST(Relay, PlainTcpWithoutPipesFallsBack) {
  run_bounded([&]() -> awaitable<void> {
    const Bytes up = pattern(300 * 1000, 10);
    const Bytes down = pattern(500 * 1000, 11);
    // The first round runs with descriptors to spare: the sanitizer runtimes
    // need one of their own the first time they check a type, and this
    // gives them every type the second round meets.
    for (const bool tight_fds : {false, true}) {
      Rig rig = co_await make_rig(Path::Spliced);
      Bytes got_up;
      Bytes got_down;

      // Pipes kept from the first round would spare the relay from opening any.
      drop_relay_pipe_cache();
      // Every descriptor below the lowest free one is taken; a limit there
      // refuses any new one.
      rlimit saved{};
      CO_ASSERT(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
      if (tight_fds) {
        const int lowest_free = ::dup(0);
        CO_ASSERT(lowest_free >= 0);
        ::close(lowest_free);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        CO_ASSERT(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
        int probe[2];
        const bool pipe_refused = ::pipe(probe) != 0;
        if (!pipe_refused) {
          ::close(probe[0]);
          ::close(probe[1]);
        }
        EXPECT_TRUE(pipe_refused);
      }

      RelayResult res;
      co_await (relay_then_drop(rig, {}, res) &&
                (send_then_shut(rig.app_client, up) && receive_all(rig.app_client, got_down)) &&
                (send_then_shut(rig.app_server, down) && receive_all(rig.app_server, got_up)));
      ::setrlimit(RLIMIT_NOFILE, &saved);

      EXPECT_NE(res.reason, RelayCloseReason::Error) << (res.error ? res.error->message() : "");
      EXPECT_EQ(res.bytes_upstream, up.size());
      EXPECT_EQ(res.bytes_downstream, down.size());
      EXPECT_TRUE(got_up == up);
      EXPECT_TRUE(got_down == down);
    }
  });
}

// A cancellation that reaches the joined relay after the downstream's wait
// has completed but before that wait resumes (a strand runs the cut first),
// with no pipe to be had so that the downstream goes on buffered. The relay
// must still end both directions before it returns: afterwards nothing moves
// the client's bytes any more.
TEST(Relay, ACutBetweenAWaitAndItsResumptionStillEndsBothDirections) {
  // The first round has descriptors to spare (see PlainTcpWithoutPipesFallsBack).
  for (const bool tight_fds : {false, true}) {
    SCOPED_TRACE(tight_fds ? "no pipes" : "pipes");
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    const asio::any_io_executor strand = asio::make_strand(io);
    auto sync_pair = [&] {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket a(io);
      a.connect(acceptor.local_endpoint());
      return std::pair{std::move(a), acceptor.accept()};
    };
    auto [app_client, client_side] = sync_pair();
    auto [outbound_side, app_server] = sync_pair();
    BoxedStream client = std::make_unique<TcpStream>(std::move(client_side));
    BoxedStream outbound = std::make_unique<TcpStream>(std::move(outbound_side));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (tight_fds) {
      const int lowest_free = ::dup(0);
      ASSERT_GE(lowest_free, 0);
      ::close(lowest_free);
      rlimit tight = saved;
      tight.rlim_cur = static_cast<rlim_t>(lowest_free);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    // Fresh threads: their pipe caches are empty.
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

    CancellationToken token;
    std::promise<RelayResult> result;
    auto finished = result.get_future();
    auto scope = CancelScope::create(strand);
    auto task = [](ProxyStream& client, ProxyStream& outbound, CancelScope& scope,
                   CancellationToken token) -> awaitable<RelayResult> {
      scope.watch(token);
      RelaySettings settings;
      settings.scope = &scope;
      auto r = co_await relay_bidirectional(client, outbound, settings);
      scope.unwatch();
      co_return r;
    };
    auto& s = *scope;
    asio::co_spawn(strand, task(*client, *outbound, s, token),
                   asio::bind_cancellation_slot(s.slot(), [&result, scope](std::exception_ptr, RelayResult r) {
                     result.set_value(std::move(r));
                   }));

    // The relay runs: a byte goes up, and the downstream waits on the
    // outbound socket.
    char c = 'u';
    asio::write(app_client, asio::buffer(&c, 1));
    asio::read(app_server, asio::buffer(&c, 1));
    EXPECT_EQ(c, 'u');

    // The strand is held; the cut is queued on it, then the outbound socket
    // becomes readable and the wait's completion is queued behind the cut.
    std::promise<void> entered;
    std::promise<void> release;
    asio::post(strand, [&] {
      entered.set_value();
      release.get_future().wait();
    });
    entered.get_future().wait();
    token.cancel();
    c = 'd';
    asio::write(app_server, asio::buffer(&c, 1));
    std::this_thread::sleep_for(100ms);  // the other thread completes the wait
    release.set_value();

    const bool returned = finished.wait_for(5s) == std::future_status::ready;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (returned) {
      const RelayResult r = finished.get();
      EXPECT_EQ(r.reason, RelayCloseReason::Error);
      EXPECT_TRUE(r.error && r.error->is_cancelled()) << (r.error ? r.error->message() : "no error");
      // Nothing carries the client's bytes on once the relay has returned.
      c = 'x';
      asio::write(app_client, asio::buffer(&c, 1));
      app_server.non_blocking(true);
      std::this_thread::sleep_for(100ms);
      boost::system::error_code ec;
      char extra[2];
      const std::size_t n = app_server.read_some(asio::buffer(extra), ec);
      EXPECT_EQ(ec, asio::error::would_block) << n << " byte(s) moved after the relay returned";
    } else {
      ADD_FAILURE() << "the relay did not return";
    }
    // The streams go on the strand, as the connection task drops them.
    std::promise<void> dropped;
    asio::post(strand, [&] {
      client.reset();
      outbound.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
}

// Splice pipes are kept for later relays on the same thread. A relay cut
// while bytes sit in its pipe must not hand those bytes to the next one.
TEST(Relay, PipeLeftHoldingBytesIsNotReused) {
  run_bounded([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [app_client, client_side] = co_await loopback_pair();
      auto [outbound_side, app_server] = co_await loopback_pair();
      // A tiny receive buffer on the far side keeps bytes stuck in the pipe.
      app_server.set_option(asio::socket_base::receive_buffer_size(4096));
      outbound_side.set_option(asio::socket_base::send_buffer_size(4096));
      Rig rig{std::move(app_client), std::make_unique<SocketOnlyStream>(std::move(client_side)),
              std::make_unique<SocketOnlyStream>(std::move(outbound_side)), std::move(app_server)};
      asio::cancellation_signal cancel;
      bool done = false;
      asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
      asio::co_spawn(ex, relay_bidirectional(*rig.client, *rig.outbound),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, RelayResult) {
                       done = true;
                       finished.cancel();
                     }));
      auto cut = [&]() -> awaitable<void> {
        asio::steady_timer t(ex, 200ms);
        co_await t.async_wait(use_tuple);
        cancel.emit(asio::cancellation_type::terminal);
        if (!done) co_await finished.async_wait(use_tuple);
        rig.client.reset();
        rig.outbound.reset();
        boost::system::error_code ec;
        rig.app_client.close(ec);
      };
      co_await (cut() && flood(rig.app_client));
      CO_ASSERT(done);
    }
    // The next relay on this thread carries exactly its own bytes.
    Rig rig = co_await make_rig(Path::Spliced);
    const Bytes up = pattern(200 * 1000, 12);
    const Bytes down = pattern(200 * 1000, 13);
    Bytes got_up;
    Bytes got_down;
    RelayResult res;
    co_await (relay_then_drop(rig, {}, res) &&
              (send_then_shut(rig.app_client, up) && receive_all(rig.app_client, got_down)) &&
              (send_then_shut(rig.app_server, down) && receive_all(rig.app_server, got_up)));
    EXPECT_EQ(res.bytes_upstream, up.size());
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
  });
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// An idle spliced tunnel holds its two sockets only: pipes are taken while
// bytes move and handed back when the pipe is drained. The thread's cache
// keeps a bounded few whatever the number of tunnels.
TEST(Relay, IdleSplicedTunnelsHoldNoPipes) {
  run_bounded([&]() -> awaitable<void> {
    constexpr int kTunnels = 64;
    drop_relay_pipe_cache();
    const std::size_t before = open_descriptors();
    std::vector<Rig> rigs;
    rigs.reserve(kTunnels);
    for (int i = 0; i < kTunnels; ++i) rigs.push_back(co_await make_rig(Path::Spliced));
    asio::cancellation_signal stops[kTunnels];
    int finished = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kTunnels; ++i) {
      asio::co_spawn(
          ex, relay_bidirectional(*rigs[i].client, *rigs[i].outbound),
          asio::bind_cancellation_slot(stops[i].slot(), [&](std::exception_ptr, RelayResult) { ++finished; }));
    }
    // Every tunnel moves bytes both ways once, then sits idle.
    for (auto& rig : rigs) {
      const Bytes ping = pattern(1000, 21);
      Bytes got(ping.size());
      co_await send_bytes(rig.app_client, ping);
      co_await asio::async_read(rig.app_server, asio::buffer(got), asio::use_awaitable);
      EXPECT_TRUE(got == ping);
      co_await send_bytes(rig.app_server, ping);
      co_await asio::async_read(rig.app_client, asio::buffer(got), asio::use_awaitable);
      EXPECT_TRUE(got == ping);
    }
    // Four sockets per rig live in this test; pipes would add four more.
    const std::size_t held = open_descriptors() - before;
    EXPECT_LE(held, std::size_t{kTunnels} * 4 + 2 * 8) << "descriptors beyond the sockets: " << held - kTunnels * 4;
    for (auto& s : stops) s.emit(asio::cancellation_type::terminal);
    asio::steady_timer wait(ex);
    while (finished < kTunnels) {
      wait.expires_after(5ms);
      co_await wait.async_wait(use_tuple);
    }
  });
}

TEST(Relay, DirectionTextIsFixed) {
  EXPECT_EQ(fmt_relay_direction(RelayDirection::Upstream), "upstream");
  EXPECT_EQ(fmt_relay_direction(RelayDirection::Downstream), "downstream");
}

TEST(CopyOneDirection, WriterTakingNothingIsWriteZero) {
  run_bounded([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [app, from_side] = co_await loopback_pair();
    TcpStream from(std::move(from_side));
    ZeroWriter to(ex);
    co_await send_bytes(app, as_bytes("abc"));
    Bytes buf(1024);
    DirectionProgress progress;
    auto r = co_await copy_one_direction(from, to, buf, progress);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(progress.bytes.load(), 0u);
  });
}

// Lends its bytes in pieces of differing sizes; each lent view must be
// written on before it is taken as read.
class Lender final : public ProxyStream {
public:
  Lender(asio::any_io_executor ex, std::vector<Bytes> pieces) : ex_(std::move(ex)), pieces_(std::move(pieces)) {}
  awaitable<IoResult<std::size_t>> read_some(ByteSpan) override {
    ADD_FAILURE() << "a lending stream is not read by copy";
    co_return 0;
  }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan) override { co_return 0; }
  awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  asio::any_io_executor get_executor() override { return ex_; }
  bool lends_received() const noexcept override { return true; }
  awaitable<IoResult<void>> read_lent(std::vector<ConstByteSpan>& views, std::size_t max) override {
    views.clear();
    EXPECT_EQ(lent_, 0u) << "lent again before the last views were taken";
    std::size_t n = 0;
    std::size_t skip = at_;
    for (const auto& p : pieces_) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      if (n >= max) break;
      const std::size_t k = std::min(max - n, p.size() - skip);
      views.emplace_back(p.data() + skip, k);
      n += k;
      skip = 0;
    }
    lent_ = n;
    co_return IoResult<void>{};
  }
  void consume_lent(std::size_t n) override {
    EXPECT_EQ(n, lent_) << "taken before all lent bytes were written";
    at_ += n;
    lent_ = 0;
  }

private:
  asio::any_io_executor ex_;
  std::vector<Bytes> pieces_;
  std::size_t at_ = 0;
  std::size_t lent_ = 0;
};

// Takes at most `limit` bytes a call, vectored or not; keeps them.
class ShortWriter final : public ProxyStream {
public:
  ShortWriter(asio::any_io_executor ex, std::size_t limit, bool vectored)
      : ex_(std::move(ex)), limit_(limit), vectored_(vectored) {}
  awaitable<IoResult<std::size_t>> read_some(ByteSpan) override { co_return 0; }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan b) override {
    const std::size_t n = std::min(limit_, b.size());
    got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
    std::size_t n = 0;
    for (const auto& b : bufs) {
      const std::size_t k = std::min(limit_ - n, b.size());
      got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
      n += k;
      if (n == limit_) break;
    }
    co_return n;
  }
  bool is_write_vectored() const noexcept override { return vectored_; }
  awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  awaitable<IoResult<void>> shutdown() override {
    shut = true;
    co_return IoResult<void>{};
  }
  asio::any_io_executor get_executor() override { return ex_; }

  Bytes got;
  bool shut = false;

private:
  asio::any_io_executor ex_;
  std::size_t limit_;
  bool vectored_;
};

TEST(CopyOneDirection, LentBytesAreWrittenOnInOrderThroughShortWrites) {
  struct Case {
    std::size_t limit;
    bool vectored;
  };
  for (const Case c : {Case{1, false}, Case{7, true}, Case{4096, false}, Case{100'000, true}, Case{SIZE_MAX, true}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << (c.vectored ? " vectored" : ""));
    run_bounded([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // More than one round (256 KiB) and more views than a vectored write
      // takes, with pieces of every size down to one byte.
      std::vector<Bytes> pieces;
      Bytes all;
      for (std::size_t i = 0; all.size() < (c.limit == 1 ? 20'000u : 700'000u); ++i) {
        pieces.push_back(pattern(i % 5 == 0 ? 1 : 1 + (i * 7919) % 60'000, static_cast<std::uint32_t>(i)));
        all.insert(all.end(), pieces.back().begin(), pieces.back().end());
      }
      Lender from(ex, std::move(pieces));
      ShortWriter to(ex, c.limit, c.vectored);
      Bytes buf(1024);
      DirectionProgress progress;
      auto r = co_await copy_one_direction(from, to, buf, progress);
      CO_ASSERT(r.has_value());
      EXPECT_TRUE(to.got == all);
      EXPECT_TRUE(to.shut);
      EXPECT_TRUE(progress.reached_eof.load());
      EXPECT_EQ(progress.bytes.load(), all.size());
    });
  }
}

// Every write fails, vectored or not, with a text too long to sit inside
// the string object.
class FailingWriter final : public ProxyStream {
public:
  FailingWriter(asio::any_io_executor ex, bool vectored) : ex_(std::move(ex)), vectored_(vectored) {}
  static constexpr const char* kText = "connection reset by the target while lent bytes were written";
  awaitable<IoResult<std::size_t>> read_some(ByteSpan) override { co_return 0; }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan) override {
    co_return std::unexpected(IoError(IoErrorKind::ConnectionReset, kText));
  }
  awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan>) override {
    co_return std::unexpected(IoError(IoErrorKind::ConnectionReset, kText));
  }
  bool is_write_vectored() const noexcept override { return vectored_; }
  awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  asio::any_io_executor get_executor() override { return ex_; }

private:
  asio::any_io_executor ex_;
  bool vectored_;
};

// The failed write's error reaches the caller whole, once (a use after
// free under the sanitizers when the copy loses track of it).
TEST(CopyOneDirection, AFailedWriteOfLentBytesReturnsItsError) {
  for (const bool vectored : {false, true}) {
    SCOPED_TRACE(vectored ? "vectored" : "one view a write");
    run_bounded([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Lender from(ex, {pattern(1000, 1), pattern(2000, 2)});
      FailingWriter to(ex, vectored);
      Bytes buf(1024);
      DirectionProgress progress;
      auto r = co_await copy_one_direction(from, to, buf, progress);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
      EXPECT_EQ(r.error().message(), FailingWriter::kText);
      EXPECT_EQ(progress.bytes.load(), 0u);
    });
  }
}

TEST(RelayDirectionWithTimeout, EndsDoneOrCutWhenIdle) {
  struct Case {
    bool source_closes;
    DirectionOutcome outcome;
  };
  for (const Case c : {Case{true, DirectionOutcome::Done}, Case{false, DirectionOutcome::TimedOut}}) {
    run_bounded([&]() -> awaitable<void> {
      auto [source, from_side] = co_await loopback_pair();
      auto [to_side, sink] = co_await loopback_pair();
      TcpStream from(std::move(from_side));
      TcpStream to(std::move(to_side));
      const Bytes data = pattern(10 * 1000, 12);
      co_await send_bytes(source, data);
      if (c.source_closes) shut_send(source);
      Bytes buf(4096);
      DirectionProgress progress;
      auto r = co_await relay_direction_with_timeout(from, to, buf, progress, 200ms);
      EXPECT_EQ(r.outcome, c.outcome);
      if (c.outcome == DirectionOutcome::TimedOut) {
        CO_ASSERT(r.error.has_value());
        EXPECT_EQ(r.error->kind(), IoErrorKind::TimedOut);
      }
      EXPECT_EQ(progress.bytes.load(), data.size());
      Bytes got(data.size());
      co_await asio::async_read(sink, asio::buffer(got), asio::use_awaitable);
      EXPECT_TRUE(got == data);
    });
  }
}

}  // namespace
