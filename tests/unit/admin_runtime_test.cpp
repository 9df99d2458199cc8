// The admin server as a running service starts and stops it: its views over
// the service's live state.

#include "runtime/udp_runtime.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

namespace {

// Holds every association open and answers nothing.
class SilentUdpRelay final : public rt::UdpAssociationRelay {
  class Session final : public rt::UdpDatagramSession {
  public:
    corvane::core::awaitable<std::expected<void, corvane::server::UdpRelayError>> handle_client_datagram(
        std::span<const std::uint8_t>, const asio::ip::udp::endpoint&) override {
      co_return std::expected<void, corvane::server::UdpRelayError>{};
    }
    void sweep_idle_flows(rt::Clock::time_point) override {}
    void close_all_flows() override {}
  };

public:
  std::unique_ptr<rt::UdpDatagramSession> start_session(rt::UdpSessionContext) override {
    return std::make_unique<Session>();
  }
};

// One GET on a connection of its own; the body of the answer.
std::string admin_get(asio::io_context& io, std::uint16_t port, const std::string& path) {
  auto s = connect_to(io, port);
  asio::write(s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string all;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const auto n = s.read_some(asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  const auto body = all.find("\r\n\r\n");
  return body == std::string::npos ? all : all.substr(body + 4);
}

TEST(AdminRuntime, ViewsReadTheLiveServiceAndStopWithIt) {
  auto relay = std::make_shared<SilentUdpRelay>();
  Service svc(listener("udp", "127.0.0.1:0", "\"socks5\"", "[listeners.udp]\n") +
                  listener("plain", "127.0.0.1:0", "\"http\"") + "[admin]\nbind = \"127.0.0.1:0\"\n",
              [&](rt::SupervisorSetup& s) { s.state->udp_relay = relay; });
  ASSERT_TRUE(svc.wait_ready());
  const auto admin = svc.state().bound_admin_address();
  ASSERT_TRUE(admin);
  asio::io_context io;
  EXPECT_EQ(admin_get(io, admin->port(), "/-/ready"), "ready");

  auto control = connect_to(io, svc.port(0));
  ASSERT_EQ(udp_associate(control).code, 0);
  // Live: the association and the control connection show at once, with
  // no metrics rendering in between.
  const std::string udp = admin_get(io, admin->port(), "/-/udp");
  EXPECT_EQ(udp,
            "{\"associations_active\":1,\"listeners\":["
            "{\"active_associations\":1,\"name\":\"udp\",\"udp_enabled\":true},"
            "{\"active_associations\":0,\"name\":\"plain\",\"udp_enabled\":false}],"
            "\"target_flows_active\":0,\"upstream_flows_active\":0}");
  control.close();
  for (int i = 0; i < 200 && svc.state().active_connections.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // An open tunnel is an active connection.
  EchoServer echo;
  auto tunnel = connect_to(io, svc.port(0));
  ASSERT_EQ(socks_connect(tunnel, echo.port()), 0);
  ASSERT_TRUE(echoes(tunnel, "ping"));
  EXPECT_NE(admin_get(io, admin->port(), "/-/status").find("\"active_connections\":1,"), std::string::npos);
  tunnel.close();

  const std::uint16_t port = admin->port();
  EXPECT_TRUE(svc.stop());
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
