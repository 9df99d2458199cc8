// WebSocket tunnel: the URL and credential checks, the error texts, and our
// client and server streams against each other over loopback TCP (message
// limit, large messages across small reads, empty writes, the half-close
// that sends no Close, the Close sent when the stream is dropped).

#include "proto_test_support.hpp"
#include "runtime_support.hpp"

#include "protocol/http/basic_auth.hpp"
#include "protocol/websocket/tunnel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace {

namespace ws = corvane::protocol::websocket;
using corvane::core::BoxedStream;
using corvane::core::IoErrorKind;
using namespace boost::asio::experimental::awaitable_operators;

TEST(WebSocketUrl, HopUrlAndHostHeader) {
  struct Case {
    std::string host;
    std::uint16_t port;
    bool tls;
    std::string url;
    std::string host_header;
  };
  const Case cases[] = {
      {"h", 8443, true, "wss://h:8443", "h:8443"},
      {"h", 80, false, "ws://h:80", "h:80"},
      {"127.0.0.1", 1, false, "ws://127.0.0.1:1", "127.0.0.1:1"},
      {"::1", 9000, false, "ws://[::1]:9000", "[::1]:9000"},
      {"2001:db8::5", 443, true, "wss://[2001:db8::5]:443", "[2001:db8::5]:443"},
  };
  for (const auto& c : cases) {
    const std::string url = ws::ws_hop_url(c.host, c.port, c.tls);
    EXPECT_EQ(url, c.url);
    auto parsed = ws::parse_ws_url(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(ws::ws_host_header(*parsed), c.host_header);
  }
}

TEST(WebSocketUrl, RefusedUrls) {
  for (std::string_view bad :
       {"http://h:80", "ws://h", "ws://:80", "ws://h:", "ws://h:65536", "ws://h:+1", "ws://h:80/path", "ws://::1:80",
        "ws://[::1:80", "ws://[::1]", "ws://[h]:80", "ws://a b:80", "ws://u@h:80", "ws://h:8x"}) {
    EXPECT_FALSE(ws::parse_ws_url(bad)) << bad;
  }
}

TEST(WebSocketAuth, ProxyAuthorizationTable) {
  corvane::protocol::ListenerCredentials creds{"alice", corvane::core::SecretString("s3cret:x")};
  using corvane::protocol::http::base64_encode;
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"Basic " + base64_encode("alice:s3cret:x"), true},  // split at the first ':'
      {"basic " + base64_encode("alice:s3cret:x"), false},
      {"BASIC " + base64_encode("alice:s3cret:x"), false},
      {"Basic " + base64_encode("alice:wrong"), false},
      {"Basic " + base64_encode("bob:s3cret:x"), false},
      {"Basic " + base64_encode("alice"), false},
      {"Basic !!!!", false},
      {"Bearer " + base64_encode("alice:s3cret:x"), false},
      {"Basic " + base64_encode("alice:s3cret:x") + "\x01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto user = ws::check_ws_proxy_authorization(c.value, creds);
    EXPECT_EQ(user.has_value(), c.accepted) << c.value;
    if (user) {
      EXPECT_EQ(*user, "alice");
    }
  }
}

TEST(WebSocketError, DisplayTexts) {
  EXPECT_EQ(ws::fmt_websocket_error(ws::WebSocketError::handshake("x")), "WebSocket handshake failed: x");
  EXPECT_EQ(ws::fmt_websocket_error(ws::WebSocketError::connect("y")), "connection failed: y");
  EXPECT_EQ(ws::fmt_websocket_error(ws::WebSocketError::protocol("z")), "protocol error: z");
  EXPECT_EQ(ws::fmt_websocket_error(ws::WebSocketError::too_large(9, 8)), "message too large: 9 > 8");
  EXPECT_EQ(ws::debug_websocket_error(ws::WebSocketError::too_large(9, 8)), "MessageTooLarge { size: 9, max: 8 }");
  auto io = ws::to_io_error(IoErrorKind::InvalidData, ws::WebSocketError::too_large(9, 8));
  EXPECT_EQ(io.message(), "message too large: 9 > 8");
  ASSERT_NE(ws::websocket_error_of(io), nullptr);
  EXPECT_EQ(ws::websocket_error_of(io)->size, 9u);
}

// Our client tunnel and our server tunnel over one loopback connection.
struct Tunnels {
  BoxedStream client;
  BoxedStream server;
  corvane::protocol::Identity identity;
};

Tunnels open_tunnels(std::shared_ptr<const corvane::protocol::ListenerCredentials> creds = nullptr) {
  auto pair = ptest::loopback_pair();
  BoxedStream client_tcp = std::make_unique<corvane::core::TcpStream>(std::move(pair.peer));
  auto [c, s] = ptest::run([&]() -> boost::asio::awaitable<std::pair<BoxedStream, ws::WsAccepted>> {
    auto both = co_await (ws::websocket_client_connect(std::move(client_tcp), "ws://127.0.0.1:80") &&
                          ws::accept_websocket(std::move(pair.stream), creds));
    auto& [cr, sr] = both;
    EXPECT_TRUE(cr) << (cr ? "" : ws::fmt_websocket_error(cr.error()));
    EXPECT_TRUE(sr) << (sr ? "" : ws::fmt_websocket_error(sr.error()));
    if (!cr || !sr) throw std::runtime_error("handshake failed");
    co_return std::pair{std::move(*cr), std::move(*sr)};
  }());
  return Tunnels{std::move(c), std::move(s.stream), std::move(s.identity)};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

TEST(WebSocketTunnel, MessageLimitExactlyAndOneOver) {
  for (std::size_t size : {ws::kWsMaxMessageSize, ws::kWsMaxMessageSize + 1}) {
    auto t = open_tunnels();
    const std::string payload = pattern(size);
    auto [written, got] =
        ptest::run([&]() -> boost::asio::awaitable<
                             std::pair<corvane::core::IoResult<std::size_t>, corvane::core::IoResult<std::string>>> {
          auto read_all = [&]() -> boost::asio::awaitable<corvane::core::IoResult<std::string>> {
            std::string out;
            std::vector<std::byte> buf(64 * 1024);
            while (out.size() < size) {
              auto r = co_await t.server->read_some(buf);
              if (!r) {
                // The refused message is never read to its end: the dropped
                // connection frees the writer.
                t.server.reset();
                co_return std::unexpected(r.error());
              }
              if (*r == 0) break;
              out.append(reinterpret_cast<const char*>(buf.data()), *r);
            }
            co_return out;
          };
          auto both = co_await (t.client->write_some(corvane::core::as_bytes(payload)) && read_all());
          co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
        }());
    if (size == ws::kWsMaxMessageSize) {
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, size);  // one write, one message
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
      EXPECT_TRUE(got.error().message().starts_with("message too large: ")) << got.error().message();
      const auto* e = ws::websocket_error_of(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, ws::WebSocketErrorKind::MessageTooLarge);
      EXPECT_EQ(e->max, ws::kWsMaxMessageSize);
      EXPECT_EQ(e->size, ws::kWsMaxMessageSize + 1);
    }
  }
}

TEST(WebSocketTunnel, LargeMessageAcrossSmallReadsThenNextMessage) {
  auto t = open_tunnels();
  const std::string first = pattern(10000);
  const std::string second = "next";
  auto reads = ptest::run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    EXPECT_TRUE(co_await t.client->write_some(corvane::core::as_bytes(first)));
    // A zero-byte write sends nothing: the reader sees no end of stream.
    auto empty = co_await t.client->write_some({});
    EXPECT_TRUE(empty && *empty == 0);
    EXPECT_TRUE(co_await t.client->write_some(corvane::core::as_bytes(second)));
    std::vector<std::string> out;
    std::size_t total = 0;
    std::vector<std::byte> buf(4096);
    while (total < first.size() + second.size()) {
      auto r = co_await t.server->read_some(buf);
      if (!r || *r == 0) break;
      out.emplace_back(reinterpret_cast<const char*>(buf.data()), *r);
      total += *r;
    }
    co_return out;
  }());
  // The first message in pieces of at most a buffer each, then the second,
  // which may share the last read with the first one's tail: the tunnel
  // carries bytes, in order, not messages.
  ASSERT_GE(reads.size(), 3u);
  std::string joined;
  for (const auto& r : reads) {
    EXPECT_LE(r.size(), 4096u);
    joined += r;
  }
  EXPECT_EQ(joined, first + second);
}

TEST(WebSocketTunnel, ShutdownKeepsTheOtherDirectionAndDropSendsClose) {
  auto t = open_tunnels();
  ptest::run([&]() -> boost::asio::awaitable<bool> {
    EXPECT_TRUE(co_await t.client->write_some(corvane::core::as_bytes("request")));
    EXPECT_TRUE(co_await t.client->shutdown());
    EXPECT_EQ(co_await ptest::read_n(*t.server, 7), "request");
    // The client half-closed without a Close, so the answer still arrives.
    EXPECT_TRUE(co_await t.server->write_some(corvane::core::as_bytes("answer")));
    EXPECT_EQ(co_await ptest::read_n(*t.client, 6), "answer");
    // Dropping the server tunnel sends the Close: the client reads the end.
    t.server.reset();
    std::vector<std::byte> buf(16);
    auto end = co_await t.client->read_some(buf);
    EXPECT_TRUE(end && *end == 0);
    co_return true;
  }());
}

TEST(WebSocketTunnel, ServerCredentials) {
  auto creds = std::make_shared<corvane::protocol::ListenerCredentials>(
      corvane::protocol::ListenerCredentials{"u", corvane::core::SecretString("p")});
  // Our client sends no credentials: the upgrade is refused with 407.
  auto pair = ptest::loopback_pair();
  BoxedStream client_tcp = std::make_unique<corvane::core::TcpStream>(std::move(pair.peer));
  auto [cr, sr] = ptest::run([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto both = co_await (ws::websocket_client_connect(std::move(client_tcp), "ws://127.0.0.1:80") &&
                          ws::accept_websocket(std::move(pair.stream), creds));
    auto& [c, s] = both;
    co_return std::pair{c ? std::string() : ws::fmt_websocket_error(c.error()),
                        s ? std::string() : ws::fmt_websocket_error(s.error())};
  }());
  EXPECT_TRUE(cr.starts_with("connection failed: ")) << cr;
  EXPECT_EQ(sr, "WebSocket handshake failed: proxy authentication required");
}

TEST(WebSocketTunnel, HandshakeFailuresCarryTheirKind) {
  // A server that answers the upgrade with 404.
  auto pair = ptest::loopback_pair();
  std::thread peer([&] {
    char buf[4096];
    boost::system::error_code ec;
    pair.peer.read_some(boost::asio::buffer(buf), ec);
    ptest::send(pair.peer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = ptest::run(ws::websocket_client_connect(std::move(pair.stream), "ws://127.0.0.1:80"));
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ws::WebSocketErrorKind::Connect);
  EXPECT_TRUE(ws::fmt_websocket_error(r.error()).starts_with("connection failed: "));

  // A client that is not speaking WebSocket at all.
  auto pair2 = ptest::loopback_pair();
  ptest::send(pair2.peer, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto s = ptest::run(ws::accept_websocket(std::move(pair2.stream), nullptr));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ws::WebSocketErrorKind::Handshake);
  EXPECT_TRUE(ptest::read_all(pair2.peer).starts_with("HTTP/1.1 400"));
}

// A masked client frame; `fin` false leaves its message unfinished. Payloads
// below 64 KiB.
std::string client_frame(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

TEST(WebSocketTunnel, TextPingEmptyAndCloseFromAHandWrittenClient) {
  LogCapture logs("warn");
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer,
              "GET /some/path HTTP/1.1\r\nHost: anything\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                  client_frame(2, "ab") + client_frame(1, "text") + client_frame(9, "ping-data") + client_frame(2, "") +
                  client_frame(2, "cd") + client_frame(8, "\x03\xe8"));
  auto accepted = ptest::run(ws::accept_websocket(std::move(pair.stream), nullptr));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->identity);
  auto [data, end] = ptest::run([&]() -> boost::asio::awaitable<std::pair<std::string, std::size_t>> {
    std::string got = co_await ptest::read_n(*accepted->stream, 4);
    std::vector<std::byte> buf(16);
    auto r = co_await accepted->stream->read_some(buf);
    co_return std::pair{got, r ? *r : 99};
  }());
  // The Text and the empty Binary message are skipped; the Close is the end.
  EXPECT_EQ(data, "abcd");
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(logs.count("received text frame on WebSocket tunnel, skipping"), 1u);
  accepted->stream.reset();
  const std::string answer = ptest::read_all(pair.peer);
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101"));
  EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);  // the accept key
  // Then the Pong with the Ping's payload, unmasked, and the Close reply.
  const std::string frames = answer.substr(head_end + 4);
  EXPECT_TRUE(frames.starts_with(std::string("\x8a\x09ping-data", 11))) << ptest::hex(frames);
  EXPECT_NE(frames.find(std::string("\x88\x02\x03\xe8", 4)), std::string::npos) << ptest::hex(frames);
}

std::string upgrade_request() {
  return "GET / HTTP/1.1\r\nHost: anything\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// What a hand-written client sends after its upgrade, all at once, and what
// each read of the listening side's tunnel returns: every frame already
// received, up to the buffer, in one read, but only Binary bytes, in order,
// and never past a frame the library must answer or may refuse (a Text
// message, a Ping, a Close, a message over the limit), whose bytes or end
// come with the next read.
struct BurstCase {
  const char* name;
  std::string frames;
  std::size_t buffer;
  std::vector<std::string> reads;
  // After the reads: "end" (0), "too large" (the limit's error), or nothing
  // more to read.
  std::string then;
};

std::vector<BurstCase> burst_cases() {
  std::string many;
  std::string many_payload;
  for (int i = 0; i < 40; ++i) {
    const std::string m = pattern(1024 + static_cast<std::size_t>(i));
    many += client_frame(2, m);
    many_payload += m;
  }
  std::string big;
  for (int i = 0; i < 3; ++i) big += client_frame(2, std::string(1000, static_cast<char>('a' + i)));
  const std::string big_payload = std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c');
  // Frames large enough that their payloads are read past the read-ahead.
  const std::string large1 = pattern(20 * 1024);
  const std::string large2 = std::string(20 * 1024, 'L');
  return {
      {"forty small messages", many, 64 * 1024, {many_payload}, ""},
      {"up to the buffer", big, 2500, {big_payload.substr(0, 2500), big_payload.substr(2500)}, ""},
      {"fragments",
       client_frame(2, "ab", false) + client_frame(0, "cd", false) + client_frame(0, "ef") + client_frame(2, "gh"),
       4096,
       {"abcdefgh"},
       ""},
      {"text between",
       client_frame(2, "ab") + client_frame(2, "cd") + client_frame(1, "text") + client_frame(2, "ef") +
           client_frame(2, "gh"),
       4096,
       {"abcd", "efgh"},
       ""},
      {"ping between", client_frame(2, "ab") + client_frame(9, "p") + client_frame(2, "cd"), 4096, {"ab", "cd"}, ""},
      {"close inside a message",
       client_frame(2, "ab", false) + client_frame(0, "cd", false) + client_frame(8, "\x03\xe8"),
       4096,
       {"abcd"},
       "end"},
      {"over the limit after bytes",
       client_frame(2, "ab") + client_frame(2, std::string(101, 'x')),
       4096,
       {"ab"},
       "too large"},
      {"large frames then a small one",
       client_frame(2, large1) + client_frame(2, large2) + client_frame(2, "tail"),
       64 * 1024,
       {large1 + large2 + "tail"},
       ""},
      {"large frames up to the buffer",
       client_frame(2, large1) + client_frame(2, large2),
       30 * 1024,
       {(large1 + large2).substr(0, 30 * 1024), (large1 + large2).substr(30 * 1024)},
       ""},
      {"text after a large frame",
       client_frame(2, large1) + client_frame(1, "text") + client_frame(2, "ef"),
       64 * 1024,
       {large1, "ef"},
       ""},
      {"close inside a large message",
       client_frame(2, large1, false) + client_frame(0, large2, false) + client_frame(8, "\x03\xe8"),
       64 * 1024,
       {large1 + large2},
       "end"},
      {"a frame not all here",
       client_frame(2, "ab") + client_frame(2, "cdefgh").substr(0, 2 + 4 + 2),
       4096,
       {"abcd"},
       ""},
  };
}

TEST(WebSocketTunnel, OneReadTakesTheFramesAlreadyReceived) {
  for (const auto& c : burst_cases()) {
    SCOPED_TRACE(c.name);
    auto pair = ptest::loopback_pair();
    ptest::send(pair.peer, upgrade_request() + c.frames);
    // A small limit where it is what the case is about.
    const std::size_t limit = c.then == "too large" ? 100 : ws::kWsMaxMessageSize;
    auto accepted = ptest::run(ws::accept_websocket(std::move(pair.stream), nullptr, limit));
    ASSERT_TRUE(accepted);
    auto [reads, then] = ptest::run([&]() -> boost::asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
      std::vector<std::string> out;
      std::vector<std::byte> buf(c.buffer);
      while (out.size() < c.reads.size()) {
        auto r = co_await accepted->stream->read_some(buf);
        if (!r || *r == 0) co_return std::pair{out, std::string(r ? "early end" : r.error().message())};
        out.emplace_back(reinterpret_cast<const char*>(buf.data()), *r);
      }
      if (c.then.empty()) co_return std::pair{out, std::string()};
      auto r = co_await accepted->stream->read_some(buf);
      if (!r) {
        co_return std::pair{out, std::string(r.error().kind() == IoErrorKind::InvalidData &&
                                                     r.error().message().starts_with("message too large: ")
                                                 ? "too large"
                                                 : r.error().message())};
      }
      co_return std::pair{out, std::string(*r == 0 ? "end" : "more bytes")};
    }());
    // Sizes first: a failure then says how the bytes were cut into reads.
    const auto sizes = [](const std::vector<std::string>& v) {
      std::vector<std::size_t> n;
      for (const auto& r : v) n.push_back(r.size());
      return n;
    };
    EXPECT_EQ(sizes(reads), sizes(c.reads));
    EXPECT_TRUE(reads == c.reads);
    EXPECT_EQ(then, c.then);
  }
}

// The runtime's websocket listener behind our ws:// hop in one service, and
// a websocket listener without a target closing what it accepts.
TEST(WebSocketRuntime, ChainThroughOurHopIntoOurListener) {
  EchoServer echo;
  const std::uint16_t ws_port = unused_port();
  const std::string target = fmt::format("fixed_target = \"127.0.0.1:{}\"\n", echo.port());
  Service svc(listener("in", "127.0.0.1:0", "\"socks5\"") +
              listener("ws", fmt::format("127.0.0.1:{}", ws_port), "\"websocket\"", target) +
              listener("no-target", "127.0.0.1:0", "\"websocket\"") +
              fmt::format("[[upstreams]]\nid = \"up\"\nuri = \"ws://127.0.0.1:{}\"\n", ws_port) +
              "[[upstream_groups]]\nid = \"g\"\nmembers = [\"up\"]\n"
              "[[rules]]\nid = \"r\"\nmatch = { listener = \"in\" }\nupstream_group = \"g\"\n"
              "[routing]\ndefault = \"direct\"\n");
  ASSERT_TRUE(svc.wait_ready());
  boost::asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    auto s = connect_to(io, svc.port(0));
    ASSERT_EQ(socks_connect(s, echo.port()), 0);
    EXPECT_TRUE(echoes(s, "through the tunnel " + std::to_string(i)));
  }
  auto closed = connect_to(io, svc.port(2));
  char byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(closed.read_some(boost::asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(svc.stop());
}

}  // namespace
