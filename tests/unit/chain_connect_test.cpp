#include "core/chain_connect.hpp"
#include "core/unix_stream.hpp"
#include "server/hop_registry.hpp"
#include "tls/stream.hpp"

#include "test_support.hpp"
#include "tls_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

using namespace corvane;
using namespace corvane::core;
namespace asio = boost::asio;
using test::TestPki;

namespace {

// Writes "<H{n}:" data ">" for every write: nesting on the wire shows which
// layer wraps which.
class MarkedStream final : public ProxyStream {
public:
  MarkedStream(BoxedStream inner, std::size_t hop) : inner_(std::move(inner)), hop_(hop) {}
  awaitable<IoResult<std::size_t>> read_some(ByteSpan b) override { co_return co_await inner_->read_some(b); }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan b) override {
    std::string framed = fmt::format("<H{}:", hop_);
    framed.append(reinterpret_cast<const char*>(b.data()), b.size());
    framed += '>';
    auto w = co_await write_all(*inner_, as_bytes(framed));
    if (!w) co_return std::unexpected(w.error());
    co_return b.size();
  }
  awaitable<IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  BoxedStream inner_;
  std::size_t hop_;
};

// A hop that announces itself and where it goes, then marks what passes.
class MarkerHop final : public HopHandler {
public:
  explicit MarkerHop(ProtocolKind kind, bool refuse = false) : kind_(kind), refuse_(refuse) {}
  ProtocolKind protocol() const noexcept override { return kind_; }
  awaitable<HopResult> connect(BoxedStream stream, const TargetAddr& target, const ChainHop& hop,
                               std::size_t index) const override {
    return run(std::move(stream),
               fmt::format("hop{} {} -> {}\n", index, join_protocol_names(hop.protocols), fmt_target_addr(target)),
               index, refuse_);
  }

private:
  static awaitable<HopResult> run(BoxedStream stream, std::string hello, std::size_t index, bool refuse) {
    if (refuse) co_return std::unexpected(std::make_shared<const TextHopError>("marker refused"));
    auto w = co_await write_all(*stream, as_bytes(hello));
    if (!w) co_return std::unexpected(std::make_shared<const TextHopError>(w.error().message()));
    co_return std::make_unique<MarkedStream>(std::move(stream), index);
  }
  ProtocolKind kind_;
  bool refuse_;
};

// A handler whose protocol has a transport of its own, but which cannot
// open it.
class NoTransportHop final : public HopHandler {
public:
  explicit NoTransportHop(ProtocolKind kind) : kind_(kind) {}
  ProtocolKind protocol() const noexcept override { return kind_; }
  awaitable<HopResult> connect(BoxedStream stream, const TargetAddr&, const ChainHop&, std::size_t) const override {
    return pass(std::move(stream));
  }

private:
  static awaitable<HopResult> pass(BoxedStream s) { co_return std::move(s); }
  ProtocolKind kind_;
};

HopRegistry marker_registry(bool refuse_http = false) {
  HopRegistry r;
  r.handlers.push_back(std::make_unique<MarkerHop>(ProtocolKind::Http, refuse_http));
  r.handlers.push_back(std::make_unique<MarkerHop>(ProtocolKind::Socks5));
  r.handlers.push_back(std::make_unique<NoTransportHop>(ProtocolKind::Raw));
  r.handlers.push_back(std::make_unique<NoTransportHop>(ProtocolKind::Unix));
  return r;
}

ChainHop hop_of(std::vector<ProtocolKind> protocols, std::string host, std::uint16_t port) {
  ChainHop h;
  h.protocols = std::move(protocols);
  h.host = std::move(host);
  h.port = port;
  return h;
}

TargetAddr target(const char* text) { return *parse_target_addr(text); }

// Accepts connections on 127.0.0.1 and keeps what each one sent until it
// ended (or until `expect` bytes arrived).
class Recorder {
public:
  explicit Recorder(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  awaitable<std::string> record_one(std::size_t expect) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::string();
    co_return co_await read_up_to(std::make_unique<TcpStream>(std::move(socket)), expect);
  }

  static awaitable<std::string> read_up_to(BoxedStream s, std::size_t expect) {
    std::string out;
    std::array<std::byte, 4096> buf;
    while (out.size() < expect) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }

  tcp::acceptor& acceptor() { return acceptor_; }

private:
  tcp::acceptor acceptor_;
};

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

}  // namespace

TEST(ChainConnect, RefusalsBeforeAnyConnection) {
  HopRegistry registry = marker_registry();
  HopRegistry with_quic = marker_registry();
  with_quic.handlers.push_back(std::make_unique<NoTransportHop>(ProtocolKind::Quic));

  auto insecure_plain = hop_of({ProtocolKind::Http}, "proxy", 8080);
  insecure_plain.insecure = true;
  auto bad_bind = hop_of({ProtocolKind::Http}, "127.0.0.1", 8080);
  bad_bind.local_bind = "not-an-ip";

  struct Case {
    const char* what;
    const HopRegistry* registry;
    std::vector<ChainHop> hops;
    std::string text;
  };
  const Case cases[] = {
      {"empty chain", &registry, {}, "chain is empty, at least one hop is required"},
      {"no protocols", &registry, {hop_of({}, "proxy", 1)}, "invalid chain: hop 0: no protocols specified"},
      {"empty host", &registry, {hop_of({ProtocolKind::Http}, "", 1)}, "invalid chain: hop 0: empty endpoint host"},
      {"port 0",
       &registry,
       {hop_of({ProtocolKind::Http}, "a", 1), hop_of({ProtocolKind::Socks5}, "b", 0)},
       "invalid chain: hop 1: port cannot be 0"},
      {"insecure without tls", &registry, {insecure_plain}, "invalid chain: hop 0: insecure=true requires tls=true"},
      {"no handler",
       &registry,
       {hop_of({ProtocolKind::Http}, "a", 1), hop_of({ProtocolKind::Ssh}, "b", 2)},
       "invalid chain: hop 1: no handler for protocols: [Ssh]"},
      {"no handler for any",
       &registry,
       {hop_of({ProtocolKind::Socks4, ProtocolKind::Trojan}, "a", 1)},
       "invalid chain: hop 0: no handler for protocols: [Socks4, Trojan]"},
      {"QUIC first hop without a transport handler",
       &registry,
       {hop_of({ProtocolKind::Quic}, "a", 443)},
       "invalid chain: hop 0: no handler for protocols: [Quic]"},
      {"HTTP/3 is looked up before QUIC",
       &with_quic,
       {hop_of({ProtocolKind::Quic, ProtocolKind::Http3}, "a", 443)},
       "invalid chain: hop 0: no handler for protocols: [Http3]"},
      {"QUIC handler that opens nothing",
       &with_quic,
       {hop_of({ProtocolKind::Quic}, "a", 443)},
       "invalid chain: hop 0: transport Quic cannot be opened"},
      {"local bind that is no address",
       &registry,
       {bad_bind},
       "invalid chain: hop 0: invalid local bind 'not-an-ip': not an IP address or socket address"},
  };
  for (const auto& c : cases) {
    auto r = test::run_sync(connect_chain(*c.registry, c.hops, target("example.com:443"), {}));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(fmt_chain_error(r.error()), c.text) << c.what;
  }
}

TEST(ChainConnect, RefusalsOnTheWay) {
  asio::io_context io;
  Recorder sink(io);
  const auto port = sink.port();
  // Keeps accepting so that every case gets its TCP connection.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await sink.acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(io, Recorder::read_up_to(std::make_unique<TcpStream>(std::move(socket)), 1 << 20),
                         asio::detached);
        }
      },
      asio::detached);

  // And one that hangs up at once.
  Recorder closer(io);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await closer.acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      },
      asio::detached);
  auto hangup_tls_hop = hop_of({ProtocolKind::Socks5}, "127.0.0.1", closer.port());
  hangup_tls_hop.tls = true;

  HopRegistry registry = marker_registry(/*refuse_http=*/true);
  HopRegistry no_wrapper = marker_registry();
  HopRegistry with_wrapper = marker_registry();
  with_wrapper.tls_wrapper =
      std::make_unique<server::HopTlsWrapper>(*tls::build_tls_client_config({}), nullptr, nullptr, nullptr);

  auto tls_hop = hop_of({ProtocolKind::Socks5}, "127.0.0.1", port);
  tls_hop.tls = true;
  auto insecure_hop = tls_hop;
  insecure_hop.insecure = true;
  const auto refused = closed_port();

  struct Case {
    const char* what;
    const HopRegistry* registry;
    std::vector<ChainHop> hops;
    std::string text;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"first hop refuses the connection",
       &registry,
       {hop_of({ProtocolKind::Socks5}, "127.0.0.1", refused)},
       fmt::format("hop 0: connection to 127.0.0.1:{} failed: connection refused", refused)},
      {"unix socket that is not there",
       &registry,
       {hop_of({ProtocolKind::Unix}, "/nonexistent/corvane.sock", 0)},
       "hop 0: connection to /nonexistent/corvane.sock failed: IO error: No such file or directory (os error 2)"},
      {"tls without a TLS layer",
       &no_wrapper,
       {tls_hop},
       "invalid chain: hop 0: tls=true but no tls_wrapper configured"},
      {"insecure TLS",
       &with_wrapper,
       {insecure_hop},
       "invalid chain: hop 0: insecure=true requires the insecure-tls feature"},
      {"TLS handshake against a server that hangs up",
       &with_wrapper,
       {hangup_tls_hop},
       "hop 0: tls handshake failed: I/O error: "},
      {"a hop's own handshake",
       &registry,
       {hop_of({ProtocolKind::Socks5}, "127.0.0.1", port), hop_of({ProtocolKind::Http, ProtocolKind::Http3}, "b", 80)},
       "hop 1: Http+Http3 handshake failed: marker refused"},
  };
  for (const auto& c : cases) {
    auto r = test::run_on(io, connect_chain(*c.registry, c.hops, target("example.com:443"), {}));
    ASSERT_FALSE(r.has_value()) << c.what;
    auto text = fmt_chain_error(r.error());
    if (c.text.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
}

TEST(ChainConnect, TwoHopsWrapInChainOrder) {
  asio::io_context io;
  Recorder upstream(io);
  HopRegistry registry = marker_registry();
  const std::vector<ChainHop> hops{
      hop_of({ProtocolKind::Socks5}, "127.0.0.1", upstream.port()),
      hop_of({ProtocolKind::Http}, "next.example", 8080),
  };
  const std::string expected =
      "hop0 Socks5 -> next.example:8080\n"
      "<H0:hop1 Http -> example.com:443\n>"
      "<H0:<H1:payload>>";

  std::string seen;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { seen = co_await upstream.record_one(expected.size()); }, asio::detached);
  test::run_on(io, [&]() -> awaitable<void> {
    auto stream = co_await connect_chain(registry, hops, target("example.com:443"), {});
    EXPECT_TRUE(stream.has_value()) << fmt_chain_error(stream.error());
    if (!stream) co_return;
    auto w = co_await write_all(**stream, as_bytes("payload"));
    EXPECT_TRUE(w.has_value());
    while (seen.empty()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(seen, expected);
}

TEST(ChainConnect, TlsGoesUnderTheHopsOwnExchange) {
  const auto& pki = TestPki::get();
  auto server_settings = tls::with_certificate_chain_pem({}, pki.server_pem());
  server_settings = tls::with_private_key_pem(std::move(*server_settings), pki.server_key());
  server_settings->alpn = {"h2", "http/1.1"};
  auto server_config = *tls::build_tls_server_config(*server_settings);

  tls::TlsClientSettings client_settings;
  client_settings.pem_roots = *tls::load_pem_root_store(pki.ca_pem());
  auto client_config = *tls::build_tls_client_config(client_settings);
  client_settings.alpn = {"h2", "http/1.1"};
  auto client_h2_config = *tls::build_tls_client_config(client_settings);

  asio::io_context io;
  Recorder upstream(io);
  HopRegistry registry = marker_registry();
  registry.handlers.push_back(std::make_unique<MarkerHop>(ProtocolKind::Http2));
  registry.tls_wrapper = std::make_unique<server::HopTlsWrapper>(client_config, client_h2_config, nullptr, nullptr);

  // The endpoint is an address, the certificate is checked for the
  // explicit server name; naming Http2 offers "h2", "http/1.1".
  auto first = hop_of({ProtocolKind::Http2}, "127.0.0.1", upstream.port());
  first.tls = true;
  first.tls_server_name = "localhost";
  const std::vector<ChainHop> hops{first};
  const std::string expected = "hop0 Http2 -> example.com:443\n<H0:x>";

  std::string seen;
  std::optional<std::string> alpn;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto [ec, socket] = co_await upstream.acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto tls = co_await tls::accept_tls(std::make_unique<TcpStream>(std::move(socket)), server_config);
        EXPECT_TRUE(tls.has_value());
        if (!tls) co_return;
        alpn = tls::negotiated_alpn(**tls);
        seen = co_await Recorder::read_up_to(std::move(*tls), expected.size());
      },
      asio::detached);

  test::run_on(io, [&]() -> awaitable<void> {
    auto stream = co_await connect_chain(registry, hops, target("example.com:443"), {});
    EXPECT_TRUE(stream.has_value()) << fmt_chain_error(stream.error());
    if (!stream) co_return;
    co_await write_all(**stream, as_bytes("x"));
    while (seen.empty()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(alpn, "h2");
}

TEST(ChainConnect, UnixFirstHopAndRawHopPassTheStreamThrough) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-chain-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = (dir / "up.sock").string();

  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  std::string seen;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        seen = co_await Recorder::read_up_to(std::make_unique<UnixStream>(std::move(socket)), 5);
      },
      asio::detached);

  HopRegistry registry = server::build_hop_registry(nullptr);
  const std::vector<ChainHop> hops{hop_of({ProtocolKind::Unix}, path, 0), hop_of({ProtocolKind::Raw}, "ignored", 1)};
  test::run_on(io, [&]() -> awaitable<void> {
    auto stream = co_await connect_chain(registry, hops, target("example.com:443"), {});
    EXPECT_TRUE(stream.has_value()) << fmt_chain_error(stream.error());
    if (!stream) co_return;
    co_await write_all(**stream, as_bytes("hello"));
    (void)co_await (*stream)->shutdown();
    while (seen.empty()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(seen, "hello");
  std::filesystem::remove_all(dir);
}

TEST(ChainUdpSupport, VerdictsForEachShapeOfChain) {
  using P = ProtocolKind;
  struct Case {
    const char* what;
    std::vector<std::vector<P>> hops;
    bool tcp;
    std::string tcp_reason;
    UdpChainKind udp;
    std::string udp_detail;
  };
  const Case cases[] = {
      {"socks5", {{P::Socks5}}, true, "", UdpChainKind::Native, ""},
      {"shadowsocks", {{P::Shadowsocks}}, true, "", UdpChainKind::Native, ""},
      {"two native hops", {{P::Socks5}, {P::Shadowsocks}}, true, "", UdpChainKind::Native, ""},
      {"http", {{P::Http}}, true, "", UdpChainKind::Unsupported, "Http"},
      {"shadowsocksr", {{P::ShadowsocksR}}, true, "", UdpChainKind::Unsupported, "ShadowsocksR"},
      {"quic alone", {{P::Quic}}, false, "QUIC requires an application protocol", UdpChainKind::Unsupported, "Quic"},
      {"quic with a stream protocol",
       {{P::Quic, P::Http2}},
       true,
       "",
       UdpChainKind::NotPossible,
       "QUIC UDP stream mapping"},
      {"several protocols",
       {{P::Http, P::Socks5}},
       false,
       "multi-protocol",
       UdpChainKind::NotPossible,
       "multi-protocol"},
      {"quic after the first hop",
       {{P::Socks5}, {P::Quic}},
       true,
       "",
       UdpChainKind::NotPossible,
       "QUIC UDP stream mapping is only supported at the first hop"},
      {"a non-UDP hop in a chain",
       {{P::Socks5}, {P::Http}},
       true,
       "",
       UdpChainKind::NotPossible,
       "multi-hop contains a non-UDP protocol"},
      {"a multi-protocol hop in a chain",
       {{P::Socks5, P::Socks4}, {P::Socks5}},
       true,
       "",
       UdpChainKind::NotPossible,
       "multi-hop contains a non-UDP protocol"},
  };
  for (const auto& c : cases) {
    std::vector<ChainHop> hops;
    for (const auto& p : c.hops) hops.push_back(hop_of(p, "h", 1));
    auto v = classify_chain_udp_support(hops);
    EXPECT_EQ(v.tcp.usable, c.tcp) << c.what;
    EXPECT_EQ(v.tcp.reason, c.tcp_reason) << c.what;
    EXPECT_EQ(v.udp.kind, c.udp) << c.what;
    EXPECT_EQ(v.udp.detail, c.udp_detail) << c.what;
  }
}
