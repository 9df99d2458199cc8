#include "proto_test_support.hpp"
#include "protocol/http/basic_auth.hpp"
#include "protocol/http/inbound.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::http;

namespace {

std::span<const std::uint8_t> u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

InboundAuth password_auth(std::shared_ptr<ptest::CountingReuse> reuse = nullptr) {
  return ptest::password_auth("user", "pass", std::move(reuse));
}

const std::string kGoodAuth = "Proxy-Authorization: Basic " + base64_encode("user:pass") + "\r\n";
const std::string kBadAuth = "Proxy-Authorization: Basic " + base64_encode("user:nope") + "\r\n";

struct AcceptRun {
  std::expected<HttpAccepted, AcceptError<HttpProtocolError>> result;
  std::string written;
  std::string tail;  // bytes read from the handed-over stream
};

AcceptRun run_accept(const std::string& script, InboundAuth auth, std::size_t tail_len = 0) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, script);
  ptest::send_eof(pair.peer);
  AcceptRun out{std::unexpected(AcceptError<HttpProtocolError>(AuthRejected{})), {}, {}};
  out.result = ptest::run([&]() -> core::awaitable<std::expected<HttpAccepted, AcceptError<HttpProtocolError>>> {
    auto r = co_await accept_http_forward(std::move(pair.stream), auth);
    if (r) {
      if (auto* c = std::get_if<HttpConnectRequest>(&*r)) {
        if (tail_len) out.tail = co_await ptest::read_n(*c->stream, tail_len);
        c->stream.reset();
      } else {
        auto& f = std::get<HttpForwardRequest>(*r);
        if (tail_len) out.tail = co_await ptest::read_n(*f.stream, tail_len);
        f.stream.reset();
      }
    }
    co_return r;
  }());
  out.written = ptest::read_all(pair.peer);
  return out;
}

std::string outcome(const AcceptRun& r) {
  if (!r.result) {
    if (auto* e = std::get_if<HttpProtocolError>(&r.result.error())) return fmt_http_protocol_error(*e);
    return "407";
  }
  if (auto* c = std::get_if<HttpConnectRequest>(&*r.result)) return "CONNECT " + core::fmt_target_addr(c->target);
  const auto& f = std::get<HttpForwardRequest>(*r.result);
  return "FORWARD " + f.head.method + " " + core::fmt_target_addr(f.head.target) + f.head.path;
}

Identity identity_of(const AcceptRun& r) {
  if (!r.result) return std::nullopt;
  if (auto* c = std::get_if<HttpConnectRequest>(&*r.result)) return c->identity;
  return std::get<HttpForwardRequest>(*r.result).identity;
}

}  // namespace

TEST(HttpInbound, MethodSniff) {
  struct Case {
    std::string bytes;
    SniffResult want;
  };
  const Case cases[] = {
      {"GET ", SniffResult::Http},
      {"M-SEARCH * HTTP/1.1", SniffResult::Http},
      {std::string(16, 'A') + " ", SniffResult::Http},
      {std::string(17, 'A') + " ", SniffResult::NotHttp},
      {std::string(17, 'A'), SniffResult::NotHttp},
      {std::string(16, 'A'), SniffResult::NeedMore},
      {"G", SniffResult::NeedMore},
      {"", SniffResult::NeedMore},
      {" GET", SniffResult::NotHttp},
      {"GE1 ", SniffResult::NotHttp},
      {"\x05\x01\x00", SniffResult::NotHttp},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_http_method(u8(c.bytes)), c.want) << c.bytes;
}

TEST(HttpInbound, BasicCredentials) {
  struct Case {
    std::string value;
    const char* want;  // "user|password" or "none"
  };
  const Case cases[] = {
      {"Basic " + base64_encode("user:pass"), "user|pass"},
      {"  Basic    " + base64_encode("a:b:c") + "  ", "a|b:c"},
      {"Basic " + base64_encode(":"), "|"},
      {"basic " + base64_encode("user:pass"), "none"},
      {"Basic dXNlcjpwYXNz", "user|pass"},
      {"Basic dXNlcjpwYXM", "none"},    // padding missing
      {"Basic dXNlcjpwYQ=", "none"},    // wrong padding
      {"Basic dXNl cjpwYXNz", "none"},  // space inside
      {"Basic YR==", "none"},           // non-zero trailing bits
      {"Basic " + base64_encode("nocolon"), "none"},
      {"Basic " + base64_encode("u:\xff"), "none"},
      {"Bearer abc", "none"},
      {"Basic", "none"},
  };
  for (const auto& c : cases) {
    auto r = decode_basic_credentials(c.value);
    EXPECT_EQ(r ? r->username + "|" + r->password.expose() : std::string("none"), c.want) << c.value;
  }
  EXPECT_EQ(base64_encode("u:"), "dTo=");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_decode_strict("Zm9vYmE=").value_or("?"), "fooba");
}

TEST(HttpInbound, ConnectAuthorities) {
  const std::pair<std::string, const char*> cases[] = {
      {"192.0.2.1:443", "192.0.2.1:443"},
      {"Example.COM:+443", "Example.COM:443"},
      {"[192.0.2.1]:443", "192.0.2.1:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"::1:443", "[::1]:443"},
      {"example.com", "target address parse error: missing port in authority"},
      {"[2001:db8::1]", "target address parse error: missing port"},
      {"[2001:db8::1]x443", "target address parse error: expected ':' between IPv6 address and port"},
      {"[2001:db8::1", "target address parse error: unclosed bracket in IPv6 address"},
      {"[nothing]:1", "target address parse error: invalid IPv6 address: invalid IP address syntax"},
      {":443", "target address parse error: empty host"},
      {"h:", "target address parse error: invalid port: cannot parse integer from empty string"},
      {"h:x1", "target address parse error: invalid port: invalid digit found in string"},
      {"h:65536", "target address parse error: invalid port: number too large to fit in target type"},
      {"[2001:db8::1]:", "target address parse error: invalid port: cannot parse integer from empty string"},
      // Every byte in the brackets is read; a zone is no part of an address.
      {std::string("[::1\0evil]:443", 14),
       "target address parse error: invalid target format: host '[::1\\x00evil]' contains "
       "control characters"},
      {"[fe80::1%lo]:443", "target address parse error: invalid IPv6 address: invalid IP address syntax"},
      {"fe80::1%lo:443",
       "target address parse error: invalid target format: unbracketed IPv6 literal in 'fe80::1%lo:443' (use "
       "[addr]:port)"},
      {"a:b:443",
       "target address parse error: invalid target format: unbracketed IPv6 literal in 'a:b:443' (use "
       "[addr]:port)"},
      {"a b:443", "target address parse error: invalid target format: host 'a b' contains forbidden character ' '"},
      {"0x.0.0.2:443",
       "target address parse error: invalid target format: host '0x.0.0.2' is not a valid IPv4 "
       "address"},
  };
  for (const auto& [in, want] : cases) {
    auto r = parse_connect_authority(in);
    EXPECT_EQ(r ? core::fmt_target_addr(*r) : fmt_http_protocol_error(r.error()), want) << in;
  }
  EXPECT_FALSE(parse_connect_authority("a\x7f"
                                       "b:80")
                   .has_value());
}

TEST(HttpInbound, ConnectKeepsBytesBehindTheHead) {
  for (const char* method : {"CONNECT", "connect", "Connect"}) {
    auto r = run_accept(std::string(method) + " 192.0.2.1:443 HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01hello", {}, 8);
    EXPECT_EQ(outcome(r), "CONNECT 192.0.2.1:443");
    EXPECT_EQ(r.tail, "\x16\x03\x01hello");
    EXPECT_EQ(r.written, "");
    EXPECT_FALSE(identity_of(r).has_value());
  }
  // Credentials on a listener without authentication are ignored.
  auto ignored = run_accept("CONNECT h:1 HTTP/1.1\r\n" + kGoodAuth + "\r\n", {});
  EXPECT_EQ(outcome(ignored), "CONNECT h:1");
  EXPECT_FALSE(identity_of(ignored).has_value());
}

TEST(HttpInbound, HeadFaults) {
  const std::string line = "GET http://h/ HTTP/1.1\r\n";
  auto with_lines = [&](std::size_t crlf_lines) {  // request line and final empty line included
    std::string s = line;
    for (std::size_t i = 0; i + 2 < crlf_lines; ++i) s += "A: b\r\n";
    return s + "\r\n";
  };
  std::string exact = line + "X: ";
  exact += std::string(kMaxHeadBytes - exact.size() - 4, 'x') + "\r\n\r\n";
  std::string over = line + "X: " + std::string(kMaxHeadBytes - line.size() - 3 - 3, 'x') + "\r\n\r\n";
  ASSERT_EQ(over.size(), kMaxHeadBytes + 1);
  const std::pair<std::string, const char*> cases[] = {
      {with_lines(128), "FORWARD GET h:80/"},
      {with_lines(129), "too many header lines"},
      {exact, "FORWARD GET h:80/"},
      {over, "header too large"},
      {line, "malformed request: unexpected EOF reading request"},
      {"", "malformed request: unexpected EOF reading request"},
      {"CONNECT h:1\r\n\r\n", "malformed request: expected 3 parts in request line, got 2"},
      {"CONNECT h:1 HTTP/1.1 x\r\n\r\n", "malformed request: expected 3 parts in request line, got 4"},
      {"CONNECT h HTTP/1.1\r\n\r\n", "target address parse error: missing port in authority"},
      {"GET /origin-form HTTP/1.1\r\n\r\n", "malformed request: absolute URI required, got: /origin-form"},
      {"GET http://h/ HTTP/2\r\n\r\n", "malformed request: unsupported HTTP version: HTTP/2"},
      // A login inside a target is refused before anything resolves it, and
      // every form of it is masked.
      {"CONNECT u:pw@127.0.0.1:27006 HTTP/1.1\r\n\r\n",
       "malformed request: target must not carry a login: ****:****@127.0.0.1:27006"},
      {"CONNECT [::1]@h:1 HTTP/1.1\r\n\r\n", "malformed request: target must not carry a login: ****:****@h:1"},
      {"GET http://u:pw@127.0.0.1:80/ HTTP/1.1\r\n\r\n",
       "malformed request: target must not carry a login: http://****:****@127.0.0.1:80/"},
      {"GET HTTPS://u:p/w@h/ HTTP/1.1\r\n\r\n", "malformed request: absolute URI required, got: HTTPS://****:****@h/"},
      {"GET https://u@h/ HTTP/1.1\r\n\r\n", "malformed request: target must not carry a login: https://****:****@h/"},
      {"GET http://:pw@h/ HTTP/1.1\r\n\r\n", "malformed request: target must not carry a login: http://****:****@h/"},
      {"GET http://u:a:b@h/ HTTP/1.1\r\n\r\n", "malformed request: target must not carry a login: http://****:****@h/"},
      {"GET //u:pw@h/ HTTP/1.1\r\n\r\n", "malformed request: absolute URI required, got: //****:****@h/"},
      {"GET ftp:u:pw@h HTTP/1.1\r\n\r\n", "malformed request: absolute URI required, got: ****:****@h"},
      {"GET ftp://u:pw@[::1]/ HTTP/1.1\r\n\r\n",
       "malformed request: absolute URI required, got: ftp://****:****@[::1]/"},
      {"GET http://u:pw@h?q=1 HTTP/1.1\r\n\r\n",
       "malformed request: target must not carry a login: http://****:****@h?q=1"},
      // The authority ends at the first '/', '?' or '#': an '@' behind it is no login.
      {"GET http://h/a@b HTTP/1.1\r\n\r\n", "FORWARD GET h:80/a@b"},
      {"GET http://127.0.0.1:8080?q=u:p@x HTTP/1.1\r\n\r\n", "FORWARD GET 127.0.0.1:8080/?q=u:p@x"},
      {"GET http://h?q=1 HTTP/1.1\r\n\r\n", "FORWARD GET h:80/?q=1"},
      {"GET http://[::1]:81?a@b HTTP/1.1\r\n\r\n", "FORWARD GET [::1]:81/?a@b"},
      // ... and a fragment is the client's own: it is not forwarded.
      {"GET http://h:81#u:p@x HTTP/1.1\r\n\r\n", "FORWARD GET h:81/"},
  };
  for (const auto& [script, want] : cases) {
    auto r = run_accept(script, {});
    EXPECT_EQ(outcome(r), want) << script.substr(0, 50);
    EXPECT_EQ(r.written, "");
  }
}

TEST(HttpInbound, ForwardHandOverKeepsTheBody) {
  auto r = run_accept("POST http://example.com:8080/p HTTP/1.1\r\nHost: example.com\r\nContent-Length: 4\r\n\r\nBODY",
                      {}, 4);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(outcome(r), "FORWARD POST example.com:8080/p");
  EXPECT_EQ(std::get<HttpForwardRequest>(*r.result).head.content_length, 4u);
  EXPECT_EQ(r.tail, "BODY");
}

TEST(HttpInbound, Credentials) {
  const std::string fwd = "GET http://h/ HTTP/1.1\r\n";
  const std::string con = "CONNECT h:443 HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string script;
    bool accepted;
  };
  const Case cases[] = {
      {"forward with good credentials", fwd + kGoodAuth + "\r\n", true},
      {"forward without credentials", fwd + "\r\n", false},
      {"malformed forward line and no credentials", "GET /x\r\n\r\n", false},
      {"forward judged by the first header (good, bad)", fwd + kGoodAuth + kBadAuth + "\r\n", true},
      {"forward judged by the first header (bad, good)", fwd + kBadAuth + kGoodAuth + "\r\n", false},
      {"CONNECT judged by the last header (bad, good)", con + kBadAuth + kGoodAuth + "\r\n", true},
      {"CONNECT judged by the last header (good, bad)", con + kGoodAuth + kBadAuth + "\r\n", false},
      {"CONNECT whose last header does not decode: the good one before it counts",
       con + kGoodAuth + "Proxy-Authorization: Basic !!\r\n\r\n", true},
      {"CONNECT whose only decodable header is wrong", con + "Proxy-Authorization: Basic !!\r\n" + kBadAuth + "\r\n",
       false},
      {"scheme in lower case", fwd + "Proxy-Authorization: basic " + base64_encode("user:pass") + "\r\n\r\n", false},
      {"password one byte longer", fwd + "Proxy-Authorization: Basic " + base64_encode("user:passs") + "\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reuse = std::make_shared<ptest::CountingReuse>();
    auto r = run_accept(c.script, password_auth(reuse));
    if (c.accepted) {
      ASSERT_TRUE(r.result.has_value()) << outcome(r);
      EXPECT_EQ(identity_of(r), ClientIdentity::user_name("user"));
      EXPECT_EQ(reuse->records, 1);
      EXPECT_EQ(r.written, "");
    } else {
      EXPECT_EQ(outcome(r), "407");
      EXPECT_EQ(r.written, kProxyAuthRequired);
      EXPECT_EQ(reuse->records, 0);
    }
  }
  EXPECT_EQ(kProxyAuthRequired.size(), 127u);
}

TEST(HttpInbound, ReuseTableAdmitsARecentClient) {
  auto reuse = std::make_shared<ptest::CountingReuse>();
  auto first = run_accept("CONNECT h:443 HTTP/1.1\r\n" + kGoodAuth + "\r\n", password_auth(reuse));
  ASSERT_TRUE(first.result.has_value());
  // Wrong credentials, or none, from the same address: let in with the
  // stored identity, and the entry refreshed.
  auto second = run_accept("CONNECT h:443 HTTP/1.1\r\n" + kBadAuth + "\r\n", password_auth(reuse));
  ASSERT_TRUE(second.result.has_value());
  EXPECT_EQ(identity_of(second), ClientIdentity::user_name("user"));
  auto third = run_accept("GET http://h/ HTTP/1.1\r\n\r\n", password_auth(reuse));
  ASSERT_TRUE(third.result.has_value());
  EXPECT_EQ(reuse->records, 3);
}

TEST(HttpInbound, FixedAnswers) {
  struct Case {
    FailureKind kind;
    std::string_view bytes;
    std::size_t size;
  };
  const Case cases[] = {
      {FailureKind::Timeout, kGatewayTimeout, 51},
      {FailureKind::PolicyDenied, kForbidden, 45},
      {FailureKind::ConnectionRefused, kBadGateway, 47},
      {FailureKind::Dns, kBadGateway, 47},
      {FailureKind::Io, kBadGateway, 47},
  };
  auto pair = ptest::loopback_pair();
  std::string want;
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes.size(), c.size);
    ASSERT_TRUE(ptest::run(send_http_failure_reply(*pair.stream, FailureClass::of(c.kind))).has_value());
    want += c.bytes;
  }
  ASSERT_TRUE(ptest::run(send_connect_established(*pair.stream)).has_value());
  ASSERT_TRUE(ptest::run(send_proxy_auth_required(*pair.stream)).has_value());
  want += "HTTP/1.1 200 Connection Established\r\n\r\n";
  want += kProxyAuthRequired;
  pair.stream.reset();
  EXPECT_EQ(ptest::read_all(pair.peer), want);
}
