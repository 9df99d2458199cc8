// The UDP relay's own pieces: target policy, answer matching, the hop
// stack's layers, and the upstream SOCKS5 UDP client against scripted
// proxies on loopback.

#include "log/log.hpp"
#include "metrics/stats.hpp"
#include "test_support.hpp"
#include "udp/batch.hpp"
#include "udp/errors.hpp"
#include "udp/flow_table.hpp"
#include "udp/flows.hpp"
#include "udp/pumps.hpp"
#include "udp/socks5_upstream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using namespace corvane;
using udp::Socks5Addr;

Socks5Addr v4(const char* a, std::uint16_t port) { return Socks5Addr::from_ip(make_address(a), port); }
Socks5Addr name(const char* n, std::uint16_t port) { return Socks5Addr::domain(n, port); }

std::string policy(const Socks5Addr& a, bool allow_private) {
  auto r = udp::check_udp_target_policy(a, allow_private);
  return r ? "ok" : udp::fmt_udp_relay_error(r.error());
}

TEST(UdpTargetPolicy, RefusesWhatCannotBeAnsweredAndPrivateNetworksWhenAsked) {
  struct Case {
    Socks5Addr target;
    bool allow_private;
    const char* expected;
  };
  const Case cases[] = {
      {v4("224.0.0.1", 0), true, "port zero not allowed"},
      {name("example.com", 0), true, "port zero not allowed"},
      {v4("224.0.0.1", 53), true, "multicast target not allowed"},
      {v4("255.255.255.255", 53), true, "broadcast target not allowed"},
      {v4("0.0.0.0", 53), true, "unspecified target not allowed"},
      {v4("0.1.2.3", 53), true, "ok"},
      {v4("240.0.0.1", 53), true, "ok"},
      {v4("127.0.0.1", 53), false, "loopback target not allowed"},
      {v4("127.0.0.1", 53), true, "ok"},
      {v4("::ffff:127.0.0.1", 53), false, "private network egress not allowed"},
      {v4("172.15.0.1", 53), false, "ok"},
      {v4("172.16.0.1", 53), false, "private network egress not allowed"},
      {v4("172.31.255.255", 53), false, "private network egress not allowed"},
      {v4("172.32.0.1", 53), false, "ok"},
      {v4("100.64.0.1", 53), false, "ok"},
      {v4("fc00::1", 53), false, "private network egress not allowed"},
      {v4("fd12::1", 53), false, "private network egress not allowed"},
      {v4("fe80::1", 53), false, "private network egress not allowed"},
      {v4("fec0::1", 53), false, "ok"},
      {v4("ff02::1", 53), true, "multicast target not allowed"},
      {v4("::", 53), true, "unspecified target not allowed"},
      {v4("::1", 53), false, "loopback target not allowed"},
      {v4("::ffff:224.0.0.1", 53), false, "ok"},
      {name("localhost", 53), false, "ok"},  // checked once resolved
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy(c.target, c.allow_private), c.expected)
        << protocol::socks::debug_socks5_addr(c.target) << " allow_private=" << c.allow_private;
  // What a name resolved to gets the address rules.
  EXPECT_FALSE(udp::check_udp_address_policy(make_address("10.1.2.3"), 53, false));
  EXPECT_TRUE(udp::check_udp_address_policy(make_address("10.1.2.3"), 53, true));
}

TEST(UdpTargetPolicy, AnswersMatchTheirTarget) {
  struct Case {
    Socks5Addr a, b;
    bool same;
  };
  const Case cases[] = {
      {name("Example.com", 53), name("example.com", 53), false},
      {name("::ffff:10.0.0.1", 53), v4("10.0.0.1", 53), true},
      {v4("10.0.0.1", 53), v4("10.0.0.1", 54), false},
      {v4("192.0.2.1", 53), v4("::ffff:192.0.2.1", 53), true},
      {name("192.0.2.1", 53), v4("192.0.2.1", 53), true},
      {name("example.com", 53), v4("192.0.2.1", 53), false},
      {v4("2001:db8::1", 53), v4("2001:db8::1", 53), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udp::same_udp_target(c.a, c.b), c.same) << protocol::socks::debug_socks5_addr(c.a);
    EXPECT_EQ(udp::same_udp_target(c.b, c.a), c.same);
  }
}

TEST(UdpTargetPolicy, RequestAddressEncoding) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(udp::encode_socks5_request_address(name(std::string(255, 'a').c_str(), 80), out));
  EXPECT_EQ(out.size(), 1u + 1 + 255 + 2);
  out.clear();
  auto too_long = udp::encode_socks5_request_address(name(std::string(256, 'a').c_str(), 80), out);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(udp::fmt_upstream_socks5_udp_error(too_long.error()), "domain too long for SOCKS5 encoding");
  out.clear();
  ASSERT_TRUE(udp::encode_socks5_request_address(v4("0.0.0.0", 0), out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0}));
}

// ---- chains and hop stacks ----

core::ChainHop hop(std::vector<core::ProtocolKind> p, std::string host, std::uint16_t port,
                   std::optional<std::string> user = std::nullopt) {
  core::ChainHop h;
  h.protocols = std::move(p);
  h.host = std::move(host);
  h.port = port;
  if (user) h.credentials = core::HopCredentials{*user, core::SecretString("pw")};
  return h;
}

// Stands in for the Shadowsocks codec: "sealed" is a marker byte, the
// address as text and a NUL, then the payload; one known method.
class MarkerCodec final : public udp::ShadowsocksDatagramCodec {
public:
  std::optional<udp::DatagramMethod> parse_method(std::string_view n) const override {
    if (n == "aes-256-gcm") return udp::DatagramMethod{1};
    return std::nullopt;
  }
  std::vector<std::uint8_t> derive_master_key(udp::DatagramMethod, std::string_view pw) const override {
    return {pw.begin(), pw.end()};
  }
  std::expected<std::vector<std::uint8_t>, std::string> seal(udp::DatagramMethod, std::span<const std::uint8_t>,
                                                             const core::TargetAddr& a,
                                                             std::span<const std::uint8_t> p) const override {
    std::vector<std::uint8_t> out{0xAA};
    const auto text = core::fmt_target_addr(a);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  std::expected<udp::OpenedDatagram, std::string> open(udp::DatagramMethod, std::span<const std::uint8_t>,
                                                       std::span<const std::uint8_t> d) const override {
    if (d.empty() || d[0] != 0xAA) return std::unexpected(std::string("invalid packet"));
    auto nul = std::find(d.begin() + 1, d.end(), 0);
    if (nul == d.end()) return std::unexpected(std::string("invalid packet"));
    auto addr = core::parse_target_addr(std::string(d.begin() + 1, nul));
    if (!addr) return std::unexpected(std::string("invalid address"));
    return udp::OpenedDatagram{*addr, std::vector<std::uint8_t>(nul + 1, d.end())};
  }
};

// Clients choose flow targets (names included): the table's hash is keyed,
// so two tables place the same keys apart and chosen names do not pile up.
TEST(UdpFlowTable, KeysAreHashedUnderTheTablesOwnSeed) {
  udp::FlowKeyHash one;
  udp::FlowKeyHash two;
  std::unordered_map<std::size_t, int> buckets;
  int differing = 0;
  constexpr int kKeys = 4096;
  constexpr std::size_t kBuckets = 1024;
  for (int i = 0; i < kKeys; ++i) {
    udp::FlowKey key{udp::FlowKind::Direct, "", Socks5Addr::domain("a" + std::to_string(i) + ".example", 53)};
    if (one(key) != two(key)) ++differing;
    ++buckets[one(key) % kBuckets];
  }
  EXPECT_GT(differing, kKeys - 4);
  int fullest = 0;
  for (const auto& [bucket, count] : buckets) fullest = std::max(fullest, count);
  EXPECT_LE(fullest, 24);
  EXPECT_GT(buckets.size(), kBuckets / 2);
}

TEST(UdpHopStack, ClassifiesChainsForUdp) {
  using P = core::ProtocolKind;
  using T = udp::UdpUpstreamKindTag;
  MarkerCodec codec;
  struct Case {
    core::UpstreamChain chain;
    bool with_codec;
    T tag;
    std::string label;
  };
  const Case cases[] = {
      {{}, true, T::Unsupported, "direct"},
      {{hop({P::Socks5}, "h", 1)}, true, T::Socks5, ""},
      {{hop({P::Trojan}, "h", 1)}, true, T::Unsupported, "Trojan"},
      {{hop({P::Socks5, P::Http}, "h", 1)}, true, T::Unsupported, "[Socks5, Http]"},
      {{hop({P::ShadowsocksR}, "h", 1)}, true, T::Unsupported, "ShadowsocksR"},
      {{hop({P::Shadowsocks}, "h", 1, "aes-256-gcm")}, true, T::Shadowsocks, ""},
      {{hop({P::Shadowsocks}, "h", 1, "rc4-md5")}, true, T::Unsupported, "Shadowsocks (missing credentials)"},
      {{hop({P::Shadowsocks}, "h", 1)}, true, T::Unsupported, "Shadowsocks (missing credentials)"},
      {{hop({P::Shadowsocks}, "h", 1, "aes-256-gcm")}, false, T::Unsupported, "Shadowsocks (missing credentials)"},
      {{hop({P::Socks5}, "a", 1), hop({P::Shadowsocks}, "b", 2, "aes-256-gcm")}, true, T::Composed, ""},
      {{hop({P::Socks5}, "a", 1), hop({P::Http}, "b", 2)}, true, T::UnsupportedMultiHop, ""},
      {{hop({P::Shadowsocks}, "a", 1, "nope"), hop({P::Socks5}, "b", 2)}, true, T::UnsupportedMultiHop, ""},
  };
  for (const auto& c : cases) {
    const auto k = udp::classify_udp_upstream(c.chain, c.with_codec ? &codec : nullptr);
    EXPECT_EQ(k.tag, c.tag) << c.label;
    EXPECT_EQ(k.label, c.label);
  }
}

TEST(UdpHopStack, WrapsInnermostFirstAndUnwrapsOutermostFirst) {
  using P = core::ProtocolKind;
  MarkerCodec codec;
  const core::UpstreamChain chain{hop({P::Socks5}, "10.0.0.1", 1080), hop({P::Socks5}, "b.example", 1081)};
  auto stack = udp::build_udp_hop_stack(chain, &codec);
  ASSERT_TRUE(stack);
  const auto target = core::TargetAddr::from_ip(make_address("192.0.2.1"), 53);
  const std::vector<std::uint8_t> payload{'h', 'i'};
  const std::vector<core::TargetAddr> relays{core::TargetAddr::from_ip(make_address("10.0.0.2"), 4000)};

  auto wrapped = udp::wrap_udp_hops(*stack, target, payload, relays, &codec);
  ASSERT_TRUE(wrapped);
  // Outer header: hop B's relay address; inner: the target; then the payload.
  const std::vector<std::uint8_t> expected{0, 0, 0, 1,   10, 0, 0, 2, 0x0f, 0xa0, 0,
                                           0, 0, 1, 192, 0,  2, 1, 0, 53,   'h',  'i'};
  EXPECT_EQ(*wrapped, expected);
  auto back = udp::unwrap_udp_hops(*stack, *wrapped, &codec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, target);
  EXPECT_EQ(back->second, payload);

  // Without a relay address for hop B its configured endpoint is named.
  auto by_endpoint = udp::wrap_udp_hops(*stack, target, payload, {}, &codec);
  ASSERT_TRUE(by_endpoint);
  EXPECT_EQ(std::vector<std::uint8_t>(by_endpoint->begin(), by_endpoint->begin() + 5),
            (std::vector<std::uint8_t>{0, 0, 0, 3, 9}));

  // A Shadowsocks layer goes through the codec, both ways.
  auto mixed = udp::build_udp_hop_stack(
      {hop({P::Socks5}, "10.0.0.1", 1080), hop({P::Shadowsocks}, "10.0.0.3", 8388, "aes-256-gcm")}, &codec);
  ASSERT_TRUE(mixed);
  auto sealed = udp::wrap_udp_hops(*mixed, target, payload, {}, &codec);
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)[10], 0xAA);
  auto opened = udp::unwrap_udp_hops(*mixed, *sealed, &codec);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, target);
  EXPECT_EQ(opened->second, payload);

  auto empty_unwrap = udp::unwrap_udp_hops({}, payload, &codec);
  ASSERT_FALSE(empty_unwrap);
  EXPECT_EQ(udp::fmt_udp_hop_error(empty_unwrap.error()), "UDP hop codec failed: empty UDP hop stack");
  EXPECT_EQ(*udp::wrap_udp_hops({}, target, payload, {}, &codec), payload);
  auto bad = udp::unwrap_udp_hops(*stack, std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0, 0, 0, 0, 0}, &codec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(udp::fmt_udp_hop_error(bad.error()), "UDP hop codec failed: fragmentation not supported");
}

TEST(UdpHopStack, BuildRefusesUnusableHops) {
  using P = core::ProtocolKind;
  MarkerCodec codec;
  struct Case {
    core::UpstreamChain chain;
    const char* text;
  };
  const Case cases[] = {
      {{hop({P::Socks5}, "a", 1), hop({P::Shadowsocks}, "b", 2)},
       "Shadowsocks UDP hop is missing credentials or has an invalid method"},
      {{hop({P::Socks5, P::Http}, "a", 1)}, "UDP hop must contain exactly one protocol"},
      {{hop({P::Http}, "a", 1)}, "protocol Http has no UDP implementation"},
  };
  for (const auto& c : cases) {
    auto s = udp::build_udp_hop_stack(c.chain, &codec);
    ASSERT_FALSE(s);
    EXPECT_EQ(udp::fmt_udp_hop_error(s.error()), c.text);
  }
}

// ---- upstream SOCKS5 UDP client ----

// A proxy on loopback that runs `script` on its one connection.
class ScriptedProxy {
public:
  explicit ScriptedProxy(std::function<void(tcp::socket&)> script)
      : acceptor_(io_, tcp::endpoint(make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (!ec) script(s);
    });
  }
  ~ScriptedProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

std::vector<std::uint8_t> take(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  boost::system::error_code ec;
  asio::read(s, asio::buffer(b), ec);
  return b;
}
void give(tcp::socket& s, std::vector<std::uint8_t> b) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(b), ec);
}

std::expected<udp::Socks5UdpUpstream, udp::UpstreamSocks5UdpError> associate(
    asio::io_context& io, std::uint16_t port, std::optional<std::string> user = std::nullopt,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return test::run_on(io, udp::connect_socks5_udp_upstream(hop({core::ProtocolKind::Socks5}, "127.0.0.1", port, user),
                                                           timeout, std::nullopt, nullptr));
}

// ---- response pumps ----

// One pump on a loopback socket, fed by peer sockets; what it hands on is
// recorded, and the sink answers Closed once `closed` is set.
struct PumpRig {
  using Udp = asio::ip::udp;
  asio::io_context io;
  udp::SharedUdpSocket socket = std::make_shared<Udp::socket>(io, Udp::endpoint(make_address("127.0.0.1"), 0));
  std::vector<std::pair<core::TargetAddr, std::vector<std::uint8_t>>> got;
  bool closed = false;
  std::shared_ptr<metrics::UdpRelayStats> stats = std::make_shared<metrics::UdpRelayStats>();

  udp::PumpContext context(Socks5Addr target, bool standalone = false,
                           std::chrono::nanoseconds idle_limit = std::chrono::seconds(30)) {
    return {[this](core::TargetAddr t, std::vector<std::uint8_t> p) {
              got.emplace_back(std::move(t), std::move(p));
              return closed ? udp::UdpRespondResult::Closed : udp::UdpRespondResult::Sent;
            },
            stats,
            std::move(target),
            standalone,
            idle_limit,
            std::make_shared<udp::PumpLife>()};
  }
  Udp::socket peer() { return Udp::socket(io, Udp::endpoint(make_address("127.0.0.1"), 0)); }
  void send(Udp::socket& from, const std::vector<std::uint8_t>& d) {
    from.send_to(asio::buffer(d), socket->local_endpoint());
  }
  // Runs the pump until it has handed on `n` answers (ten seconds at most).
  void run_until(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < n && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(100));
  }
  ~PumpRig() {
    socket->close();
    io.run_for(std::chrono::seconds(5));  // the pump ends with its socket
  }
};

// The log lines written while it lives, at every level.
class PumpLog {
public:
  PumpLog() {
    log::set_filter("trace");
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~PumpLog() {
    log::set_sink(nullptr);
    log::set_filter("info");
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::vector<std::uint8_t> socks5_answer(const Socks5Addr& from, std::string_view payload) {
  std::vector<std::uint8_t> d{0, 0, 0};
  EXPECT_TRUE(udp::encode_socks5_request_address(from, d));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Each upstream path's pump on a rig, with the answers its upstream hands
// back: one SOCKS5 relay, one Shadowsocks server, or a chain of a SOCKS5
// relay and either, whose innermost layer reports the source.
struct UpstreamPath {
  enum Kind { Socks5, Shadowsocks, Socks5ThenShadowsocks, Socks5ThenSocks5 };
  static constexpr Kind kAll[] = {Socks5, Shadowsocks, Socks5ThenShadowsocks, Socks5ThenSocks5};
  static const char* name(Kind k) {
    constexpr const char* names[] = {"SOCKS5", "Shadowsocks", "SOCKS5, then Shadowsocks", "SOCKS5, then SOCKS5"};
    return names[k];
  }

  PumpRig& rig;
  Kind kind;
  std::shared_ptr<MarkerCodec> codec = std::make_shared<MarkerCodec>();
  asio::ip::udp::socket relay = rig.peer();
  udp::UdpHopStack stack;

  UpstreamPath(PumpRig& r, Kind k) : rig(r), kind(k) {
    using P = core::ProtocolKind;
    core::UpstreamChain chain;
    if (kind != Socks5 && kind != Shadowsocks) chain.push_back(hop({P::Socks5}, "127.0.0.1", 1080));
    if (kind == Shadowsocks || kind == Socks5ThenShadowsocks)
      chain.push_back(hop({P::Shadowsocks}, "127.0.0.1", 8388, "aes-256-gcm"));
    if (kind == Socks5ThenSocks5) chain.push_back(hop({P::Socks5}, "127.0.0.1", 1081));
    if (!chain.empty()) stack = *udp::build_udp_hop_stack(chain, codec.get());
  }
  void start(udp::PumpContext ctx) {
    switch (kind) {
      case Socks5:
        asio::co_spawn(rig.io, udp::pump_socks5_responses(rig.socket, relay.local_endpoint(), std::move(ctx)),
                       asio::detached);
        return;
      case Shadowsocks:
        asio::co_spawn(rig.io, udp::pump_shadowsocks_responses(rig.socket, stack, codec, std::move(ctx)),
                       asio::detached);
        return;
      default:
        asio::co_spawn(rig.io,
                       udp::pump_composed_responses(rig.socket, relay.local_endpoint(), stack, codec, std::move(ctx)),
                       asio::detached);
    }
  }
  // What the upstream hands back for an answer from `from`.
  std::vector<std::uint8_t> answer(const Socks5Addr& from, std::string_view payload) {
    if (kind == Socks5) return socks5_answer(from, payload);
    auto d = udp::wrap_udp_hops(stack, protocol::socks::to_target_addr(from),
                                std::vector<std::uint8_t>(payload.begin(), payload.end()), {}, codec.get());
    EXPECT_TRUE(d);
    return *d;
  }
  void send(const Socks5Addr& from, std::string_view payload) { rig.send(relay, answer(from, payload)); }
};

TEST(UdpPumps, Socks5UpstreamKeepsOnlyAnswersFromItsRelayForItsTarget) {
  PumpLog log;
  PumpRig rig;
  auto relay = rig.peer();
  auto stranger = rig.peer();
  const auto target = v4("192.0.2.1", 53);
  asio::co_spawn(rig.io, udp::pump_socks5_responses(rig.socket, relay.local_endpoint(), rig.context(target)),
                 asio::detached);
  rig.send(stranger, socks5_answer(target, "spoofed"));
  rig.send(relay, socks5_answer(v4("192.0.2.2", 53), "other target"));
  rig.send(relay, socks5_answer(target, "answer"));
  rig.run_until(1);
  ASSERT_EQ(rig.got.size(), 1u);
  EXPECT_EQ(text(rig.got[0].second), "answer");
  EXPECT_EQ(log.count("discarding UDP response from unexpected peer"), 1u);
  EXPECT_EQ(log.count("upstream response target mismatch: expected IPv4(192.0.2.1, 53), got IPv4(192.0.2.2, 53)"), 1u);
}

TEST(UdpPumps, ShadowsocksUpstreamTakesAnySourceButOnlyAnswersForItsTarget) {
  using P = core::ProtocolKind;
  PumpLog log;
  PumpRig rig;
  auto codec = std::make_shared<MarkerCodec>();
  auto stack = udp::build_udp_hop_stack({hop({P::Shadowsocks}, "127.0.0.1", 8388, "aes-256-gcm")}, codec.get());
  ASSERT_TRUE(stack);
  auto from_elsewhere = rig.peer();  // not the upstream's address: decryption is the check
  const auto target = v4("192.0.2.1", 53);
  auto sealed = [&](const char* ip, std::string_view payload) {
    auto d = udp::wrap_udp_hops(*stack, core::TargetAddr::from_ip(make_address(ip), 53),
                                std::vector<std::uint8_t>(payload.begin(), payload.end()), {}, codec.get());
    EXPECT_TRUE(d);
    return *d;
  };
  asio::co_spawn(rig.io, udp::pump_shadowsocks_responses(rig.socket, *stack, codec, rig.context(target)),
                 asio::detached);
  rig.send(from_elsewhere, sealed("192.0.2.9", "other target"));
  rig.send(from_elsewhere, {0x00, 1, 2, 3});  // does not open
  rig.send(from_elsewhere, sealed("::ffff:192.0.2.1", "mapped"));
  rig.send(from_elsewhere, sealed("192.0.2.1", "answer"));
  rig.run_until(2);
  ASSERT_EQ(rig.got.size(), 2u);
  EXPECT_EQ(text(rig.got[0].second), "mapped");
  EXPECT_EQ(core::fmt_target_addr(rig.got[0].first), "[::ffff:192.0.2.1]:53");  // as decrypted
  EXPECT_EQ(text(rig.got[1].second), "answer");
  EXPECT_EQ(log.count("shadowsocks upstream response target mismatch: expected IPv4(192.0.2.1, 53), got "
                      "TargetAddr { host: Ip(192.0.2.9), port: 53 }"),
            1u);
}

TEST(UdpPumps, AnUpstreamsAnswerToANameIsTheNamesWhenItComesFromItsPort) {
  struct Case {
    Socks5Addr target, reported;
    bool taken;
  };
  const Case cases[] = {
      {name("vm", 47001), v4("127.0.0.1", 47001), true},
      {name("vm", 47001), v4("2001:db8::1", 47001), true},
      {name("vm", 47001), name("vm.example", 47001), true},
      {name("vm", 47001), v4("127.0.0.1", 47002), false},
      // Address targets keep the exact match.
      {v4("127.0.0.1", 47001), v4("127.0.0.2", 47001), false},
      {v4("127.0.0.1", 47001), v4("::ffff:127.0.0.1", 47001), true},
      {v4("127.0.0.1", 47001), name("vm", 47001), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(udp::answers_flow_target(c.target, c.reported), c.taken)
        << protocol::socks::debug_socks5_addr(c.target) << " <- " << protocol::socks::debug_socks5_addr(c.reported);

  // On every upstream path: only the target's answers are handed on, an
  // address target's as reported, a name's under the name, as on a direct
  // flow.
  struct Answer {
    Socks5Addr from;
    const char* payload;
  };
  const Answer answers[] = {{v4("127.0.0.1", 47002), "other port"},
                            {v4("127.0.0.2", 47001), "other address"},
                            {v4("127.0.0.2", 47002), "other address and port"},
                            {v4("::ffff:127.0.0.1", 47001), "mapped"},
                            {v4("127.0.0.1", 47001), "own"}};
  struct Target {
    Socks5Addr target;
    std::vector<std::string> taken;  // payload, then the source handed on
  };
  const Target targets[] = {
      {name("vm", 47001), {"other address", "vm:47001", "mapped", "vm:47001", "own", "vm:47001"}},
      {v4("127.0.0.1", 47001), {"mapped", "[::ffff:127.0.0.1]:47001", "own", "127.0.0.1:47001"}},
  };
  for (const auto kind : UpstreamPath::kAll) {
    for (const auto& t : targets) {
      SCOPED_TRACE(std::string(UpstreamPath::name(kind)) + " to " + protocol::socks::debug_socks5_addr(t.target));
      PumpLog log;
      PumpRig rig;
      UpstreamPath path(rig, kind);
      path.start(rig.context(t.target));
      for (const auto& a : answers) path.send(a.from, a.payload);
      rig.run_until(t.taken.size() / 2);
      rig.io.run_for(std::chrono::milliseconds(50));  // nothing more comes
      std::vector<std::string> got;
      for (const auto& g : rig.got) {
        got.push_back(text(g.second));
        got.push_back(core::fmt_target_addr(g.first));
      }
      EXPECT_EQ(got, t.taken);
      EXPECT_EQ(log.count("response target mismatch: expected " + protocol::socks::debug_socks5_addr(t.target)),
                std::size(answers) - t.taken.size() / 2);
    }
  }
}

TEST(UdpPumps, ComposedStacksTakeAnySourceBehindAnOuterShadowsocksLayer) {
  using P = core::ProtocolKind;
  auto codec = std::make_shared<MarkerCodec>();
  struct Case {
    const char* what;
    core::UpstreamChain chain;
    bool stranger_kept;
  };
  const Case cases[] = {
      {"Shadowsocks, then SOCKS5",
       {hop({P::Shadowsocks}, "127.0.0.1", 8388, "aes-256-gcm"), hop({P::Socks5}, "b", 1)},
       true},
      // Nothing but the source vouches for a bare SOCKS5 header.
      {"SOCKS5, then Shadowsocks", {hop({P::Socks5}, "a", 1), hop({P::Shadowsocks}, "b", 2, "aes-256-gcm")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PumpLog log;
    PumpRig rig;
    auto stack = udp::build_udp_hop_stack(c.chain, codec.get());
    ASSERT_TRUE(stack);
    auto relay = rig.peer();
    auto stranger = rig.peer();
    auto answer = [&](std::string_view payload) {
      auto d = udp::wrap_udp_hops(*stack, core::TargetAddr::from_ip(make_address("192.0.2.1"), 53),
                                  std::vector<std::uint8_t>(payload.begin(), payload.end()), {}, codec.get());
      EXPECT_TRUE(d);
      return *d;
    };
    asio::co_spawn(rig.io,
                   udp::pump_composed_responses(rig.socket, relay.local_endpoint(), *stack, codec,
                                                rig.context(v4("192.0.2.1", 53))),
                   asio::detached);
    rig.send(stranger, answer("from elsewhere"));
    rig.send(relay, answer("from the relay"));
    rig.run_until(c.stranger_kept ? 2 : 1);
    std::vector<std::string> payloads;
    for (const auto& g : rig.got) payloads.push_back(text(g.second));
    if (c.stranger_kept) {
      EXPECT_EQ(payloads, (std::vector<std::string>{"from elsewhere", "from the relay"}));
    } else {
      EXPECT_EQ(payloads, (std::vector<std::string>{"from the relay"}));
    }
    EXPECT_EQ(log.count("discarding UDP response from unexpected peer"), c.stranger_kept ? 0u : 1u);
  }
}

TEST(UdpPumps, AClosedChannelDropsSilentlyOnlyOnAStandaloneDirectFlow) {
  struct Case {
    const char* what;
    bool standalone;
    bool direct;
    std::size_t logged;
  };
  const Case cases[] = {
      {"association, direct", false, true, 1},
      {"standalone, direct", true, true, 0},
      {"association, SOCKS5", false, false, 1},
      {"standalone, SOCKS5", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PumpLog log;
    PumpRig rig;
    rig.closed = true;
    auto target = rig.peer();
    const auto addr = Socks5Addr::from_ip(target.local_endpoint().address(), target.local_endpoint().port());
    if (c.direct) {
      rig.socket->connect(target.local_endpoint());
      asio::co_spawn(rig.io, udp::pump_direct_responses(rig.socket, rig.context(addr, c.standalone)), asio::detached);
      rig.send(target, {'a'});
      rig.send(target, {'b'});
    } else {
      asio::co_spawn(rig.io,
                     udp::pump_socks5_responses(rig.socket, target.local_endpoint(), rig.context(addr, c.standalone)),
                     asio::detached);
      rig.send(target, socks5_answer(addr, "a"));
      rig.send(target, socks5_answer(addr, "b"));
    }
    rig.run_until(2);  // a closed channel does not end the pump
    EXPECT_EQ(rig.got.size(), 2u);
    EXPECT_EQ(log.count("udp relay: response channel closed, dropping datagram"), 2 * c.logged);
    EXPECT_EQ(metrics::udp_stat(*rig.stats, metrics::UdpStat::dropped_packets), 0u);
  }
}

TEST(UdpPumps, OnlyAnswersThePumpAcceptsPutOffTheIdleLimit) {
  // What arrives every 50 ms, for twice the limit; only what the flow takes
  // as its target's answer keeps the pump running.
  enum class Feed { Direct, Accepted, Stranger, OtherTarget, Undecryptable };
  struct Case {
    const char* what;
    UpstreamPath::Kind path;
    Feed feed;
  };
  const Case cases[] = {
      {"direct, from the target", UpstreamPath::Socks5, Feed::Direct},
      {"SOCKS5, the target's answers", UpstreamPath::Socks5, Feed::Accepted},
      {"SOCKS5, from another source than the relay", UpstreamPath::Socks5, Feed::Stranger},
      {"SOCKS5, for another target", UpstreamPath::Socks5, Feed::OtherTarget},
      {"Shadowsocks, the target's answers", UpstreamPath::Shadowsocks, Feed::Accepted},
      {"Shadowsocks, undecryptable", UpstreamPath::Shadowsocks, Feed::Undecryptable},
      {"Shadowsocks, for another target", UpstreamPath::Shadowsocks, Feed::OtherTarget},
      {"chain, the target's answers", UpstreamPath::Socks5ThenShadowsocks, Feed::Accepted},
      {"chain, for another target", UpstreamPath::Socks5ThenShadowsocks, Feed::OtherTarget},
      {"chain of SOCKS5, for another target", UpstreamPath::Socks5ThenSocks5, Feed::OtherTarget},
  };
  constexpr auto limit = std::chrono::milliseconds(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PumpRig rig;
    UpstreamPath path(rig, c.path);
    auto stranger = rig.peer();
    const auto target = v4("192.0.2.1", 53);
    auto context = rig.context(target, false, limit);
    const auto life = context.life;
    if (c.feed == Feed::Direct) {
      rig.socket->connect(path.relay.local_endpoint());
      asio::co_spawn(rig.io, udp::pump_direct_responses(rig.socket, std::move(context)), asio::detached);
    } else {
      path.start(std::move(context));
    }
    const bool kept = c.feed == Feed::Direct || c.feed == Feed::Accepted;
    for (int i = 0; i < 16; ++i) {
      switch (c.feed) {
        case Feed::Direct: rig.send(path.relay, {'d'}); break;
        case Feed::Accepted: path.send(target, "answer"); break;
        case Feed::Stranger: rig.send(stranger, path.answer(target, "spoofed")); break;
        case Feed::OtherTarget: path.send(v4("192.0.2.1", 54), "other target"); break;
        case Feed::Undecryptable: rig.send(path.relay, {0x00, 1, 2, 3}); break;
      }
      rig.io.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(life->has_ended(), !kept);
    EXPECT_EQ(rig.got.size(), kept ? 16u : 0u);
    // Silence ends every pump.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!life->has_ended() && std::chrono::steady_clock::now() < end)
      rig.io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(life->has_ended());
  }
}

TEST(UpstreamSocks5Udp, RefusalsCarryTheirOwnTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::function<void(tcp::socket&)> script;
    const char* text;
  };
  const std::vector<std::uint8_t> ok_assoc_request{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"no acceptable method", std::nullopt,
       [](tcp::socket& s) {
         take(s, 3);
         give(s, {5, 0xff});
       },
       "SOCKS5 method negotiation rejected"},
      {"login asked of a hop without one", std::nullopt,
       [](tcp::socket& s) {
         take(s, 3);
         give(s, {5, 2});
       },
       "SOCKS5 method negotiation rejected"},
      {"login refused", "u",
       [](tcp::socket& s) {
         EXPECT_EQ(take(s, 4), (std::vector<std::uint8_t>{5, 2, 0, 2}));
         give(s, {5, 2});
         EXPECT_EQ(take(s, 6), (std::vector<std::uint8_t>{1, 1, 'u', 2, 'p', 'w'}));
         give(s, {1, 1});
       },
       "SOCKS5 authentication failed"},
      {"associate refused", std::nullopt,
       [&](tcp::socket& s) {
         take(s, 3);
         give(s, {5, 0});
         EXPECT_EQ(take(s, 10), ok_assoc_request);
         give(s, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
       },
       "SOCKS5 UDP ASSOCIATE rejected: 7"},
      {"wrong version in the reply", std::nullopt,
       [](tcp::socket& s) {
         take(s, 3);
         give(s, {5, 0});
         take(s, 10);
         give(s, {4, 0, 0, 1});
       },
       "malformed SOCKS5 reply"},
      {"empty relay name", std::nullopt,
       [](tcp::socket& s) {
         take(s, 3);
         give(s, {5, 0});
         take(s, 10);
         give(s, {5, 0, 0, 3, 0});
       },
       "UDP relay address invalid"},
      {"closed after the greeting", std::nullopt, [](tcp::socket& s) { take(s, 3); }, "I/O error: early eof"},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy(c.script);
    asio::io_context io;
    auto r = associate(io, proxy.port(), c.user);
    ASSERT_FALSE(r) << c.name;
    const auto text = udp::fmt_upstream_socks5_udp_error(r.error());
    if (std::string_view(c.text).starts_with("I/O error"))
      EXPECT_TRUE(text.starts_with("I/O error: ")) << c.name << ": " << text;
    else
      EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(UpstreamSocks5Udp, UnspecifiedRelayBecomesTheProxyAndTheKeeperFollowsTheControlConnection) {
  std::promise<void> send_byte;
  auto later = send_byte.get_future();
  ScriptedProxy proxy([&](tcp::socket& s) {
    take(s, 3);
    give(s, {5, 0});
    take(s, 10);
    give(s, {5, 0, 0, 1, 0, 0, 0, 0, 0x9c, 0x40});  // 0.0.0.0:40000
    later.wait();
    give(s, {0});
    take(s, 1);  // until we close
  });
  asio::io_context io;
  auto r = associate(io, proxy.port());
  ASSERT_TRUE(r) << udp::fmt_upstream_socks5_udp_error(r.error());
  EXPECT_EQ(r->relay_addr, asio::ip::udp::endpoint(make_address("127.0.0.1"), 40000));
  EXPECT_TRUE(r->socket->local_endpoint().address().is_unspecified());
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(r->control_token.is_cancelled());
  send_byte.set_value();
  for (int i = 0; i < 100 && !r->control_token.is_cancelled(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(r->control_token.is_cancelled());
}

TEST(UpstreamSocks5Udp, HopChecksAndDeadline) {
  asio::io_context io;
  auto multi = test::run_on(
      io, udp::connect_socks5_udp_upstream(hop({core::ProtocolKind::Http, core::ProtocolKind::Socks5}, "127.0.0.1", 1),
                                           std::chrono::seconds(0), std::nullopt, nullptr));
  ASSERT_FALSE(multi);
  EXPECT_EQ(udp::fmt_upstream_socks5_udp_error(multi.error()), "unsupported multi-hop chain");
  auto socks4 = test::run_on(io, udp::connect_socks5_udp_upstream(hop({core::ProtocolKind::Socks4}, "127.0.0.1", 1),
                                                                  std::chrono::seconds(0), std::nullopt, nullptr));
  ASSERT_FALSE(socks4);
  EXPECT_EQ(udp::fmt_upstream_socks5_udp_error(socks4.error()), "unsupported protocol");

  std::promise<void> release;
  auto done = release.get_future();
  ScriptedProxy silent([&](tcp::socket&) { done.wait(); });
  auto timed_out = associate(io, silent.port(), std::nullopt, std::chrono::milliseconds(200));
  release.set_value();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(udp::fmt_upstream_socks5_udp_error(timed_out.error()), "handshake timed out");
}

}  // namespace

namespace {

// Batched sends and receives keep every datagram whole and in order: runs
// of equal sizes leave segmented, past the segment and byte limits of one
// send, and mixed with odd sizes and an empty datagram.
TEST(UdpBatches, DatagramsStayWholeAndInOrderBothWays) {
  asio::io_context io;
  asio::ip::udp::socket from(io, asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  asio::ip::udp::socket to(io, asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  to.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  from.non_blocking(true);
  to.non_blocking(true);
  std::vector<std::vector<std::uint8_t>> sent;
  auto add = [&](std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::uint8_t> d(size);
      for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>(sent.size() + k);
      sent.push_back(std::move(d));
    }
  };
  add(130, 1200);  // past 64 segments and 60000 bytes per send
  add(3, 500);
  add(1, 7);
  add(1, 0);
  add(70, 3);
  add(2, 9000);
  udp::SendBatch batch;
  for (const auto& d : sent) batch.add(d);
  const auto peer = to.local_endpoint();
  std::size_t done = 0;
  for (int tries = 0; done < batch.size() && tries < 1000; ++tries) {
    const auto r = batch.send(from.native_handle(), done, &peer);
    ASSERT_EQ(r.failed, 0u) << r.error.message();
    done += r.sent;
  }
  ASSERT_EQ(done, sent.size());

  std::vector<std::vector<std::uint8_t>> received;
  for (int tries = 0; received.size() < sent.size() && tries < 1000; ++tries) {
    auto got = udp::receive_batch(to.native_handle(), 65536);
    ASSERT_TRUE(got);
    for (std::size_t i = 0; i < *got; ++i) {
      const auto d = udp::batch_datagram(i);
      received.emplace_back(d.begin(), d.end());
      EXPECT_EQ(udp::batch_source(i), from.local_endpoint());
    }
    if (*got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(received, sent);
}

}  // namespace
