// A service's shutdown ends only after every task it started has ended:
// nothing is left suspended on its contexts when the supervisor returns.
// The service runs here on contexts of the test's own, so that what is
// still running can be seen at the moment the supervisor returns, before
// any context is stopped.

#include "runtime_support.hpp"

#include "core/worker_pool.hpp"
#include "routing/health.hpp"
#include "runtime/state.hpp"
#include "runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace core = corvane::core;

// The service's top task: `at_end` sees the state as soon as the service
// has stopped, then the context stops.
asio::awaitable<void> supervise_then(rt::SupervisorSetup setup, std::shared_ptr<rt::RuntimeState> state,
                                     std::function<void(rt::RuntimeState&)>* at_end, bool* ok, asio::io_context* io) {
  auto r = co_await rt::supervise(std::move(setup));
  *ok = r.has_value();
  (*at_end)(*state);
  io->stop();
}

// A service driven as the supervisor thread drives it, except that `at_end`
// runs on the service's thread as soon as supervise() returns, while the
// service context and the connection workers still run.
class ServiceOnOwnContexts {
public:
  ServiceOnOwnContexts(const std::string& text, std::function<void(rt::RuntimeState&)> at_end) {
    auto setup = rt::build_runtime_state(compile("version = 1\n" + text), std::nullopt);
    if (!setup) {
      ADD_FAILURE() << rt::fmt_runtime_error(setup.error());
      return;
    }
    state_ = setup->state;
    shutdown_ = setup->shutdown_token;
    thread_ = std::thread([this, s = std::move(*setup), at_end = std::move(at_end)]() mutable {
      asio::io_context io(1);
      auto workers = std::make_shared<core::IoWorkerPool>(2, "test-conn");
      state_->connection_workers = workers;
      auto top = supervise_then(std::move(s), state_, &at_end, &ok_, &io);
      asio::co_spawn(io, std::move(top), asio::detached);
      io.run();
      workers->stop();
      state_->connection_workers.reset();
    });
  }
  ~ServiceOnOwnContexts() {
    if (thread_.joinable()) stop();
  }

  bool wait_ready() { return state_ && rt::wait_until_ready(*state_, std::chrono::seconds(30)).has_value(); }
  std::uint16_t port(std::size_t i) {
    auto addrs = state_->bound_addresses();
    return i < addrs.size() && addrs[i] ? addrs[i]->port() : 0;
  }
  std::uint16_t admin_port() {
    const auto a = state_->bound_admin_address();
    return a ? a->port() : 0;
  }
  bool stop() {
    if (!thread_.joinable()) return false;
    shutdown_.cancel();
    thread_.join();
    return ok_;
  }

private:
  std::shared_ptr<rt::RuntimeState> state_;
  core::CancellationToken shutdown_;
  std::thread thread_;
  bool ok_ = false;
};

// What the connection workers count (connections, tunnels, pooled HTTP/2
// connection drivers).
int counted_on_workers(rt::RuntimeState& st) {
  int n = 0;
  for (std::size_t i = 0; i < st.connection_workers->size(); ++i) n += st.connection_workers->load(i);
  return n;
}

// True when the peer of `s` has closed its side: after what has arrived, an
// end of stream is waiting to be read, or arrives within 500 ms. The kernel
// delivers a loopback FIN in its own time: under load it lands a
// millisecond or two after the peer's close() has returned. The bound is
// far below the WebSocket Close's few seconds of waiting: a Close the
// service had left running would still be waiting when it passes.
bool closed_by_peer(tcp::socket& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::array<char, 256> sink{};
  for (;;) {
    const auto n = ::recv(s.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  }
}

// A WebSocket server that answers the first message of every connection
// with a SOCKS5 refusal of every method, then neither reads nor writes: a
// Close sent to it is never answered.
class SilentWebSocketPeer {
public:
  SilentWebSocketPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = acceptor_.accept(ec);
        if (ec) return;
        auto ws = std::make_unique<boost::beast::websocket::stream<tcp::socket>>(std::move(socket));
        ws->accept(ec);  // health probes connect and leave at once
        if (ec) continue;
        boost::beast::flat_buffer greeting;
        ws->read(greeting, ec);
        // Held before the refusal goes out: the client's answer may come
        // back before this thread runs again.
        auto& held = *ws;
        {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(ws));
        }
        const std::array<std::uint8_t, 2> refusal{5, 0xff};
        held.binary(true);
        if (!ec) held.write(asio::buffer(refusal), ec);
      }
    });
  }
  ~SilentWebSocketPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocked accept
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Every connection it took has been closed by its client since.
  bool all_closed_by_client() {
    std::lock_guard lock(mutex_);
    for (auto& ws : held_)
      if (!closed_by_peer(ws->next_layer())) return false;
    return !held_.empty();
  }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<boost::beast::websocket::stream<tcp::socket>>> held_;
  std::thread thread_;
};

bool http_connect(tcp::socket& s, std::uint16_t target) {
  const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  asio::write(s, asio::buffer(req));
  asio::streambuf head;
  boost::system::error_code ec;
  asio::read_until(s, head, "\r\n\r\n", ec);
  return !ec &&
         std::string(asio::buffers_begin(head.data()), asio::buffers_end(head.data())).starts_with("HTTP/1.1 200");
}

// Everything at once: an admin connection a client holds open, a UDP
// association with a flow to a real target, health probes running every
// few milliseconds, and a pooled HTTP/2 upstream connection whose tunnel
// has closed. When the supervisor returns, each of their tasks has run to
// its end.
TEST(RuntimeShutdown, NoTaskOfTheServiceOutlivesTheSupervisor) {
  EchoServer echo;
  UdpEcho udp_echo;
  Service h2(listener("h2", "127.0.0.1:0", "\"h2\"") + "[routing]\ndefault = \"direct\"\n");
  ASSERT_TRUE(h2.wait_ready());

  struct Seen {
    bool admin_closed = false;
    std::size_t probes_running = 1;
    std::uint64_t associations_active = 1;
    std::size_t association_tasks = 1;
    int counted_on_workers = 1;
  } seen;
  asio::io_context io;  // before the sockets on it
  std::optional<tcp::socket> admin_client;
  ServiceOnOwnContexts svc(listener("entry", "127.0.0.1:0", "\"http\"") +
                               listener("s", "127.0.0.1:0", "\"socks5\"", "[listeners.udp]\n") +
                               fmt::format("[[upstreams]]\nid = \"up\"\nuri = \"h2://127.0.0.1:{}\"\n"
                                           "[upstreams.health]\ninterval = \"5ms\"\n"
                                           "[[upstream_groups]]\nid = \"chain\"\nmembers = [\"up\"]\n"
                                           "[[rules]]\nid = \"tcp\"\nmatch = {{ listener = \"entry\", transport = "
                                           "\"tcp\" }}\nupstream_group = \"chain\"\n"
                                           "[routing]\ndefault = \"direct\"\n"
                                           "[admin]\nbind = \"127.0.0.1:0\"\n",
                                           h2.port(0)),
                           [&](rt::RuntimeState& st) {
                             seen.admin_closed = admin_client && closed_by_peer(*admin_client);
                             {
                               std::lock_guard lock(st.health_manager_mutex);
                               seen.probes_running = st.health_manager.set ? st.health_manager.set->running() : 0;
                             }
                             seen.associations_active = (*st.udp_stats)[0].load();
                             seen.association_tasks = st.association_tracker.len();
                             seen.counted_on_workers = counted_on_workers(st);
                           });
  ASSERT_TRUE(svc.wait_ready());

  // An admin connection, kept open after its first answer.
  admin_client.emplace(connect_to(io, svc.admin_port()));
  asio::write(*admin_client, asio::buffer(std::string("GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n")));
  asio::streambuf answer;
  asio::read_until(*admin_client, answer, "ok");

  // A tunnel through the pooled HTTP/2 upstream, closed again: the pooled
  // connection stays open behind it.
  {
    auto tunnel = connect_to(io, svc.port(0));
    ASSERT_TRUE(http_connect(tunnel, echo.port()));
    ASSERT_TRUE(echoes(tunnel, "through h2"));
  }

  // A UDP association whose flow has carried an answer back.
  auto control = connect_to(io, svc.port(1));
  const auto associated = udp_associate(control);
  EXPECT_EQ(associated.code, 0);
  const auto relay = associated.relay;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{10, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto target = udp_echo.port();
  const std::vector<std::uint8_t> datagram{
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8), static_cast<std::uint8_t>(target), 'h', 'i'};
  client.send_to(asio::buffer(datagram), relay);
  std::array<std::uint8_t, 64> back{};
  const auto n = client.receive(asio::buffer(back));
  ASSERT_EQ(n, datagram.size());

  ASSERT_TRUE(svc.stop());
  EXPECT_TRUE(seen.admin_closed) << "the admin connection was still open";
  EXPECT_EQ(seen.probes_running, 0u);
  EXPECT_EQ(seen.associations_active, 0u);
  EXPECT_EQ(seen.association_tasks, 0u);
  EXPECT_EQ(seen.counted_on_workers, 0) << "a pooled HTTP/2 driver or a connection still ran on a worker";
  EXPECT_TRUE(h2.stop());
}

// A start-up that fails midway (here the admin port is taken) ends what it
// had started before the failing step: the probes.
TEST(RuntimeShutdown, AFailedStartLeavesNoTaskBehind) {
  EchoServer echo;
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::size_t probes_running = 1;
  ServiceOnOwnContexts svc(listener("entry", "127.0.0.1:0", "\"http\"") +
                               fmt::format("[[upstreams]]\nid = \"up\"\nuri = \"socks5://127.0.0.1:{}\"\n"
                                           "[upstreams.health]\ninterval = \"5ms\"\n"
                                           "[admin]\nbind = \"127.0.0.1:{}\"\n",
                                           echo.port(), taken.local_endpoint().port()),
                           [&](rt::RuntimeState& st) {
                             std::lock_guard lock(st.health_manager_mutex);
                             probes_running = st.health_manager.set ? st.health_manager.set->running() : 0;
                           });
  EXPECT_FALSE(svc.wait_ready());
  EXPECT_FALSE(svc.stop());
  EXPECT_EQ(probes_running, 0u);
}

// A chain that fails past its WebSocket hop (the SOCKS5 hop inside is
// refused) drops the hop's stream while its connection is open: the Close
// sent then waits up to a few seconds for an answer that this peer never
// gives. The service waits for it before it stops its workers.
TEST(RuntimeShutdown, AWebSocketCloseLeftOnAWorkerEndsBeforeTheSupervisor) {
  SilentWebSocketPeer peer;
  bool closed = false;
  ServiceOnOwnContexts svc(
      listener("entry", "127.0.0.1:0", "\"http\"") +
          fmt::format("[[upstreams]]\nid = \"up\"\nuri = \"ws://127.0.0.1:{0}__socks5://127.0.0.1:{0}\"\n"
                      "[[upstream_groups]]\nid = \"chain\"\nmembers = [\"up\"]\n"
                      "[routing]\ndefault = \"chain\"\n",
                      peer.port()),
      [&](rt::RuntimeState&) { closed = peer.all_closed_by_client(); });
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  {
    auto tunnel = connect_to(io, svc.port(0));
    EXPECT_FALSE(http_connect(tunnel, 9));
  }
  ASSERT_EQ(peer.held(), 1u);
  EXPECT_TRUE(svc.stop());
  EXPECT_TRUE(closed) << "the WebSocket Close was still waiting for its answer";
}

}  // namespace
