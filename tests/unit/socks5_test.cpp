#include "protocol/socks/socks5.hpp"
#include "proto_test_support.hpp"
#include "protocol/hop_error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::socks;
using ptest::B;
using ptest::hex;

namespace {

std::array<std::uint8_t, 16> v6(const char* text) { return boost::asio::ip::make_address_v6(text).to_bytes(); }

std::string encoded(const Socks5Addr& a) {
  auto r = encode_socks5_address(a);
  EXPECT_TRUE(r.has_value());
  return r ? std::string(r->begin(), r->end()) : std::string();
}

InboundAuth no_auth() { return {}; }

InboundAuth password_auth(std::shared_ptr<ptest::CountingReuse> reuse = nullptr) {
  return ptest::password_auth("user", "pass", std::move(reuse));
}

struct AcceptRun {
  std::expected<Socks5Request, AcceptError<Socks5Error>> result;
  std::string written;  // every byte the handshake sent to the client
  std::string tail;     // bytes read from the returned stream afterwards
};

AcceptRun run_accept(const std::string& script, InboundAuth auth, std::size_t tail_len = 0, bool eof = true) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, script);
  if (eof) ptest::send_eof(pair.peer);
  AcceptRun out{std::unexpected(AcceptError<Socks5Error>(AuthRejected{})), {}, {}};
  out.result = ptest::run([&]() -> core::awaitable<std::expected<Socks5Request, AcceptError<Socks5Error>>> {
    auto r = co_await accept_socks5(std::move(pair.stream), auth);
    if (r && tail_len > 0) out.tail = co_await ptest::read_n(*r->stream, tail_len);
    if (r) r->stream.reset();
    co_return r;
  }());
  out.written = ptest::read_all(pair.peer);
  return out;
}

const Socks5Error* error_of(const AcceptRun& r) {
  if (r.result) return nullptr;
  return std::get_if<Socks5Error>(&r.result.error());
}
bool rejected(const AcceptRun& r) { return !r.result && std::holds_alternative<AuthRejected>(r.result.error()); }

const std::string kConnectLocal80 = B({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50});

}  // namespace

TEST(Socks5Addr, EncodesEveryVariant) {
  EXPECT_EQ(hex(encoded(Socks5Addr::ipv4({192, 0, 2, 1}, 80))), "01 c0 00 02 01 00 50");
  EXPECT_EQ(hex(encoded(Socks5Addr::ipv6(v6("2001:db8::1"), 443))),
            "04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb");
  EXPECT_EQ(hex(encoded(Socks5Addr::domain("a.b", 53))), "03 03 61 2e 62 00 35");
  EXPECT_EQ(hex(encoded(Socks5Addr::domain("", 1))), "03 00 00 01");
  EXPECT_EQ(encoded(Socks5Addr::domain(std::string(255, 'x'), 1)).size(), 259u);

  auto too_long = encode_socks5_address(Socks5Addr::domain(std::string(256, 'x'), 1));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(fmt_socks5_error(too_long.error()), "domain exceeds SOCKS5 255-byte limit: 256");
  EXPECT_EQ(debug_socks5_error(too_long.error()), "DomainTooLong(256)");
}

TEST(Socks5Addr, ConvertsToTargetVariantByVariant) {
  // An IP-looking name stays a name in both directions.
  auto name = to_target_addr(Socks5Addr::domain("10.0.0.1", 80));
  ASSERT_TRUE(name.host.is_domain());
  EXPECT_EQ(to_socks5_addr(name), Socks5Addr::domain("10.0.0.1", 80));

  auto ip6 = core::TargetAddr::from_ip(boost::asio::ip::make_address("2001:db8::1"), 443);
  EXPECT_EQ(to_socks5_addr(ip6), Socks5Addr::ipv6(v6("2001:db8::1"), 443));
  EXPECT_EQ(to_target_addr(to_socks5_addr(ip6)), ip6);
  EXPECT_EQ(core::fmt_target_addr(to_target_addr(Socks5Addr::ipv4({192, 0, 2, 1}, 8))), "192.0.2.1:8");

  EXPECT_EQ(debug_socks5_addr(Socks5Addr::ipv4({192, 0, 2, 1}, 80)), "IPv4(192.0.2.1, 80)");
  EXPECT_EQ(debug_socks5_addr(Socks5Addr::domain("x", 443)), "Domain(\"x\", 443)");
  EXPECT_EQ(debug_socks5_addr(Socks5Addr::ipv6(v6("::1"), 53)), "IPv6(::1, 53)");

  // Hashing and equality look at every field: the variant, the bytes, the port.
  std::unordered_set<Socks5Addr> set{Socks5Addr::ipv4({1, 2, 3, 4}, 1), Socks5Addr::ipv4({1, 2, 3, 4}, 2),
                                     Socks5Addr::domain("1.2.3.4", 1), Socks5Addr::domain("Example.com", 1),
                                     Socks5Addr::domain("example.com", 1)};
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.contains(Socks5Addr::domain("Example.com", 1)));
}

TEST(Socks5Error, DisplayTexts) {
  using K = Socks5ErrorKind;
  struct Case {
    Socks5Error error;
    const char* text;
  };
  const Case cases[] = {
      {Socks5Error::from_io(core::IoError::early_eof()), "IO error: early eof"},
      {Socks5Error::with_code(K::UnsupportedVersion, 4), "unsupported SOCKS version: 4"},
      {Socks5Error::with_code(K::UnsupportedCommand, 2), "unsupported command: 2"},
      {Socks5Error::with_code(K::UnsupportedAddressType, 9), "unsupported address type: 9"},
      {Socks5Error::with_code(K::UnsupportedAuthMethod, 2), "unsupported authentication method: 2"},
      {Socks5Error::of(K::AuthFailed), "authentication failed"},
      {Socks5Error::of(K::CredentialsTooLong), "credentials too long (max 255 bytes)"},
      {Socks5Error::of(K::ConnectionRefused), "connection refused by SOCKS server"},
      {Socks5Error::with_detail(K::ConnectionFailed, "x"), "connection failed: x"},
      {Socks5Error::with_detail(K::MalformedMessage, "y"), "malformed message: y"},
      {Socks5Error::of(K::MethodNegotiationFailed), "method negotiation failed"},
      {Socks5Error::of(K::UnexpectedEof), "unexpected end of stream"},
      {Socks5Error::of(K::AddressTooLong), "address too long"},
      {Socks5Error::with_code(K::InvalidReservedByte, 1), "non-zero reserved byte: 1"},
      {Socks5Error::domain_too_long(300), "domain exceeds SOCKS5 255-byte limit: 300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_socks5_error(c.error), c.text);
    // The chain connector sees the same text through the hop error.
    EXPECT_EQ(to_hop_error(c.error)->text(), c.text);
  }
  EXPECT_EQ(debug_socks5_error(Socks5Error::with_code(K::UnsupportedVersion, 4)), "UnsupportedVersion(4)");
  EXPECT_EQ(debug_socks5_error(Socks5Error::of(K::AuthFailed)), "AuthFailed");

  // The classifier can recover the typed value.
  auto hop = to_hop_error(Socks5Error::of(K::AuthFailed));
  auto typed = dynamic_cast<const ProtocolHopError<Socks5Error>*>(hop.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->error().kind, K::AuthFailed);
}

TEST(Socks5Reply, CodesAndBytes) {
  using F = FailureKind;
  const std::pair<F, int> table[] = {
      {F::Timeout, 6},    {F::ConnectionRefused, 5}, {F::NetworkUnreachable, 3},  {F::HostUnreachable, 4}, {F::Dns, 4},
      {F::AuthFailed, 1}, {F::PolicyDenied, 2},      {F::UpstreamUnavailable, 1}, {F::Handshake, 1},       {F::Io, 1}};
  for (auto [kind, code] : table) EXPECT_EQ(socks5_reply_code(FailureClass::of(kind)), code);

  auto pair = ptest::loopback_pair();
  auto ok = ptest::run(write_socks5_reply(*pair.stream, 0x00, socks5_unspecified_bound()));
  ASSERT_TRUE(ok.has_value());
  auto auth = ptest::run(write_socks5_auth_reply(*pair.stream, false));
  ASSERT_TRUE(auth.has_value());
  auto bad = ptest::run(write_socks5_reply(*pair.stream, 0x00, Socks5Addr::domain(std::string(256, 'a'), 1)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Socks5ErrorKind::DomainTooLong);
  pair.stream.reset();
  EXPECT_EQ(hex(ptest::read_all(pair.peer)), "05 00 00 01 00 00 00 00 00 00 01 01");
}

TEST(Socks5Accept, NegotiationAndRequestErrors) {
  using K = Socks5ErrorKind;
  struct Case {
    const char* name;
    bool with_password;
    std::string script;
    std::string written;  // hex
    std::optional<K> error;
    int code;
  };
  const Case cases[] = {
      {"no methods at all", false, B({5, 0}), "05 ff", K::MethodNegotiationFailed, 0},
      {"only user/pass on an open listener", false, B({5, 1, 2}), "05 ff", K::MethodNegotiationFailed, 0},
      {"only no-auth on a password listener", true, B({5, 1, 0}), "05 ff", K::MethodNegotiationFailed, 0},
      {"greeting version 4", false, B({4, 1, 0}), "", K::UnsupportedVersion, 4},
      {"request version 4", false, B({5, 1, 0, 4, 1, 0, 1}), "05 00", K::UnsupportedVersion, 4},
      {"command 4, checked before RSV", false, B({5, 1, 0, 5, 4, 9}), "05 00", K::UnsupportedCommand, 4},
      {"reserved byte 1", false, B({5, 1, 0, 5, 1, 1, 1}), "05 00", K::InvalidReservedByte, 1},
      {"address type 2", false, B({5, 1, 0, 5, 1, 0, 2}), "05 00", K::UnsupportedAddressType, 2},
      {"bind is refused with its own address", false, B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0x50}),
       "05 00 05 07 00 01 7f 00 00 01 00 50", K::UnsupportedCommand, 2},
      {"stream ends inside the request", false, B({5, 1, 0, 5, 1, 0, 1, 127}), "05 00", K::Io, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_accept(c.script, c.with_password ? password_auth() : no_auth());
    EXPECT_EQ(hex(r.written), c.written);
    const Socks5Error* e = error_of(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, *c.error);
    if (c.code) {
      EXPECT_EQ(e->code, c.code);
    }
    if (e->kind == K::Io) {
      ASSERT_TRUE(e->io.has_value());
      EXPECT_EQ(e->io->kind(), core::IoErrorKind::UnexpectedEof);
    }
  }
}

// The error stays the I/O error; it names the message the client's end of
// stream cut, which the connection server tells in its record.
TEST(Socks5Accept, AnEndOfStreamNamesTheMessageItCut) {
  struct Case {
    std::string script;
    const char* message;
  };
  const Case cases[] = {
      {B({5}), "greeting"},
      {B({5, 2, 0}), "greeting"},
      {B({5, 1, 0, 5, 1}), "request"},
      {B({5, 1, 0, 5, 1, 0, 1, 127}), "request"},
      {B({5, 1, 0, 5, 1, 0, 3, 9}) + "exa", "request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.script));
    auto r = run_accept(c.script, no_auth());
    const Socks5Error* e = error_of(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, Socks5ErrorKind::Io);
    ASSERT_TRUE(e->io.has_value());
    EXPECT_EQ(e->io->kind(), core::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e->detail, c.message);
    EXPECT_EQ(fmt_socks5_error(*e), "IO error: early eof");
  }
}

TEST(Socks5Accept, ConnectWithoutAuthKeepsTunnelBytes) {
  auto r = run_accept(B({5, 2, 2, 0}) + kConnectLocal80 + "hello", no_auth(), 5);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(hex(r.written), "05 00");
  EXPECT_EQ(r.result->command, Socks5Command::Connect);
  EXPECT_EQ(core::fmt_target_addr(r.result->target), "127.0.0.1:80");
  EXPECT_FALSE(r.result->identity.has_value());
  EXPECT_EQ(r.tail, "hello");
}

TEST(Socks5Accept, DomainNames) {
  // An empty name is no host.
  auto empty = run_accept(B({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), no_auth());
  ASSERT_NE(error_of(empty), nullptr);
  EXPECT_EQ(fmt_socks5_error(*error_of(empty)), "malformed message: invalid domain: empty host");

  auto bad_utf8 = run_accept(B({5, 1, 0, 5, 1, 0, 3, 2, 0xFF, 0xFE, 0, 80}), no_auth());
  ASSERT_NE(error_of(bad_utf8), nullptr);
  EXPECT_EQ(fmt_socks5_error(*error_of(bad_utf8)),
            "malformed message: invalid domain: invalid utf-8 sequence of 1 bytes from index 0");

  // A name that would split a request line further up the chain.
  auto injected = run_accept(B({5, 1, 0, 5, 1, 0, 3, 5}) + "a\r\nbc" + B({0, 80}), no_auth());
  ASSERT_NE(error_of(injected), nullptr);
  EXPECT_EQ(error_of(injected)->kind, Socks5ErrorKind::MalformedMessage);

  // What the rules and the connect see is the name as a resolver reads it.
  auto numeric = run_accept(B({5, 1, 0, 5, 1, 0, 3, 6}) + "0x7f.2" + B({0, 80}), no_auth());
  ASSERT_TRUE(numeric.result.has_value());
  EXPECT_EQ(core::fmt_target_addr(numeric.result->target), "127.0.0.2:80");
  auto bracketed = run_accept(B({5, 1, 0, 5, 1, 0, 3, 11}) + "[127.0.0.2]" + B({0, 80}), no_auth());
  ASSERT_TRUE(bracketed.result.has_value());
  EXPECT_EQ(core::fmt_target_addr(bracketed.result->target), "127.0.0.2:80");
  // The refused byte is shown escaped, with the name around it.
  const std::pair<std::string, std::string> refused_names[] = {
      {std::string("a\0.ok", 5), "malformed message: invalid domain: host 'a\\x00.ok' contains control characters"},
      {"127.0.0.256", "malformed message: invalid domain: '127.0.0.256' is not a valid IPv4 address"},
      {"[evil.test]", "malformed message: invalid domain: host '[evil.test]' contains forbidden character '['"},
      {"fe80::1%lo", "malformed message: invalid domain: host 'fe80::1%lo' contains forbidden character ':'"},
  };
  for (const auto& [name, text] : refused_names) {
    auto refused = run_accept(B({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + B({0, 80}), no_auth());
    ASSERT_NE(error_of(refused), nullptr) << name;
    EXPECT_EQ(error_of(refused)->kind, Socks5ErrorKind::MalformedMessage);
    EXPECT_EQ(fmt_socks5_error(*error_of(refused)), text);
  }

  // UDP ASSOCIATE hands back the announced source; no reply yet.
  auto udp = run_accept(B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), no_auth());
  ASSERT_TRUE(udp.result.has_value());
  EXPECT_EQ(udp.result->command, Socks5Command::UdpAssociate);
  EXPECT_EQ(udp.result->address, Socks5Addr::ipv4({0, 0, 0, 0}, 0));
  EXPECT_EQ(hex(udp.written), "05 00");
}

TEST(Socks5Accept, UsernamePassword) {
  const std::string login = B({1, 4}) + "user" + B({4}) + "pass";
  struct Case {
    const char* name;
    std::string script;
    std::string written;
    bool accepted;
  };
  const Case cases[] = {
      {"correct pair", B({5, 2, 0, 2}) + login + kConnectLocal80, "05 02 01 00", true},
      {"wrong password, same length", B({5, 1, 2, 1, 4}) + "user" + B({4}) + "pasS" + kConnectLocal80, "05 02 01 01",
       false},
      {"wrong user name, same length", B({5, 1, 2, 1, 4}) + "usEr" + B({4}) + "pass", "05 02 01 01", false},
      {"password one byte longer", B({5, 1, 2, 1, 4}) + "user" + B({5}) + "passs", "05 02 01 01", false},
      {"sub-negotiation version 5", B({5, 1, 2, 5, 4}) + "user" + B({4}) + "pass", "05 02 01 01", false},
      {"client closes inside the login", B({5, 1, 2, 1, 4}) + "us", "05 02 01 01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reuse = std::make_shared<ptest::CountingReuse>();
    auto r = run_accept(c.script, password_auth(reuse));
    EXPECT_EQ(hex(r.written), c.written);
    if (c.accepted) {
      ASSERT_TRUE(r.result.has_value());
      EXPECT_EQ(r.result->identity, ClientIdentity::user_name("user"));
      EXPECT_EQ(reuse->records, 1);
    } else {
      EXPECT_TRUE(rejected(r));
      EXPECT_EQ(reuse->records, 0);
    }
  }
}

TEST(Socks5Accept, ReuseTableLetsAKnownClientSkipTheLogin) {
  auto reuse = std::make_shared<ptest::CountingReuse>();
  auto first = run_accept(B({5, 1, 2, 1, 4}) + "user" + B({4}) + "pass" + kConnectLocal80, password_auth(reuse));
  ASSERT_TRUE(first.result.has_value());

  // Same address, no credentials offered: let in with the stored identity,
  // and a lookup does not refresh the entry.
  auto second = run_accept(B({5, 1, 0}) + kConnectLocal80, password_auth(reuse));
  ASSERT_TRUE(second.result.has_value());
  EXPECT_EQ(hex(second.written), "05 00");
  EXPECT_EQ(second.result->identity, ClientIdentity::user_name("user"));
  EXPECT_EQ(reuse->records, 1);

  // Offering only user/pass still runs the login.
  auto third = run_accept(B({5, 1, 2, 1, 1}) + "x" + B({1}) + "y", password_auth(reuse));
  EXPECT_EQ(hex(third.written), "05 02 01 01");
  EXPECT_TRUE(rejected(third));

  // Without a known client address the table is not consulted.
  auto no_ip = password_auth(reuse);
  no_ip.client_ip.reset();
  auto fourth = run_accept(B({5, 1, 0}), no_ip);
  EXPECT_EQ(hex(fourth.written), "05 ff");
}

// ---- client hop ----

namespace {

struct HopRun {
  std::expected<core::BoxedStream, Socks5Error> result;
  std::vector<std::string> writes;  // one entry per write call of the hop
  std::string tail;                 // first bytes read from the returned stream
};

HopRun run_hop(const std::string& server_script, core::TargetAddr target, std::optional<core::HopCredentials> creds,
               std::size_t tail_len = 0) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, server_script);
  ptest::send_eof(pair.peer);
  HopRun out{std::unexpected(Socks5Error{}), {}, {}};
  auto recorded = std::make_unique<ptest::RecordingStream>(std::move(pair.stream), &out.writes);
  out.result = ptest::run([&]() -> core::awaitable<std::expected<core::BoxedStream, Socks5Error>> {
    auto r = co_await connect_socks5_hop(std::move(recorded), target, creds);
    if (r && tail_len > 0) out.tail = co_await ptest::read_n(**r, tail_len);
    co_return r;
  }());
  return out;
}

core::TargetAddr ipv4_target() { return core::TargetAddr::from_ip(boost::asio::ip::make_address("192.0.2.1"), 80); }
core::TargetAddr name_target(std::size_t len) { return core::TargetAddr{core::TargetHost{std::string(len, 'n')}, 443}; }
core::HopCredentials creds(std::string user, std::string pass) { return {std::move(user), core::SecretString(pass)}; }

const std::string kOkReply = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

std::string joined(const std::vector<std::string>& w) {
  std::string out;
  for (auto& s : w) out += s;
  return out;
}

}  // namespace

TEST(Socks5Hop, WritesEachMessageInOneWrite) {
  auto r = run_hop(B({5, 2, 1, 0}) + kOkReply + "DATA", name_target(3), creds("u", "pw"), 4);
  ASSERT_TRUE(r.result.has_value()) << fmt_socks5_error(r.result.error());
  ASSERT_EQ(r.writes.size(), 3u);
  EXPECT_EQ(hex(r.writes[0]), "05 02 00 02");
  EXPECT_EQ(hex(r.writes[1]), "01 01 75 02 70 77");
  EXPECT_EQ(hex(r.writes[2]), "05 01 00 03 03 6e 6e 6e 01 bb");
  // Bytes the server sent behind its reply belong to the tunnel.
  EXPECT_EQ(r.tail, "DATA");
}

TEST(Socks5Hop, RequestForms) {
  auto plain = run_hop(B({5, 0}) + kOkReply, ipv4_target(), std::nullopt);
  ASSERT_TRUE(plain.result.has_value());
  EXPECT_EQ(hex(joined(plain.writes)), "05 01 00 05 01 00 01 c0 00 02 01 00 50");

  // Credentials offered, server picks no authentication: no login.
  auto skip = run_hop(B({5, 0}) + kOkReply, ipv4_target(), creds("u", "p"));
  ASSERT_TRUE(skip.result.has_value());
  EXPECT_EQ(hex(joined(skip.writes)), "05 02 00 02 05 01 00 01 c0 00 02 01 00 50");

  auto v6target = core::TargetAddr::from_ip(boost::asio::ip::make_address("2001:db8::1"), 443);
  auto six = run_hop(B({5, 0}) + kOkReply, v6target, std::nullopt);
  ASSERT_TRUE(six.result.has_value());
  EXPECT_EQ(hex(six.writes.back()), "05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb");

  auto n255 = run_hop(B({5, 0}) + kOkReply, name_target(255), std::nullopt);
  ASSERT_TRUE(n255.result.has_value());
  EXPECT_EQ(n255.writes.back().size(), 3u + 2 + 255 + 2);
  EXPECT_EQ(static_cast<unsigned char>(n255.writes.back()[4]), 255);

  // A 256-byte user name is fine while the server asks for no login.
  auto long_user = run_hop(B({5, 0}) + kOkReply, ipv4_target(), creds(std::string(256, 'u'), "p"));
  EXPECT_TRUE(long_user.result.has_value());
}

TEST(Socks5Hop, Failures) {
  using K = Socks5ErrorKind;
  struct Case {
    const char* name;
    std::string script;
    core::TargetAddr target;
    std::optional<core::HopCredentials> creds;
    const char* text;
    std::size_t writes;  // how many messages went out
  };
  const Case cases[] = {
      {"server wants a login we cannot give", B({5, 2}), ipv4_target(), std::nullopt,
       "unsupported authentication method: 2", 1},
      {"no acceptable method", B({5, 0xFF}), ipv4_target(), std::nullopt, "method negotiation failed", 1},
      {"unknown method", B({5, 3}), ipv4_target(), creds("u", "p"), "unsupported authentication method: 3", 1},
      {"greeting answered by version 4", B({4, 0}), ipv4_target(), std::nullopt, "unsupported SOCKS version: 4", 1},
      {"login refused", B({5, 2, 1, 1}), ipv4_target(), creds("u", "p"), "authentication failed", 2},
      {"login answered by version 5", B({5, 2, 5, 0}), ipv4_target(), creds("u", "p"), "unsupported SOCKS version: 5",
       2},
      {"password of 256 bytes", B({5, 2}), ipv4_target(), creds("u", std::string(256, 'p')),
       "credentials too long (max 255 bytes)", 1},
      {"name of 256 bytes", B({5, 0}), name_target(256), std::nullopt, "address too long", 1},
      {"reply code 5", B({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), ipv4_target(), std::nullopt,
       "connection failed: SOCKS5 server returned error: 0x05", 2},
      {"reply address type 9", B({5, 0, 5, 0, 0, 9}), ipv4_target(), std::nullopt, "unsupported address type: 9", 2},
      {"reply with a bound name that is not UTF-8", B({5, 0, 5, 0, 0, 3, 1, 0xFF, 0, 0}), ipv4_target(), std::nullopt,
       "malformed message: invalid domain in reply: invalid utf-8 sequence of 1 bytes from index 0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_hop(c.script, c.target, c.creds);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(fmt_socks5_error(r.result.error()), c.text);
    EXPECT_EQ(r.writes.size(), c.writes);
  }
  // The server closes right after the greeting.
  auto cut = run_hop("", ipv4_target(), std::nullopt);
  ASSERT_FALSE(cut.result.has_value());
  EXPECT_EQ(cut.result.error().kind, K::Io);
  EXPECT_EQ(cut.result.error().io->kind(), core::IoErrorKind::UnexpectedEof);
}

TEST(Socks5Hop, LenientReplyFields) {
  // RSV is not examined; an empty bound name is fine.
  EXPECT_TRUE(run_hop(B({5, 0, 5, 0, 0xFF, 1, 0, 0, 0, 0, 0, 0}), ipv4_target(), std::nullopt).result.has_value());
  EXPECT_TRUE(run_hop(B({5, 0, 5, 0, 0, 3, 0, 0, 0}), ipv4_target(), std::nullopt).result.has_value());
}
