// HTTP/2 CONNECT: which paths may share a pooled connection, the CONNECT
// authority, the listener's reading of a CONNECT target, and the pool's
// purge of unused keys.

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "protocol/http/h2_pool.hpp"
#include "protocol/http/h2_session.hpp"
#include "server/h2_listener.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using corvane::core::ChainHop;
using corvane::core::ConnectOptions;
using corvane::core::HopCredentials;
using corvane::core::ProtocolKind;
using corvane::core::SecretString;
using corvane::protocol::http::new_h2_pool_key;

std::vector<ChainHop> two_hop_chain() {
  ChainHop socks;
  socks.protocols = {ProtocolKind::Socks5};
  socks.host = "10.0.0.1";
  socks.port = 1080;
  ChainHop h2;
  h2.protocols = {ProtocolKind::Http2};
  h2.host = "proxy.example";
  h2.port = 443;
  h2.tls = true;
  h2.credentials = HopCredentials{"u", SecretString("p")};
  return {socks, h2};
}

TEST(H2PoolKey, EveryPartOfThePathSeparatesConnections) {
  const auto base = two_hop_chain();
  const auto base_key = new_h2_pool_key(base, 1, 7, ConnectOptions{});
  EXPECT_EQ(base_key, new_h2_pool_key(two_hop_chain(), 1, 7, ConnectOptions{}));

  struct Case {
    const char* name;
    std::function<void(std::vector<ChainHop>&, std::uint64_t&, ConnectOptions&)> change;
  };
  const std::vector<Case> cases{
      {"earlier hop host", [](auto& c, auto&, auto&) { c[0].host = "10.0.0.2"; }},
      {"earlier hop credentials",
       [](auto& c, auto&, auto&) {
         c[0].credentials = HopCredentials{"a", SecretString("b")};
       }},
      {"first hop local bind", [](auto& c, auto&, auto&) { c[0].local_bind = "127.0.0.2"; }},
      {"first hop options bind",
       [](auto&, auto&, auto& o) {
         o.local_bind = corvane::core::tcp::endpoint(boost::asio::ip::make_address("127.0.0.3"), 0);
       }},
      {"server name", [](auto& c, auto&, auto&) { c[1].tls_server_name = "other.example"; }},
      {"tls flag", [](auto& c, auto&, auto&) { c[1].tls = false; }},
      {"password",
       [](auto& c, auto&, auto&) {
         c[1].credentials = HopCredentials{"u", SecretString("q")};
       }},
      {"no credentials", [](auto& c, auto&, auto&) { c[1].credentials.reset(); }},
      {"scope (another service)", [](auto&, auto& scope, auto&) { scope = 8; }},
  };
  for (const auto& c : cases) {
    auto chain = two_hop_chain();
    std::uint64_t scope = 7;
    ConnectOptions options;
    c.change(chain, scope, options);
    const auto key = new_h2_pool_key(chain, 1, scope, options);
    EXPECT_NE(key, base_key) << c.name;
    EXPECT_NE(key.canonical(), base_key.canonical()) << c.name;
  }

  // The same proxy as first hop is another position, another key.
  std::vector<ChainHop> alone{base[1]};
  EXPECT_NE(new_h2_pool_key(alone, 0, 7, ConnectOptions{}), base_key);
}

TEST(H2PoolKey, KeepsNoPasswordInClear) {
  auto chain = two_hop_chain();
  chain[1].credentials = HopCredentials{"user", SecretString("hunter2-secret")};
  chain[0].credentials = HopCredentials{"first", SecretString("other-secret")};
  const auto text = new_h2_pool_key(chain, 1, 1, ConnectOptions{}).canonical();
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(text.find("other-secret"), std::string::npos);
}

TEST(H2Connect, AuthorityAlwaysCarriesThePort) {
  using corvane::core::parse_target_addr;
  using corvane::protocol::http::h2_connect_authority;
  EXPECT_EQ(h2_connect_authority(*parse_target_addr("example.com:443")), "example.com:443");
  EXPECT_EQ(h2_connect_authority(*parse_target_addr("example.com:8443")), "example.com:8443");
  EXPECT_EQ(h2_connect_authority(*parse_target_addr("[2001:db8::1]:443")), "[2001:db8::1]:443");
  EXPECT_EQ(h2_connect_authority(*parse_target_addr("192.0.2.1:80")), "192.0.2.1:80");
}

TEST(H2Listener, ConnectTargetTable) {
  using corvane::server::h2_connect_target;
  struct Case {
    std::string authority;
    std::optional<std::string> path;
    bool scheme;
    std::optional<std::string> target;  // fmt_target_addr, or nothing for an error
  };
  const std::vector<Case> cases{
      {"example.com:8443", std::nullopt, false, "example.com:8443"},
      {"example.com", std::nullopt, false, "example.com:443"},
      {"[2001:db8::1]:443", std::nullopt, false, "[2001:db8::1]:443"},
      {"[2001:db8::1]", std::nullopt, false, std::nullopt},
      {"example.com:70000", std::nullopt, false, std::nullopt},
      {"", std::nullopt, false, std::nullopt},
      {"", std::string("host.example:99?x=1"), false, "host.example:99"},
      {"", std::string("host.example:99?q=u:p@x"), false, "host.example:99"},
      // A login inside the authority or the path is never taken as a name.
      {"u:pw@127.0.0.1:443", std::nullopt, false, std::nullopt},
      {"pw@example.com", std::nullopt, false, std::nullopt},
      {"", std::string("u:pw@host.example:99"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    auto got = h2_connect_target(c.authority, path, c.scheme);
    if (c.target) {
      ASSERT_TRUE(got.has_value()) << c.authority;
      EXPECT_EQ(corvane::core::fmt_target_addr(*got), *c.target);
    } else {
      EXPECT_FALSE(got.has_value()) << c.authority;
    }
  }
  EXPECT_EQ(h2_connect_target("", std::nullopt, false).error(), "missing H2 CONNECT authority");
}

// A bare HTTP/2 CONNECT server on one accepted connection: every request
// gets 200 and an open stream.
boost::asio::awaitable<void> answer_200(std::shared_ptr<corvane::protocol::http::H2Session> session) {
  for (;;) {
    while (auto st = session->next_request()) session->respond(*st, 200, {}, true);
    if (session->ended()) co_return;
    co_await session->wait_event();
  }
}

corvane::protocol::http::H2PoolKey purge_key(std::string host) {
  corvane::protocol::http::H2PoolKey key;
  key.host = std::move(host);
  key.port = 443;
  key.scope = 0x9e3779b9;  // no hop registry of this process uses it
  return key;
}

TEST(H2Pool, PurgesUnusedKeysOnlyFrom64On) {
  namespace asio = boost::asio;
  namespace http = corvane::protocol::http;
  using corvane::core::tcp;
  asio::io_context io;
  http::clear_h2_pool();
  const corvane::core::TargetAddr target{corvane::core::TargetHost{std::string("example.com")}, 443};

  // One key with a live connection; its tunnel is let go at once.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = http::H2Session::create(
      http::H2Role::Server, std::make_unique<corvane::core::TcpStream>(acceptor.accept()), io.get_executor());
  ASSERT_TRUE(server.has_value());
  asio::co_spawn(
      io, [](auto s) -> asio::awaitable<void> { co_await s->run(); }(*server), asio::detached);
  asio::co_spawn(io, answer_200(*server), asio::detached);
  const auto live = purge_key("live.example");
  auto tunnel = corvane::test::run_on(
      io, http::connect_h2_tunnel(live, std::nullopt, std::make_unique<corvane::core::TcpStream>(std::move(client)),
                                  target));
  ASSERT_TRUE(tunnel.has_value()) << http::fmt_h2_connect_error(tunnel.error());
  tunnel->reset();

  // Keys whose transport never came: a pooled look-up leaves them empty.
  auto touch = [&](const std::string& host) {
    auto found = corvane::test::run_on(io, http::connect_pooled_h2_tunnel(purge_key(host), std::nullopt, target));
    EXPECT_FALSE(found.has_value()) << host;
    // The finished operation's frame, and its hold on the slot, goes now.
    io.restart();
    io.poll();
  };
  for (int i = 0; i < 62; ++i) touch("empty-" + std::to_string(i) + ".example");
  ASSERT_EQ(http::h2_pool_key_count(), 63u);
  touch("empty-62.example");  // 63 keys before the look-up: nothing purged
  EXPECT_EQ(http::h2_pool_key_count(), 64u);
  touch("empty-0.example");  // 64: every unused key goes, then this one returns
  EXPECT_EQ(http::h2_pool_key_count(), 2u);
  EXPECT_EQ(http::h2_pool_connection_count(live), 1u);
  EXPECT_EQ(http::h2_pool_connection_count(purge_key("empty-0.example")), 0u);

  // The kept connection still serves.
  auto again = corvane::test::run_on(io, http::connect_pooled_h2_tunnel(live, std::nullopt, target));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
  again.reset();
  http::clear_h2_pool();
  (*server)->abort();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
