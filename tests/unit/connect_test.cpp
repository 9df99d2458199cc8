#include "core/connect.hpp"
#include "core/chain.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <chrono>

using namespace corvane::core;
namespace asio = boost::asio;

namespace {

// Runs coroutines to completion, bounded in time. The io_context is shared
// and lives as long as the test, so sockets it hands out may outlive a run.
asio::io_context& test_io() {
  static asio::io_context io;
  return io;
}

template <class T>
T run_bounded(asio::awaitable<T> aw) {
  auto& io = test_io();
  io.restart();
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run_for(std::chrono::seconds(10));
  if (!out) ADD_FAILURE() << "operation did not finish in time";
  return std::move(*out);
}

IpAddr ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace

TEST(ReservedRanges, Table) {
  struct Case {
    const char* addr;
    bool reserved;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.1.1", true},
      {"100.64.0.1", true},
      {"100.128.0.1", false},
      {"0.0.0.0", true},
      {"192.0.2.7", true},
      {"198.51.100.1", true},
      {"203.0.113.9", true},
      {"198.18.0.1", true},
      {"198.19.255.1", true},
      {"198.20.0.1", false},
      {"224.0.0.1", true},
      {"239.1.1.1", true},
      {"255.255.255.255", true},
      {"240.0.0.1", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"2001:2::1", true},
      {"3fff::1", true},
      {"100::1", true},
      {"2606:4700::1111", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::808:808", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_or_private_ip(ip(c.addr)), c.reserved) << c.addr;
  }
}

class ConnectTest : public ::testing::Test {
protected:
  // A listener on loopback that accepts one connection and keeps it.
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(ip("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  asio::io_context listen_io_;
  tcp::acceptor acceptor_{listen_io_};
  std::uint16_t port_ = 0;
};

TEST_F(ConnectTest, LiteralLoopbackConnectsWhenChecksAreOff) {
  auto r = run_bounded(connect_target(TargetAddr::from_ip(ip("127.0.0.1"), port_), {}));
  ASSERT_TRUE(r.has_value()) << fmt_connect_error(r.error());
  ASSERT_NE((*r)->raw_tcp_socket(), nullptr);
  EXPECT_EQ((*r)->raw_tcp_socket()->remote_endpoint().port(), port_);
}

TEST_F(ConnectTest, ReservedChecks) {
  auto literal = TargetAddr::from_ip(ip("127.0.0.1"), port_);
  auto by_name = target_addr_from_host_port("localhost", port_).value();

  ConnectOptions literal_on;
  literal_on.refuse_reserved_literal = true;
  auto r = run_bounded(connect_target(literal, literal_on));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_connect_error(r.error()), "reserved or private target IP: 127.0.0.1");

  // The literal switch does not cover names, and the resolved switch does not
  // cover literals: direct routes pass resolved on, literal off.
  auto name_ok = run_bounded(connect_target(by_name, literal_on));
  EXPECT_TRUE(name_ok.has_value());
  ConnectOptions resolved_on;
  resolved_on.refuse_reserved_resolved = true;
  EXPECT_TRUE(run_bounded(connect_target(literal, resolved_on)).has_value());

  auto name_refused = run_bounded(connect_target(by_name, resolved_on));
  ASSERT_FALSE(name_refused.has_value());
  EXPECT_EQ(name_refused.error().kind, ConnectErrorKind::ReservedTarget);
  EXPECT_TRUE(fmt_connect_error(name_refused.error()).starts_with("reserved or private target IP: "));
}

TEST_F(ConnectTest, RefusedPortAndUnknownName) {
  acceptor_.close();  // nothing listens there any more
  auto refused = run_bounded(connect_target(TargetAddr::from_ip(ip("127.0.0.1"), port_), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt_connect_error(refused.error()), "connection refused");

  auto dns = run_bounded(connect_target(target_addr_from_host_port("no-such-host.invalid", 80).value(), {}));
  ASSERT_FALSE(dns.has_value());
  EXPECT_EQ(dns.error().kind, ConnectErrorKind::Dns);
  EXPECT_TRUE(fmt_connect_error(dns.error()).starts_with("DNS resolution failed: ")) << fmt_connect_error(dns.error());
}

TEST_F(ConnectTest, LocalBindIsUsed) {
  ConnectOptions opts;
  opts.local_bind = parse_local_bind("127.0.0.1");
  ASSERT_TRUE(opts.local_bind.has_value());
  auto r = run_bounded(connect_target(TargetAddr::from_ip(ip("127.0.0.1"), port_), opts));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->raw_tcp_socket()->local_endpoint().address(), ip("127.0.0.1"));

  ConnectOptions wrong_family;
  wrong_family.local_bind = parse_local_bind("::1");
  auto bad = run_bounded(connect_target(TargetAddr::from_ip(ip("127.0.0.1"), port_), wrong_family));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ConnectErrorKind::Io);
  EXPECT_TRUE(fmt_connect_error(bad.error()).starts_with("IO error: "));

  EXPECT_TRUE(parse_local_bind("[::1]:0").has_value());
  EXPECT_TRUE(parse_local_bind("0.0.0.0:4000").has_value());
  EXPECT_FALSE(parse_local_bind("localhost").has_value());
  EXPECT_FALSE(parse_local_bind("").has_value());
}

TEST(ChainValidation, FirstFailureWins) {
  auto hop = [](std::vector<ProtocolKind> p, std::string host, std::uint16_t port, bool tls = false,
                bool insecure = false) {
    ChainHop h;
    h.protocols = std::move(p);
    h.host = std::move(host);
    h.port = port;
    h.tls = tls;
    h.insecure = insecure;
    return h;
  };
  using P = ProtocolKind;
  struct Case {
    std::vector<ChainHop> hops;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {{}, "chain is empty, at least one hop is required"},
      {{hop({P::Socks5}, "h", 1)}, ""},
      {{hop({P::Unix}, "/run/p.sock", 0)}, ""},
      {{hop({}, "h", 1)}, "invalid chain: hop 0: no protocols specified"},
      {{hop({P::Http}, "h", 1), hop({P::Http}, "", 2)}, "invalid chain: hop 1: empty endpoint host"},
      {{hop({P::Http}, "h", 0)}, "invalid chain: hop 0: port cannot be 0"},
      {{hop({P::Http}, "h", 1, false, true)}, "invalid chain: hop 0: insecure=true requires tls=true"},
      {{hop({P::Http}, "h", 1, true, true)}, ""},
      // Every check of hop 0 runs before hop 1.
      {{hop({P::Http}, "h", 0), hop({}, "", 0)}, "invalid chain: hop 0: port cannot be 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_chain_hops(c.hops);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << fmt_chain_error(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(fmt_chain_error(r.error()), c.error);
    }
  }
}

TEST(ChainError, Texts) {
  ChainError connect;
  connect.kind = ChainErrorKind::ConnectFailed;
  connect.hop = 0;
  connect.target = "10.0.0.1:1080";
  connect.connect = ConnectError{ConnectErrorKind::ConnectionRefused, {}, {}, {}};
  EXPECT_EQ(fmt_chain_error(connect), "hop 0: connection to 10.0.0.1:1080 failed: connection refused");

  ChainError hs;
  hs.kind = ChainErrorKind::HandshakeFailed;
  hs.hop = 1;
  hs.protocol = "Socks5";
  hs.error = std::make_shared<TextHopError>("authentication failed");
  EXPECT_EQ(fmt_chain_error(hs), "hop 1: Socks5 handshake failed: authentication failed");
}
