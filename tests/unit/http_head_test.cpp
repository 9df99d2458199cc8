#include "proto_test_support.hpp"
#include "protocol/hop_error.hpp"
#include "protocol/http/head.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::protocol::http;
using corvane::protocol::to_hop_error;

namespace {

// A BufferedStream whose far end has sent `bytes` and closed.
struct Feed {
  explicit Feed(const std::string& bytes, bool eof = true) : pair(ptest::loopback_pair()) {
    ptest::send(pair.peer, bytes);
    if (eof) ptest::send_eof(pair.peer);
    in = std::make_unique<core::BufferedStream>(std::move(pair.stream), 8192);
  }
  ptest::Pair pair;
  std::unique_ptr<core::BufferedStream> in;
};

std::string text_of(const HttpProtocolError& e) { return fmt_http_protocol_error(e); }

template <class T>
std::string result_text(const HttpResult<T>& r) {
  return r ? std::string("ok") : text_of(r.error());
}

HeaderList headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  HeaderList out;
  for (auto [n, v] : list) out.push_back({n, v});
  return out;
}

std::string names(const HeaderList& h) {
  std::string out;
  for (const auto& x : h) out += (out.empty() ? "" : ",") + x.name;
  return out;
}

}  // namespace

TEST(HttpError, DisplayTexts) {
  using K = HttpErrorKind;
  const std::pair<HttpProtocolError, const char*> cases[] = {
      {HttpProtocolError::from_io(core::IoError::early_eof()), "IO error: early eof"},
      {HttpProtocolError::malformed_request("x"), "malformed request: x"},
      {HttpProtocolError::malformed_response("y"), "malformed response: y"},
      {HttpProtocolError::with_text(K::UnsupportedVersion, "v"), "unsupported HTTP version: v"},
      {HttpProtocolError::with_text(K::MissingHeader, "h"), "missing required header: h"},
      {HttpProtocolError::with_text(K::InvalidHeaderValue, "h"), "invalid header value: h"},
      {HttpProtocolError::of(K::HeaderTooLarge), "header too large"},
      {HttpProtocolError::of(K::TooManyHeaders), "too many header lines"},
      {HttpProtocolError::target("t"), "target address parse error: t"},
      {HttpProtocolError::of(K::AuthRequired), "authentication required (407 Proxy Authentication Required)"},
      {HttpProtocolError::of(K::AuthFailed), "authentication failed (403 Forbidden)"},
      {HttpProtocolError::of(K::ConnectionRefused), "connection refused by upstream"},
      {HttpProtocolError::of(K::GatewayTimeout), "gateway timeout (504)"},
      {HttpProtocolError::of(K::BadGateway), "bad gateway (502)"},
      {HttpProtocolError::unexpected_status(100), "unexpected status code: 100"},
      {HttpProtocolError::with_text(K::Upstream, "u"), "upstream error: u"},
      {HttpProtocolError::of(K::InvalidContentLength), "invalid Content-Length header"},
      {HttpProtocolError::of(K::ConflictingContentLength), "conflicting Content-Length values"},
      {HttpProtocolError::of(K::TransferEncodingWithContentLength),
       "Transfer-Encoding with Content-Length is not allowed"},
      {HttpProtocolError::with_text(K::UnsupportedTransferEncoding, "gzip"), "unsupported transfer encoding: gzip"},
      {HttpProtocolError::of(K::ChunkedNotFinal), "chunked transfer encoding must be the final coding"},
      {HttpProtocolError::of(K::InvalidCredentials), "invalid credentials: control characters not allowed"},
      {HttpProtocolError::of(K::ExpectationFailed), "HTTP expectation is not supported"},
      {HttpProtocolError::of(K::UpgradeUnsupported), "HTTP protocol upgrade is not supported"},
      {HttpProtocolError::of(K::TooManyInformationalResponses), "too many informational responses"},
  };
  for (const auto& [e, t] : cases) {
    EXPECT_EQ(text_of(e), t);
    EXPECT_EQ(to_hop_error(e)->text(), t);
  }
  EXPECT_EQ(debug_http_protocol_error(HttpProtocolError::malformed_request("a \"b\"")),
            "MalformedRequest(\"a \\\"b\\\"\")");
  EXPECT_EQ(debug_http_protocol_error(HttpProtocolError::unexpected_status(7)), "UnexpectedStatus(7)");
  EXPECT_EQ(debug_http_protocol_error(HttpProtocolError::of(K::HeaderTooLarge)), "HeaderTooLarge");
}

TEST(HttpHead, RequestTargets) {
  struct Case {
    const char* target;
    const char* result;  // "host:port path" or the error text
  };
  const Case cases[] = {
      {"http://example.com", "example.com:80 /"},
      // A fragment is the client's own: it never reaches the origin.
      {"http://example.com/a/b?q=1#f", "example.com:80 /a/b?q=1"},
      {"http://example.com#@evil.test/", "example.com:80 /"},
      {"http://0x7f.1:81/", "127.0.0.1:81 /"},
      {"http://127.0.0.256/",
       "target address parse error: invalid target format: host '127.0.0.256' is not a valid IPv4 address"},
      {"https://[2001:db8::1]/x", "[2001:db8::1]:443 /x"},
      {"https://[2001:db8::1]junk/x", "[2001:db8::1]:443 /x"},
      {"http://[::1]:8080/", "[::1]:8080 /"},
      {"http://[192.0.2.1]:81/", "192.0.2.1:81 /"},
      {"http://h:+8080/p", "h:8080 /p"},
      {"http://::1:8080/", "[::1]:8080 /"},
      {"/index.html", "malformed request: absolute URI required, got: /index.html"},
      {"HTTP://example.com/", "malformed request: absolute URI required, got: HTTP://example.com/"},
      {"http://:80/", "target address parse error: empty host"},
      {"http:///", "target address parse error: empty host"},
      {"http://h:70000/", "target address parse error: invalid port: number too large to fit in target type"},
      {"http://h:/", "target address parse error: invalid port: cannot parse integer from empty string"},
      {"http://h:8a/", "target address parse error: invalid port: invalid digit found in string"},
      {"http://[::1/", "target address parse error: unclosed bracket in IPv6 address"},
      {"http://[zz]:80/", "target address parse error: invalid IPv6 address: invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = parse_request_target(c.target);
    if (r) {
      EXPECT_EQ(core::fmt_target_addr(r->first) + " " + r->second, c.result);
    } else {
      EXPECT_EQ(text_of(r.error()), c.result);
    }
  }
  // A control byte anywhere in the target, the name or the path, refuses
  // the request before it is routed.
  for (const std::string& target :
       {std::string("http://a\x01b/"), std::string("http://h/\0", 10), std::string("http://h/a\x1f"),
        std::string("http://h/a\x7f"), std::string("http://h/a#\x01")}) {
    auto ctl = parse_request_target(target);
    ASSERT_FALSE(ctl.has_value()) << target;
    EXPECT_EQ(text_of(ctl.error()), "malformed request: invalid request target: control characters not allowed");
  }
}

TEST(HttpHead, HeaderLinesAndFraming) {
  EXPECT_EQ(parse_header_line("  Host :  example.com  "), (Header{"Host", "example.com"}));
  EXPECT_EQ(parse_header_line("X: a:b"), (Header{"X", "a:b"}));
  EXPECT_EQ(parse_header_line("Empty:"), (Header{"Empty", ""}));
  EXPECT_FALSE(parse_header_line("no colon").has_value());
  EXPECT_FALSE(parse_header_line(std::string("X: a\0b", 6)).has_value());
  EXPECT_FALSE(parse_header_line("X: a\nb").has_value());

  struct Case {
    HeaderList headers;
    const char* result;
  };
  const Case cases[] = {
      {headers({}), "none"},
      {headers({{"Content-Length", "5"}, {"content-length", "+5"}}), "length 5"},
      {headers({{"Content-Length", "5"}, {"Content-Length", "6"}}), "conflicting Content-Length values"},
      {headers({{"Content-Length", "five"}}), "invalid Content-Length header"},
      {headers({{"Content-Length", "-1"}}), "invalid Content-Length header"},
      {headers({{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}),
       "Transfer-Encoding with Content-Length is not allowed"},
      {headers({{"Transfer-Encoding", "Chunked"}}), "chunked"},
      {headers({{"Transfer-Encoding", "chunked, chunked"}}), "chunked"},
      {headers({{"Transfer-Encoding", " , "}, {"Content-Length", "0"}}), "length 0"},
      {headers({{"Transfer-Encoding", "gzip, chunked"}}), "unsupported transfer encoding: gzip"},
      {headers({{"Transfer-Encoding", "chunked, gzip"}}), "chunked transfer encoding must be the final coding"},
      {headers({{"Transfer-Encoding", "gzip"}}), "unsupported transfer encoding: gzip"},
  };
  for (const auto& c : cases) {
    auto r = classify_transfer_encoding(c.headers);
    std::string got;
    if (!r) {
      got = text_of(r.error());
    } else if (r->kind == BodyFramingKind::None) {
      got = "none";
    } else if (r->kind == BodyFramingKind::Chunked) {
      got = "chunked";
    } else {
      got = fmt::format("length {}", r->length);
    }
    EXPECT_EQ(got, c.result);
  }

  EXPECT_TRUE(connection_has_close("keep-alive, CLOSE"));
  EXPECT_FALSE(connection_has_close("closed"));
  EXPECT_TRUE(has_expectation(headers({{"Expect", "100-continue"}})));
  EXPECT_FALSE(has_expectation(headers({{"Expect", " , "}})));
  EXPECT_TRUE(expects_only_continue(headers({{"Expect", "100-CONTINUE"}})));
  EXPECT_TRUE(expects_only_continue(headers({{"Expect", " 100-continue , "}, {"expect", "100-continue"}})));
  EXPECT_FALSE(expects_only_continue(headers({{"Expect", "100-continue, x"}})));
  EXPECT_FALSE(expects_only_continue(headers({{"Expect", "100-continue"}, {"Expect", "x"}})));
  EXPECT_FALSE(expects_only_continue(headers({{"Expect", " , "}})));
  EXPECT_FALSE(expects_only_continue(headers({{"Expect", "100-continued"}})));
}

TEST(HttpHead, StatusLinesAndChunkSizes) {
  const std::pair<std::string, const char*> status_cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "200"},
      {"HTTP/1.0 200\r\n\r\n", "200"},
      {"HTTP/1.1 +204 x\n", "204"},
      {"", "malformed response: empty response"},
      {"HTTP/1.1\r\n\r\n", "malformed response: invalid status line: HTTP/1.1"},
      {"HTTP/1.1 70000 Big\r\n", "malformed response: invalid status code: number too large to fit in target type"},
      {"HTTP/1.1 abc\r\n", "malformed response: invalid status code: invalid digit found in string"},
      {"HTTP/1.1 200 " + std::string(1011, 'r') + "\r\n", "200"},
      {"HTTP/1.1 200 " + std::string(1012, 'r') + "\r\n", "malformed response: status line too long"},
  };
  for (const auto& [line, want] : status_cases) {
    auto r = parse_status_line(line, kMaxStatusLine);
    EXPECT_EQ(r ? std::to_string(*r) : text_of(r.error()), want) << line.substr(0, 40);
  }

  const std::pair<std::string, const char*> chunk_cases[] = {
      {"1A;name=value\r\n", "26"},
      {"+1f\r\n", "31"},
      {"0\r\n", "0"},
      {"00000000000000000001\r\n", "1"},
      {";ext\r\n", "malformed request: empty chunk size"},
      {"", "malformed request: empty chunk size"},
      {"10000000000000000\r\n", "malformed request: invalid chunk size"},
      {"xyz\r\n", "malformed request: invalid chunk size"},
      {"\xff\r\n", "malformed request: invalid chunk size encoding"},
  };
  for (const auto& [line, want] : chunk_cases) {
    auto r = parse_chunk_size(line);
    EXPECT_EQ(r ? std::to_string(*r) : text_of(r.error()), want) << line;
  }
}

TEST(HttpHead, LineReader) {
  struct Case {
    std::string input;
    std::size_t limit;
    const char* result;
  };
  const Case cases[] = {
      {"abc\r\nrest", 5, "abc\r\n"},
      {"abcd\r\n", 5, "malformed request: line too long"},
      {"a\nb\r\n", 16, "a\nb\r\n"},
      {"abc", 16, "malformed request: incomplete line"},
      {"", 16, "malformed request: unexpected EOF"},
  };
  for (const auto& c : cases) {
    Feed f(c.input);
    auto r = ptest::run(read_http_line(*f.in, c.limit));
    EXPECT_EQ(r ? *r : text_of(r.error()), c.result) << c.input;
  }
  Feed f("xy\r\n");
  std::string buf = "full";
  auto r = ptest::run(read_response_line(*f.in, buf, 4));
  EXPECT_EQ(result_text(r), "malformed response: line too long");
}

TEST(HttpHead, RequestHeadLimits) {
  const std::string line = "GET http://h/ HTTP/1.1\r\n";
  auto with_headers = [&](std::size_t n) {
    std::string s = line;
    for (std::size_t i = 0; i < n; ++i) s += fmt::format("X-{}: v\r\n", i);
    return s + "\r\n";
  };
  // Exactly 32768 bytes, CR LF CR LF last.
  std::string pad = "X-Pad: ";
  std::string big = line + pad;
  big += std::string(kMaxHeadBytes - big.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(big.size(), kMaxHeadBytes);
  std::string too_big = line + pad + std::string(kMaxHeadBytes, 'p');

  const std::pair<std::string, const char*> cases[] = {
      {with_headers(128), "ok"},
      {with_headers(129), "too many header lines"},
      {big, "ok"},
      {too_big, "header too large"},
      {line + "Host: h\r\n", "malformed request: unexpected EOF reading request"},
      {"", "malformed request: unexpected EOF reading request"},
      {"GET http://h/ http/1.1\r\n\r\n", "malformed request: unsupported HTTP version: http/1.1"},
      {"GET http://h/\r\n\r\n", "malformed request: expected 3 parts in request line, got 2"},
      {"\r\n\r\n", "malformed request: expected 3 parts in request line, got 0"},
      {"GET /x HTTP/1.1\r\n\r\n", "malformed request: absolute URI required, got: /x"},
  };
  for (const auto& [input, want] : cases) {
    Feed f(input);
    EXPECT_EQ(result_text(ptest::run(read_request_head(*f.in))), want) << input.substr(0, 60);
  }
}

TEST(HttpHead, RequestHeadFieldsAndPosition) {
  Feed f(
      "pOsT http://example.com:8080/submit?x=1 HTTP/1.0\r\n"
      "Host: example.com\r\n"
      "Proxy-Authorization: Basic Zm9vOmJhcg==\r\n"
      "no colon line\r\n"
      "Content-Length: 4\r\n"
      "Connection: Keep-Alive, close\r\n"
      "\r\n"
      "BODYnext");
  auto r = ptest::run(read_request_head(*f.in));
  ASSERT_TRUE(r.has_value()) << text_of(r.error());
  EXPECT_EQ(r->method, "pOsT");
  EXPECT_EQ(r->path, "/submit?x=1");
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_EQ(core::fmt_target_addr(r->target), "example.com:8080");
  EXPECT_EQ(names(r->headers), "Host,Content-Length,Connection");
  EXPECT_EQ(r->content_length, 4u);
  EXPECT_TRUE(r->has_body);
  EXPECT_FALSE(r->chunked);
  EXPECT_TRUE(r->connection_close);
  // The reader took the head and nothing more.
  EXPECT_EQ(ptest::run(ptest::read_n(*f.in, 8)), "BODYnext");
}

TEST(HttpHead, ResponseHeads) {
  struct Case {
    std::string head;
    const char* result;
  };
  auto lines = [](std::size_t headers) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; i < headers; ++i) s += "A: b\r\n";
    return s + "\r\n";
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found Here\r\nContent-Length: 3\r\n\r\n", "404 [Not Found Here] length=3"},
      {"HTTP/1.0 200\r\n\r\n", "200 [] until-close"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n", "200 [OK] chunked"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked;q=1\r\n\r\n", "200 [OK] chunked"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "200 [OK] coded-until-close"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", "200 [OK] length=2"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", "conflicting Content-Length values"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "invalid Content-Length header"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed response: invalid status code: invalid digit found in string"},
      {"HTTP/1.1\r\n\r\n", "malformed response: invalid status line: HTTP/1.1"},
      {"HTTP/1.1 200 OK\r\n", "malformed response: unexpected EOF reading response"},
      {lines(128), "200 [OK] until-close"},
      {lines(129), "too many header lines"},
  };
  for (const auto& c : cases) {
    Feed f(c.head);
    auto r = ptest::run(read_response_head(*f.in));
    std::string got;
    if (!r) {
      got = text_of(r.error());
    } else {
      std::string framing = r->chunked            ? "chunked"
                            : r->transfer_encoded ? "coded-until-close"
                            : r->content_length   ? fmt::format("length={}", *r->content_length)
                                                  : "until-close";
      got = fmt::format("{} [{}] {}", r->status, r->reason, framing);
    }
    EXPECT_EQ(got, c.result) << c.head.substr(0, 60);
  }
}

TEST(HttpHead, ForwardFilterKeepsFramingTruthful) {
  const auto in = headers({{"Host", "h"},
                           {"Connection", "X-Secret, Transfer-Encoding, Content-Length"},
                           {"X-Secret", "1"},
                           {"Keep-Alive", "300"},
                           {"Proxy-Connection", "keep-alive"},
                           {"TE", "trailers"},
                           {"Trailers", "x"},
                           {"Upgrade", "h2c"},
                           {"Proxy-Authenticate", "Basic"},
                           {"proxy-authorization", "Basic x"},
                           {"Transfer-Encoding", "gzip, chunked"},
                           {"Content-Length", "12"},
                           {"Accept", "*/*"}});
  // A transfer-coded body keeps every Transfer-Encoding header and loses
  // Content-Length; Connection cannot name a framing header away.
  EXPECT_EQ(names(filter_forward_headers(in, true)), "Host,Transfer-Encoding,Accept");
  EXPECT_EQ(names(filter_forward_headers(in, false)), "Host,Content-Length,Accept");
  EXPECT_TRUE(is_hop_by_hop_header("KEEP-ALIVE"));
  EXPECT_FALSE(is_hop_by_hop_header("transfer-encoding"));
}

TEST(HttpHead, ForwardRequestHeadBytes) {
  Feed f(
      "GET http://example.com/a?b HTTP/1.1\r\n"
      "Host: example.com\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic eDp5\r\n"
      "Connection: x-drop\r\n"
      "X-Drop: 1\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n");
  auto head = ptest::run(read_request_head(*f.in));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(write_forward_request_head(*head),
            "GET /a?b HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

TEST(HttpHead, ResponseHeadBytes) {
  HttpResponseHead r;
  r.version = "HTTP/1.0";
  r.status = 200;
  r.reason = "Fine Thanks";
  r.headers = headers({{"Content-Length", "2"}, {"Keep-Alive", "x"}, {"Server", "s"}});
  r.content_length = 2;
  auto out = write_response_head(r, true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 2\r\nServer: s\r\nConnection: close\r\n\r\n");
  auto interim =
      write_response_head(HttpResponseHead{"HTTP/1.1", 103, "Early Hints", {}, {}, false, false, false}, false);
  EXPECT_EQ(interim.value_or(""), "HTTP/1.1 103 Early Hints\r\n\r\n");

  r.reason = "Bad\x01";
  EXPECT_EQ(result_text(write_response_head(r, true)),
            "malformed response: response reason contains non-printable bytes");
  r.reason = "OK";
  r.headers = headers({{"X", "a\rb"}});
  EXPECT_EQ(result_text(write_response_head(r, true)), "malformed response: response header contains a line break");
}
