// The HTTP intake, forward proxy and CONNECT path driven by curl, and the
// http/httponly hops served by tinyproxy. Each test skips when its program
// is not installed.

#include "core/chain_connect.hpp"
#include "core/connect.hpp"
#include "proto_test_support.hpp"
#include "protocol/http/basic_auth.hpp"
#include "protocol/http/forward.hpp"
#include "protocol/http/hop.hpp"
#include "protocol/http/inbound.hpp"
#include "server/hop_registry.hpp"
#include "uri/uri.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::http;

namespace {

namespace asio = boost::asio;

class DirectOutbound final : public ForwardOutbound {
public:
  core::awaitable<std::expected<core::BoxedStream, FailureClass>> open(const core::TargetAddr& target,
                                                                       const Identity&) override {
    auto s = co_await core::connect_target(target, {});
    if (!s) co_return std::unexpected(FailureClass::of(FailureKind::ConnectionRefused));
    co_return std::move(*s);
  }
};

// A minimal HTTP proxy built from the intake, the forward proxy and the
// CONNECT answers.
ptest::BackgroundServer::Handler http_proxy(InboundAuth auth) {
  return [auth](core::BoxedStream client) -> asio::awaitable<void> {
    auto req = co_await accept_http_forward(std::move(client), auth);
    if (!req) co_return;
    if (auto* c = std::get_if<HttpConnectRequest>(&*req)) {
      auto out = co_await core::connect_target(c->target, {});
      if (!out) {
        (void)co_await send_http_failure_reply(*c->stream, FailureClass::of(FailureKind::ConnectionRefused));
        co_return;
      }
      if (!co_await send_connect_established(*c->stream)) co_return;
      co_await ptest::relay(*c->stream, **out);
      co_return;
    }
    auto& f = std::get<HttpForwardRequest>(*req);
    DirectOutbound outbound;
    (void)co_await serve_forward_request(std::move(f.stream), std::move(f.head), std::move(f.identity), auth, outbound);
  };
}

// Decodes a chunked body held whole (test data only).
std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return out;
    std::size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    body.remove_prefix(eol + 2 + n + 2);
  }
}

// An origin: "/chunked" answers in chunks, a request with a body gets it
// back chunked, HEAD gets headers only, everything else a fixed body.
ptest::BackgroundServer::Handler origin() {
  return [](core::BoxedStream s) -> asio::awaitable<void> {
    std::string in;
    std::vector<std::byte> buf(4096);
    auto fill = [&]() -> asio::awaitable<bool> {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) co_return false;
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
      co_return true;
    };
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!co_await fill()) co_return;
    }
    const auto head_end = in.find("\r\n\r\n") + 4;
    const std::string head = in.substr(0, head_end);
    std::string reply;
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (!in.ends_with("0\r\n\r\n")) {
        if (!co_await fill()) co_return;
      }
      std::string body = dechunk(std::string_view(in).substr(head_end));
      reply = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.size(),
                          body);
    } else if (head.starts_with("HEAD ")) {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n";
    } else if (head.find(" /chunked ") != std::string::npos) {
      reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n chunks\r\n0\r\n\r\n";
    } else {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nhello from origin";
    }
    (void)co_await core::write_all(*s, core::as_bytes(reply));
    (void)co_await s->shutdown();
    // Wait for the other side to close, so nothing is cut short.
    while (co_await fill()) {}
  };
}

InboundAuth login(const char* user, const char* pass) {
  auto creds = std::make_shared<ListenerCredentials>();
  creds->username = user;
  creds->password = core::SecretString(pass);
  InboundAuth a;
  a.credentials = creds;
  return a;
}

const char* kCurl = "/usr/bin/curl";

std::string curl(const std::string& args, int* status) {
  return ptest::run_command(fmt::format("{} -s --max-time 10 {} 2>/dev/null", kCurl, args), status);
}

}  // namespace

TEST(HttpInterop, CurlForwardRequests) {
  if (!ptest::have_program(kCurl)) GTEST_SKIP() << "curl not installed";
  ptest::BackgroundServer web(origin());
  ptest::BackgroundServer proxy(http_proxy({}));
  const std::string via = fmt::format("-x http://127.0.0.1:{} ", proxy.port());
  const std::string base = fmt::format("http://127.0.0.1:{}", web.port());
  int status = 0;

  EXPECT_EQ(curl(via + base + "/", &status), "hello from origin");
  EXPECT_EQ(status, 0);

  EXPECT_EQ(curl(via + base + "/chunked", &status), "hello chunks");
  EXPECT_EQ(status, 0);

  // A chunked upload reaches the origin chunked, and comes back chunked.
  auto echoed = ptest::run_command(
      fmt::format("printf 'uploaded in chunks' | {} -s --max-time 10 {} -H 'Transfer-Encoding: chunked' "
                  "--data-binary @- {}/echo 2>/dev/null",
                  kCurl, via, base),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(echoed, "uploaded in chunks");

  // HEAD: the Content-Length describes a body that never comes.
  auto head = curl(via + "-I " + base + "/", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(head.find("Content-Length: 17"), std::string::npos) << head;
}

TEST(HttpInterop, CurlConnectTunnelWithLogin) {
  if (!ptest::have_program(kCurl)) GTEST_SKIP() << "curl not installed";
  ptest::BackgroundServer web(origin());
  ptest::BackgroundServer proxy(http_proxy(login("alice", "wonder land")));
  const std::string base = fmt::format("http://127.0.0.1:{}/", web.port());
  int status = 0;
  EXPECT_EQ(curl(fmt::format("-p -x 'http://alice:wonder%20land@127.0.0.1:{}' {}", proxy.port(), base), &status),
            "hello from origin");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(curl(fmt::format("-x 'http://alice:wonder%20land@127.0.0.1:{}' {}", proxy.port(), base), &status),
            "hello from origin");
  EXPECT_EQ(
      curl(fmt::format("-o /dev/null -w '%{{http_code}}' -x http://alice:bad@127.0.0.1:{} {}", proxy.port(), base),
           &status),
      "407");
  EXPECT_EQ(
      curl(fmt::format("-o /dev/null -w '%{{http_code}}' -x http://127.0.0.1:{} {}", proxy.port(), base), &status),
      "407");
}

namespace {

// tinyproxy with Basic authentication on a free loopback port.
struct Tinyproxy {
  static constexpr const char* kBin = "/usr/bin/tinyproxy";
  Tinyproxy() : port(ptest::free_port()) {
    dir = std::filesystem::temp_directory_path() / fmt::format("corvane-tinyproxy-{}-{}", ::getpid(), port);
    std::filesystem::create_directories(dir);
    auto conf = dir / "tinyproxy.conf";
    std::ofstream(conf) << fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Critical\nMaxClients 20\n"
        "BasicAuth tu tp\n",
        port);
    child = std::make_unique<ptest::ChildProcess>(std::vector<std::string>{kBin, "-d", "-c", conf.string()});
    ready = child->started() && ptest::wait_for_port(port);
  }
  ~Tinyproxy() {
    child.reset();
    std::filesystem::remove_all(dir);
  }
  std::uint16_t port;
  std::filesystem::path dir;
  std::unique_ptr<ptest::ChildProcess> child;
  bool ready = false;
};

template <class Body>
std::string over_connection_to(std::uint16_t port, Body body) {
  return ptest::run([&]() -> core::awaitable<std::string> {
    auto s = co_await core::connect_target(core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port), {});
    if (!s) co_return std::string("connect failed");
    co_return co_await body(std::move(*s));
  }());
}

}  // namespace

TEST(HttpInterop, ConnectHopThroughTinyproxy) {
  if (!ptest::have_program(Tinyproxy::kBin)) GTEST_SKIP() << "tinyproxy not installed";
  Tinyproxy tp;
  ASSERT_TRUE(tp.ready);
  ptest::BackgroundServer echo(ptest::echo_handler());
  auto target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), echo.port());

  auto ping = over_connection_to(tp.port, [&](core::BoxedStream s) -> core::awaitable<std::string> {
    // Named, not a braced temporary: GCC 12 mishandles braced aggregate
    // temporaries passed to a coroutine inside a co_await expression.
    std::optional<core::HopCredentials> good = core::HopCredentials{"tu", core::SecretString("tp")};
    auto t = co_await connect_http_hop(std::move(s), target, std::move(good));
    if (!t) co_return fmt_http_protocol_error(t.error());
    if (!co_await core::write_all(**t, core::as_bytes("ping"))) co_return std::string("write failed");
    co_return co_await ptest::read_n(**t, 4);
  });
  EXPECT_EQ(ping, "ping");

  auto missing = over_connection_to(tp.port, [&](core::BoxedStream s) -> core::awaitable<std::string> {
    auto t = co_await connect_http_hop(std::move(s), target, std::nullopt);
    co_return t ? std::string("ok") : fmt_http_protocol_error(t.error());
  });
  EXPECT_EQ(missing, "authentication required (407 Proxy Authentication Required)");

  // tinyproxy answers wrong credentials with 401, which is no 2xx.
  auto refused = over_connection_to(tp.port, [&](core::BoxedStream s) -> core::awaitable<std::string> {
    std::optional<core::HopCredentials> bad = core::HopCredentials{"tu", core::SecretString("no")};
    auto t = co_await connect_http_hop(std::move(s), target, std::move(bad));
    co_return t ? std::string("ok") : fmt_http_protocol_error(t.error());
  });
  EXPECT_EQ(refused, "unexpected status code: 401");
}

TEST(HttpInterop, HttpOnlyHopThroughTinyproxy) {
  if (!ptest::have_program(Tinyproxy::kBin)) GTEST_SKIP() << "tinyproxy not installed";
  Tinyproxy tp;
  ASSERT_TRUE(tp.ready);
  ptest::BackgroundServer web(origin());
  auto target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), web.port());

  auto response = over_connection_to(tp.port, [&](core::BoxedStream s) -> core::awaitable<std::string> {
    auto h = connect_httponly_hop(std::move(s), target);
    // The client's own Proxy-Authorization passes through; the hop adds none.
    std::string req = fmt::format(
        "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nProxy-Authorization: Basic {}\r\nConnection: close\r\n\r\n",
        web.port(), base64_encode("tu:tp"));
    if (!co_await core::write_all(*h, core::as_bytes(req))) co_return std::string("write failed");
    if (!co_await h->flush()) co_return std::string("flush failed");
    co_return co_await ptest::read_n(*h, 65536);
  });
  EXPECT_TRUE(response.starts_with("HTTP/1.")) << response;
  EXPECT_NE(response.find(" 200 "), std::string::npos) << response;
  EXPECT_TRUE(response.ends_with("hello from origin")) << response;
}

// A two-hop chain written as a proxy URI, walked through the shared hop
// registry: microsocks (SOCKS5 with a login) first, then tinyproxy (HTTP
// CONNECT with Basic authentication), then an echo server.
TEST(HttpInterop, TwoHopChainThroughMicrosocksAndTinyproxy) {
  const char* microsocks = "/usr/bin/microsocks";
  if (!ptest::have_program(Tinyproxy::kBin) || !ptest::have_program(microsocks)) {
    GTEST_SKIP() << "tinyproxy or microsocks not installed";
  }
  Tinyproxy tp;
  ASSERT_TRUE(tp.ready);
  auto socks_port = ptest::free_port();
  ptest::ChildProcess socks({microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "mu", "-P", "m%p"});
  ASSERT_TRUE(socks.started());
  ASSERT_TRUE(ptest::wait_for_port(socks_port));
  ptest::BackgroundServer echo(ptest::echo_handler());

  auto uri = uri::parse_proxy_uri(
      fmt::format("socks5://mu:m%25p@127.0.0.1:{}__http://tu:tp@127.0.0.1:{}", socks_port, tp.port));
  ASSERT_TRUE(uri.has_value()) << uri::fmt_uri_error(uri.error());
  const auto registry = server::build_hop_registry(nullptr);
  const auto target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), echo.port());

  auto through = [&](std::vector<core::ChainHop> hops) {
    return ptest::run([&]() -> core::awaitable<std::string> {
      auto stream = co_await core::connect_chain(registry, hops, target, core::ConnectOptions{});
      if (!stream) co_return core::fmt_chain_error(stream.error());
      if (!co_await core::write_all(**stream, core::as_bytes("ping"))) co_return std::string("write failed");
      co_return co_await ptest::read_n(**stream, 4);
    }());
  };
  EXPECT_EQ(through(uri->hops), "ping");

  // A wrong password at the second hop is reported against that hop.
  auto wrong = uri->hops;
  wrong[1].credentials->password = core::SecretString("nope");
  EXPECT_EQ(through(wrong), "hop 1: Http handshake failed: unexpected status code: 401");
}
