// The SOCKS handshakes against independent implementations: curl and PySocks
// as clients of our listening side, microsocks and Dante as servers for our
// hops. Each test skips when its program is not installed.

#include "core/connect.hpp"
#include "proto_test_support.hpp"
#include "protocol/socks/socks4.hpp"
#include "protocol/socks/socks5.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::socks;

namespace {

namespace asio = boost::asio;

InboundAuth login(const char* user, const char* pass) {
  auto creds = std::make_shared<ListenerCredentials>();
  creds->username = user;
  creds->password = core::SecretString(pass);
  InboundAuth a;
  a.credentials = creds;
  return a;
}

// A minimal SOCKS proxy: our handshake, a direct connection, the reply, a relay.
ptest::BackgroundServer::Handler socks5_proxy(InboundAuth auth) {
  return [auth](core::BoxedStream client) -> asio::awaitable<void> {
    auto req = co_await accept_socks5(std::move(client), auth);
    if (!req) co_return;
    auto out = co_await core::connect_target(req->target, {});
    if (!out) {
      (void)co_await write_socks5_reply(*req->stream, kRepGeneralFailure, socks5_unspecified_bound());
      co_return;
    }
    if (!co_await write_socks5_reply(*req->stream, kRepSucceeded, socks5_unspecified_bound())) co_return;
    co_await ptest::relay(*req->stream, **out);
  };
}

ptest::BackgroundServer::Handler socks4_proxy(InboundAuth auth) {
  return [auth](core::BoxedStream client) -> asio::awaitable<void> {
    auto req = co_await accept_socks4(std::move(client), auth);
    if (!req) co_return;
    auto any = core::tcp::endpoint(asio::ip::address_v4::any(), 0);
    auto out = co_await core::connect_target(req->target, {});
    if (!out) {
      (void)co_await write_socks4_reply(*req->stream, kSocks4Rejected, any);
      co_return;
    }
    if (!co_await write_socks4_reply(*req->stream, kSocks4Granted, any)) co_return;
    co_await ptest::relay(*req->stream, **out);
  };
}

// An HTTP origin that answers every request with one fixed body.
ptest::BackgroundServer::Handler origin() {
  return [](core::BoxedStream s) -> asio::awaitable<void> {
    std::string head;
    std::vector<std::byte> buf(4096);
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\nhello from origin";
    (void)co_await core::write_all(*s, core::as_bytes(reply));
    (void)co_await s->shutdown();
  };
}

const char* kCurl = "/usr/bin/curl";
const char* kPython = "/usr/bin/python3";

std::string curl_via(const std::string& proxy_url, std::uint16_t origin_port, const char* host, int* status) {
  return ptest::run_command(
      fmt::format("{} -s --max-time 10 -x '{}' http://{}:{}/ 2>/dev/null", kCurl, proxy_url, host, origin_port),
      status);
}

}  // namespace

TEST(SocksInterop, CurlThroughSocks5WithLogin) {
  if (!ptest::have_program(kCurl)) GTEST_SKIP() << "curl not installed";
  ptest::BackgroundServer web(origin());
  ptest::BackgroundServer proxy(socks5_proxy(login("user", "s3cret")));
  int status = 0;
  auto body =
      curl_via(fmt::format("socks5h://user:s3cret@127.0.0.1:{}", proxy.port()), web.port(), "localhost", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, "hello from origin");

  curl_via(fmt::format("socks5h://user:wrong@127.0.0.1:{}", proxy.port()), web.port(), "localhost", &status);
  EXPECT_NE(status, 0);
}

TEST(SocksInterop, CurlThroughSocks4AndSocks4a) {
  if (!ptest::have_program(kCurl)) GTEST_SKIP() << "curl not installed";
  ptest::BackgroundServer web(origin());
  ptest::BackgroundServer proxy(socks4_proxy({}));
  int status = 0;
  EXPECT_EQ(curl_via(fmt::format("socks4a://127.0.0.1:{}", proxy.port()), web.port(), "localhost", &status),
            "hello from origin");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(curl_via(fmt::format("socks4://alice@127.0.0.1:{}", proxy.port()), web.port(), "127.0.0.1", &status),
            "hello from origin");
  EXPECT_EQ(status, 0);
}

TEST(SocksInterop, PySocksEchoThroughSocks5) {
  if (!ptest::have_program(kPython) ||
      std::system(fmt::format("{} -c 'import socks' 2>/dev/null", kPython).c_str()) != 0) {
    GTEST_SKIP() << "PySocks not installed";
  }
  ptest::BackgroundServer echo(ptest::echo_handler());
  ptest::BackgroundServer proxy(socks5_proxy(login("py", "thon")));
  auto script = fmt::format(
      "import socks\n"
      "s = socks.socksocket()\n"
      "s.settimeout(10)\n"
      "s.set_proxy(socks.SOCKS5, '127.0.0.1', {}, username='py', password='thon')\n"
      "s.connect(('127.0.0.1', {}))\n"
      "s.sendall(b'ping through socks5')\n"
      "got = b''\n"
      "while len(got) < 19:\n"
      "    got += s.recv(64)\n"
      "print(got.decode(), end='')\n",
      proxy.port(), echo.port());
  int status = 0;
  auto out = ptest::run_command(fmt::format("{} -c \"{}\" 2>&1", kPython, script), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ping through socks5");
}

namespace {

// Connects to 127.0.0.1:port, runs `hop` over it and echoes "ping".
template <class Hop>
std::string ping_through(std::uint16_t port, Hop hop, std::string* error) {
  return ptest::run([&]() -> core::awaitable<std::string> {
    auto first =
        co_await core::connect_target(core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port), {});
    if (!first) co_return std::string("connect failed");
    auto tunnel = co_await hop(std::move(*first));
    if (!tunnel) {
      *error = display(tunnel.error());
      co_return std::string();
    }
    if (!co_await core::write_all(**tunnel, core::as_bytes("ping"))) co_return std::string("write failed");
    co_return co_await ptest::read_n(**tunnel, 4);
  }());
}

}  // namespace

TEST(SocksInterop, Socks5HopThroughMicrosocks) {
  const char* bin = "/usr/bin/microsocks";
  if (!ptest::have_program(bin)) GTEST_SKIP() << "microsocks not installed";
  ptest::BackgroundServer echo(ptest::echo_handler());
  auto port = ptest::free_port();
  ptest::ChildProcess server({bin, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "mu", "-P", "mp"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(ptest::wait_for_port(port));
  auto target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), echo.port());

  std::string error;
  auto good = ping_through(
      port,
      [&](core::BoxedStream s) {
        return connect_socks5_hop(std::move(s), target, core::HopCredentials{"mu", core::SecretString("mp")});
      },
      &error);
  EXPECT_EQ(good, "ping") << error;

  // A name target is resolved by the server.
  auto by_name = ping_through(
      port,
      [&](core::BoxedStream s) {
        return connect_socks5_hop(std::move(s), core::TargetAddr{core::TargetHost{"localhost"}, echo.port()},
                                  core::HopCredentials{"mu", core::SecretString("mp")});
      },
      &error);
  EXPECT_EQ(by_name, "ping") << error;

  error.clear();
  ping_through(
      port,
      [&](core::BoxedStream s) {
        return connect_socks5_hop(std::move(s), target, core::HopCredentials{"mu", core::SecretString("wrong")});
      },
      &error);
  EXPECT_EQ(error, "authentication failed");
}

TEST(SocksInterop, Socks4HopThroughDante) {
  const char* bin = "/usr/sbin/danted";
  if (!ptest::have_program(bin) || ::geteuid() != 0) GTEST_SKIP() << "danted not installed or not root";
  ptest::BackgroundServer echo(ptest::echo_handler());
  auto port = ptest::free_port();
  auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-dante-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto conf = dir / "danted.conf";
  std::ofstream(conf) << fmt::format(
      "logoutput: /dev/null\n"
      "internal: 127.0.0.1 port = {}\n"
      "external: 127.0.0.1\n"
      "socksmethod: none\n"
      "clientmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
      "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }}\n",
      port);
  {
    ptest::ChildProcess server({bin, "-f", conf.string(), "-N", "1"});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(ptest::wait_for_port(port));
    std::string error;
    auto got = ping_through(
        port,
        [&](core::BoxedStream s) {
          return connect_socks4_hop(std::move(s),
                                    core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), echo.port()),
                                    core::HopCredentials{"someone", core::SecretString("never sent")});
        },
        &error);
    EXPECT_EQ(got, "ping") << error;
  }
  std::filesystem::remove_all(dir);
}
