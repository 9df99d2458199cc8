// Trojan: the hash and request bytes, the listening side's decisions on
// loopback (a matching request, the fallback that gets every byte, an early
// decision on a short first flight, the refusals) and the hop against a TLS
// server of the test CA.

#include "server/trojan.hpp"
#include "proto_test_support.hpp"
#include "protocol/trojan/server.hpp"
#include "protocol/trojan/wire.hpp"
#include "runtime_support.hpp"
#include "server/hop_registry.hpp"
#include "tls/stream.hpp"
#include "tls_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

namespace {

namespace core = corvane::core;
namespace tj = corvane::protocol::trojan;
namespace server = corvane::server;
namespace tls = corvane::tls;
using ptest::B;
using ptest::hex;

const std::string kPassword = "correct horse";
const std::string kHash = tj::trojan_password_hash(kPassword);

std::span<const std::uint8_t> u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

core::TargetAddr ip_target(const char* ip, std::uint16_t port) {
  return core::TargetAddr::from_ip(boost::asio::ip::make_address(ip), port);
}
core::TargetAddr name_target(std::string name, std::uint16_t port) {
  return core::TargetAddr{core::TargetHost{std::move(name)}, port};
}

// ---- hash and request bytes ----

TEST(TrojanWire, HashIsLowerHexSha224OfThePassword) {
  EXPECT_EQ(tj::trojan_password_hash(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(tj::trojan_password_hash("password"), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  EXPECT_TRUE(tj::verify_trojan_hash(u8(kHash), kHash));
  std::string off = kHash;
  off.back() = off.back() == '0' ? '1' : '0';
  EXPECT_FALSE(tj::verify_trojan_hash(u8(off), kHash));
  EXPECT_FALSE(tj::verify_trojan_hash(u8(kHash).first(55), kHash));
}

TEST(TrojanWire, RequestSendsEveryHostAsANameWithoutBrackets) {
  struct Case {
    core::TargetAddr target;
    std::string tail;  // after hash, CR LF, CMD, ATYP
  };
  const Case cases[] = {
      {name_target("example.com", 443), B({11}) + "example.com" + B({0x01, 0xBB, 0x0D, 0x0A})},
      {ip_target("192.0.2.1", 80), B({9}) + "192.0.2.1" + B({0x00, 0x50, 0x0D, 0x0A})},
      {ip_target("2001:db8::1", 80), B({11}) + "2001:db8::1" + B({0x00, 0x50, 0x0D, 0x0A})},
  };
  for (const auto& c : cases) {
    auto r = tj::write_trojan_request(c.target, kPassword);
    ASSERT_TRUE(r) << tj::fmt_trojan_error(r.error());
    EXPECT_EQ(hex(text(*r)), hex(kHash + B({0x0D, 0x0A, 0x01, 0x03}) + c.tail)) << core::fmt_target_addr(c.target);
  }
  EXPECT_EQ(tj::write_trojan_request(name_target("example.com", 443), kPassword)->size(), 76u);

  auto too_long = tj::write_trojan_request(name_target(std::string(256, 'a'), 80), kPassword);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(tj::fmt_trojan_error(too_long.error()), "protocol error: invalid domain length: 256 (must be 1-255)");
  EXPECT_EQ(tj::debug_trojan_error(too_long.error()), "Protocol(\"invalid domain length: 256 (must be 1-255)\")");
}

TEST(TrojanWire, PrefixIsDecidedAtTheFirstByteThatCannotStartAHash) {
  EXPECT_EQ(tj::classify_trojan_prefix(u8("")), tj::TrojanPrefix::NeedMore);
  EXPECT_EQ(tj::classify_trojan_prefix(u8("G")), tj::TrojanPrefix::NotTrojan);
  EXPECT_EQ(tj::classify_trojan_prefix(u8(kHash.substr(0, 55))), tj::TrojanPrefix::NeedMore);
  EXPECT_EQ(tj::classify_trojan_prefix(u8(kHash.substr(0, 30) + "z")), tj::TrojanPrefix::NotTrojan);
  EXPECT_EQ(tj::classify_trojan_prefix(u8(std::string(56, 'F'))), tj::TrojanPrefix::HashCandidate);
  // Only the first 56 bytes are looked at.
  EXPECT_EQ(tj::classify_trojan_prefix(u8(kHash + "GET")), tj::TrojanPrefix::HashCandidate);
}

TEST(TrojanWire, DecoderRefusesEachMalformedPart) {
  const std::string line = kHash + B({0x0D, 0x0A});
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {kHash + B({0x0A, 0x0D, 0x01, 0x01, 127, 0, 0, 1, 0, 80, 0x0D, 0x0A}), "authentication failed"},
      {std::string(56, 'a') + B({0x0D, 0x0A, 0x01, 0x01, 127, 0, 0, 1, 0, 80, 0x0D, 0x0A}), "authentication failed"},
      {std::string(55, 'a') + "\xff" + B({0x0D, 0x0A, 0x01}), "protocol error: invalid hash encoding"},
      {line + B({0x03, 0x01}), "protocol error: unsupported command: 0x03 (only CONNECT is supported)"},
      {line + B({0x01, 0x02}), "protocol error: unsupported ATYP: 0x02"},
      {line + B({0x01, 0x03, 0x00}), "protocol error: empty domain"},
      {line + B({0x01, 0x03, 0x02, 0xC3, 0x28, 0, 80, 0x0D, 0x0A}), "protocol error: invalid domain UTF-8"},
      {line + B({0x01, 0x03, 0x03}) + "a\nb" + B({0, 80, 0x0D, 0x0A}),
       "protocol error: invalid domain: control characters not allowed"},
      {line + B({0x01, 0x03, 0x05}) + std::string("a\0.ok", 5) + B({0, 80, 0x0D, 0x0A}),
       "protocol error: invalid domain: control characters not allowed"},
      {line + B({0x01, 0x03, 0x0a}) + "1.2.3.0400" + B({0, 80, 0x0D, 0x0A}),
       "protocol error: invalid domain: '1.2.3.0400' is not a valid IPv4 address"},
      {line + B({0x01, 0x03, 0x0b}) + "[evil.test]" + B({0, 80, 0x0D, 0x0A}),
       "protocol error: invalid domain: forbidden character '[' not allowed"},
      {line + B({0x01, 0x03, 0x0a}) + "evil.test/" + B({0, 80, 0x0D, 0x0A}),
       "protocol error: invalid domain: forbidden character '/' not allowed"},
      {line + B({0x01, 0x01, 127, 0, 0, 1, 0, 80, 0x0A, 0x0D}), "protocol error: missing trailing CRLF"},
  };
  for (const auto& c : cases) {
    auto r = tj::read_trojan_request(u8(c.bytes), kHash);
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(tj::fmt_trojan_error(r.error()), c.error) << hex(c.bytes);
  }
}

TEST(TrojanWire, DecoderReadsEachAddressTypeAndAsksForExactlyTheRest) {
  const std::string line = kHash + B({0x0D, 0x0A, 0x01});
  struct Case {
    std::string bytes;
    core::TargetAddr target;
  };
  const Case cases[] = {
      {line + B({0x01, 10, 1, 2, 3, 0x1F, 0x90, 0x0D, 0x0A}), ip_target("10.1.2.3", 8080)},
      {line + B({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80, 0x0D, 0x0A}),
       ip_target("2001:db8::1", 80)},
      {line + B({0x03, 9}) + "127.0.0.1" + B({0, 80, 0x0D, 0x0A}), ip_target("127.0.0.1", 80)},
      {line + B({0x03, 10}) + "0x7f.0.0.1" + B({0, 80, 0x0D, 0x0A}), ip_target("127.0.0.1", 80)},
      {line + B({0x03, 5}) + "127.2" + B({0, 80, 0x0D, 0x0A}), ip_target("127.0.0.2", 80)},
      {line + B({0x03, 11}) + "example.com" + B({0x01, 0xBB, 0x0D, 0x0A}), name_target("example.com", 443)},
  };
  for (const auto& c : cases) {
    const std::string with_payload = c.bytes + "payload";
    auto r = tj::read_trojan_request(u8(with_payload), kHash);
    ASSERT_TRUE(r) << hex(c.bytes) << ": " << tj::fmt_trojan_error(r.error());
    const auto& request = std::get<tj::TrojanRequest>(*r);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.length, c.bytes.size());
    // Every shorter prefix asks for more, never beyond the request itself.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      auto part = tj::read_trojan_request(u8(c.bytes).first(n), kHash);
      ASSERT_TRUE(part) << n;
      const auto* more = std::get_if<tj::TrojanNeedMore>(&*part);
      ASSERT_NE(more, nullptr) << n;
      EXPECT_GT(more->total, n);
      EXPECT_LE(more->total, c.bytes.size());
    }
  }
}

// ---- the listening side ----

struct Inbound {
  std::shared_ptr<server::ListenerServeSettings> settings = std::make_shared<server::ListenerServeSettings>();
  server::ServeContext ctx;

  explicit Inbound(std::optional<std::string> fallback, bool configured = true) {
    settings->protocols = {core::ListenerProtocol::Trojan};
    if (configured) {
      settings->trojan = std::make_shared<const server::TrojanListenerSettings>(
          server::make_trojan_listener_settings(core::SecretString(kPassword), std::move(fallback)));
    }
    ctx.listener = settings;
  }

  // The client sends `bytes` (and keeps its side open unless `eof`).
  std::expected<server::AcceptedRequest, server::AcceptError> accept(ptest::Pair& pair, std::string_view bytes,
                                                                     bool eof = false) {
    ptest::send(pair.peer, bytes);
    if (eof) ptest::send_eof(pair.peer);
    auto in = std::make_unique<core::BufferedStream>(std::move(pair.stream));
    return ptest::run(server::accept_trojan_inbound(std::move(in), ctx));
  }
};

server::ConnectRequest& connect_of(std::expected<server::AcceptedRequest, server::AcceptError>& r) {
  return std::get<server::ConnectRequest>(*r);
}

TEST(TrojanInbound, MatchingRequestGivesItsTargetAndLeavesThePayloadInTheStream) {
  Inbound in(std::string("127.0.0.1:9"));
  auto pair = ptest::loopback_pair();
  const std::string request = kHash + B({0x0D, 0x0A, 0x01, 0x03, 9}) + "127.0.0.1" + B({0, 80, 0x0D, 0x0A});
  auto r = in.accept(pair, request + "first payload");
  ASSERT_TRUE(r) << r.error().message;
  auto& c = connect_of(r);
  EXPECT_EQ(c.target, ip_target("127.0.0.1", 80));
  EXPECT_EQ(c.protocol, server::RequestProtocol::Trojan);
  EXPECT_EQ(c.reply_context, server::ReplyContext::Trojan);
  EXPECT_FALSE(c.identity);
  EXPECT_EQ(ptest::run(ptest::read_n(*c.stream, 13)), "first payload");
}

// The fallback target must see what a browser sent, from its first byte:
// dropping the bytes read while deciding would cut the request line.
TEST(TrojanInbound, FallbackReplaysEveryByteTheClientSent) {
  struct Case {
    const char* name;
    std::string first_flight;
  };
  const std::string post = "POST /form HTTP/1.1\r\nHost: example\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'x');
  const Case cases[] = {
      {"short GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"POST longer than a hash line", post},
      {"56 hex digits of a wrong password", tj::trojan_password_hash("wrong") + B({0x0D, 0x0A}) + "tail"},
      {"hex digits then a bad delimiter", tj::trojan_password_hash("wrong") + "XY" + "tail"},
  };
  for (const auto& c : cases) {
    LogCapture log("warn");
    Inbound in(std::string("127.0.0.1:8080"));
    auto pair = ptest::loopback_pair();
    // The client keeps its side open: a short flight is decided at once,
    // not at the handshake deadline.
    auto r = in.accept(pair, c.first_flight);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    auto& conn = connect_of(r);
    EXPECT_EQ(conn.target, ip_target("127.0.0.1", 8080)) << c.name;
    EXPECT_EQ(conn.protocol, server::RequestProtocol::Trojan);
    EXPECT_EQ(ptest::run(ptest::read_n(*conn.stream, c.first_flight.size())), c.first_flight) << c.name;
    ptest::send(pair.peer, "more");
    EXPECT_EQ(ptest::run(ptest::read_n(*conn.stream, 4)), "more") << c.name;
    // Bytes 57 and 58 in hand and not CR LF: noted, and the fallback goes on.
    const bool odd_delimiter = c.first_flight.size() >= 58 && c.first_flight.substr(56, 2) != "\r\n";
    EXPECT_EQ(log.count("trojan fallback delimiter was not CRLF"), odd_delimiter ? 1u : 0u) << c.name;
  }
}

TEST(TrojanInbound, RefusalsAndTheirTexts) {
  const std::string wrong = tj::trojan_password_hash("wrong") + B({0x0D, 0x0A, 0x01});
  struct Case {
    const char* name;
    std::optional<std::string> fallback;
    bool configured;
    std::string bytes;
    bool eof;
    bool auth_rejected;
    std::string message;
  };
  const Case cases[] = {
      {"wrong hash, no fallback", std::nullopt, true, wrong, false, true, ""},
      {"not hex, no fallback", std::nullopt, true, "GET / HTTP/1.1\r\n", false, true, ""},
      {"right hash, wrong delimiter", std::nullopt, true, kHash + B({0x0A, 0x0D, 0x01, 0x01}), false, false,
       "authentication failed"},
      {"right hash, UDP ASSOCIATE", "127.0.0.1:1", true, kHash + B({0x0D, 0x0A, 0x03, 0x01}), false, false,
       "protocol error: unsupported command: 0x03 (only CONNECT is supported)"},
      {"bad fallback text", "no-port", true, wrong, false, false,
       "invalid trojan fallback address: invalid target format: missing ':port' in 'no-port'"},
      {"ends inside the hash", "127.0.0.1:1", true, kHash.substr(0, 30), true, false, "IO error: early eof"},
      {"not configured", std::nullopt, false, wrong, false, false, "trojan listener requires trojan config"},
  };
  for (const auto& c : cases) {
    Inbound in(c.fallback, c.configured);
    auto pair = ptest::loopback_pair();
    auto r = in.accept(pair, c.bytes, c.eof);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind == server::AcceptError::Kind::AuthRejected, c.auth_rejected) << c.name;
    if (!c.auth_rejected) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // Nothing is ever written back during the handshake.
    EXPECT_EQ(ptest::read_all(pair.peer), "") << c.name;
  }
}

// ---- the hop ----

std::shared_ptr<const tls::TlsServerConfig> server_tls(const std::string& cert, const std::string& key) {
  auto s = tls::with_certificate_chain_pem({}, cert);
  s = tls::with_private_key_pem(std::move(*s), key);
  return *tls::build_tls_server_config(*s);
}

std::shared_ptr<const tls::TlsClientConfig> test_roots() {
  tls::TlsClientSettings settings;
  settings.pem_roots = *tls::load_pem_root_store(corvane::test::TestPki::get().ca_pem());
  return *tls::build_tls_client_config(settings);
}

const core::HopHandler& trojan_handler(const core::HopRegistry& r) {
  const core::ProtocolKind want[] = {core::ProtocolKind::Trojan};
  return **core::find_protocol_handler(r.handlers, want);
}

core::ChainHop trojan_hop(std::string host, std::optional<std::string> server_name = std::nullopt) {
  core::ChainHop hop;
  hop.protocols = {core::ProtocolKind::Trojan};
  hop.credentials = core::HopCredentials{"", core::SecretString(kPassword)};
  hop.host = std::move(host);
  hop.port = 443;
  hop.tls_server_name = std::move(server_name);
  return hop;
}

struct HopRun {
  core::HopResult hop = std::unexpected(nullptr);
  std::string server_got;  // what the TLS server read: the request, then "ping"
  std::string client_got;  // what the hop's stream read back
};

// The hop against a TLS server on the other end of a loopback pair: the
// server reads the request and "ping", answers "pong" and closes.
HopRun run_hop(const core::HopRegistry& registry, const core::ChainHop& hop,
               std::shared_ptr<const tls::TlsServerConfig> config, std::size_t request_len) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pair = ptest::loopback_pair();
  auto peer = std::make_unique<core::TcpStream>(std::move(pair.peer));
  HopRun out;
  auto serve = [&]() -> core::awaitable<bool> {
    auto s = co_await tls::accept_tls(std::move(peer), config);
    if (!s) co_return false;
    out.server_got = co_await ptest::read_n(**s, request_len + 4);
    (void)co_await core::write_all(**s, core::as_bytes("pong"));
    (void)co_await (*s)->shutdown();
    co_return true;
  };
  auto dial = [&]() -> core::awaitable<bool> {
    out.hop =
        co_await trojan_handler(registry).connect(std::move(pair.stream), name_target("example.com", 443), hop, 0);
    if (!out.hop) co_return false;
    (void)co_await core::write_all(**out.hop, core::as_bytes("ping"));
    (void)co_await (*out.hop)->flush();
    out.client_got = co_await ptest::read_n(**out.hop, 4);
    co_return true;
  };
  (void)ptest::run([&]() -> core::awaitable<bool> {
    auto [a, b] = co_await (serve() && dial());
    co_return a&& b;
  }());
  return out;
}

TEST(TrojanHop, SendsTheRequestAloneInsideItsOwnTlsSession) {
  const auto registry = server::build_hop_registry(test_roots());
  const auto& pki = corvane::test::TestPki::get();
  const auto request = text(*tj::write_trojan_request(name_target("example.com", 443), kPassword));
  // By the host (a name, then an address) and by an override naming the
  // certificate while the host does not.
  const core::ChainHop hops[] = {trojan_hop("localhost"), trojan_hop("127.0.0.1"),
                                 trojan_hop("elsewhere.invalid", "localhost")};
  for (const auto& hop : hops) {
    auto r = run_hop(registry, hop, server_tls(pki.server_pem(), pki.server_key()), request.size());
    ASSERT_TRUE(r.hop) << hop.host << ": " << r.hop.error()->text();
    EXPECT_EQ(hex(r.server_got), hex(request + "ping")) << hop.host;
    EXPECT_EQ(r.client_got, "pong") << hop.host;
  }
}

TEST(TrojanHop, RefusesServersItCannotVerify) {
  const auto registry = server::build_hop_registry(test_roots());
  const auto& pki = corvane::test::TestPki::get();
  struct Case {
    core::ChainHop hop;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {trojan_hop("localhost"), pki.text("other-server.pem"), pki.text("other-server.key")},
      {trojan_hop("elsewhere.invalid"), pki.server_pem(), pki.server_key()},
  };
  for (const auto& c : cases) {
    auto r = run_hop(registry, c.hop, server_tls(c.cert, c.key), 0);
    ASSERT_FALSE(r.hop) << c.hop.host;
    EXPECT_TRUE(r.hop.error()->text().starts_with("TLS error: ")) << r.hop.error()->text();
    EXPECT_EQ(r.server_got, "");
  }
}

TEST(TrojanHop, RefusesBeforeSendingAnything) {
  const auto registry = server::build_hop_registry(test_roots());
  struct Case {
    core::ChainHop hop;
    std::string error;
  };
  core::ChainHop no_password = trojan_hop("localhost");
  no_password.credentials.reset();
  core::ChainHop bad_name = trojan_hop("[::1]");
  // The chain connector refuses such hops first; the handler does not
  // verify more weakly either.
  core::ChainHop insecure = trojan_hop("localhost");
  insecure.insecure = true;
  const Case cases[] = {
      {no_password, "protocol error: trojan requires credentials (password)"},
      {bad_name, "TLS error: invalid dns name"},
      {insecure, "TLS error: insecure TLS requires the insecure-tls feature"},
  };
  for (const auto& c : cases) {
    auto pair = ptest::loopback_pair();
    auto r =
        ptest::run(trojan_handler(registry).connect(std::move(pair.stream), name_target("example.com", 443), c.hop, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->text(), c.error);
    // The stream was released: the server sees the end, not even a hello.
    EXPECT_EQ(ptest::read_all(pair.peer), "");
  }
}

}  // namespace
