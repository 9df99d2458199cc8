// The standalone Shadowsocks UDP relay in a running service, spoken to in
// the chunked datagram form with our own codec: answers come back chunked
// under the listener's key, what cannot be served is dropped and counted,
// and the session and flow limits hold until the sweeps make room.

// The shared runtime helpers are not all used here.
#pragma GCC diagnostic ignored "-Wunused-function"

#include "core/memory_trim.hpp"
#include "metrics/stats.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "runtime_support.hpp"
#include "udp/standalone_shadowsocks.hpp"

#include <condition_variable>

namespace {

namespace ss = corvane::protocol::shadowsocks;
using udp_ep = asio::ip::udp::endpoint;
using corvane::metrics::UdpStat;

constexpr const char* kPassword = "standalone-secret";
const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, udp_ep(kLoopback, 0));
  return s.local_endpoint().port();
}

std::string standalone(std::uint16_t port, const std::string& udp_extra = "") {
  return listener("ss", "127.0.0.1:0", "\"shadowsocks\"",
                  fmt::format("[listeners.shadowsocks]\nmethod = \"chacha20-ietf-poly1305\"\npassword = \"{}\"\n"
                              "[listeners.udp]\nmode = \"shadowsocks_udp\"\nbind = \"127.0.0.1:{}\"\n{}",
                              kPassword, port, udp_extra));
}

// A client of the relay speaking the chunked form.
class ChunkedClient {
public:
  explicit ChunkedClient(std::uint16_t relay, std::string password = kPassword)
      : socket_(io_, udp_ep(kLoopback, 0)), relay_(kLoopback, relay), key_(ss::derive_master_key(password)) {
    timeval tv{0, 400000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const corvane::core::TargetAddr& target, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> salt(ss::salt_len(kMethod));
    ASSERT_TRUE(ss::fill_random(salt));
    auto d = ss::encrypt_udp_packet_chunked(kMethod, key_.view(), target, payload, salt);
    ASSERT_TRUE(d);
    socket_.send_to(asio::buffer(*d), relay_);
  }
  void send(std::uint16_t port, const std::string& text) {
    send(corvane::core::TargetAddr::from_ip(kLoopback, port),
         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The next answer, opened; none within 400 ms, or one that does not
  // open in the chunked form.
  std::optional<ss::DecodedDatagram> recv() {
    std::vector<std::uint8_t> b(70000);
    const auto n = ::recv(socket_.native_handle(), b.data(), b.size(), 0);
    if (n <= 0) return std::nullopt;
    auto opened =
        ss::decrypt_udp_packet_chunked(kMethod, key_.view(), std::span(b.data(), static_cast<std::size_t>(n)));
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  std::optional<std::string> answer(std::uint16_t port, const std::string& text) {
    send(port, text);
    auto got = recv();
    if (!got) return std::nullopt;
    EXPECT_EQ(got->target, corvane::core::TargetAddr::from_ip(kLoopback, port));
    return std::string(got->payload.begin(), got->payload.end());
  }

private:
  static constexpr ss::AeadMethod kMethod = ss::AeadMethod::ChaCha20IetfPoly1305;
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  udp_ep relay_;
  ss::MasterKey key_;
};

std::uint64_t stat(rt::RuntimeState& st, UdpStat s) { return corvane::metrics::udp_stat(*st.udp_stats, s); }

TEST(StandaloneShadowsocksUdp, ChunkedDatagramsReachTheTargetAndComeBackUnderTheListenersKey) {
  UdpEcho echo;
  const auto port = free_udp_port();
  Service svc(standalone(port));
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  ChunkedClient client(port);

  EXPECT_EQ(client.answer(echo.port(), "hello"), "hello");
  // Longer than one chunk, both ways.
  const std::string big(20000, 'z');
  EXPECT_EQ(client.answer(echo.port(), big), big);
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_total), 1u);
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_active), 1u);
  EXPECT_EQ(stat(st, UdpStat::standalone_packets_in), 2u);
  EXPECT_TRUE(eventually([&] { return stat(st, UdpStat::standalone_packets_out) == 2; }));
  EXPECT_EQ(st.server_stats->udp_packets_in.load(), 2u);
  EXPECT_TRUE(eventually([&] { return st.server_stats->udp_packets_out.load() == 2; }));

  // Under another password nothing opens: counted as malformed, not
  // received, and unanswered.
  ChunkedClient stranger(port, "not-the-password");
  EXPECT_EQ(stranger.answer(echo.port(), "hello"), std::nullopt);
  EXPECT_EQ(stat(st, UdpStat::standalone_malformed), 1u);
  EXPECT_EQ(st.server_stats->udp_decrypt_failures.load(), 1u);
  // A target the policy refuses is rejected and not counted as received.
  EXPECT_EQ(client.answer(0, "port zero"), std::nullopt);
  EXPECT_EQ(stat(st, UdpStat::standalone_rejected), 1u);
  EXPECT_EQ(stat(st, UdpStat::standalone_packets_in), 2u);
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_total), 1u);

  // Shutdown closes the flows that are still open.
  EXPECT_TRUE(svc.stop());
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_active), 0u);
}

TEST(StandaloneShadowsocksUdp, SessionAndFlowLimitsHoldUntilTheSweepsMakeRoom) {
  UdpEcho first, second;
  const auto port = free_udp_port();
  Service svc(standalone(port,
                         "max_targets_per_association = 1\nmax_associations_global = 2\n"
                         "target_idle_timeout = \"3s\"\nidle_timeout = \"3s\"\n"));
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  ChunkedClient a(port), b(port), c(port);

  EXPECT_EQ(a.answer(first.port(), "a1"), "a1");
  // One flow per session: a second target of the same client is refused.
  EXPECT_EQ(a.answer(second.port(), "a2"), std::nullopt);
  EXPECT_EQ(stat(st, UdpStat::standalone_rejected), 1u);
  EXPECT_EQ(b.answer(first.port(), "b1"), "b1");
  // Two sessions are the relay's limit: a third client is refused while
  // the first two keep their flows.
  EXPECT_EQ(c.answer(first.port(), "c1"), std::nullopt);
  EXPECT_EQ(stat(st, UdpStat::standalone_rejected), 2u);
  EXPECT_EQ(a.answer(first.port(), "a1 again"), "a1 again");
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_active), 2u);

  // Idle flows are reaped, idle sessions removed; then everyone is served.
  EXPECT_TRUE(eventually([&] { return stat(st, UdpStat::standalone_flows_active) == 0; }));
  EXPECT_EQ(stat(st, UdpStat::standalone_flow_reaps), 2u);
  EXPECT_EQ(a.answer(second.port(), "a2"), "a2");
  EXPECT_EQ(c.answer(first.port(), "c1"), "c1");
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_total), 4u);
  EXPECT_TRUE(svc.stop());
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_active), 0u);
}

// A name that is an IP address meets the rules as that address, as on every
// other path; a real name is not resolved for them.
TEST(StandaloneShadowsocksUdp, ANameThatIsAnAddressIsRoutedAsThatAddress) {
  UdpEcho echo;
  const auto port = free_udp_port();
  Service svc(standalone(port) +
              "[[rules]]\nid = \"loopback\"\nmatch = { destination_cidr = \"127.0.0.0/8\" }\ndirect = true\n"
              "[routing]\ndefault = \"reject\"\n");
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  using corvane::core::TargetAddr;
  using corvane::core::TargetHost;
  struct Case {
    TargetAddr target;
    bool answered;
  };
  const std::vector<Case> cases = {
      {TargetAddr::from_ip(kLoopback, echo.port()), true},
      {TargetAddr{TargetHost{std::string("127.0.0.1")}, echo.port()}, true},
      {TargetAddr{TargetHost{std::string("0x7f.1")}, echo.port()}, true},
      {TargetAddr{TargetHost{std::string("localhost")}, echo.port()}, false},
  };
  ChunkedClient client(port);
  std::uint64_t rejected = 0;
  for (const auto& c : cases) {
    const std::string text = corvane::core::fmt_target_addr(c.target);
    client.send(c.target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    auto got = client.recv();
    ASSERT_EQ(got.has_value(), c.answered) << text;
    if (got) {
      // Answered under the address the name is: the flow's target.
      EXPECT_EQ(got->target, TargetAddr::from_ip(kLoopback, echo.port()));
      EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), text);
    } else {
      EXPECT_EQ(stat(st, UdpStat::standalone_rejected), ++rejected) << text;
    }
  }
  EXPECT_TRUE(svc.stop());
}

// The test plays the target: it reads what the relay sends and answers only
// when told to.
TEST(StandaloneShadowsocksUdp, AFlowWhoseTargetFellSilentIsReplacedAndItsClientStillAnswered) {
  asio::io_context io;
  asio::ip::udp::socket target(io, udp_ep(kLoopback, 0));
  timeval tv{2, 0};
  ::setsockopt(target.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto port = free_udp_port();
  Service svc(standalone(port, "target_idle_timeout = \"1s\"\nidle_timeout = \"60s\"\n"));
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  ChunkedClient client(port);
  auto next_source = [&] {
    std::array<std::uint8_t, 256> b{};
    udp_ep from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    EXPECT_GT(::recvfrom(target.native_handle(), b.data(), b.size(), 0, from.data(), &len), 0);
    from.resize(len);
    return from;
  };

  client.send(target.local_endpoint().port(), "first");
  const auto first = next_source();
  // The client keeps its flow in use past the idle limit while the target
  // says nothing: the flow's pump ends, and the next datagram opens a new
  // flow from another port.
  udp_ep source = first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (source == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.send(target.local_endpoint().port(), "anyone there?");
    source = next_source();
  }
  ASSERT_NE(source, first) << "the silent flow was kept";
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_total), 2u);
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_active), 1u);
  // The new flow hears the target; the replaced one is closed.
  target.send_to(asio::buffer(std::string("late")), first);
  target.send_to(asio::buffer(std::string("here")), source);
  auto got = client.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "here");
  EXPECT_TRUE(svc.stop());
}

// Client sessions that end count for the give-back of freed memory as ended
// associations do: once a burst of them has been swept, a trim is due.
TEST(StandaloneShadowsocksUdp, EndedSessionsCountForTheMemoryGiveBack) {
  UdpEcho echo;
  const auto port = free_udp_port();
  Service svc(standalone(port, "target_idle_timeout = \"1s\"\nidle_timeout = \"1s\"\n"));
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  constexpr std::size_t kClients = corvane::core::TrimTrigger::kMinEnded + 44;
  const auto before = rt::give_back_counts(st);
  corvane::core::TrimTrigger trigger;
  EXPECT_FALSE(trigger.look(before.ended, before.open));
  {
    std::vector<std::unique_ptr<ChunkedClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<ChunkedClient>(port));
      ASSERT_EQ(clients.back()->answer(echo.port(), "x"), "x") << i;
    }
    const auto peak = rt::give_back_counts(st);
    EXPECT_EQ(peak.open - before.open, kClients);
    EXPECT_FALSE(trigger.look(peak.ended, peak.open));
  }
  // Swept between one and two idle periods after their last datagram.
  ASSERT_TRUE(eventually([&] { return rt::give_back_counts(st).ended - before.ended == kClients; }));
  const auto after = rt::give_back_counts(st);
  EXPECT_EQ(after.open, before.open);
  // The look that sees the burst end leaves the trim to the next one, once
  // nothing more has ended.
  EXPECT_FALSE(trigger.look(after.ended, after.open));
  EXPECT_TRUE(trigger.look(after.ended, after.open));
  EXPECT_TRUE(svc.stop());
}

// A SOCKS5 proxy for one UDP association that replies only once told to;
// its UDP relay is a socket of the test's, which sees what the flow sends.
class HeldSocks5Upstream {
public:
  HeldSocks5Upstream() : acceptor_(io_, tcp::endpoint(kLoopback, 0)), relay_(io_, udp_ep(kLoopback, 0)) {
    timeval tv{2, 0};
    ::setsockopt(relay_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket control(io_);
      acceptor_.accept(control, ec);
      if (ec) return;
      {
        std::unique_lock lock(mutex_);
        go_cv_.wait(lock, [&] { return go_; });
      }
      std::array<std::uint8_t, 3> greeting{};
      std::array<std::uint8_t, 10> request{};
      const std::array<std::uint8_t, 2> choice{5, 0};
      const auto port = relay_.local_endpoint().port();
      const std::array<std::uint8_t, 10> reply{
          5, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
      asio::read(control, asio::buffer(greeting), ec);
      if (!ec) asio::write(control, asio::buffer(choice), ec);
      if (!ec) asio::read(control, asio::buffer(request), ec);
      if (!ec) asio::write(control, asio::buffer(reply), ec);
      // The association lives while its control connection does.
      std::array<std::uint8_t, 1> rest{};
      while (!ec) control.read_some(asio::buffer(rest), ec);
    });
  }
  ~HeldSocks5Upstream() {
    reply();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void reply() {
    std::lock_guard lock(mutex_);
    go_ = true;
    go_cv_.notify_all();
  }
  // The payload of the next datagram at the relay; none within 2 s.
  std::optional<std::string> next() {
    std::array<std::uint8_t, 2048> b{};
    const auto n = ::recv(relay_.native_handle(), b.data(), b.size(), 0);
    if (n < 10) return std::nullopt;  // an IPv4 target's SOCKS5 UDP header is 10 bytes
    return std::string(b.begin() + 10, b.begin() + n);
  }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::ip::udp::socket relay_;
  std::mutex mutex_;
  std::condition_variable go_cv_;
  bool go_ = false;
  std::thread thread_;
};

// While a flow is being opened, its client's datagrams wait for it, up to
// its bound, and go out in order once it is open; the rest are dropped.
TEST(StandaloneShadowsocksUdp, DatagramsWaitForTheirFlowWhileItOpensUpToItsBound) {
  HeldSocks5Upstream upstream;
  const auto port = free_udp_port();
  Service svc(standalone(port) + fmt::format("[[upstreams]]\nid = \"held\"\nuri = \"socks5://127.0.0.1:{}\"\n"
                                             "[[upstream_groups]]\nid = \"g\"\nmembers = [\"held\"]\n"
                                             "[routing]\ndefault = \"g\"\n",
                                             upstream.port()));
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  ChunkedClient client(port);
  constexpr std::size_t kSent = corvane::udp::kHeldWhileOpening + 4;
  for (std::size_t i = 0; i < kSent; ++i) client.send(9, std::to_string(i));
  // What could not be held is dropped at once.
  EXPECT_TRUE(
      eventually([&] { return stat(st, UdpStat::standalone_rejected) == kSent - corvane::udp::kHeldWhileOpening; }));
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_total), 0u);
  upstream.reply();
  for (std::size_t i = 0; i < corvane::udp::kHeldWhileOpening; ++i) EXPECT_EQ(upstream.next(), std::to_string(i));
  // Then the flow carries the client's datagrams itself.
  client.send(9, "after");
  EXPECT_EQ(upstream.next(), "after");
  EXPECT_EQ(stat(st, UdpStat::standalone_flows_total), 1u);
  EXPECT_EQ(stat(st, UdpStat::standalone_rejected), kSent - corvane::udp::kHeldWhileOpening);
  EXPECT_TRUE(svc.stop());
}

}  // namespace
