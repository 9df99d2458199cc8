#include "proto_test_support.hpp"
#include "protocol/hop_error.hpp"
#include "protocol/http/hop.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::protocol::http;

namespace {

core::TargetAddr ip(const char* a, std::uint16_t port) {
  return core::TargetAddr::from_ip(boost::asio::ip::make_address(a), port);
}
core::TargetAddr name(const char* n, std::uint16_t port) { return core::TargetAddr{core::TargetHost{n}, port}; }
core::HopCredentials creds(std::string u, std::string p) { return {std::move(u), core::SecretString(std::move(p))}; }

struct HopRun {
  std::expected<core::BoxedStream, HttpProtocolError> result;
  std::string sent;  // what the proxy received
  std::string tail;  // first bytes read from the returned stream
};

HopRun run_hop(const std::string& proxy_script, core::TargetAddr target, std::optional<core::HopCredentials> c,
               std::size_t tail_len = 0) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, proxy_script);
  ptest::send_eof(pair.peer);
  HopRun out{std::unexpected(HttpProtocolError{}), {}, {}};
  out.result = ptest::run([&]() -> core::awaitable<std::expected<core::BoxedStream, HttpProtocolError>> {
    auto r = co_await connect_http_hop(std::move(pair.stream), target, c);
    if (r && tail_len) out.tail = co_await ptest::read_n(**r, tail_len);
    if (r) r->reset();
    co_return r;
  }());
  out.sent = ptest::read_all(pair.peer);
  return out;
}

std::string outcome(const HopRun& r) { return r.result ? "ok" : fmt_http_protocol_error(r.result.error()); }

}  // namespace

TEST(HttpHop, ConnectRequestBytes) {
  auto six = run_hop("HTTP/1.1 200 OK\r\n\r\n", ip("2001:db8::1", 443), std::nullopt);
  EXPECT_EQ(six.sent, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  auto named = run_hop("HTTP/1.1 200 OK\r\n\r\n", name("Example.COM", 80), creds("u", ""));
  EXPECT_EQ(named.sent,
            "CONNECT Example.COM:80 HTTP/1.1\r\nHost: Example.COM:80\r\nProxy-Authorization: Basic dTo=\r\n\r\n");
  auto four = run_hop("HTTP/1.1 200 OK\r\n\r\n", ip("192.0.2.1", 8080), creds("user", "pa:ss"));
  EXPECT_EQ(
      four.sent,
      "CONNECT 192.0.2.1:8080 HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");

  // Control bytes in the credentials: nothing reaches the proxy.
  for (auto c : {creds("u", "tab\there"), creds("u\r\nX: y", "p"), creds("u", "del\x7f")}) {
    auto bad = run_hop("HTTP/1.1 200 OK\r\n\r\n", name("h", 80), c);
    EXPECT_EQ(outcome(bad), "invalid credentials: control characters not allowed");
    EXPECT_EQ(bad.sent, "");
  }
  // Nor does a name that would break the request line.
  auto injected = run_hop("HTTP/1.1 200 OK\r\n\r\n", name("h\r\nX-Evil: 1", 80), std::nullopt);
  EXPECT_FALSE(injected.result.has_value());
  EXPECT_EQ(injected.sent, "");
}

TEST(HttpHop, StatusJudgement) {
  const std::pair<std::string, const char*> cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "ok"},
      {"HTTP/1.1 299 Odd\r\nX: y\r\n\r\n", "ok"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "unexpected status code: 100"},
      {"HTTP/1.1 199 x\r\n\r\n", "unexpected status code: 199"},
      {"HTTP/1.1 300 x\r\n\r\n", "unexpected status code: 300"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "authentication failed (403 Forbidden)"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "authentication required (407 Proxy Authentication Required)"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "bad gateway (502)"},
      {"HTTP/1.1 504 Gateway Timeout\r\n\r\n", "gateway timeout (504)"},
      {"HTTP/1.1\r\n\r\n", "malformed response: invalid status line: HTTP/1.1"},
      {"HTTP/1.1 70000 x\r\n\r\n", "malformed response: invalid status code: number too large to fit in target type"},
      {"HTTP/1.1 abc x\r\n\r\n", "malformed response: invalid status code: invalid digit found in string"},
      {"HTTP/1.1 200 " + std::string(1011, 'r') + "\r\n\r\n", "ok"},
      {"HTTP/1.1 200 " + std::string(1012, 'r') + "\r\n\r\n", "malformed response: status line too long"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n",
       "malformed response: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 20"},
      {"HTTP/1.1 200 OK\n\n", "malformed response: unexpected EOF reading response"},
      {"HTTP/1.1 200 OK\r\n", "malformed response: unexpected EOF reading response"},
  };
  for (const auto& [script, want] : cases) {
    EXPECT_EQ(outcome(run_hop(script, name("h", 443), std::nullopt)), want) << script.substr(0, 40);
  }
  auto typed = protocol::to_hop_error(HttpProtocolError::of(HttpErrorKind::AuthRequired));
  EXPECT_NE(dynamic_cast<const protocol::ProtocolHopError<HttpProtocolError>*>(typed.get()), nullptr);
}

TEST(HttpHop, HeadLimits) {
  auto head_of = [](std::size_t crlf_pairs) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; i + 2 < crlf_pairs; ++i) s += "A: b\r\n";
    return s + "\r\n";
  };
  std::string exact = "HTTP/1.1 200 OK\r\nX: ";
  exact += std::string(32768 - exact.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 32768u);
  std::string open_ended = "HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'x');
  const std::pair<std::string, const char*> cases[] = {
      {head_of(100), "ok"},
      {head_of(101), "too many header lines"},
      {exact, "ok"},
      {open_ended, "header too large"},
  };
  for (const auto& [script, want] : cases) {
    EXPECT_EQ(outcome(run_hop(script, name("h", 443), std::nullopt)), want) << script.size();
  }
}

TEST(HttpHop, BytesBehindTheHeadReachTheTunnel) {
  auto r = run_hop("HTTP/1.0 200 OK\r\nVia: x\r\n\r\nSSH-2.0-hello", name("h", 22), std::nullopt, 13);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.tail, "SSH-2.0-hello");
}

TEST(HttpOnly, RequestLineRewrite) {
  const auto h80 = name("h", 80);
  struct Case {
    std::string head;
    core::TargetAddr target;
    std::string want;
  };
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: h\r\n\r\n", h80, "GET http://h:80/a?b=1 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"POST /x HTTP/1.0\r\n\r\n", name("api.example", 8080), "POST http://api.example:8080/x HTTP/1.0\r\n\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", ip("2001:db8::1", 8080), "GET http://[2001:db8::1]:8080/ HTTP/1.1\r\n\r\n"},
      {"GET /lf HTTP/1.1\nHost: h\n\r\n\r\n", h80, "GET http://h:80/lf HTTP/1.1\nHost: h\n\r\n\r\n"},
      {"GET http://other/ HTTP/1.1\r\n\r\n", h80, "GET http://other/ HTTP/1.1\r\n\r\n"},
      {"CONNECT h:443 HTTP/1.1\r\n\r\n", h80, "CONNECT h:443 HTTP/1.1\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", h80, "OPTIONS * HTTP/1.1\r\n\r\n"},
      {"GET  /a HTTP/1.1\r\n\r\n", h80, "GET  /a HTTP/1.1\r\n\r\n"},
      {"GET /a\r\n\r\n", h80, "GET /a\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_request_head(c.head, c.target), c.want) << c.head;
}

namespace {

// Writes through an HttpOnlyStream step by step; returns what the proxy got.
std::string through_httponly(const std::vector<std::pair<std::string, bool>>& writes_and_flushes,
                             core::TargetAddr target, std::vector<std::size_t>* accepted = nullptr) {
  auto pair = ptest::loopback_pair();
  ptest::run([&]() -> core::awaitable<int> {
    auto s = connect_httponly_hop(std::move(pair.stream), target);
    for (const auto& [bytes, flush] : writes_and_flushes) {
      auto n = co_await s->write_some(core::as_bytes(bytes));
      EXPECT_TRUE(n.has_value());
      if (accepted && n) accepted->push_back(*n);
      if (flush) {
        auto f = co_await s->flush();
        EXPECT_TRUE(f.has_value());
      }
    }
    auto d = co_await s->shutdown();
    EXPECT_TRUE(d.has_value());
    co_return 0;
  }());
  return ptest::read_all(pair.peer);
}

// An inner stream that takes nothing.
class RefusingStream final : public core::ProxyStream {
public:
  explicit RefusingStream(core::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan) override { co_return 0; }
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan) override { co_return 0; }
  core::awaitable<core::IoResult<void>> flush() override { co_return core::IoResult<void>{}; }
  core::awaitable<core::IoResult<void>> shutdown() override { co_return core::IoResult<void>{}; }
  core::asio::any_io_executor get_executor() override { return ex_; }

private:
  core::asio::any_io_executor ex_;
};

}  // namespace

TEST(HttpOnly, OnlyTheFirstHeadIsRewritten) {
  const std::string req = "GET /a HTTP/1.1\r\nHost: h:8080\r\n\r\n";
  EXPECT_EQ(through_httponly({{req + "body", false}, {req, true}}, name("h", 8080)),
            "GET http://h:8080/a HTTP/1.1\r\nHost: h:8080\r\n\r\nbody" + req);

  // A head flushed in two parts: the first part goes out unchanged, the
  // second is taken as a head of its own and marks the rewrite done.
  EXPECT_EQ(through_httponly({{"GET /a HTTP/1.1\r\n", true}, {"Host: h\r\n\r\n", true}, {req, true}}, name("h", 80)),
            "GET /a HTTP/1.1\r\nHost: h\r\n\r\n" + req);
}

TEST(HttpOnly, BuffersAtMost64KiBPerWrite) {
  std::vector<std::size_t> accepted;
  std::string big(100000, 'z');
  auto got = through_httponly({{big, false}, {big.substr(65536), true}}, name("h", 80), &accepted);
  EXPECT_EQ(accepted, (std::vector<std::size_t>{65536, 100000 - 65536}));
  EXPECT_EQ(got, big);
}

TEST(HttpOnly, ZeroByteUpstream) {
  auto s = connect_httponly_hop(std::make_unique<RefusingStream>(ptest::io().get_executor()), name("h", 80));
  auto r = ptest::run([&]() -> core::awaitable<std::pair<std::string, std::string>> {
    (void)co_await s->write_some(core::as_bytes("GET / HTTP/1.1\r\n\r\n"));
    auto f = co_await s->flush();
    auto d = co_await s->shutdown();
    co_return std::pair{f ? std::string("ok") : f.error().message(), d ? std::string("ok") : d.error().message()};
  }());
  EXPECT_EQ(r.first, "httponly upstream accepted zero bytes");
  EXPECT_EQ(r.second, "httponly upstream accepted zero bytes");
}
