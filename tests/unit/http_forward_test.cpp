#include "proto_test_support.hpp"
#include "protocol/http/basic_auth.hpp"
#include "protocol/http/forward.hpp"
#include "protocol/http/inbound.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::http;

namespace {

// Hands out prepared upstream connections (or failures) in order and
// remembers the targets asked for.
class ScriptedOutbound final : public ForwardOutbound {
public:
  core::awaitable<std::expected<core::BoxedStream, FailureClass>> open(const core::TargetAddr& target,
                                                                       const Identity& identity) override {
    targets.push_back(core::fmt_target_addr(target));
    identities.push_back(identity ? identity->name : "");
    if (results.empty()) co_return std::unexpected(FailureClass::of(FailureKind::UpstreamUnavailable));
    auto r = std::move(results.front());
    results.pop_front();
    co_return r;
  }
  std::deque<std::expected<core::BoxedStream, FailureClass>> results;
  std::vector<std::string> targets;
  std::vector<std::string> identities;  // per open, "" for none
};

// One client connection to the forward proxy and the upstream connections
// it may open, each played from a script.
struct ForwardRun {
  ForwardSummary summary;
  std::string client_got;
  std::vector<std::string> upstream_got;
  std::vector<std::string> targets;
  std::vector<std::string> identities;
};

// The first request is taken as the intake handed it over: already
// authenticated, with `first_identity`.
ForwardRun run_forward(const std::string& client_script, const std::vector<std::string>& upstream_scripts,
                       std::optional<FailureClass> open_failure = std::nullopt, InboundAuth auth = {},
                       Identity first_identity = std::nullopt) {
  auto client = ptest::loopback_pair();
  ptest::send(client.peer, client_script);
  ptest::send_eof(client.peer);
  ScriptedOutbound outbound;
  std::vector<ptest::Pair> upstreams;
  if (open_failure) outbound.results.push_back(std::unexpected(*open_failure));
  for (const auto& script : upstream_scripts) {
    upstreams.push_back(ptest::loopback_pair());
    ptest::send(upstreams.back().peer, script);
    ptest::send_eof(upstreams.back().peer);
    outbound.results.push_back(std::move(upstreams.back().stream));
  }
  ForwardRun out;
  out.summary = ptest::run([&]() -> core::awaitable<ForwardSummary> {
    auto reader = std::make_unique<core::BufferedStream>(std::move(client.stream), 8192);
    auto head = co_await read_request_head(*reader);
    if (!head) {
      ADD_FAILURE() << fmt_http_protocol_error(head.error());
      co_return ForwardSummary{};
    }
    co_return co_await serve_forward_request(std::move(reader), std::move(*head), first_identity, auth, outbound);
  }());
  outbound.results.clear();
  out.client_got = ptest::read_all(client.peer);
  for (auto& u : upstreams) out.upstream_got.push_back(ptest::read_all(u.peer));
  out.targets = outbound.targets;
  out.identities = outbound.identities;
  return out;
}

std::string error_text(const ForwardSummary& s) { return s.error ? fmt_http_protocol_error(*s.error) : ""; }

const std::string kGet = "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string kOkToClient = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

}  // namespace

TEST(HttpForward, PlainRequestAndResponse) {
  auto r = run_forward(
      "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic eDp5\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: x\r\n"
      "Connection: X-Hop\r\nX-Hop: 1\r\nAccept: */*\r\n\r\n",
      {kOk});
  EXPECT_EQ(r.summary.ending, ForwardEnding::Completed);
  EXPECT_EQ(r.targets, std::vector<std::string>{"example.com:80"});
  ASSERT_EQ(r.upstream_got.size(), 1u);
  EXPECT_EQ(r.upstream_got[0], "GET /a?b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.client_got, kOkToClient);
  EXPECT_EQ(r.summary.target, "example.com:80");
  EXPECT_EQ(r.summary.bytes_upstream, r.upstream_got[0].size());
  EXPECT_EQ(r.summary.bytes_downstream, r.client_got.size());
}

TEST(HttpForward, EveryLaterRequestCarriesItsOwnLogin) {
  const auto login = [](std::string_view userpass) {
    return "Proxy-Authorization: Basic " + base64_encode(userpass) + "\r\n";
  };
  const std::string first = "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n" + login("user:pass") + "\r\n";
  const auto later = [](const std::string& header) {
    return "GET http://other.example/b HTTP/1.1\r\nHost: other.example\r\n" + header + "\r\n";
  };
  struct Case {
    const char* name;
    std::string header;  // the later request's login lines
    bool reuse_entry;    // the client's address logged in recently
    std::optional<AuthRejected> refused;
  };
  const Case cases[] = {
      {"its own right login", login("user:pass"), false, std::nullopt},
      {"no login", "", false, AuthRejected{}},
      {"a wrong password", login("user:nope"), false, AuthRejected{true, "user"}},
      {"another user", login("mallory:pass"), false, AuthRejected{true, "mallory"}},
      {"judged by its first header", login("user:nope") + login("user:pass"), false, AuthRejected{true, "user"}},
      {"undecodable", "Proxy-Authorization: Basic !!\r\n", false, AuthRejected{}},
      {"no login, but a fresh reuse entry", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reuse = std::make_shared<ptest::CountingReuse>();
    if (c.reuse_entry) reuse->entries["127.0.0.1"] = ClientIdentity::user_name("carol");
    auto r = run_forward(first + later(c.header), {kOk, kOk}, std::nullopt, ptest::password_auth("user", "pass", reuse),
                         ClientIdentity::user_name("user"));
    if (c.refused) {
      EXPECT_EQ(r.summary.ending, ForwardEnding::LoginRefused);
      EXPECT_EQ(r.summary.login_refused, c.refused);
      EXPECT_EQ(r.targets, std::vector<std::string>{"example.com:80"});  // never routed
      EXPECT_TRUE(r.client_got.ends_with(kProxyAuthRequired)) << r.client_got;
      EXPECT_EQ(r.summary.requests, 1u);
    } else {
      EXPECT_EQ(r.summary.ending, ForwardEnding::Completed) << error_text(r.summary);
      EXPECT_EQ(r.targets, (std::vector<std::string>{"example.com:80", "other.example:80"}));
      // Each request is routed for the identity it proved itself.
      EXPECT_EQ(r.identities, (std::vector<std::string>{"user", c.reuse_entry ? "carol" : "user"}));
      EXPECT_EQ(r.summary.requests, 2u);
    }
  }
}

TEST(HttpForward, VersionAndSchemeHandling) {
  // HTTP/1.0 goes upstream unchanged, the client still gets HTTP/1.1; an
  // https URI is sent as plain HTTP to port 443.
  auto r = run_forward("GET https://secure.example/x HTTP/1.0\r\nHost: secure.example\r\n\r\n",
                       {"HTTP/1.0 200 Fine\r\nContent-Length: 2\r\n\r\nok"});
  EXPECT_EQ(r.targets, std::vector<std::string>{"secure.example:443"});
  EXPECT_EQ(r.upstream_got[0], "GET /x HTTP/1.0\r\nHost: secure.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.client_got, "HTTP/1.1 200 Fine\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST(HttpForward, RefusalsBeforeAnyUpstreamBytes) {
  struct Case {
    const char* name;
    std::string request;
    std::optional<FailureClass> failure;
    std::string answer;
    ForwardEnding ending;
  };
  const Case cases[] = {
      {"Expect header", "PUT http://h/ HTTP/1.1\r\nExpect: x-other\r\nContent-Length: 1\r\n\r\nx", std::nullopt,
       std::string(kExpectationFailed), ForwardEnding::ExpectationRefused},
      {"100-continue beside another expectation",
       "PUT http://h/ HTTP/1.1\r\nExpect: 100-continue\r\nExpect: x-other\r\nContent-Length: 1\r\n\r\nx", std::nullopt,
       std::string(kExpectationFailed), ForwardEnding::ExpectationRefused},
      {"rule rejects", kGet, FailureClass::of(FailureKind::PolicyDenied),
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n", ForwardEnding::Rejected},
      {"connect timeout", kGet, FailureClass::of(FailureKind::Timeout),
       "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n", ForwardEnding::ConnectFailed},
      {"connect refused", kGet, FailureClass::of(FailureKind::ConnectionRefused),
       "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n", ForwardEnding::ConnectFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_forward(c.request, {}, c.failure);
    EXPECT_EQ(r.client_got, c.answer);
    EXPECT_EQ(r.summary.ending, c.ending);
    if (!c.failure) {
      EXPECT_TRUE(r.targets.empty());
    }
  }
  EXPECT_EQ(kExpectationFailed.size(), 54u);
}

TEST(HttpForward, RequestBodies) {
  const std::string post = "POST http://h/ HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string upstream_body;  // what follows the forwarded head
    const char* error;          // "" when the request succeeds
  };
  // 32768 bytes of trailer lines in all, the final CR LF included.
  const std::string exact_trailers_body = [] {
    std::string t;
    for (int i = 0; i < 3; ++i) t += "X-T: " + std::string(8192 - 7, 't') + "\r\n";
    t += "X-U: " + std::string(8192 - 7 - 2, 'u') + "\r\n";
    t += "\r\n";
    return "0\r\n" + t;
  }();
  ASSERT_EQ(exact_trailers_body.size() - 3, 32768u);
  const std::string over_trailers_body = [] {
    std::string t;
    for (int i = 0; i < 3; ++i) t += "X-T: " + std::string(8192 - 7, 't') + "\r\n";
    t += "X-U: " + std::string(8192 - 7 - 1, 'u') + "\r\n";
    t += "\r\n";
    return "0\r\n" + t;
  }();
  const Case cases[] = {
      {"content length", post + "Content-Length: 4\r\n\r\nbody", "body", ""},
      {"chunked with trailer", post + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       "5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", ""},
      {"trailers of exactly 32768 bytes", post + "Transfer-Encoding: chunked\r\n\r\n" + exact_trailers_body,
       exact_trailers_body, ""},
      // Lines already read have gone upstream; the one that overflows has not.
      {"trailers one byte over", post + "Transfer-Encoding: chunked\r\n\r\n" + over_trailers_body,
       over_trailers_body.substr(0, over_trailers_body.size() - 2), "malformed request: trailers too large"},
      {"body too large, before reading it", post + "Content-Length: 67108865\r\n\r\n", "",
       "malformed request: decoded body too large"},
      {"body cut short", post + "Content-Length: 9\r\n\r\nabc", "abc", "malformed request: unexpected EOF in body"},
      {"chunk data not closed by CR LF", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY", "3\r\nabc",
       "malformed request: missing CRLF after chunk data"},
      {"chunk of 64 MiB + 1", post + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", "4000001\r\n",
       "malformed request: chunk too large"},
      {"chunk data cut short", post + "Transfer-Encoding: chunked\r\n\r\n9\r\nab", "9\r\nab",
       "malformed request: unexpected EOF in chunk data"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "",
       "malformed request: invalid chunk size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_forward(c.request, {kOk});
    ASSERT_EQ(r.upstream_got.size(), 1u);
    auto head_end = r.upstream_got[0].find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(r.upstream_got[0].substr(head_end + 4), c.upstream_body);
    EXPECT_EQ(error_text(r.summary), c.error);
    if (*c.error) {
      EXPECT_EQ(r.summary.ending, ForwardEnding::RequestBodyFailed);
      EXPECT_EQ(r.client_got, "");
      EXPECT_EQ(r.summary.bytes_upstream, head_end + 4);
    } else {
      EXPECT_EQ(r.summary.ending, ForwardEnding::Completed);
      EXPECT_EQ(r.client_got, kOkToClient);
    }
  }
}

TEST(HttpForward, FramingHeadersStayWithTheirBodies) {
  // Connection cannot name a framing header away: the body would become
  // the next request upstream.
  auto cl = run_forward("POST http://h/ HTTP/1.1\r\nConnection: Content-Length\r\nContent-Length: 3\r\n\r\nabc", {kOk});
  EXPECT_EQ(cl.upstream_got[0], "POST / HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  auto te = run_forward(
      "POST http://h/ HTTP/1.1\r\nConnection: transfer-encoding\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
      "1\r\nx\r\n0\r\n\r\n",
      {kOk});
  EXPECT_EQ(te.upstream_got[0],
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\nConnection: close\r\n\r\n1\r\nx\r\n0\r\n\r\n");

  // A chunked response keeps its Transfer-Encoding (whatever codings come
  // first) and loses any Content-Length; chunk lines pass unchanged.
  auto resp = run_forward(kGet, {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                 "3;ext\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"});
  EXPECT_EQ(resp.client_got,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"
            "3;ext\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(resp.summary.ending, ForwardEnding::Completed);

  // chunked not last: the body runs until the upstream closes.
  auto until_close = run_forward(kGet, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nraw bytes"});
  EXPECT_EQ(until_close.client_got,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nConnection: close\r\n\r\nraw bytes");
}

TEST(HttpForward, ResponseBodies) {
  std::string trailer_exact, trailer_over;
  {
    // 65536 bytes of trailer lines, the final CR LF included.
    std::string t;
    for (int i = 0; i < 7; ++i) t += "X-T: " + std::string(8192 - 7, 't') + "\r\n";
    t += "X-U: " + std::string(8192 - 7 - 2, 'u') + "\r\n\r\n";
    EXPECT_EQ(t.size(), 65536u);
    trailer_exact = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + t;
    t.insert(t.end() - 10, 'v');
    trailer_over = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + t;
  }
  struct Case {
    const char* name;
    std::string request;
    std::string response;
    ForwardEnding ending;
    const char* error;
  };
  const Case cases[] = {
      {"multi-word reason", kGet, "HTTP/1.1 404 Not Found At All\r\nContent-Length: 0\r\n\r\n",
       ForwardEnding::Completed, ""},
      {"no framing: until close", kGet, "HTTP/1.1 200 OK\r\n\r\nall of it", ForwardEnding::Completed, ""},
      {"response trailers of exactly 65536 bytes", kGet, trailer_exact, ForwardEnding::Completed, ""},
      {"response trailers of 65537 bytes", kGet, trailer_over, ForwardEnding::ResponseFailed,
       "malformed response: response trailers exceed maximum total size"},
      {"body cut short", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", ForwardEnding::ResponseFailed,
       "malformed response: unexpected EOF in response body"},
      {"bad chunk size", kGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n",
       ForwardEnding::ResponseFailed, "malformed response: invalid chunk size: invalid digit found in string"},
      {"response chunk too large", kGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       ForwardEnding::ResponseFailed, "malformed response: response chunk too large"},
      {"garbage instead of a head", kGet, "nonsense\r\n\r\n", ForwardEnding::ResponseFailed,
       "malformed response: invalid status line: nonsense"},
      {"upgrade", kGet, "HTTP/1.1 101 Switching Protocols\r\n\r\n", ForwardEnding::UpgradeRefused,
       "HTTP protocol upgrade is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_forward(c.request, {c.response});
    EXPECT_EQ(r.summary.ending, c.ending);
    EXPECT_EQ(error_text(r.summary), c.error);
    if (c.ending == ForwardEnding::UpgradeRefused) {
      EXPECT_EQ(r.client_got, kNotImplemented);
    }
    if (c.ending == ForwardEnding::Completed) {
      // Everything after the head passes unchanged.
      auto body_at = c.response.find("\r\n\r\n") + 4;
      EXPECT_TRUE(r.client_got.ends_with(c.response.substr(body_at)));
      EXPECT_EQ(r.summary.bytes_downstream, r.client_got.size());
    }
  }
}

TEST(HttpForward, InformationalResponses) {
  std::string eight, nine;
  for (int i = 0; i < 8; ++i) eight += "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n";
  nine = eight + "HTTP/1.1 103 Early Hints\r\n\r\n";
  auto ok = run_forward(kGet, {eight + kOk});
  EXPECT_EQ(ok.summary.ending, ForwardEnding::Completed);
  std::string want;
  for (int i = 0; i < 8; ++i) want += "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n";
  EXPECT_EQ(ok.client_got, want + kOkToClient);

  auto too_many = run_forward(kGet, {nine + kOk});
  EXPECT_EQ(too_many.summary.ending, ForwardEnding::ResponseFailed);
  EXPECT_EQ(error_text(too_many.summary), "too many informational responses");
}

TEST(HttpForward, ContinueExpectationGoesToTheOrigin) {
  const std::string put = "PUT http://h/u HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
  const std::string forwarded =
      "PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";

  // The origin's 100 reaches the client, then the body goes up.
  auto go = run_forward(put + "data", {cont + kOk});
  EXPECT_EQ(go.summary.ending, ForwardEnding::Completed);
  ASSERT_EQ(go.upstream_got.size(), 1u);
  EXPECT_EQ(go.upstream_got[0], forwarded + "data");
  EXPECT_EQ(go.client_got, cont + kOkToClient);
  EXPECT_EQ(go.summary.bytes_upstream, go.upstream_got[0].size());
  EXPECT_EQ(go.summary.bytes_downstream, go.client_got.size());

  // A chunked body the same way.
  const std::string chunked =
      "POST http://h/u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  auto chunks = run_forward(chunked + "4\r\ndata\r\n0\r\n\r\n", {cont + kOk});
  EXPECT_EQ(chunks.summary.ending, ForwardEnding::Completed);
  EXPECT_TRUE(chunks.upstream_got[0].ends_with("\r\n\r\n4\r\ndata\r\n0\r\n\r\n")) << chunks.upstream_got[0];
  EXPECT_EQ(chunks.client_got, cont + kOkToClient);

  // The origin answers at once: the answer is relayed, the body never sent,
  // and the connection ends (the body could follow on it).
  const std::string refused = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
  auto no = run_forward(put + "data" + kGet, {refused, kOk});
  EXPECT_EQ(no.summary.ending, ForwardEnding::Completed);
  EXPECT_EQ(no.targets.size(), 1u);
  EXPECT_EQ(no.upstream_got[0], forwarded);
  EXPECT_EQ(no.client_got, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // An origin that ends before answering: the body is not sent either.
  auto gone = run_forward(put + "data", {""});
  EXPECT_EQ(gone.summary.ending, ForwardEnding::ResponseFailed);
  EXPECT_EQ(gone.upstream_got[0], forwarded);
}

TEST(HttpForward, AClientThatLeavesWhileTheOriginIsSilentEndsTheRequest) {
  struct Case {
    const char* what;
    std::string request;
    std::string forwarded;
  };
  const Case cases[] = {
      {"plain", kGet, "GET /a HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"},
      // The body goes up after the wait for a 100, then the answer is awaited.
      {"100-continue", "PUT http://h/u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata",
       "PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = ptest::loopback_pair();
    auto origin = ptest::loopback_pair();  // accepts and never answers
    ptest::send(client.peer, c.request);
    ptest::send_eof(client.peer);
    ScriptedOutbound outbound;
    outbound.results.push_back(std::move(origin.stream));
    const auto summary = ptest::run([&]() -> core::awaitable<ForwardSummary> {
      auto reader = std::make_unique<core::BufferedStream>(std::move(client.stream), 8192);
      auto head = co_await read_request_head(*reader);
      EXPECT_TRUE(head);
      co_return co_await serve_forward_request(std::move(reader), std::move(*head), std::nullopt, {}, outbound);
    }());
    EXPECT_EQ(summary.ending, ForwardEnding::ResponseFailed);
    EXPECT_EQ(error_text(summary), "IO error: client closed before the response");
    outbound.results.clear();
    // Both sides were let go: each peer reads to its end.
    EXPECT_EQ(ptest::read_all(origin.peer), c.forwarded);
    EXPECT_EQ(ptest::read_all(client.peer), "");
  }
}

TEST(HttpForward, PersistentConnections) {
  // Two requests, each routed and connected on its own.
  auto two = run_forward(kGet + "GET http://other.example:8080/b HTTP/1.1\r\nHost: other.example\r\n\r\n",
                         {kOk, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye"});
  EXPECT_EQ(two.targets, (std::vector<std::string>{"example.com:80", "other.example:8080"}));
  EXPECT_EQ(two.client_got, kOkToClient + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye");
  EXPECT_EQ(two.summary.requests, 2u);
  EXPECT_EQ(two.summary.target, "other.example:8080");
  EXPECT_EQ(two.summary.bytes_downstream, two.client_got.size());

  // A body ended by close, a client asking for close, or an HTTP/1.0
  // upstream without Keep-Alive ends the connection after one response.
  const std::pair<std::string, std::string> single[] = {
      {kGet + kGet, "HTTP/1.1 200 OK\r\n\r\nuntil close"},
      {"GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n" + kGet, kOk},
      {kGet + kGet, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {kGet + kGet, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& [req, resp] : single) {
    auto r = run_forward(req, {resp, kOk});
    EXPECT_EQ(r.targets.size(), 1u) << resp;
    EXPECT_EQ(r.summary.ending, ForwardEnding::Completed);
  }
  auto keep_alive_10 =
      run_forward(kGet + kGet, {"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 0\r\n\r\n", kOk});
  EXPECT_EQ(keep_alive_10.targets.size(), 2u);
}

TEST(HttpForward, BodilessResponsesDoNotWaitForABody) {
  // HEAD, 204 and 304 carry no body whatever their headers say; the next
  // request on the connection is served.
  const std::pair<std::string, std::string> cases[] = {
      {"HEAD http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
      {kGet, "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n"},
      {kGet, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& [req, resp] : cases) {
    SCOPED_TRACE(resp);
    auto r = run_forward(req + kGet, {resp, kOk});
    EXPECT_EQ(r.summary.ending, ForwardEnding::Completed);
    EXPECT_EQ(r.targets.size(), 2u);
    EXPECT_TRUE(r.client_got.ends_with(kOkToClient));
  }
}
