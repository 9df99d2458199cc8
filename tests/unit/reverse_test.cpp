// The reverse tunnels' shared wire pieces: credentials, statistics, the
// native control line and answer byte, and the kestal-compatible jumps.

#include "log/log.hpp"
#include "proto_test_support.hpp"
#include "protocol/reverse/compat_kestal.hpp"
#include "protocol/reverse/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace rv = corvane::protocol::reverse;
using namespace ptest;

TEST(ReverseWire, CredentialHelpers) {
  struct Split {
    std::string text, user, password;
  };
  for (const auto& c :
       std::vector<Split>{{"u:p", "u", "p"}, {"u:p:q", "u", "p:q"}, {"solo", "solo", ""}, {":", "", ""}}) {
    const auto got = rv::split_credentials(c.text);
    EXPECT_EQ(got.user, c.user) << c.text;
    EXPECT_EQ(got.password, c.password) << c.text;
  }
  EXPECT_EQ(rv::join_credentials("u", "p"), "u:p");
  EXPECT_EQ(rv::join_credentials("u", std::nullopt), "u");
  EXPECT_EQ(rv::join_credentials(std::nullopt, "p"), "p");
  EXPECT_EQ(rv::join_credentials(std::nullopt, std::nullopt), "");
  EXPECT_EQ(rv::redact_credentials(""), "");
  EXPECT_EQ(rv::redact_credentials("secret"), "****");
  EXPECT_EQ(rv::redact_credentials("u:p:q"), "u:****");
  EXPECT_TRUE(rv::credential_line_matches("u:p:q", "u", "p:q"));
  EXPECT_FALSE(rv::credential_line_matches("u:p\r", "u", "p"));
  EXPECT_TRUE(rv::credential_line_matches("u", "u", ""));
}

TEST(ReverseWire, ErrorTexts) {
  const auto ep = tcp::endpoint(asio::ip::make_address("::1"), 9);
  EXPECT_EQ(rv::fmt_reverse_error(rv::ReverseError::auth_failed()), "authentication failed");
  EXPECT_EQ(rv::fmt_reverse_error({rv::ReverseErrorKind::AuthRequired, {}, {}, {}}), "authentication required");
  EXPECT_EQ(rv::fmt_reverse_error(rv::ReverseError::connection_closed()), "connection closed");
  EXPECT_EQ(rv::fmt_reverse_error(rv::ReverseError::bind_not_allowed(ep)),
            "bind address [::1]:9 is not in the allow_bind allowlist");
  EXPECT_EQ(rv::fmt_reverse_error(rv::ReverseError::invalid_config("x")), "invalid configuration: x");
  EXPECT_EQ(rv::fmt_reverse_error(rv::ReverseError::tls("y")), "tls error: y");
  EXPECT_EQ(rv::fmt_reverse_error(rv::ReverseError::from_io(corvane::core::IoError::early_eof())),
            "IO error: early eof");
}

TEST(ReverseWire, StatisticsRecords) {
  rv::ReverseStats stats;
  rv::record_reverse_error(stats, std::string(300, 'a'));
  EXPECT_EQ(*stats.last_error, std::string(256, 'a'));
  std::string multi;
  for (int i = 0; i < 300; ++i) multi += "\xc3\xa9";  // é, two bytes each
  rv::record_reverse_error(stats, multi);
  EXPECT_EQ(*stats.last_error, multi.substr(0, 512));
  stats.state_ms[3] = std::numeric_limits<std::uint64_t>::max() - 1;
  rv::record_reverse_timing(stats, rv::ReverseLinkState::Ready, 10);
  EXPECT_EQ(stats.state_ms[3], std::numeric_limits<std::uint64_t>::max());
  rv::lower_control_active(stats);
  EXPECT_EQ(stats.control_active.load(), 0u);
}

TEST(ReverseWire, CredentialLine) {
  struct Case {
    std::string sent;
    bool close_after;
    std::string line;  // empty with close_after and nothing sent: ConnectionClosed
  };
  const std::string long_line(5000, 'x');
  for (const auto& c : std::vector<Case>{{"u:p\nrest", false, "u:p"},
                                         {"u:p\r\n", false, "u:p\r"},
                                         {long_line, false, std::string(4096, 'x')},
                                         {"u:\xff\n", false, "u:\xef\xbf\xbd"},
                                         {"u:p", true, "u:p"}}) {
    auto pair = loopback_pair();
    send(pair.peer, c.sent);
    if (c.close_after) send_eof(pair.peer);
    auto got = run(rv::read_credential_line(*pair.stream));
    ASSERT_TRUE(got) << hex(c.sent);
    EXPECT_EQ(*got, c.line) << hex(c.sent);
    if (c.sent == "u:p\nrest") {
      // Nothing past the LF was taken: it belongs to the relay.
      EXPECT_EQ(run(read_n(*pair.stream, 4)), "rest");
    }
  }
  auto pair = loopback_pair();
  send_eof(pair.peer);
  auto got = run(rv::read_credential_line(*pair.stream));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, rv::ReverseErrorKind::ConnectionClosed);
}

TEST(ReverseWire, AnswerByte) {
  auto pair = loopback_pair();
  send(pair.peer, B({0x02, 0x00}));
  EXPECT_EQ(*run(rv::read_auth_answer(*pair.stream)), 0x02);  // anything but 0x00 accepts
  EXPECT_EQ(*run(rv::read_auth_answer(*pair.stream)), 0x00);
  send_eof(pair.peer);
  auto eof = run(rv::read_auth_answer(*pair.stream));
  ASSERT_FALSE(eof);
  EXPECT_EQ(rv::fmt_reverse_error(eof.error()), "IO error: early eof");
  ASSERT_TRUE(run(rv::send_credentials(*pair.stream, "u", "p:q")));
  ASSERT_TRUE(run(rv::send_auth_accept(*pair.stream)));
  ASSERT_TRUE(run(rv::send_auth_reject(*pair.stream)));
  pair.stream.reset();
  EXPECT_EQ(read_all(pair.peer), "u:p:q\n" + B({0x01, 0x00}));
}

TEST(ReverseKestal, Socks5JumpTarget) {
  using corvane::core::TargetAddr;
  using corvane::core::TargetHost;
  EXPECT_EQ(hex(*rv::encode_socks5_jump_target(TargetAddr::from_ip(asio::ip::make_address("10.0.0.1"), 0x1f90))),
            "01 0a 00 00 01 1f 90");
  EXPECT_EQ(rv::encode_socks5_jump_target(TargetAddr::from_ip(asio::ip::make_address("::1"), 1))->size(), 19u);
  const std::string name255(255, 'a');
  EXPECT_EQ(rv::encode_socks5_jump_target(TargetAddr{TargetHost{name255}, 80})->size(), 1u + 1 + 255 + 2);
  auto too_long = rv::encode_socks5_jump_target(TargetAddr{TargetHost{std::string(256, 'a')}, 80});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(rv::fmt_reverse_error(too_long.error()),
            "invalid configuration: SOCKS5 backward jump target domain is too long");
}

namespace {

corvane::core::ChainHop proxy_hop(corvane::core::ProtocolKind kind, bool creds) {
  corvane::core::ChainHop hop;
  hop.protocols = {kind};
  hop.host = "127.0.0.1";
  hop.port = 1;
  if (creds) hop.credentials = corvane::core::HopCredentials{"ju", corvane::core::SecretString("jp")};
  return hop;
}

}  // namespace

TEST(ReverseKestal, HttpConnectJump) {
  const auto target = corvane::core::TargetAddr::from_ip(asio::ip::make_address("::1"), 7000);
  struct Case {
    std::string answer;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\n", ""},
           {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
            "invalid configuration: kestal backward HTTP jump rejected CONNECT"},
           {"HTTP/1.1 200\r\n\r\n", "invalid configuration: kestal backward HTTP jump rejected CONNECT"},
           {std::string(20000, 'h'), "invalid configuration: proxy jump response headers exceed 16 KiB"},
       }) {
    auto pair = loopback_pair();
    send(pair.peer, c.answer);
    auto got =
        run(rv::http_connect_jump(*pair.stream, proxy_hop(corvane::core::ProtocolKind::Http, true), target, 5000));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer.substr(0, 40);
      EXPECT_EQ(rv::fmt_reverse_error(got.error()), c.error);
    }
    pair.stream.reset();
    const auto request = read_all(pair.peer);
    EXPECT_EQ(request,
              "CONNECT [::1]:7000 HTTP/1.1\r\nHost: [::1]:7000\r\nConnection: keep-alive\r\n"
              "Proxy-Authorization: Basic anU6anA=\r\n\r\n");
  }
}

TEST(ReverseKestal, Socks5Jump) {
  const auto target = corvane::core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), 80);
  struct Case {
    bool creds;
    std::string answers;
    std::string error;
    std::string expected_writes;
  };
  const std::string connect = B({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80});
  const std::string ok_reply = B({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 9});
  for (const auto& c : std::vector<Case>{
           {false, B({0x05, 0x00}) + ok_reply, "", B({0x05, 0x01, 0x00}) + connect},
           // Method 00 although only 02 was offered: no login, straight on.
           {true, B({0x05, 0x00}) + ok_reply, "", B({0x05, 0x01, 0x02}) + connect},
           {true, B({0x05, 0x02, 0x01, 0x00}) + ok_reply, "",
            B({0x05, 0x01, 0x02}) + B({0x01, 2}) + "ju" + B({2}) + "jp" + connect},
           {true, B({0x05, 0x02, 0x01, 0x01}), "authentication failed", ""},
           {false, B({0x05, 0x02}), "invalid configuration: SOCKS5 jump requested credentials that were not configured",
            ""},
           {false, B({0x05, 0xff}), "invalid configuration: kestal backward SOCKS5 jump rejected authentication", ""},
           {false, B({0x05, 0x00, 0x05, 0x05, 0x00, 0x01}),
            "invalid configuration: SOCKS5 backward jump CONNECT failed with code 5", ""},
           {false, B({0x05, 0x00, 0x05, 0x00, 0x00, 0x07}), "invalid configuration: invalid SOCKS5 reply", ""},
           {false, B({0x05}), "IO error: early eof", ""},
       }) {
    auto pair = loopback_pair();
    send(pair.peer, c.answers);
    send_eof(pair.peer);
    auto got = run(rv::socks5_jump(*pair.stream, proxy_hop(corvane::core::ProtocolKind::Socks5, c.creds), target));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << hex(c.answers);
    } else {
      ASSERT_FALSE(got) << hex(c.answers);
      EXPECT_EQ(rv::fmt_reverse_error(got.error()), c.error);
    }
    pair.stream.reset();
    const auto writes = read_all(pair.peer);
    if (!c.expected_writes.empty()) {
      EXPECT_EQ(hex(writes), hex(c.expected_writes));
    }
  }
}

// ---- servers and clients on one context -----------------------------------

#include "protocol/reverse/client.hpp"
#include "protocol/reverse/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace {

using namespace asio::experimental::awaitable_operators;

tcp::endpoint local(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Connects to the external side (retrying until it listens), sends `text`
// and reads the echo back.
asio::awaitable<std::string> through(std::uint16_t port, std::string text) {
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(local(port), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      continue;
    }
    corvane::core::TcpStream stream(std::move(s));
    if (!co_await corvane::core::write_all(stream, corvane::core::as_bytes(text))) co_return "";
    co_return co_await read_n(stream, text.size());
  }
  co_return "";
}

struct Tunnel {
  std::uint16_t control = free_port();
  std::uint16_t external = free_port();
  corvane::core::CancellationToken shutdown;
};

}  // namespace

TEST(ReverseTunnel, NativeServerAndClientOnLoopback) {
  BackgroundServer echo(echo_handler());
  for (const bool auth : {false, true}) {
    Tunnel t;
    rv::ReverseServerSettings ss;
    ss.control_bind = local(t.control);
    ss.external_bind = local(t.external);
    ss.heartbeat_interval_ms = 0;
    rv::ReverseClientSettings cs;
    cs.server_addr = local(t.control);
    cs.default_target_host = "127.0.0.1";
    cs.default_target_port = echo.port();
    cs.reconnect_initial_ms = 20;
    cs.reconnect_max_ms = 50;
    if (auth) {
      ss.auth_username = cs.auth_username = "u";
      ss.auth_password = cs.auth_password = corvane::core::SecretString("p:q");
    }
    auto server = rv::new_reverse_server(std::move(ss));
    server.shutdown = t.shutdown.child_token();
    server.stats = std::make_shared<rv::ReverseStats>();
    auto stats = server.stats;
    auto counters = server.counters;
    auto client = rv::new_reverse_client(std::move(cs));
    client.stats = stats;
    std::optional<rv::ReverseResult<void>> ran;
    asio::co_spawn(
        io(), [&]() -> asio::awaitable<void> { ran = co_await rv::run_reverse_server(server); }, asio::detached);
    asio::co_spawn(io(), rv::run_reverse_client(client, "c", 0, t.shutdown), asio::detached);
    const auto got = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto first = co_await through(t.external, "first");
      auto second = co_await through(t.external, "second");
      t.shutdown.cancel();
      co_return std::pair{first, second};
    }());
    io().restart();
    io().run_for(std::chrono::seconds(5));  // the drain and the client's end
    EXPECT_EQ(got.first, "first") << auth;
    EXPECT_EQ(got.second, "second") << auth;
    ASSERT_TRUE(ran && *ran) << auth;
    EXPECT_EQ(stats->drains.load(), 1u);
    EXPECT_GE(stats->control_admitted.load(), 2u);
    EXPECT_EQ(stats->auth_failures.load(), 0u);
    EXPECT_EQ(counters->pending_external.load(), 0u);
  }
}

TEST(ReverseTunnel, WrongCredentialsAreRefusedAndCounted) {
  BackgroundServer echo(echo_handler());
  Tunnel t;
  rv::ReverseServerSettings ss;
  ss.control_bind = local(t.control);
  ss.external_bind = local(t.external);
  ss.auth_username = "u";
  ss.auth_password = corvane::core::SecretString("p");
  auto server = rv::new_reverse_server(std::move(ss));
  server.shutdown = t.shutdown.child_token();
  server.stats = std::make_shared<rv::ReverseStats>();
  auto stats = server.stats;
  asio::co_spawn(
      io(), [server]() -> asio::awaitable<void> { (void)co_await rv::run_reverse_server(server); }, asio::detached);
  rv::ReverseClientSettings cs;
  cs.server_addr = local(t.control);
  cs.auth_username = "u";
  cs.auth_password = corvane::core::SecretString("wrong");
  cs.default_target_host = "127.0.0.1";
  cs.default_target_port = echo.port();
  auto client = rv::new_reverse_client(std::move(cs));
  auto r = run([&]() -> asio::awaitable<rv::ReverseResult<void>> {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await wait.async_wait(asio::use_awaitable);
    auto session = co_await rv::run_reverse_session(client, std::nullopt);
    t.shutdown.cancel();
    co_return session;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rv::ReverseErrorKind::AuthFailed);
  io().restart();
  io().run_for(std::chrono::seconds(2));
  EXPECT_EQ(stats->auth_failures.load(), 1u);
  EXPECT_EQ(*stats->last_error, "authentication failed");
}

TEST(ReverseTunnel, KestalServerAndClientOnLoopback) {
  BackgroundServer echo(echo_handler());
  Tunnel t;
  auto ss = std::make_shared<rv::KestalServerSettings>();
  ss->credentials = "kb:kp";
  ss->control_bind = local(t.control);
  ss->external_bind = local(t.external);
  auto cs = std::make_shared<rv::KestalClientSettings>();
  cs->credentials = "kb:kp";
  cs->server_addr = local(t.control);
  cs->reconnect_initial_ms = 20;
  cs->reconnect_max_ms = 50;
  cs->resolver = std::make_shared<rv::DefaultTargetResolver>("127.0.0.1", echo.port());
  asio::co_spawn(io(), rv::run_kestal_backward_server_task(ss, t.shutdown, corvane::core::CancellationToken()),
                 asio::detached);
  asio::co_spawn(io(), rv::run_kestal_backward_client_task(cs, t.shutdown), asio::detached);
  const auto got = run([&]() -> asio::awaitable<std::string> {
    auto a = co_await through(t.external, "kestal one");
    auto b = co_await through(t.external, "kestal two");
    t.shutdown.cancel();
    co_return a + "|" + b;
  }());
  io().restart();
  io().run_for(std::chrono::seconds(2));
  EXPECT_EQ(got, "kestal one|kestal two");
  EXPECT_TRUE(cs->stop_token.is_cancelled());
}

// ---- the control pool ------------------------------------------------------

#include "protocol/reverse/pool.hpp"

// A waiting control connection whose peer ends it (FIN or reset, before or
// after its target's first bytes, even before it was pooled) leaves the pool
// at once; bytes alone keep it, and they wait for whoever takes it.
TEST(ReversePool, PeerEndsLeaveAtOnceAndEarlyBytesStay) {
  enum class End { None, Fin, Reset };
  struct Case {
    std::string bytes;
    End end;
    bool before_push;
    std::string dropped;  // the reason, empty when it stays
  };
  for (const auto& c : std::vector<Case>{
           {"", End::Fin, false, "closed by the peer"},
           {"", End::Reset, false, "failed while pooled"},
           {"banner", End::Fin, false, "closed by the peer"},
           {"banner", End::Reset, false, "failed while pooled"},
           {"banner", End::Fin, true, "closed by the peer"},
           {"banner", End::None, false, ""},
       }) {
    const auto label = c.bytes + "/" + std::to_string(static_cast<int>(c.end)) + "/" + std::to_string(c.before_push);
    std::vector<std::string> dropped;
    auto pool = std::make_shared<rv::ControlPool>(
        io().get_executor(), 4, std::nullopt,
        [&](const rv::ControlConnection&, std::string_view why) { dropped.emplace_back(why); });
    tcp::acceptor acc(io(), local(0));
    tcp::socket peer(io());
    peer.connect(acc.local_endpoint());
    tcp::socket pooled = acc.accept();
    auto end_peer = [&] {
      if (!c.bytes.empty()) send(peer, c.bytes);
      if (c.end == End::Fin) send_eof(peer);
      if (c.end == End::Reset) {
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
      }
    };
    if (c.before_push) end_peer();
    const int fd = pooled.native_handle();
    const auto from = peer.local_endpoint();
    ASSERT_TRUE(pool->try_push(
        rv::ControlConnection{std::make_unique<corvane::core::TcpStream>(std::move(pooled)), from, fd, {}}))
        << label;
    if (!c.before_push) end_peer();
    io().restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (dropped.empty() && std::chrono::steady_clock::now() < until) io().run_one_for(std::chrono::milliseconds(50));
    if (!c.dropped.empty()) {
      EXPECT_EQ(dropped, std::vector<std::string>{c.dropped}) << label;
      EXPECT_EQ(pool->size(), 0u) << label;
    } else {
      EXPECT_TRUE(dropped.empty()) << label;
      const auto got = run([&]() -> asio::awaitable<std::string> {
        auto taken = co_await pool->take(corvane::core::CancellationToken());
        pool->close();  // its watch would keep run() going
        if (!taken) co_return "";
        co_return co_await read_n(*taken->stream, c.bytes.size());
      }());
      EXPECT_EQ(got, c.bytes) << label;
    }
    pool->close();
    io().restart();
    io().poll();
  }
}

// ---- a TLS control port ----------------------------------------------------

#include "tls_test_support.hpp"

// A peer that never starts its TLS handshake is closed when the credential
// line's time has passed, as a silent peer on a plain port is: it cannot
// hold one of the server's control places for ever. Like the credential
// line's timeout it leaves one WARN line, seen at the default level.
TEST(ReverseTunnel, ASilentPeerOnATlsControlPortIsClosedInTime) {
  std::mutex log_mutex;
  std::vector<std::string> lines;
  corvane::log::set_filter("info");
  corvane::log::set_sink([&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    lines.emplace_back(line);
  });
  struct SinkReset {
    ~SinkReset() { corvane::log::set_sink(nullptr); }
  } sink_reset;
  const auto& pki = corvane::test::TestPki::get();
  Tunnel t;
  rv::ReverseServerSettings ss;
  ss.control_bind = local(t.control);
  ss.external_bind = local(t.external);
  ss.credential_deadline = std::chrono::milliseconds(300);
  ss.tls = rv::ReverseServerTlsSettings{pki.server_pem(), corvane::core::SecretString(pki.server_key()), {}, false};
  auto server = rv::new_reverse_server(std::move(ss));
  server.shutdown = t.shutdown.child_token();
  server.stats = std::make_shared<rv::ReverseStats>();
  auto stats = server.stats;
  asio::co_spawn(
      io(), [server]() -> asio::awaitable<void> { (void)co_await rv::run_reverse_server(server); }, asio::detached);
  const auto waited = run([&]() -> asio::awaitable<std::optional<std::chrono::milliseconds>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto [ec] = co_await s.async_connect(local(t.control), asio::as_tuple(asio::use_awaitable));
      if (!ec) break;
      s = tcp::socket(ex);
      asio::steady_timer pause(ex, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    const auto started = std::chrono::steady_clock::now();
    char byte = 0;
    asio::steady_timer limit(ex, std::chrono::seconds(5));
    using namespace asio::experimental::awaitable_operators;
    auto done = co_await (s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    t.shutdown.cancel();
    if (done.index() != 0) co_return std::nullopt;
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }());
  io().restart();
  io().run_for(std::chrono::seconds(1));
  ASSERT_TRUE(waited.has_value()) << "the silent peer was still connected after 5 s";
  EXPECT_GE(waited->count(), 250);
  EXPECT_LT(waited->count(), 2000);
  EXPECT_EQ(*stats->last_error, "reverse control TLS handshake failed: not done within 300 ms");
  std::lock_guard lock(log_mutex);
  std::vector<std::string> warns;
  for (const auto& l : lines) {
    if (l.find("control connection TLS handshake timed out") != std::string::npos) warns.push_back(l);
  }
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(warns[0].find("WARN"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("error=\"reverse control TLS handshake failed: not done within 300 ms\""), std::string::npos)
      << warns[0];
  EXPECT_NE(warns[0].find("peer=127.0.0.1:"), std::string::npos) << warns[0];
}

// ---- outside clients waiting for a control connection ----------------------

namespace {

// A connected pair: `peer` is the outside client, `here` the side a server
// holds.
struct Link {
  tcp::socket peer;
  tcp::socket here;
};

Link link() {
  tcp::acceptor acc(io(), local(0));
  tcp::socket peer(io());
  peer.connect(acc.local_endpoint());
  return Link{std::move(peer), acc.accept()};
}

void reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// Runs io() until `done` holds, at most `limit`.
template <class F>
bool run_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  io().restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) io().run_one_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace

// Two wait in line, A first. However A's wait ends (its client's FIN or
// reset, seen while it waits, at the hand-over, or after the hand-over but
// before A resumed; its deadline; its stop), the connection goes to B, never
// to a gone client. Bytes alone from A's client keep A first in line, and
// they are still there for the target side.
TEST(ReversePool, WaitersAreServedInTurnAndAGoneClientIsNeverPaired) {
  using rv::WaitEnd;
  enum class End { Bytes, Fin, Reset, Deadline, Stop };
  enum class When { Waiting, AtHandOver, BeforeResume };
  struct Case {
    std::string label;
    End end;
    When when;
    std::optional<WaitEnd> a_gets;  // none: A gets the connection
  };
  for (const auto& c : std::vector<Case>{
           {"bytes while waiting", End::Bytes, When::Waiting, std::nullopt},
           {"fin while waiting", End::Fin, When::Waiting, WaitEnd::ClientEnded},
           {"reset while waiting", End::Reset, When::Waiting, WaitEnd::ClientFailed},
           {"fin at the hand-over", End::Fin, When::AtHandOver, WaitEnd::ClientEnded},
           {"reset at the hand-over", End::Reset, When::AtHandOver, WaitEnd::ClientFailed},
           {"fin before resuming", End::Fin, When::BeforeResume, WaitEnd::ClientEnded},
           {"stop before resuming", End::Stop, When::BeforeResume, WaitEnd::Stopped},
           {"deadline", End::Deadline, When::Waiting, WaitEnd::TimedOut},
           {"stop while waiting", End::Stop, When::Waiting, WaitEnd::Stopped},
       }) {
    auto pool = std::make_shared<rv::ControlPool>(io().get_executor(), 4, std::nullopt, nullptr);
    auto a = link();
    auto b = link();
    corvane::core::CancellationToken a_stop;
    const auto started = std::chrono::steady_clock::now();
    const auto a_deadline =
        started + (c.end == End::Deadline ? std::chrono::milliseconds(200) : std::chrono::milliseconds(60000));
    std::optional<std::expected<rv::ControlConnection, WaitEnd>> got_a, got_b;
    std::chrono::steady_clock::duration a_waited{};
    asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<void> {
          got_a = co_await pool->take_for(a_stop, a.here.native_handle(), a_deadline);
          a_waited = std::chrono::steady_clock::now() - started;
        },
        asio::detached);
    asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<void> {
          got_b = co_await pool->take_for(corvane::core::CancellationToken(), b.here.native_handle(),
                                          std::chrono::steady_clock::now() + std::chrono::seconds(60));
        },
        asio::detached);
    io().restart();
    io().poll();
    ASSERT_EQ(pool->waiting(), 2u) << c.label;

    auto end_a = [&] {
      switch (c.end) {
        case End::Bytes: send(a.peer, "early"); break;
        case End::Fin:
          send(a.peer, "early");
          send_eof(a.peer);
          break;
        case End::Reset: reset(a.peer); break;
        case End::Stop: a_stop.cancel(); break;
        case End::Deadline: break;
      }
      // Let loopback deliver it, without running the pool.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    auto control = link();
    const auto control_peer = control.peer.local_endpoint();
    auto push = [&] {
      const int fd = control.here.native_handle();
      return pool->try_push(rv::ControlConnection{
          std::make_unique<corvane::core::TcpStream>(std::move(control.here)), control_peer, fd, {}});
    };
    switch (c.when) {
      case When::Waiting:
        end_a();
        if (c.a_gets) {
          ASSERT_TRUE(run_until([&] { return got_a.has_value(); })) << c.label;
          EXPECT_EQ(pool->waiting(), 1u) << c.label;
        } else {
          run_until([] { return false; }, std::chrono::milliseconds(100));
          EXPECT_EQ(pool->waiting(), 2u) << c.label;
        }
        ASSERT_TRUE(push()) << c.label;
        break;
      case When::AtHandOver:
        end_a();
        ASSERT_TRUE(push()) << c.label;
        break;
      case When::BeforeResume:
        ASSERT_TRUE(push()) << c.label;
        EXPECT_EQ(pool->waiting(), 1u) << c.label;  // handed to A
        end_a();
        break;
    }
    ASSERT_TRUE(run_until([&] { return got_a.has_value() && (c.a_gets ? got_b.has_value() : true); })) << c.label;
    if (c.a_gets) {
      ASSERT_FALSE(*got_a) << c.label;
      EXPECT_EQ(got_a->error(), *c.a_gets) << c.label;
      ASSERT_TRUE(*got_b) << c.label;
      EXPECT_EQ((*got_b)->peer, control_peer) << c.label;
      EXPECT_EQ(pool->size(), 0u) << c.label;
      EXPECT_EQ(pool->waiting(), 0u) << c.label;
    } else {
      ASSERT_TRUE(*got_a) << c.label;
      EXPECT_EQ((*got_a)->peer, control_peer) << c.label;
      EXPECT_FALSE(got_b.has_value()) << c.label;
      EXPECT_EQ(pool->waiting(), 1u) << c.label;
      std::string early(5, '\0');
      asio::read(a.here, asio::buffer(early));
      EXPECT_EQ(early, "early") << c.label;
    }
    if (c.end == End::Deadline) {
      EXPECT_GE(a_waited, std::chrono::milliseconds(190)) << c.label;
      EXPECT_LT(a_waited, std::chrono::milliseconds(2000)) << c.label;
    }
    pool->close();  // ends B's wait where it still runs
    EXPECT_TRUE(run_until([&] { return got_b.has_value(); })) << c.label;
    if (!c.a_gets) {
      EXPECT_EQ(got_b->error(), WaitEnd::Stopped) << c.label;
    }
  }
}

// A connection handed to a waiter whose client then turns out to be gone
// goes back to the pool; if another took its place meanwhile, the full pool
// takes no more and the one handed back is dropped, counted as any drop.
TEST(ReversePool, AConnectionHandedBackToAFullPoolIsDropped) {
  std::vector<std::string> drops;
  auto pool = std::make_shared<rv::ControlPool>(
      io().get_executor(), 1, std::nullopt,
      [&](const rv::ControlConnection&, std::string_view why) { drops.emplace_back(why); });
  auto client = link();
  std::optional<std::expected<rv::ControlConnection, rv::WaitEnd>> got;
  asio::co_spawn(
      io(),
      [&]() -> asio::awaitable<void> {
        got = co_await pool->take_for(corvane::core::CancellationToken(), client.here.native_handle(),
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60));
      },
      asio::detached);
  io().restart();
  io().poll();
  ASSERT_EQ(pool->waiting(), 1u);
  auto push = [&](Link& l) {
    const auto peer = l.peer.local_endpoint();
    const int fd = l.here.native_handle();
    return pool->try_push(
        rv::ControlConnection{std::make_unique<corvane::core::TcpStream>(std::move(l.here)), peer, fd, {}});
  };
  auto first = link();
  auto second = link();
  const auto second_peer = second.peer.local_endpoint();
  ASSERT_TRUE(push(first));  // handed to the waiter, which has not resumed
  ASSERT_EQ(pool->size(), 0u);
  ASSERT_TRUE(push(second));  // the freed place is taken
  reset(client.peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(run_until([&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), rv::WaitEnd::ClientFailed);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(drops, std::vector<std::string>{"pool full"});
  auto taken = std::optional<std::optional<rv::ControlConnection>>();
  asio::co_spawn(
      io(), [&]() -> asio::awaitable<void> { taken = co_await pool->take(corvane::core::CancellationToken()); },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return taken.has_value(); }));
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->peer, second_peer);
  pool->close();
}

namespace {

// A native server with no reverse client: the test plays the reverse
// client's side by hand, so it sees exactly which outside client a control
// connection carries.
struct WaitingRoom {
  Tunnel t;
  rv::ReverseServer server;

  explicit WaitingRoom(std::chrono::milliseconds wait) {
    rv::ReverseServerSettings ss;
    ss.control_bind = local(t.control);
    ss.external_bind = local(t.external);
    ss.heartbeat_interval_ms = 0;
    ss.external_wait = wait;
    server = rv::new_reverse_server(std::move(ss));
    server.shutdown = t.shutdown.child_token();
    asio::co_spawn(
        io(), [s = server]() -> asio::awaitable<void> { (void)co_await rv::run_reverse_server(s); }, asio::detached);
  }
  ~WaitingRoom() {
    t.shutdown.cancel();
    io().restart();
    io().run_for(std::chrono::milliseconds(200));
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<tcp::socket> dial(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0; attempt < 100; ++attempt) {
      tcp::socket s(ex);
      auto [ec] = co_await s.async_connect(local(port), asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return s;
      co_await sleep(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nothing listens");
  }

  // Up to `n` bytes, or what came before the end, an error or 2 s.
  static asio::awaitable<std::string> read_up_to(tcp::socket& s, std::size_t n) {
    std::string out;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(2));
    while (out.size() < n) {
      char buf[256];
      auto r = co_await (s.async_read_some(asio::buffer(buf, std::min(sizeof buf, n - out.size())),
                                           asio::as_tuple(asio::use_awaitable)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() != 0) break;
      auto [ec, got] = std::get<0>(r);
      out.append(buf, got);
      if (ec) break;
    }
    co_return out;
  }

  asio::awaitable<tcp::socket> outside(std::string text) {
    auto s = co_await dial(t.external);
    co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return s;
  }

  // A control connection admitted without a login; what it carries first.
  asio::awaitable<std::pair<tcp::socket, std::string>> control(std::size_t n) {
    auto s = co_await dial(t.control);
    if (co_await read_up_to(s, 1) != std::string(1, '\x01')) co_return std::pair{std::move(s), std::string("refused")};
    auto got = co_await read_up_to(s, n);
    co_return std::pair{std::move(s), std::move(got)};
  }

  asio::awaitable<bool> until(std::function<bool()> done) {
    for (int i = 0; i < 200 && !done(); ++i) co_await sleep(std::chrono::milliseconds(10));
    co_return done();
  }
};

}  // namespace

// An outside client that leaves while it waits is never paired: the control
// connection that logs in afterwards carries the next client, still there.
TEST(ReverseTunnel, AnOutsideClientThatLeftWhileWaitingIsNeverPaired) {
  for (const bool by_reset : {false, true}) {
    WaitingRoom room(std::chrono::seconds(10));
    auto counters = room.server.counters;
    const auto got = run([&]() -> asio::awaitable<std::string> {
      auto a = co_await room.outside("A-left");
      co_await room.until([&] { return counters->pending_external.load() == 1; });
      if (by_reset)
        reset(a);
      else
        a.close();
      auto b = co_await room.outside("B-here");
      co_await room.until([&] { return counters->pending_external.load() == 1 && counters->active_streams == 1; });
      auto [control, carried] = co_await room.control(6);
      // The pair goes both ways.
      co_await asio::async_write(control, asio::buffer(std::string("to-B")), asio::as_tuple(asio::use_awaitable));
      auto back = co_await room.read_up_to(b, 4);
      room.t.shutdown.cancel();
      co_return carried + "|" + back;
    }());
    EXPECT_EQ(got, "B-here|to-B") << by_reset;
    EXPECT_EQ(counters->pending_external.load(), 0u) << by_reset;
  }
}

// A second outside client is accepted while the first waits, and each is
// paired in the order they came.
TEST(ReverseTunnel, OutsideClientsWaitSideBySideAndAreServedInTurn) {
  WaitingRoom room(std::chrono::seconds(10));
  auto counters = room.server.counters;
  const auto got = run([&]() -> asio::awaitable<std::string> {
    auto a = co_await room.outside("first");
    co_await room.until([&] { return counters->pending_external.load() == 1; });
    auto b = co_await room.outside("second");
    const bool both = co_await room.until([&] { return counters->pending_external.load() == 2; });
    auto [c1, one] = co_await room.control(5);
    auto [c2, two] = co_await room.control(6);
    room.t.shutdown.cancel();
    co_return std::string(both ? "both waited" : "one waited") + "|" + one + "|" + two;
  }());
  EXPECT_EQ(got, "both waited|first|second");
}

// A client that waits longer than its limit is let go, and the next control
// connection carries the next client.
// A handshake timeout too long to add to the clock (years) means no limit,
// not one already past.
TEST(ReverseTunnel, AnOutsideClientWithAnUnboundedWaitIsHeld) {
  WaitingRoom room(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds::max()));
  const auto got = run([&]() -> asio::awaitable<std::string> {
    auto a = co_await room.outside("patient");
    co_await WaitingRoom::sleep(std::chrono::milliseconds(300));
    auto [control, carried] = co_await room.control(7);
    room.t.shutdown.cancel();
    co_return carried;
  }());
  EXPECT_EQ(got, "patient");
}

TEST(ReverseTunnel, AWaitingOutsideClientIsLetGoAtTheLimit) {
  WaitingRoom room(std::chrono::milliseconds(300));
  auto counters = room.server.counters;
  std::chrono::milliseconds waited{};
  const auto got = run([&]() -> asio::awaitable<std::string> {
    const auto started = std::chrono::steady_clock::now();
    auto a = co_await room.outside("too late");
    char byte = 0;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(3));
    auto r = co_await (a.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) {
      room.t.shutdown.cancel();
      co_return std::string("still held after 3 s");
    }
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_await room.until([&] { return counters->active_streams.load() == 0; });
    auto c = co_await room.outside("next");
    auto [control, carried] = co_await room.control(4);
    room.t.shutdown.cancel();
    co_return carried;
  }());
  EXPECT_EQ(got, "next");
  EXPECT_GE(waited.count(), 250);
  EXPECT_LT(waited.count(), 2000);
}
