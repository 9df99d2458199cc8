// HTTP/2 CONNECT through running services: our h2:// hop to our h2
// listener, several tunnels at once on one pooled connection, each tunnel
// on a worker of its own on both sides while each connection's framing
// stays on its own worker.

#include "runtime_support.hpp"

#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// An HTTP CONNECT through the front listener; true once it is answered 200.
bool http_connect(tcp::socket& s, std::uint16_t target) {
  const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  asio::write(s, asio::buffer(req));
  std::string head;
  char c = 0;
  while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    boost::system::error_code ec;
    if (asio::read(s, asio::buffer(&c, 1), ec) != 1) return false;
    head += c;
  }
  return head.rfind("HTTP/1.1 200", 0) == 0;
}

// Our h2 listener, routing directly.
std::string h2_direct() { return listener("h2", "127.0.0.1:0", "\"h2\"") + "[routing]\ndefault = \"direct\"\n"; }

// An HTTP listener whose every tunnel goes through an h2:// hop to `h2`.
std::string front_through(Service& h2) {
  return listener("entry", "127.0.0.1:0", "\"http\"") + fmt::format(
                                                            "[[upstreams]]\nid = \"up\"\nuri = \"h2://127.0.0.1:{}\"\n"
                                                            "[[upstream_groups]]\nid = \"chain\"\nmembers = [\"up\"]\n"
                                                            "[routing]\ndefault = \"chain\"\n",
                                                            h2.port(0));
}

TEST(H2Tunnels, ManyTunnelsOnOnePooledConnectionCarryTheirOwnBytes) {
  EchoServer echo;
  Service h2(h2_direct());
  ASSERT_TRUE(h2.wait_ready());
  Service front(front_through(h2));
  ASSERT_TRUE(front.wait_ready());

  constexpr int kTunnels = 6;
  constexpr std::size_t kBytes = 3 << 20;  // several windows' worth
  std::vector<std::thread> clients;
  std::vector<int> ok(kTunnels, 0);
  for (int t = 0; t < kTunnels; ++t) {
    clients.emplace_back([&, t] {
      asio::io_context io;
      auto s = connect_to(io, front.port(0));
      if (!http_connect(s, echo.port())) return;
      std::vector<char> sent(kBytes);
      std::mt19937 rng(static_cast<unsigned>(t));
      for (auto& b : sent) b = static_cast<char>(rng());
      // Writes and reads at once, so the echo's answers flow back while the
      // upload goes on; the writer uses the descriptor only.
      std::thread writer([&, fd = s.native_handle()] {
        std::size_t at = 0;
        while (at < sent.size()) {
          const auto n = ::send(fd, sent.data() + at, std::min<std::size_t>(100'000, sent.size() - at), MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      });
      std::vector<char> got(kBytes);
      boost::system::error_code ec;
      asio::read(s, asio::buffer(got), ec);
      writer.join();
      ok[t] = !ec && got == sent;
    });
  }
  for (auto& c : clients) c.join();
  for (int t = 0; t < kTunnels; ++t) EXPECT_TRUE(ok[t]) << "tunnel " << t;
  EXPECT_TRUE(front.stop());
  EXPECT_TRUE(h2.stop());
}

// Every tunnel an HTTP/2 listener runs is counted on its worker beside the
// connection that carries it, so placement sees the load; so is the pooled
// connection's driver on the other side. The counts end with them.
TEST(H2Tunnels, EveryTunnelIsCountedOnItsWorkerWhileItRuns) {
  EchoServer echo;
  Service h2(h2_direct());
  ASSERT_TRUE(h2.wait_ready());
  Service front(front_through(h2));
  ASSERT_TRUE(front.wait_ready());

  constexpr int kTunnels = 5;
  asio::io_context io;
  std::vector<tcp::socket> tunnels;
  for (int t = 0; t < kTunnels; ++t) {
    tunnels.push_back(connect_to(io, front.port(0)));
    ASSERT_TRUE(http_connect(tunnels.back(), echo.port())) << "tunnel " << t;
    const char byte = 'x';
    char back = 0;
    asio::write(tunnels.back(), asio::buffer(&byte, 1));
    asio::read(tunnels.back(), asio::buffer(&back, 1));
    ASSERT_EQ(back, byte);
  }
  // The listener side: each HTTP/2 connection it accepted, and each tunnel.
  const auto h2_connections = [&] { return static_cast<int>(h2.state().active_connections.load()); };
  EXPECT_TRUE(eventually([&] { return weighed_on_workers(h2) == h2_connections() + kTunnels; }))
      << weighed_on_workers(h2) << " counted for " << h2_connections() << " connections and " << kTunnels << " tunnels";
  // The front: each client, and the driver of each pooled connection.
  EXPECT_GE(weighed_on_workers(front), kTunnels + 1);

  // A tunnel stops weighing once its relay meets an end, and is served
  // until its task has ended: only then has it truly left its worker.
  for (auto& t : tunnels) t.close();
  EXPECT_TRUE(eventually([&] { return served_on_workers(h2) == h2_connections(); }))
      << served_on_workers(h2) << " served for " << h2_connections() << " connections";
  EXPECT_EQ(weighed_on_workers(h2), h2_connections());
  EXPECT_TRUE(front.stop());
  EXPECT_TRUE(h2.stop());
}

}  // namespace
