// The Shadowsocks hop handler as the registry holds it: the counts it moves
// and the active-flow gauge that lives as long as the stream it returned.

#include "proto_test_support.hpp"
#include "server/hop_registry.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::core::ProtocolKind;

// The lookup must find a handler, because its result is dereferenced at once. The reference
// returned belongs to the registry, so the registry has to outlive it.
const corvane::core::HopHandler& ss_handler(const corvane::core::HopRegistry& r) {
  const ProtocolKind want[] = {ProtocolKind::Shadowsocks};
  return **corvane::core::find_protocol_handler(r.handlers, want);
}

// The cipher method sits in the credentials beside the password. Each test hands the handler a
// stream that is already connected, so the port of 1 needs no listener.
corvane::core::ChainHop ss_hop(std::string method) {
  corvane::core::ChainHop hop;
  hop.protocols = {ProtocolKind::Shadowsocks};
  hop.credentials = corvane::core::HopCredentials{std::move(method), corvane::core::SecretString("pw")};
  hop.host = "127.0.0.1";
  hop.port = 1;
  return hop;
}

}  // namespace

TEST(ShadowsocksHopHandler, ActiveFlowFollowsTheStreamAndCountsMove) {
  auto stats = std::make_shared<corvane::metrics::ShadowsocksStats>();
  const auto registry = corvane::server::build_hop_registry(nullptr, stats);
  const auto& handler = ss_handler(registry);
  const auto target = corvane::core::TargetAddr::from_ip(boost::asio::ip::make_address("192.0.2.1"), 80);

  auto pair = ptest::loopback_pair();
  auto hop = ss_hop("aes-128-gcm");
  auto r = ptest::run(handler.connect(std::move(pair.stream), target, hop, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(stats->tcp_upstream_sessions_total.load(), 1u);
  EXPECT_EQ(stats->tcp_active_flows.load(), 1u);
  // Dropping the stream is what lowers the gauge; the session total stays at 1, as the last check
  // of the test relies on.
  r->reset();
  EXPECT_EQ(stats->tcp_active_flows.load(), 0u);

  // The upper-case spelling shows that the refusal quotes the method as configured, not a
  // normalised form.
  auto refused = ss_hop("AES-256-CFB");
  auto pair2 = ptest::loopback_pair();
  auto bad = ptest::run(handler.connect(std::move(pair2.stream), target, refused, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->text(),
            "legacy stream cipher 'AES-256-CFB' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
            "chacha20-ietf-poly1305)");
  EXPECT_EQ(stats->tcp_unsupported_method_rejects.load(), 1u);
  // A refused hop hands out no stream that could lower the gauge later, so it must not leave the
  // gauge raised.
  EXPECT_EQ(stats->tcp_active_flows.load(), 0u);

  // A registry without statistics serves the same hop and counts nothing.
  const auto plain = corvane::server::build_hop_registry(nullptr);
  auto pair3 = ptest::loopback_pair();
  auto again = ptest::run(ss_handler(plain).connect(std::move(pair3.stream), target, hop, 0));
  EXPECT_TRUE(again);
  // Two connections have succeeded by now, but only the first went through a registry that holds
  // these statistics.
  EXPECT_EQ(stats->tcp_upstream_sessions_total.load(), 1u);
}
