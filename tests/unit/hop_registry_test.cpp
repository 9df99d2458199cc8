#include "server/hop_registry.hpp"
#include "server/passthrough_hops.hpp"
#include "tls/stream.hpp"

#include "test_support.hpp"
#include "tls_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::core;
namespace asio = boost::asio;
using server::HopTlsWrapper;
using test::TestPki;

namespace {

const std::vector<std::string> kH2{"h2", "http/1.1"};

std::shared_ptr<const tls::TlsClientConfig> test_ca_config() {
  tls::TlsClientSettings s;
  s.pem_roots = *tls::load_pem_root_store(TestPki::get().ca_pem());
  return *tls::build_tls_client_config(s);
}

const HopTlsWrapper& wrapper_of(const HopRegistry& r) {
  auto* w = dynamic_cast<const HopTlsWrapper*>(r.tls_wrapper.get());
  if (!w) throw std::runtime_error("registry without the hop TLS wrapper");
  return *w;
}

}  // namespace

TEST(HopRegistry, BuildsItsOwnConfigurationsWhenNoneIsGiven) {
  auto registry = server::build_hop_registry(nullptr);
  ASSERT_NE(registry.shared_tls_config, nullptr);
  EXPECT_TRUE(registry.shared_tls_config->alpn().empty());
  const auto& wrapper = wrapper_of(registry);
  EXPECT_EQ(wrapper.verify_config(), registry.shared_tls_config);
  ASSERT_NE(wrapper.verify_h2_config(), nullptr);
  EXPECT_EQ(wrapper.verify_h2_config()->alpn(), kH2);

  std::vector<ProtocolKind> kinds;
  for (const auto& h : registry.handlers) kinds.push_back(h->protocol());
  EXPECT_EQ(kinds, (std::vector<ProtocolKind>{ProtocolKind::Http, ProtocolKind::HttpOnly, ProtocolKind::Socks5,
                                              ProtocolKind::Socks4, ProtocolKind::Shadowsocks, ProtocolKind::Trojan,
                                              ProtocolKind::WebSocket, ProtocolKind::ShadowsocksR, ProtocolKind::Raw,
                                              ProtocolKind::Unix, ProtocolKind::Http2}));

  // Registry order decides, not the hop's order.
  const ProtocolKind unix_then_raw[] = {ProtocolKind::Unix, ProtocolKind::Raw};
  auto found = find_protocol_handler(registry.handlers, unix_then_raw);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->protocol(), ProtocolKind::Raw);
  for (auto lonely : {ProtocolKind::Http3, ProtocolKind::Quic, ProtocolKind::Ssh}) {
    auto none = find_protocol_handler(registry.handlers, std::span(&lonely, 1));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), fmt::format("no handler for protocols: [{}]", protocol_kind_name(lonely)));
  }
}

TEST(HopRegistry, SharesTheCallersConfigurationAndBuildsNoVariant) {
  auto mine = test_ca_config();
  auto registry = server::build_hop_registry(mine);
  EXPECT_EQ(registry.shared_tls_config, mine);
  const auto& wrapper = wrapper_of(registry);
  EXPECT_EQ(wrapper.verify_config(), mine);
  EXPECT_EQ(wrapper.verify_h2_config(), nullptr);

  // HTTP/2 hops then get a configuration of their own, made once.
  auto h2 = wrapper.choose_config(kH2, false);
  ASSERT_TRUE(h2.has_value());
  EXPECT_NE(*h2, mine);
  EXPECT_EQ((*h2)->alpn(), kH2);
  EXPECT_EQ(*wrapper.choose_config(kH2, false), *h2);
}

TEST(HopRegistry, WrapperChoosesTheConfigurationByAlpn) {
  auto registry = server::build_hop_registry(nullptr);
  const auto& wrapper = wrapper_of(registry);
  EXPECT_EQ(*wrapper.choose_config(std::nullopt, false), wrapper.verify_config());
  EXPECT_EQ(*wrapper.choose_config(std::vector<std::string>{}, false), wrapper.verify_config());
  EXPECT_EQ(*wrapper.choose_config(kH2, false), wrapper.verify_h2_config());

  for (const std::vector<std::string>& other : {std::vector<std::string>{"http/1.1"}, std::vector<std::string>{"h2"},
                                                std::vector<std::string>{"http/1.1", "h2"}}) {
    auto fresh = wrapper.choose_config(other, false);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ((*fresh)->alpn(), other) << "offers exactly the list asked for";
    EXPECT_EQ(*wrapper.choose_config(other, false), *fresh) << "built once, then shared";
  }

  for (const auto& alpn : {std::optional<std::vector<std::string>>{}, std::optional(kH2)}) {
    auto insecure = wrapper.choose_config(alpn, true);
    ASSERT_FALSE(insecure.has_value());
    EXPECT_EQ(tls::fmt_tls_transport_error(insecure.error()), "insecure TLS requires the insecure-tls feature");
  }

  // Without a shared configuration (it could not be built) the wrapper
  // still works: it builds what a handshake needs.
  HopTlsWrapper bare(nullptr, nullptr, nullptr, nullptr);
  auto built = bare.choose_config(std::nullopt, false);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE((*built)->alpn().empty());
}

TEST(HopRegistry, WrapHandshakesOverAHopAndReportsRefusals) {
  const auto& pki = TestPki::get();
  auto server_settings = tls::with_certificate_chain_pem({}, pki.server_pem());
  server_settings = tls::with_private_key_pem(std::move(*server_settings), pki.server_key());
  auto server_config = *tls::build_tls_server_config(*server_settings);
  auto registry = server::build_hop_registry(test_ca_config());

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              io,
              [s = std::move(socket), &server_config]() mutable -> awaitable<void> {
                auto tls = co_await tls::accept_tls(std::make_unique<TcpStream>(std::move(s)), server_config);
                if (!tls) co_return;
                (void)co_await write_all(**tls, as_bytes("ok"));
                std::array<std::byte, 16> buf;
                (void)co_await (*tls)->read_some(buf);
              },
              asio::detached);
        }
      },
      asio::detached);

  struct Case {
    const char* name;
    bool insecure;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"localhost", false, ""},
      {"127.0.0.1", false, ""},
      {"[::1]", false, "invalid server name: [::1]"},
      {"localhost", true, "insecure TLS requires the insecure-tls feature"},
  };
  for (const auto& c : cases) {
    auto result = test::run_on(io, [&]() -> awaitable<std::string> {
      auto tcp = co_await connect_target(TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port), {});
      EXPECT_TRUE(tcp.has_value());
      auto wrapped = co_await registry.tls_wrapper->wrap(std::move(*tcp), c.name, std::nullopt, c.insecure);
      if (!wrapped) co_return wrapped.error()->text();
      EXPECT_EQ(tls::negotiated_alpn(**wrapped), std::nullopt);
      std::array<std::byte, 2> buf;
      auto r = co_await read_exact(**wrapped, buf);
      EXPECT_TRUE(r.has_value());
      co_return std::string();
    }());
    EXPECT_EQ(result, c.error) << c.name;
  }
}

TEST(HopRegistry, RawAndUnixHopsHandTheSameStreamOn) {
  asio::io_context io;
  const ChainHop hop;
  const TargetAddr target = TargetAddr::from_ip(asio::ip::make_address("192.0.2.1"), 80);
  const server::RawHopHandler raw;
  const server::UnixHopHandler unix_hop;
  for (const HopHandler* handler : {static_cast<const HopHandler*>(&raw), static_cast<const HopHandler*>(&unix_hop)}) {
    auto stream = std::make_unique<TcpStream>(tcp::socket(io));
    ProxyStream* before = stream.get();
    auto out = test::run_on(io, handler->connect(std::move(stream), target, hop, 3));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->get(), before);
    EXPECT_FALSE(handler->open_transport(hop, {}).has_value());
  }
}
