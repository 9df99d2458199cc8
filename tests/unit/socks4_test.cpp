/*
 * Checks both ends of SOCKS4 over loopback sockets: accept_socks4 reading scripted requests,
 * connect_socks4_hop reading scripted replies, and the replies and error texts themselves. The
 * helpers run_accept and run_hop queue the peer's whole script and its end first, then run the
 * coroutine and collect the result, the bytes written and any data behind the handshake. The
 * tables of cases compare those collected values, with errors compared by their text. Since the
 * script is complete before the code under test starts, a case cannot depend on timing, and input
 * that is too short shows as an early end instead of a wait.
 */
#include "protocol/socks/socks4.hpp"
#include "proto_test_support.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::socks;
using ptest::B;
using ptest::hex;

namespace {

// A null store means that no earlier proof of the password can be reused. With a store, the
// address of the client decides, as the refusal test shows.
InboundAuth password_auth(std::shared_ptr<ptest::CountingReuse> reuse = nullptr) {
  return ptest::password_auth("alice", "unused", std::move(reuse));
}

struct AcceptRun {
  std::expected<Socks4Request, AcceptError<Socks4Error>> result;
  std::string written;
  std::string tail;
};

// The tail is read through the stream that accept_socks4 returns, so it shows whether bytes behind
// the request are still there for the next user of the stream.
AcceptRun run_accept(const std::string& script, InboundAuth auth, std::size_t tail_len = 0) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, script);
  ptest::send_eof(pair.peer);
  // The error is only a filler that the coroutine's result replaces. The struct has to exist first
  // because the coroutine writes the tail into it.
  AcceptRun out{std::unexpected(AcceptError<Socks4Error>(AuthRejected{})), {}, {}};
  // The lambda captures by reference, which works because run finishes the coroutine before this
  // statement ends.
  out.result = ptest::run([&]() -> core::awaitable<std::expected<Socks4Request, AcceptError<Socks4Error>>> {
    auto r = co_await accept_socks4(std::move(pair.stream), auth);
    if (r && tail_len > 0) out.tail = co_await ptest::read_n(*r->stream, tail_len);
    // Our end must be closed before the peer reads to the end below, or that read would wait. The
    // request handed back therefore has no stream any more, and tests look only at its target and
    // identity.
    if (r) r->stream.reset();
    co_return r;
  }());
  out.written = ptest::read_all(pair.peer);
  return out;
}

// Turns each outcome into one string, so a table can hold the expected text. The refusal for a
// missing password is a separate alternative in the error type and gets its own words.
std::string error_text(const AcceptRun& r) {
  if (r.result) return "accepted";
  if (auto e = std::get_if<Socks4Error>(&r.result.error())) return fmt_socks4_error(*e);
  return "auth rejected";
}

// Version 4, the CONNECT command and port 80 as two bytes, high byte first. The address, user ID
// and optional name follow in each script.
const std::string kHead = B({4, 1, 0, 80});

}  // namespace

TEST(Socks4Error, DisplayTexts) {
  using K = Socks4ErrorKind;
  // The codes are shown in two ways: versions and commands in hex, so 5 reads 0x05, but reply
  // statuses in decimal, so 94 stays 94.
  const std::pair<Socks4Error, const char*> cases[] = {
      {Socks4Error::from_io(core::IoError::early_eof()), "IO error: early eof"},
      {Socks4Error::with_code(K::InvalidVersion, 5), "invalid SOCKS version: expected 0x04, got 0x05"},
      {Socks4Error::with_code(K::UnsupportedCommand, 2), "unsupported command: 0x02 (only CONNECT is supported)"},
      {Socks4Error::of(K::ConnectionRefused), "connection refused by SOCKS server"},
      {Socks4Error::of(K::ConnectionFailed), "connection failed: failed to connect to target"},
      {Socks4Error::of(K::FailedNoIdent), "connection failed: no identifying userid accepted"},
      {Socks4Error::of(K::FailedDifferentUser), "connection failed: different userid than expected"},
      {Socks4Error::with_code(K::UnknownStatus, 94), "unknown reply status: 94"},
      {Socks4Error::of(K::UserIdTooLong), "user ID exceeds maximum length of 255 bytes"},
      {Socks4Error::malformed("x"), "malformed request: x"},
      {Socks4Error::of(K::DomainTooLong), "domain name exceeds maximum length"},
      {Socks4Error::of(K::UnsupportedAddressType), "unsupported address type for SOCKS4"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(fmt_socks4_error(e), text);
  EXPECT_EQ(debug_socks4_error(Socks4Error::with_code(K::UnknownStatus, 94)), "UnknownStatus(94)");
}

TEST(Socks4Accept, Requests) {
  struct Case {
    const char* name;
    std::string script;
    const char* result;  // target text, or the error text
  };
  const std::string u255(255, 'u'), u256(256, 'u'), d255(255, 'd'), d256(256, 'd');
  const Case cases[] = {
      {"plain IPv4", kHead + B({127, 0, 0, 1, 0}), "127.0.0.1:80"},
      {"SOCKS4a name", kHead + B({0, 0, 0, 1, 0}) + "example.com" + B({0}), "example.com:80"},
      {"0.0.0.0 is an address, no name read", kHead + B({0, 0, 0, 0, 0}), "0.0.0.0:80"},
      {"0.0.1.1 is an address", kHead + B({0, 0, 1, 1, 0}), "0.0.1.1:80"},
      {"user ID of 255 bytes", kHead + B({1, 2, 3, 4}) + u255 + B({0}), "1.2.3.4:80"},
      {"name of 255 bytes", kHead + B({0, 0, 0, 9, 0}) + d255 + B({0}), "accepted-long-name"},
      {"version 5", B({5, 1, 0, 80, 1, 2, 3, 4, 0}), "invalid SOCKS version: expected 0x04, got 0x05"},
      {"BIND", B({4, 2, 0, 80, 1, 2, 3, 4, 0}), "unsupported command: 0x02 (only CONNECT is supported)"},
      {"user ID of 256 bytes", kHead + B({1, 2, 3, 4}) + u256 + B({0}), "user ID exceeds maximum length of 255 bytes"},
      {"name of 256 bytes", kHead + B({0, 0, 0, 1, 0}) + d256 + B({0}), "domain name exceeds maximum length"},
      {"empty name", kHead + B({0, 0, 0, 1, 0, 0}), "malformed request: empty domain in SOCKS4a request"},
      {"end inside the user ID", kHead + B({1, 2, 3, 4}) + "ab", "malformed request: unexpected EOF reading user ID"},
      {"end inside the name", kHead + B({0, 0, 0, 1, 0}) + "ab", "malformed request: unexpected EOF reading domain"},
      {"user ID not UTF-8", kHead + B({1, 2, 3, 4, 0xFF, 0}), "malformed request: invalid UTF-8 in user ID"},
      {"name not UTF-8", kHead + B({0, 0, 0, 1, 0, 0xC3, 0}), "malformed request: invalid UTF-8 in domain"},
      {"name with a line break", kHead + B({0, 0, 0, 1, 0}) + "a\nb" + B({0}),
       "malformed request: control characters in domain"},
      // What a resolver would read as an address is that address.
      {"name in a numeric IPv4 form", kHead + B({0, 0, 0, 1, 0}) + "0x7f.2" + B({0}), "127.0.0.2:80"},
      {"name ending in a number that is no address", kHead + B({0, 0, 0, 1, 0}) + "127.0.0.256" + B({0}),
       "malformed request: invalid domain: '127.0.0.256' is not a valid IPv4 address"},
      {"name with a NUL", kHead + B({0, 0, 0, 1, 0}) + "a\x01b" + B({0}),
       "malformed request: control characters in domain"},
      // A name no host could have; an address in brackets is that address.
      {"name in brackets", kHead + B({0, 0, 0, 1, 0}) + "[evil.test]" + B({0}),
       "malformed request: invalid domain: forbidden character '[' not allowed"},
      {"name with a zone", kHead + B({0, 0, 0, 1, 0}) + "fe80::1%lo" + B({0}),
       "malformed request: invalid domain: forbidden character ':' not allowed"},
      {"address in brackets", kHead + B({0, 0, 0, 1, 0}) + "[127.0.0.2]" + B({0}), "127.0.0.2:80"},
      {"0x without digits", kHead + B({0, 0, 0, 1, 0}) + "0x.0.0.2" + B({0}),
       "malformed request: invalid domain: '0x.0.0.2' is not a valid IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_accept(c.script, {});
    // The listening side never answers by itself.
    EXPECT_EQ(r.written, "");
    if (r.result) {
      std::string t = core::fmt_target_addr(r.result->target);
      // The name of 255 bytes is replaced by a short label, so the table need not spell it out.
      EXPECT_EQ(t.size() > 200 ? std::string("accepted-long-name") : t, c.result);
    } else {
      EXPECT_EQ(error_text(r), c.result);
    }
  }
  // The header itself cut short is an I/O error.
  auto cut = run_accept(B({4, 1, 0}), {});
  ASSERT_FALSE(cut.result.has_value());
  auto* e = std::get_if<Socks4Error>(&cut.result.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Socks4ErrorKind::Io);
  // It names the part cut, for the connection server's record; its text is
  // the I/O error's.
  EXPECT_EQ(e->detail, "request header");
  EXPECT_EQ(fmt_socks4_error(*e), "IO error: early eof");
}

TEST(Socks4Accept, StopsRightBehindTheRequest) {
  auto r = run_accept(kHead + B({127, 0, 0, 1}) + "bob" + B({0}) + "GET /", {}, 5);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->identity, ClientIdentity::socks4_user_id("bob"));
  // The five bytes were sent together with the request, so the accept must either leave them
  // unread or hand them on through its stream.
  EXPECT_EQ(r.tail, "GET /");
}

TEST(Socks4Accept, RefusedWhenTheListenerRequiresAPassword) {
  // SOCKS4 cannot carry the password: the right user ID proves nothing. The
  // rejection reply comes only once the request has been read whole.
  auto reuse = std::make_shared<ptest::CountingReuse>();
  // The right user ID, a wrong one, an empty one and a request with a name must get the same
  // answer, so the reply tells nothing about the user ID.
  const std::string cases[] = {
      kHead + B({127, 0, 0, 1}) + "alice" + B({0}),
      kHead + B({127, 0, 0, 1}) + "alicf" + B({0}),
      kHead + B({127, 0, 0, 1, 0}),
      kHead + B({0, 0, 0, 1}) + "alice" + B({0}) + "example.com" + B({0}),
  };
  for (const auto& script : cases) {
    // An empty store must act like no store at all: neither one lets the request in.
    for (auto store : {std::shared_ptr<ptest::CountingReuse>{}, reuse}) {
      auto r = run_accept(script, password_auth(store));
      EXPECT_EQ(error_text(r), "auth rejected") << hex(script);
      // The reply is eight bytes: a zero, status 0x5B for rejected, and zeroes for port and
      // address.
      EXPECT_EQ(hex(r.written), "00 5b 00 00 00 00 00 00") << hex(script);
    }
  }
  // A refused request must not be recorded, or the next one from that address would be let in
  // without the password.
  EXPECT_EQ(reuse->records, 0);

  // Cut short: no reply at all.
  auto cut = run_accept(kHead + B({127, 0, 0, 1}) + "alice", password_auth());
  EXPECT_EQ(error_text(cut), "malformed request: unexpected EOF reading user ID");
  EXPECT_EQ(cut.written, "");

  // An address that proved the password recently is let in with the stored
  // identity, and its entry refreshed.
  reuse->entries["127.0.0.1"] = ClientIdentity::user_name("alice");
  auto again = run_accept(kHead + B({127, 0, 0, 1}) + "mallory" + B({0}), password_auth(reuse));
  ASSERT_TRUE(again.result.has_value());
  // The user ID in the request has no say here: it claims mallory, but the identity is the one
  // stored when the password was proved.
  EXPECT_EQ(again.result->identity, ClientIdentity::user_name("alice"));
  EXPECT_EQ(again.written, "");
  // The count was 0 after the refusals, so this one record is the refresh made by the accepted
  // request.
  EXPECT_EQ(reuse->records, 1);
}

TEST(Socks4Reply, Bytes) {
  auto pair = ptest::loopback_pair();
  auto any = core::tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 0);
  ASSERT_TRUE(ptest::run(write_socks4_reply(*pair.stream, kSocks4Granted, any)).has_value());
  ASSERT_TRUE(ptest::run(write_socks4_reply(*pair.stream, kSocks4Rejected, any)).has_value());
  // The reply has only four bytes for an address, so an IPv6 address is sent as zeroes while its
  // port is kept as 12 34.
  auto v6 = core::tcp::endpoint(boost::asio::ip::make_address("::1"), 0x1234);
  ASSERT_TRUE(ptest::run(write_socks4_reply(*pair.stream, kSocks4Granted, v6)).has_value());
  // Closing the stream lets the peer read to the end and see the three replies as 24 bytes in a
  // row.
  pair.stream.reset();
  EXPECT_EQ(hex(ptest::read_all(pair.peer)), "00 5a 00 00 00 00 00 00 00 5b 00 00 00 00 00 00 00 5a 12 34 00 00 00 00");
}

namespace {

struct HopRun {
  std::expected<core::BoxedStream, Socks4Error> result;
  std::vector<std::string> writes;
  std::string tail;
};

// The server's reply is queued before the hop has sent its request. The hop reads it only
// afterwards, and a case that fails earlier leaves it unread.
HopRun run_hop(const std::string& script, core::TargetAddr target, std::optional<core::HopCredentials> creds,
               std::size_t tail_len = 0) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, script);
  ptest::send_eof(pair.peer);
  HopRun out{std::unexpected(Socks4Error{}), {}, {}};
  // The recorder writes into the vector inside the result, so the result has to be set up before
  // the recorder.
  auto rec = std::make_unique<ptest::RecordingStream>(std::move(pair.stream), &out.writes);
  out.result = ptest::run([&]() -> core::awaitable<std::expected<core::BoxedStream, Socks4Error>> {
    auto r = co_await connect_socks4_hop(std::move(rec), target, creds);
    // The tail is read through the stream the hop returns, so it must begin directly behind the
    // 8-byte reply.
    if (r && tail_len > 0) out.tail = co_await ptest::read_n(**r, tail_len);
    co_return r;
  }());
  return out;
}

core::TargetAddr ip(const char* a, std::uint16_t port) {
  return core::TargetAddr::from_ip(boost::asio::ip::make_address(a), port);
}
// The name goes into the target unchecked, which lets a test pass one of 256 bytes and see the hop
// refuse it.
core::TargetAddr name(std::string n, std::uint16_t port) {
  return core::TargetAddr{core::TargetHost{std::move(n)}, port};
}

// A reply starts with 0, not with the protocol version, and 0x5A is the status for granted. The
// remaining six bytes are port and address.
const std::string kGranted = B({0, 0x5A, 0, 0, 0, 0, 0, 0});

}  // namespace

TEST(Socks4Hop, RequestBytesInOneWrite) {
  auto plain = run_hop(kGranted + "after", ip("192.0.2.1", 80), std::nullopt, 5);
  ASSERT_TRUE(plain.result.has_value());
  ASSERT_EQ(plain.writes.size(), 1u);
  EXPECT_EQ(hex(plain.writes[0]), "04 01 00 50 c0 00 02 01 00");
  EXPECT_EQ(plain.tail, "after");

  // The password is never sent; a name goes out as SOCKS4a.
  auto named = run_hop(kGranted, name("example.com", 443), core::HopCredentials{"u", core::SecretString("secret")});
  ASSERT_TRUE(named.result.has_value());
  ASSERT_EQ(named.writes.size(), 1u);
  EXPECT_EQ(named.writes[0], B({4, 1, 1, 0xBB, 0, 0, 0, 1}) + "u" + B({0}) + "example.com" + B({0}));

  // 255 bytes is the longest user ID and name allowed; the failure table refuses both at 256.
  auto u255 = run_hop(kGranted, ip("192.0.2.1", 80), core::HopCredentials{std::string(255, 'u'), {}});
  EXPECT_TRUE(u255.result.has_value());
  auto d255 = run_hop(kGranted, name(std::string(255, 'd'), 80), std::nullopt);
  EXPECT_TRUE(d255.result.has_value());
}

TEST(Socks4Hop, Failures) {
  struct Case {
    const char* name;
    std::string script;
    core::TargetAddr target;
    std::optional<core::HopCredentials> creds;
    const char* text;
    bool sent;
  };
  // The row with the long user ID also has an IPv6 target, so its text proves that the user ID is
  // checked first. The rows that expect nothing sent still have a granting reply queued, so the
  // refusal cannot come from the server's answer.
  const Case cases[] = {
      {"IPv6 target", kGranted, ip("2001:db8::1", 80), std::nullopt, "unsupported address type for SOCKS4", false},
      {"user ID of 256 bytes, checked first", kGranted, ip("2001:db8::1", 80),
       core::HopCredentials{std::string(256, 'u'), {}}, "user ID exceeds maximum length of 255 bytes", false},
      {"name of 256 bytes", kGranted, name(std::string(256, 'd'), 80), std::nullopt,
       "domain name exceeds maximum length", false},
      {"status 91", B({0, 0x5B, 0, 0, 0, 0, 0, 0}), ip("192.0.2.1", 80), std::nullopt,
       "connection failed: failed to connect to target", true},
      {"status 92", B({0, 0x5C, 0, 0, 0, 0, 0, 0}), ip("192.0.2.1", 80), std::nullopt,
       "connection failed: no identifying userid accepted", true},
      {"status 93", B({0, 0x5D, 0, 0, 0, 0, 0, 0}), ip("192.0.2.1", 80), std::nullopt,
       "connection failed: different userid than expected", true},
      {"status 94", B({0, 0x5E, 0, 0, 0, 0, 0, 0}), ip("192.0.2.1", 80), std::nullopt, "unknown reply status: 94",
       true},
      {"status 0", B({0, 0, 0, 0, 0, 0, 0, 0}), ip("192.0.2.1", 80), std::nullopt, "unknown reply status: 0", true},
      {"reply version 4", B({4, 0x5A, 0, 0, 0, 0, 0, 0}), ip("192.0.2.1", 80), std::nullopt,
       "invalid SOCKS version: expected 0x04, got 0x04", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_hop(c.script, c.target, c.creds);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(fmt_socks4_error(r.result.error()), c.text);
    // A problem in the target or user ID must be found before any byte leaves, while a bad reply
    // can only follow a request that was sent.
    EXPECT_EQ(!r.writes.empty(), c.sent);
  }
  // The status for granted has already arrived among these five bytes, but the hop must not
  // succeed until the reply is complete at eight.
  auto cut = run_hop(B({0, 0x5A, 0, 0, 0}), ip("192.0.2.1", 80), std::nullopt);
  ASSERT_FALSE(cut.result.has_value());
  EXPECT_EQ(cut.result.error().kind, Socks4ErrorKind::Io);
  EXPECT_EQ(cut.result.error().io->kind(), core::IoErrorKind::UnexpectedEof);
}
