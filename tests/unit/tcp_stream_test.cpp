// The plain TCP stream: reads and writes served at once when the socket is
// ready and by waiting when it is not, with the same results either way;
// a run of ready operations still lets other work on the executor run.

#include "core/stream.hpp"

#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <thread>

using namespace corvane::core;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using corvane::test::run_on;

namespace {

// `ours` on `io`, `peer` a plain blocking socket on its own context.
struct Pair {
  asio::io_context peer_io;
  tcp::socket ours;
  tcp::socket peer{peer_io};
  explicit Pair(asio::io_context& io) : ours(io) {
    tcp::acceptor acceptor(peer_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
  }
};

void reset_by_peer(tcp::socket& s) {
  const linger l{1, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  s.close();
}

}  // namespace

// What the peer does before and while we read, and what the read returns.
TEST(TcpStream, ReadSomeReportsDataEndAndResetWhetherReadyOrNot) {
  enum class Peer { SentBefore, SendsLater, ClosedBefore, ClosesLater, ResetBefore };
  struct Case {
    const char* name;
    Peer peer;
    std::string want;  // bytes expected; "" with !error means end of stream
    bool error;
  };
  const Case cases[] = {
      {"ready data", Peer::SentBefore, "hello", false},
      {"data that arrives while waiting", Peer::SendsLater, "hello", false},
      {"end of stream already there", Peer::ClosedBefore, "", false},
      {"end of stream while waiting", Peer::ClosesLater, "", false},
      {"reset", Peer::ResetBefore, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair pair(io);
    if (c.peer == Peer::SentBefore) asio::write(pair.peer, asio::buffer(std::string("hello")));
    if (c.peer == Peer::ClosedBefore) pair.peer.shutdown(tcp::socket::shutdown_send);
    if (c.peer == Peer::ResetBefore) reset_by_peer(pair.peer);
    if (c.peer != Peer::SendsLater && c.peer != Peer::ClosesLater) std::this_thread::sleep_for(20ms);
    std::thread later([&] {
      std::this_thread::sleep_for(30ms);
      if (c.peer == Peer::SendsLater) asio::write(pair.peer, asio::buffer(std::string("hello")));
      if (c.peer == Peer::ClosesLater) pair.peer.shutdown(tcp::socket::shutdown_send);
    });
    TcpStream stream(std::move(pair.ours));
    run_on(io, [&]() -> awaitable<void> {
      std::array<std::byte, 64> buf;
      auto got = co_await stream.read_some(buf);
      if (c.error) {
        EXPECT_FALSE(got.has_value());
        if (!got) {
          EXPECT_EQ(got.error().kind(), IoErrorKind::ConnectionReset);
        }
        co_return;
      }
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
      if (!got) co_return;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), c.want);
    }());
    later.join();
  }
}

TEST(TcpStream, WriteToAPeerThatResetFailsWithoutASignal) {
  asio::io_context io;
  Pair pair(io);
  reset_by_peer(pair.peer);
  std::this_thread::sleep_for(20ms);
  TcpStream stream(std::move(pair.ours));
  run_on(io, [&]() -> awaitable<void> {
    // The first write may still be taken by the kernel; a later one fails.
    const std::string chunk(1024, 'x');
    IoResult<std::size_t> put = 0;
    for (int i = 0; i < 8 && put; ++i) put = co_await stream.write_some(as_bytes(chunk));
    EXPECT_FALSE(put.has_value());
    if (!put) {
      const auto kind = put.error().kind();
      EXPECT_TRUE(kind == IoErrorKind::BrokenPipe || kind == IoErrorKind::ConnectionReset) << put.error().message();
    }
  }());
}

// Many small reads of bytes that are all there already: the bytes come in
// order, a write larger than the socket buffer completes by waiting, and a
// task sharing the thread gets to run before the reads are done.
TEST(TcpStream, ARunOfReadyReadsKeepsOrderAndLetsOtherWorkRun) {
  asio::io_context io;
  Pair pair(io);
  constexpr std::size_t kTotal = 16 * 1024;
  std::string sent(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<char>('a' + i % 26);
  asio::write(pair.peer, asio::buffer(sent));
  std::this_thread::sleep_for(20ms);
  TcpStream stream(std::move(pair.ours));

  std::size_t reads_done = 0;
  std::optional<std::size_t> reads_when_other_ran;
  run_on(io, [&]() -> awaitable<void> {
    asio::post(io, [&] { reads_when_other_ran = reads_done; });
    std::string got;
    std::array<std::byte, 16> buf;
    while (got.size() < kTotal) {
      auto n = co_await stream.read_some(buf);
      EXPECT_TRUE(n.has_value() && *n > 0);
      if (!n || *n == 0) co_return;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      ++reads_done;
    }
    EXPECT_EQ(got, sent);

    // Larger than what loopback buffers hold at once: some writes must wait
    // for the peer, which reads on its own thread.
    const std::string big(8 << 20, 'z');
    std::size_t drained = 0;
    std::thread reader([&] {
      std::vector<char> b(1 << 16);
      boost::system::error_code ec;
      while (drained < big.size()) {
        const std::size_t n = pair.peer.read_some(asio::buffer(b), ec);
        if (ec) break;
        drained += n;
      }
    });
    auto w = co_await write_all(stream, as_bytes(big));
    EXPECT_TRUE(w.has_value());
    reader.join();
    EXPECT_EQ(drained, big.size());
  }());
  ASSERT_TRUE(reads_when_other_ran.has_value());
  EXPECT_LT(*reads_when_other_ran, kTotal / 16) << "the other task waited for every read";
}
