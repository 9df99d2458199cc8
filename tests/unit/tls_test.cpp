#include "core/connect.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"
#include "tls/stream.hpp"

#include "test_support.hpp"
#include "tls_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace corvane;
using namespace corvane::tls;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using core::BoxedStream;
using core::tcp;
using test::OpensslServer;
using test::TestPki;

namespace {

// Hides the socket of the stream below, so the TLS layer has to go through
// the generic stream interface as it does over a tunnel.
class OpaqueStream final : public core::ProxyStream {
public:
  explicit OpaqueStream(BoxedStream inner) : inner_(std::move(inner)) {}
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan b) override {
    co_return co_await inner_->read_some(b);
  }
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan b) override {
    co_return co_await inner_->write_some(b);
  }
  core::awaitable<core::IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  core::awaitable<core::IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  BoxedStream inner_;
};

BoxedStream maybe_opaque(BoxedStream s, bool opaque) {
  if (!opaque) return s;
  return std::make_unique<OpaqueStream>(std::move(s));
}

core::awaitable<BoxedStream> tcp_to(std::uint16_t port);

// Connects to 127.0.0.1:port and runs the client handshake.
core::awaitable<TlsResult<BoxedStream>> tls_to(std::shared_ptr<const TlsClientConfig> config, std::string name,
                                               std::uint16_t port) {
  co_return co_await connect_tls_client(std::move(config), std::move(name), co_await tcp_to(port));
}

core::awaitable<BoxedStream> tcp_to(std::uint16_t port) {
  auto s = co_await core::connect_target(core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port), {});
  EXPECT_TRUE(s.has_value());
  co_return std::move(*s);
}

std::shared_ptr<const TlsClientConfig> client_config(std::string_view roots_pem, std::vector<std::string> alpn = {},
                                                     bool with_identity = false) {
  const auto& pki = TestPki::get();
  TlsClientSettings s;
  auto roots = load_pem_root_store(roots_pem);
  EXPECT_TRUE(roots.has_value());
  s.pem_roots = *roots;
  s.alpn = std::move(alpn);
  if (with_identity) s = with_client_identity(std::move(s), pki.client_pem(), pki.client_key());
  auto config = build_tls_client_config(s);
  EXPECT_TRUE(config.has_value()) << fmt_tls_transport_error(config.error());
  return *config;
}

std::shared_ptr<const TlsServerConfig> server_config(std::vector<std::string> alpn = {},
                                                     bool require_client_cert = false) {
  const auto& pki = TestPki::get();
  auto s = with_certificate_chain_pem({}, pki.server_pem());
  s = with_private_key_pem(std::move(*s), pki.server_key());
  if (require_client_cert) {
    s = with_client_ca_pem(std::move(*s), pki.ca_pem());
    s->require_client_cert = true;
  }
  s->alpn = std::move(alpn);
  auto config = build_tls_server_config(*s);
  EXPECT_TRUE(config.has_value()) << fmt_tls_transport_error(config.error());
  return *config;
}

core::awaitable<std::string> read_until(core::ProxyStream& s, char stop) {
  std::string out;
  std::array<std::byte, 256> buf;
  while (out.find(stop) == std::string::npos) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// One line to an `s_server -rev` and its reversed answer.
core::awaitable<std::string> exchange_line(core::ProxyStream& s, std::string_view line) {
  auto w = co_await core::write_all(s, core::as_bytes(line));
  EXPECT_TRUE(w.has_value());
  co_return co_await read_until(s, '\n');
}

}  // namespace

// ---- settings and configurations ----

TEST(TlsSettings, PemBuildersReportWhatIsWrong) {
  const auto& pki = TestPki::get();
  const std::string broken_cert = "-----BEGIN CERTIFICATE-----\nnot*base64*at*all\n-----END CERTIFICATE-----\n";
  const std::string broken_key = "-----BEGIN PRIVATE KEY-----\nMIIB!!!!\n-----END PRIVATE KEY-----\n";

  struct Case {
    const char* what;
    TlsResult<TlsServerSettings> result;
    const char* text;  // exact text, or a prefix when ending in ':'
  };
  Case cases[] = {
      {"chain from nothing", with_certificate_chain_pem({}, ""), "no certificates found in PEM data"},
      {"chain from a key", with_certificate_chain_pem({}, pki.server_key()), "no certificates found in PEM data"},
      {"chain from garbage", with_certificate_chain_pem({}, broken_cert), "PEM parsing error:"},
      {"key from nothing", with_private_key_pem({}, "hello"), "no private key found in PEM data"},
      {"key from a certificate", with_private_key_pem({}, pki.server_pem()), "no private key found in PEM data"},
      {"key from garbage", with_private_key_pem({}, broken_key), "PEM parsing error:"},
      {"client CA from nothing", with_client_ca_pem({}, "   "), "no certificates found in PEM root material"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    auto text = fmt_tls_transport_error(c.result.error());
    std::string want = c.text;
    if (want.back() == ':') {
      EXPECT_EQ(text.rfind(want, 0), 0u) << c.what << ": " << text;
      EXPECT_GT(text.size(), want.size() + 1) << c.what << ": the reason is missing";
    } else {
      EXPECT_EQ(text, want) << c.what;
    }
  }

  auto chain = with_certificate_chain_pem({}, pki.server_pem() + pki.ca_pem());
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->certificate_chain.size(), 2u);
  auto roots = load_pem_root_store(pki.ca_pem() + pki.other_ca_pem());
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(roots->certificates.size(), 2u);
  auto no_roots = load_pem_root_store("");
  ASSERT_FALSE(no_roots.has_value());
  EXPECT_EQ(fmt_tls_transport_error(no_roots.error()), "no certificates found in PEM root material");
}

TEST(TlsSettings, ConfigBuildersRefuseIncompleteMaterial) {
  const auto& pki = TestPki::get();
  auto cert_only = *with_certificate_chain_pem({}, pki.server_pem());
  auto key_only = *with_private_key_pem({}, pki.server_key());
  auto mismatched = *with_private_key_pem(cert_only, pki.client_key());
  auto require_without_roots = *with_private_key_pem(cert_only, pki.server_key());
  require_without_roots.require_client_cert = true;

  struct ServerCase {
    const char* what;
    TlsServerSettings settings;
    const char* text;
  };
  const ServerCase server_cases[] = {
      {"empty", {}, "certificate chain is required but not provided"},
      {"no chain", key_only, "certificate chain is required but not provided"},
      {"no key", cert_only, "private key is required but not provided"},
      {"key of another certificate", mismatched, "private key does not match the certificate"},
      {"client certificates demanded without roots", require_without_roots,
       "root certificate store error: client certificates are required but no client CA roots are configured"},
  };
  for (const auto& c : server_cases) {
    auto r = build_tls_server_config(c.settings);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(fmt_tls_transport_error(r.error()), c.text) << c.what;
  }

  TlsClientSettings insecure;
  insecure.insecure = true;
  TlsClientSettings half_identity;
  half_identity.client_cert_pem = pki.client_pem();
  TlsClientSettings bad_alpn;
  bad_alpn.alpn = {"h2", ""};
  TlsClientSettings bad_identity = with_client_identity({}, pki.client_pem(), pki.server_key());
  struct ClientCase {
    const char* what;
    TlsClientSettings settings;
    const char* text;
  };
  const ClientCase client_cases[] = {
      {"insecure", insecure, "insecure TLS requires the insecure-tls feature"},
      {"certificate without key", half_identity, "mTLS client config requires both client certificate and key"},
      {"empty ALPN name", bad_alpn, "invalid ALPN protocol name: ''"},
      {"key of another certificate", bad_identity, "client private key does not match the client certificate"},
  };
  for (const auto& c : client_cases) {
    auto r = build_tls_client_config(c.settings);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(fmt_tls_transport_error(r.error()), c.text) << c.what;
  }

  // The default settings use the platform trust store and need nothing else.
  auto platform = build_tls_client_config({});
  ASSERT_TRUE(platform.has_value()) << fmt_tls_transport_error(platform.error());
  EXPECT_TRUE((*platform)->alpn().empty());
}

TEST(TlsServerName, AcceptsDnsNamesAndBareAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    bool ip;
  };
  const Case cases[] = {
      {"localhost", true, false},
      {"example.com", true, false},
      {"example.com.", true, false},
      {"xn--bcher-kva.example", true, false},
      {"under_score.example", true, false},
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"2001:db8::1", true, true},
      {"[::1]", false, false},
      {"", false, false},
      {"a..b", false, false},
      {"-lead.example", false, false},
      {"trail-.example", false, false},
      {"sp ace.example", false, false},
      {"1.2.3.256", false, false},
      {"host:443", false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_server_name(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->is_ip(), c.ip) << c.text;
    } else {
      EXPECT_EQ(fmt_tls_transport_error(r.error()), std::string("invalid server name: ") + c.text);
    }
  }
}

// ---- our client against openssl s_server ----

class TlsClientPath : public ::testing::TestWithParam<bool> {};

TEST_P(TlsClientPath, VerifiesByDnsNameAndByIpAddress) {
  const bool opaque = GetParam();
  OpensslServer server;
  auto config = client_config(TestPki::get().ca_pem());
  for (const char* name : {"localhost", "127.0.0.1"}) {
    auto reply = test::run_sync([&]() -> core::awaitable<std::string> {
      auto tcp = maybe_opaque(co_await tcp_to(server.port()), opaque);
      auto tls = co_await connect_tls_client(config, name, std::move(tcp));
      EXPECT_TRUE(tls.has_value()) << name << ": " << fmt_tls_transport_error(tls.error());
      if (!tls) co_return std::string();
      EXPECT_EQ((*tls)->raw_tcp_socket(), nullptr);
      co_return co_await exchange_line(**tls, "hello corvane\n");
    }());
    EXPECT_EQ(reply, "enavroc olleh\n") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(SocketAndGenericStream, TlsClientPath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "generic" : "socket"; });

TEST(TlsClient, RefusesWrongNamesAndUnknownAuthorities) {
  OpensslServer server;
  const auto& pki = TestPki::get();
  struct Case {
    const char* what;
    const char* name;
    std::string roots;
  };
  const Case cases[] = {
      {"DNS name not in the certificate", "example.com", pki.ca_pem()},
      {"address not in the certificate", "127.0.0.2", pki.ca_pem()},
      {"issuer not trusted", "localhost", pki.other_ca_pem()},
  };
  for (const auto& c : cases) {
    auto config = client_config(c.roots);
    auto r = test::run_sync(tls_to(config, c.name, server.port()));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, TlsTransportErrorKind::Io) << c.what;
    auto text = fmt_tls_transport_error(r.error());
    EXPECT_EQ(text.rfind("I/O error: ", 0), 0u) << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << c.what << ": " << text;
  }

  // A bracketed address is no server name; nothing is sent.
  auto config = client_config(pki.ca_pem());
  auto bracketed = test::run_sync(tls_to(config, "[::1]", server.port()));
  ASSERT_FALSE(bracketed.has_value());
  EXPECT_EQ(fmt_tls_transport_error(bracketed.error()), "invalid server name: [::1]");
}

TEST(TlsClient, OffersAlpnAndReportsTheServersChoice) {
  OpensslServer server({"-alpn", "h2,http/1.1"});
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{"http/1.1"}, "http/1.1"},
      {{"http/1.1", "h2"}, "h2"},  // the server's preference decides
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = client_config(TestPki::get().ca_pem(), c.offered);
    auto chosen = test::run_sync([&]() -> core::awaitable<std::optional<std::string>> {
      auto tls = co_await connect_tls_client(config, "localhost", co_await tcp_to(server.port()));
      EXPECT_TRUE(tls.has_value());
      if (!tls) co_return std::nullopt;
      co_return negotiated_alpn(**tls);
    }());
    EXPECT_EQ(chosen, c.chosen);
  }
}

TEST(TlsClient, PresentsItsCertificateToAServerThatDemandsOne) {
  const auto& pki = TestPki::get();
  OpensslServer server({"-Verify", "1", "-CAfile", pki.path("ca.pem").string()});

  auto with_identity = client_config(pki.ca_pem(), {}, /*with_identity=*/true);
  auto reply = test::run_sync([&]() -> core::awaitable<std::string> {
    auto tls = co_await connect_tls_client(with_identity, "localhost", co_await tcp_to(server.port()));
    EXPECT_TRUE(tls.has_value());
    if (!tls) co_return std::string();
    co_return co_await exchange_line(**tls, "mutual\n");
  }());
  EXPECT_EQ(reply, "lautum\n");

  // Without one the server refuses: at the handshake, or (TLS 1.3, where the
  // client finishes first) at the first read.
  auto anonymous = client_config(pki.ca_pem());
  auto refused = test::run_sync([&]() -> core::awaitable<bool> {
    auto tls = co_await connect_tls_client(anonymous, "localhost", co_await tcp_to(server.port()));
    if (!tls) co_return true;
    auto reply = co_await exchange_line(**tls, "anonymous\n");
    co_return reply.empty();
  }());
  EXPECT_TRUE(refused);
}

// ---- our server against openssl s_client ----

namespace {

struct ServedConnection {
  std::optional<std::string> alpn;
  bool peer_certificate = false;
  std::string received;
  std::string error;
};

// Accepts one TLS connection, reads one line, answers "pong" and closes.
class OneShotTlsServer {
public:
  explicit OneShotTlsServer(std::shared_ptr<const TlsServerConfig> config)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), config_(std::move(config)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(20)); });
  }
  ~OneShotTlsServer() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const ServedConnection& finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

private:
  core::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto tls = co_await accept_tls(std::make_unique<core::TcpStream>(std::move(socket)), config_);
    if (!tls) {
      result_.error = fmt_tls_transport_error(tls.error());
      co_return;
    }
    auto* info = dynamic_cast<TlsStream*>(tls->get());
    result_.alpn = info->alpn_protocol();
    result_.peer_certificate = info->peer_certificate_presented();
    result_.received = co_await read_until(**tls, '\n');
    (void)co_await core::write_all(**tls, core::as_bytes("pong\n"));
    (void)co_await (*tls)->shutdown();
    (void)co_await read_until(**tls, '\0');  // until the client goes
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const TlsServerConfig> config_;
  ServedConnection result_;
  std::thread thread_;
};

std::vector<std::string> s_client_args(std::uint16_t port, std::vector<std::string> extra = {}) {
  const auto& pki = TestPki::get();
  std::vector<std::string> argv{"openssl",
                                "s_client",
                                "-connect",
                                "127.0.0.1:" + std::to_string(port),
                                "-servername",
                                "localhost",
                                "-CAfile",
                                pki.path("ca.pem").string(),
                                "-verify_return_error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

TEST(TlsServer, ServesOpensslClientAndPicksAlpnByItsOwnPreference) {
  OneShotTlsServer server(server_config({"h2", "http/1.1"}));
  test::ChildProcess client(s_client_args(server.port(), {"-alpn", "http/1.1,h2"}));
  client.write_stdin("ping\n");
  EXPECT_TRUE(client.wait_for_output("pong\n")) << client.output();
  client.close_stdin();
  const auto& served = server.finish();
  EXPECT_EQ(served.error, "");
  EXPECT_EQ(served.received, "ping\n");
  EXPECT_EQ(served.alpn, "h2");
  EXPECT_FALSE(served.peer_certificate);
  EXPECT_NE(client.read_to_end().find("ALPN protocol: h2"), std::string::npos);
}

TEST(TlsServer, MutualTlsDemandsAClientCertificateFromTheTestCa) {
  const auto& pki = TestPki::get();
  {
    OneShotTlsServer server(server_config({}, /*require_client_cert=*/true));
    test::ChildProcess client(s_client_args(
        server.port(), {"-cert", pki.path("client.pem").string(), "-key", pki.path("client.key").string()}));
    client.write_stdin("ping\n");
    EXPECT_TRUE(client.wait_for_output("pong\n")) << client.output();
    client.close_stdin();
    const auto& served = server.finish();
    EXPECT_EQ(served.error, "");
    EXPECT_TRUE(served.peer_certificate);
  }
  {
    OneShotTlsServer server(server_config({}, /*require_client_cert=*/true));
    test::ChildProcess client(s_client_args(server.port()));
    client.write_stdin("ping\n");
    const auto& served = server.finish();
    EXPECT_EQ(served.error.rfind("TLS handshake failed: ", 0), 0u) << served.error;
    EXPECT_TRUE(served.received.empty());
  }
  {
    // A certificate from another authority is no better than none.
    OneShotTlsServer server(server_config({}, /*require_client_cert=*/true));
    test::ChildProcess client(s_client_args(server.port(), {"-cert", pki.path("other-server.pem").string(), "-key",
                                                            pki.path("other-server.key").string()}));
    client.write_stdin("ping\n");
    const auto& served = server.finish();
    EXPECT_EQ(served.error.rfind("TLS handshake failed: ", 0), 0u) << served.error;
  }
}

// ---- our client against our server: concurrency and half-close ----

namespace {

constexpr std::size_t kBulk = 1 << 20;

std::byte pattern_byte(std::size_t i, unsigned seed) { return static_cast<std::byte>((i * 131 + seed) & 0xff); }

// Writes kBulk pattern bytes then shuts the sending side down.
core::awaitable<bool> send_bulk(core::ProxyStream& s, unsigned seed) {
  std::vector<std::byte> chunk(16384);
  for (std::size_t sent = 0; sent < kBulk; sent += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(sent + i, seed);
    auto w = co_await core::write_all(s, chunk);
    if (!w) co_return false;
  }
  auto f = co_await s.flush();
  auto sd = co_await s.shutdown();
  co_return f.has_value() && sd.has_value();
}

// Reads until a clean end of stream; true when exactly the pattern came.
core::awaitable<bool> receive_bulk(core::ProxyStream& s, unsigned seed) {
  std::vector<std::byte> buf(10000);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      ADD_FAILURE() << "read failed: " << n.error().message();
      co_return false;
    }
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != pattern_byte(got + i, seed)) co_return false;
    }
    got += *n;
  }
  co_return got == kBulk;
}

}  // namespace

class TlsBothWays : public ::testing::TestWithParam<bool> {};

TEST_P(TlsBothWays, ReadAndWriteAtOnceThenHalfCloseEachWay) {
  const bool opaque = GetParam();
  auto sconfig = server_config();
  auto cconfig = client_config(TestPki::get().ca_pem());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();

  bool server_ok = false;
  asio::co_spawn(
      io,
      [&]() -> core::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto tls =
            co_await accept_tls(maybe_opaque(std::make_unique<core::TcpStream>(std::move(socket)), opaque), sconfig);
        EXPECT_TRUE(tls.has_value());
        if (!tls) co_return;
        auto [sent, received] = co_await (send_bulk(**tls, 7) && receive_bulk(**tls, 3));
        server_ok = sent && received;
      },
      asio::detached);

  bool client_ok = test::run_on(io, [&]() -> core::awaitable<bool> {
    auto tls = co_await connect_tls_client(cconfig, "localhost", maybe_opaque(co_await tcp_to(port), opaque));
    EXPECT_TRUE(tls.has_value());
    if (!tls) co_return false;
    auto [sent, received] = co_await (send_bulk(**tls, 3) && receive_bulk(**tls, 7));
    co_return sent&& received;
  }());
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(client_ok);
  EXPECT_TRUE(server_ok);
}

INSTANTIATE_TEST_SUITE_P(SocketAndGenericStream, TlsBothWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "generic" : "socket"; });

TEST(TlsStream, PeerVanishingWithoutCloseNotifyIsAnError) {
  auto sconfig = server_config();
  auto cconfig = client_config(TestPki::get().ca_pem());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> core::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto tcp = std::make_unique<core::TcpStream>(std::move(socket));
        auto* raw = tcp.get();
        auto tls = co_await accept_tls(std::move(tcp), sconfig);
        EXPECT_TRUE(tls.has_value());
        // Drops the TCP connection under the TLS layer: no close_notify.
        raw->socket().shutdown(tcp::socket::shutdown_both);
        co_await read_until(**tls, '\0');
      },
      asio::detached);

  auto r = test::run_on(io, [&]() -> core::awaitable<core::IoResult<std::size_t>> {
    auto tls = co_await connect_tls_client(cconfig, "localhost", co_await tcp_to(port));
    EXPECT_TRUE(tls.has_value());
    std::array<std::byte, 64> buf;
    co_return co_await (*tls)->read_some(buf);
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::IoErrorKind::UnexpectedEof);
}

class TlsAcceptCancel : public ::testing::TestWithParam<bool> {};

TEST_P(TlsAcceptCancel, HandshakeAbandonedMidwayReleasesEverything) {
  const bool opaque = GetParam();
  auto sconfig = server_config();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto outcome = test::run_on(io, [&]() -> core::awaitable<std::size_t> {
    // A client that connects and then says nothing.
    auto silent = co_await tcp_to(port);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto r =
        co_await (accept_tls(maybe_opaque(std::make_unique<core::TcpStream>(std::move(socket)), opaque), sconfig) ||
                  deadline.async_wait(asio::use_awaitable));
    // The abandoned handshake closed its connection: the client sees the end.
    std::array<std::byte, 16> buf;
    auto n = co_await silent->read_some(buf);
    EXPECT_TRUE(!n.has_value() || *n == 0);
    co_return r.index();
  }());
  EXPECT_EQ(outcome, 1u);
}

INSTANTIATE_TEST_SUITE_P(SocketAndGenericStream, TlsAcceptCancel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "generic" : "socket"; });

// ---- the test peers themselves ------------------------------------------

namespace {

// Processes of the group that have not ended (zombies waiting for a parent
// that does not reap them are over).
int live_members(pid_t group) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

bool group_ends_within(pid_t group, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (live_members(group) > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(TlsTestPeers, StoppedServerLeavesNoProcessBehind) {
  pid_t group = 0;
  {
    OpensslServer server;
    group = server.process().group();
    // `timeout` and openssl.
    ASSERT_EQ(live_members(group), 2);
  }
  EXPECT_TRUE(group_ends_within(group, std::chrono::seconds(5))) << live_members(group) << " left";
}

TEST(TlsTestPeers, ProgramEndsAtItsLifetimeWhenNobodyStopsIt) {
  // Never destroyed, as when the test binary dies; kept reachable so that
  // the leak checker does not count it.
  static test::ChildProcess* abandoned = nullptr;
  abandoned = new test::ChildProcess({"sleep", "60"}, 1);
  const pid_t group = abandoned->group();
  ASSERT_GE(live_members(group), 1);
  EXPECT_TRUE(group_ends_within(group, std::chrono::seconds(10))) << live_members(group) << " left";
  int status = 0;
  ::waitpid(group, &status, 0);
}
