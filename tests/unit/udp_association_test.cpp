// The SOCKS5 association's datagram relay in a running service: datagrams
// to a UDP echo on loopback come back through their flow, flows are counted
// and closed with the association.

// The shared runtime helpers are not all used here.
#pragma GCC diagnostic ignored "-Wunused-function"

#include "metrics/stats.hpp"
#include "runtime/udp_runtime.hpp"
#include "runtime_support.hpp"
#include "udp/association.hpp"

namespace {

using udp_ep = asio::ip::udp::endpoint;
using corvane::metrics::UdpStat;

std::uint64_t stat(rt::RuntimeState& st, UdpStat s) { return corvane::metrics::udp_stat(*st.udp_stats, s); }

TEST(UdpAssociationRelay, DatagramsGoThroughPerTargetFlowsThatCloseWithTheAssociation) {
  UdpEcho echo, second;
  Service svc(listener("s", "127.0.0.1:0", "\"socks5\"",
                       "[listeners.udp]\nmax_targets_per_association = 1\ntarget_idle_timeout = \"1s\"\n"));
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  asio::io_context io;
  auto control = connect_to(io, svc.port(0));
  const auto associated = udp_associate(control);
  ASSERT_EQ(associated.code, 0);
  const udp_ep relay = associated.relay;

  asio::ip::udp::socket client(io, udp_ep(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{5, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto datagram = [](std::uint16_t port, const std::string& text) {
    std::vector<std::uint8_t> d{
        0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
    d.insert(d.end(), text.begin(), text.end());
    return d;
  };
  for (const char* text : {"one", "two"}) {
    const auto d = datagram(echo.port(), text);
    client.send_to(asio::buffer(d), relay);
    std::array<std::uint8_t, 128> back{};
    const auto n = ::recv(client.native_handle(), back.data(), back.size(), 0);
    ASSERT_GT(n, 0) << text;
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + n), d);
  }
  EXPECT_EQ(stat(st, UdpStat::target_flows_total), 1u);
  EXPECT_TRUE(eventually([&] { return stat(st, UdpStat::packets_down) == 2; }));
  EXPECT_EQ(st.udp_registry->count(), 1u);

  // A second target is over the limit of one flow: dropped and counted.
  const auto other = datagram(second.port(), "other");
  client.send_to(asio::buffer(other), relay);
  EXPECT_TRUE(eventually([&] { return stat(st, UdpStat::dropped_packets) == 1; }));
  EXPECT_EQ(stat(st, UdpStat::target_flows_active), 1u);

  // Once the idle first flow is swept, the second target is served.
  EXPECT_TRUE(eventually([&] { return stat(st, UdpStat::target_flows_active) == 0; }));
  client.send_to(asio::buffer(other), relay);
  std::array<std::uint8_t, 128> back{};
  const auto n = ::recv(client.native_handle(), back.data(), back.size(), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + n), other);
  EXPECT_EQ(stat(st, UdpStat::target_flows_total), 2u);

  control.close();
  EXPECT_TRUE(eventually([&] { return st.udp_registry->count() == 0; }));
  EXPECT_TRUE(eventually([&] { return stat(st, UdpStat::target_flows_active) == 0; }));
  EXPECT_EQ(stat(st, UdpStat::associations_active), 0u);
  EXPECT_TRUE(svc.stop());
}

// The real datagram relay, except that a client datagram "stall" holds the
// association's strand, on which its response pumps and the reader of its
// response queue run, for a while once it has been sent on.
class StallingRelay final : public rt::UdpAssociationRelay {
public:
  explicit StallingRelay(std::shared_ptr<rt::UdpAssociationRelay> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<rt::UdpDatagramSession> start_session(rt::UdpSessionContext context) override {
    return std::make_unique<Session>(inner_->start_session(std::move(context)));
  }

private:
  class Session final : public rt::UdpDatagramSession {
  public:
    explicit Session(std::unique_ptr<rt::UdpDatagramSession> inner) : inner_(std::move(inner)) {}
    corvane::core::awaitable<std::expected<void, corvane::server::UdpRelayError>> handle_client_datagram(
        std::span<const std::uint8_t> datagram, const udp_ep& source) override {
      const std::string_view stall = "stall";
      stall_ = datagram.size() >= stall.size() &&
               std::equal(stall.begin(), stall.end(), datagram.end() - static_cast<std::ptrdiff_t>(stall.size()));
      co_return co_await inner_->handle_client_datagram(datagram, source);
    }
    corvane::core::awaitable<void> flush() override {
      co_await inner_->flush();
      if (stall_) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      stall_ = false;
    }
    void sweep_idle_flows(rt::Clock::time_point now) override { inner_->sweep_idle_flows(now); }
    void close_all_flows() override { inner_->close_all_flows(); }

  private:
    std::unique_ptr<rt::UdpDatagramSession> inner_;
    bool stall_ = false;
  };
  std::shared_ptr<rt::UdpAssociationRelay> inner_;
};

TEST(UdpAssociationRelay, ABurstOverTheStalledResponseQueueIsCountedAndTheAssociationLives) {
  Service svc(listener("s", "127.0.0.1:0", "\"socks5\"", "[listeners.udp]\n"), [](rt::SupervisorSetup& setup) {
    setup.state->udp_relay = std::make_shared<StallingRelay>(corvane::udp::make_association_relay());
  });
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  asio::io_context io;
  auto control = connect_to(io, svc.port(0));
  const auto associated = udp_associate(control);
  ASSERT_EQ(associated.code, 0);
  const udp_ep relay = associated.relay;

  // The target: the test answers for it.
  asio::ip::udp::socket target(io, udp_ep(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket client(io, udp_ep(asio::ip::make_address("127.0.0.1"), 0));
  client.set_option(asio::socket_base::receive_buffer_size(1 << 21));
  timeval tv{2, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(target.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto port = target.local_endpoint().port();
  auto datagram = [&](const std::string& text) {
    std::vector<std::uint8_t> d{
        0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
    d.insert(d.end(), text.begin(), text.end());
    return d;
  };

  // 300 replies arrive while the pump and the queue's reader are held up;
  // then the pump takes them in one go, and what the queue of 256 cannot
  // hold is dropped and counted.
  client.send_to(asio::buffer(datagram("stall")), relay);
  std::array<std::uint8_t, 256> got{};
  udp_ep flow;
  socklen_t flow_len = static_cast<socklen_t>(flow.capacity());
  ASSERT_GT(::recvfrom(target.native_handle(), got.data(), got.size(), 0, flow.data(), &flow_len), 0);
  flow.resize(flow_len);
  for (int i = 0; i < 300; ++i) {
    const auto text = std::to_string(i);
    target.send_to(asio::buffer(text), flow);
  }
  std::vector<std::string> delivered;
  for (;;) {
    const auto n = ::recv(client.native_handle(), got.data(), got.size(), 0);
    if (n <= 10) break;
    delivered.emplace_back(reinterpret_cast<const char*>(got.data()) + 10, static_cast<std::size_t>(n) - 10);
  }
  // The waiting reader is handed the first answer itself; the queue holds
  // the next 256. They arrive whole, one datagram each, in order.
  std::vector<std::string> expected;
  for (int i = 0; i < 257; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(stat(st, UdpStat::dropped_response_channel_full), 300u - 257u);
  EXPECT_EQ(stat(st, UdpStat::dropped_packets), 300u - 257u);
  EXPECT_EQ(stat(st, UdpStat::packets_down), 257u);

  // The association and its flow carry on.
  client.send_to(asio::buffer(datagram("alive")), relay);
  ASSERT_GT(::recv(target.native_handle(), got.data(), got.size(), 0), 0);
  target.send_to(asio::buffer(std::string("still here")), flow);
  const auto n = ::recv(client.native_handle(), got.data(), got.size(), 0);
  ASSERT_GT(n, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()) + 10, static_cast<std::size_t>(n) - 10),
            "still here");
  EXPECT_EQ(st.udp_registry->count(), 1u);
  EXPECT_EQ(stat(st, UdpStat::target_flows_total), 1u);
  control.close();
  EXPECT_TRUE(svc.stop());
}

}  // namespace
