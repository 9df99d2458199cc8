// The service run time end to end: start-up, accept, limits, reload,
// shutdown with drain, Ctrl-C. Real sockets on 127.0.0.1, port 0.

#include "config/load.hpp"
#include "core/runtime_marker.hpp"
#include "core/worker_pool.hpp"
#include "protocol/http/h2_pool.hpp"
#include "runtime/reload.hpp"
#include "runtime/sigint.hpp"
#include "runtime/state.hpp"
#include "runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include "runtime_support.hpp"

#include <fmt/format.h>
#include <boost/asio.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

namespace {

TEST(RuntimeService, StartsSeveralListenersAcceptsAndStops) {
  EchoServer echo;
  const std::string sock_path = fmt::format("/tmp/corvane-rt-{}.sock", ::getpid());
  Service svc(listener("s", "127.0.0.1:0", "\"socks5\"") + listener("h", "127.0.0.1:0", "\"http\"") +
              listener("u", "127.0.0.1:0", "\"socks5\"", fmt::format("[listeners.unix]\npath = \"{}\"\n", sock_path)) +
              listener("both", "127.0.0.1:0", "\"http\", \"socks5\""));
  ASSERT_TRUE(svc.wait_ready());
  auto addrs = svc.state().bound_addresses();
  ASSERT_EQ(addrs.size(), 4u);
  EXPECT_TRUE(addrs[0] && addrs[1] && addrs[3]);
  EXPECT_FALSE(addrs[2]);  // the unix listener has no socket address
  EXPECT_NE(svc.port(0), 0);
  EXPECT_NE(svc.port(0), svc.port(1));

  asio::io_context io;
  for (std::size_t i : {0u, 3u}) {
    auto s = connect_to(io, svc.port(i));
    ASSERT_EQ(socks_connect(s, echo.port()), 0) << i;
    EXPECT_TRUE(echoes(s, "ping")) << i;
  }
  {
    auto s = connect_to(io, svc.port(1));
    const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", echo.port());
    asio::write(s, asio::buffer(req));
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n");
    std::string line(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + 12);
    EXPECT_EQ(line, "HTTP/1.1 200");
    head.consume(head.size());
    EXPECT_TRUE(echoes(s, "over http"));
  }
  {
    asio::local::stream_protocol::socket u(io);
    u.connect(asio::local::stream_protocol::endpoint(sock_path));
    const std::array<std::uint8_t, 3> hello{5, 1, 0};
    asio::write(u, asio::buffer(hello));
    std::array<std::uint8_t, 2> method{};
    asio::read(u, asio::buffer(method));
    EXPECT_EQ(method[0], 5);
    EXPECT_EQ(method[1], 0);
  }
  EXPECT_TRUE(svc.stop());
  EXPECT_FALSE(svc.state().ready.load());
  EXPECT_EQ(svc.state().active_connections.load(), 0u);
  ::unlink(sock_path.c_str());
}

TEST(RuntimeService, StartFailureReachesTheCallerAsThatError) {
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy_bind = fmt::format("127.0.0.1:{}", busy.local_endpoint().port());
  const std::string file_path = fmt::format("/tmp/corvane-rt-file-{}", ::getpid());
  std::ofstream(file_path) << "keep me";

  struct Case {
    std::string config;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {listener("a", "127.0.0.1:0", "\"socks5\"") + listener("b", busy_bind, "\"socks5\""),
       "listener bind error on " + busy_bind + ": "},
      {listener("u", "127.0.0.1:0", "\"socks5\"", fmt::format("[listeners.unix]\npath = \"{}\"\n", file_path)),
       "listener bind error on " + file_path + ": unix socket path '" + file_path + "' exists and is not a socket"},
  };
  for (const auto& c : cases) {
    Service svc(c.config);
    const auto started = std::chrono::steady_clock::now();
    auto ready = svc.wait_ready();
    ASSERT_FALSE(ready);
    // At once, not after the readiness timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(rt::fmt_runtime_error(ready.error()).starts_with(c.prefix)) << rt::fmt_runtime_error(ready.error());
    auto result = svc.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(rt::fmt_runtime_error(result.error()), rt::fmt_runtime_error(ready.error()));
  }
  // The regular file at the unix path is never removed.
  std::ifstream kept(file_path);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
  ::unlink(file_path.c_str());
}

TEST(RuntimeService, ConnectionLimitHoldsTheNextClientAndShutdownStillCompletes) {
  EchoServer echo;
  Service svc("[process]\nshutdown_grace = \"1s\"\n" +
              listener("s", "127.0.0.1:0", "\"socks5\"", "connection_limit = 1\n"));
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  auto first = connect_to(io, svc.port(0));
  ASSERT_EQ(socks_connect(first, echo.port()), 0);

  // The second client waits in the backlog: connected, but not served.
  auto second = connect_to(io, svc.port(0));
  send_greeting(second);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(second.available(), 0u);
  EXPECT_EQ(svc.state().active_connections.load(), 1u);

  first.close();  // its permit comes back and the second proceeds
  ASSERT_EQ(finish_socks_connect(second, echo.port()), 0);
  EXPECT_TRUE(echoes(second, "after the first"));

  // A third waits while the second holds the permit; the shutdown ends the
  // accept loop waiting for a permit and forces the open connection.
  auto third = connect_to(io, svc.port(0));
  send_greeting(third);
  EXPECT_TRUE(svc.stop());
  EXPECT_EQ(svc.state().active_connections.load(), 0u);
  std::array<char, 1> b{};
  boost::system::error_code ec;
  second.read_some(asio::buffer(b), ec);
  EXPECT_TRUE(ec);  // closed by the forced shutdown
}

// A client that closes a tunnel and at once opens the next one finds the
// old connection still winding down on the worker that accepts the new
// one. That is no reason to wake another thread for it: the old one stops
// weighing once its relay has seen the end, while it still runs.
TEST(RuntimeService, ConnectionsOpenedOneAfterAnotherStayWhereTheyAreAccepted) {
  EchoServer echo;
  Service svc(listener("s", "127.0.0.1:0", "\"socks5\""));
  ASSERT_TRUE(svc.wait_ready());
  ASSERT_GT(svc.state().connection_workers->size(), 1u);
  asio::io_context io;
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    auto s = connect_to(io, svc.port(0));
    ASSERT_EQ(socks_connect(s, echo.port()), 0) << "round " << i;
    ASSERT_TRUE(echoes(s, "x")) << "round " << i;
  }
  EXPECT_EQ(svc.state().connection_workers->moved(), 0u);

  // A tunnel whose client has finished sending while its target holds on
  // is still served, but weighs nothing.
  ASSERT_TRUE(eventually([&] { return svc.state().active_connections.load() == 0; }));
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = connect_to(io, svc.port(0));
  ASSERT_EQ(socks_connect(client, holder.local_endpoint().port()), 0);
  auto target = holder.accept();
  const auto settled = [&](int weight) { return eventually([&] { return weighed_on_workers(svc) == weight; }); };
  EXPECT_TRUE(settled(1));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(settled(0)) << weighed_on_workers(svc);
  EXPECT_EQ(svc.state().active_connections.load(), 1u);
  EXPECT_TRUE(svc.stop());
}

TEST(RuntimeService, ShutdownDrainsOpenConnectionsWithinTheGrace) {
  EchoServer echo;
  Service svc("[process]\nshutdown_grace = \"5s\"\n" + listener("s", "127.0.0.1:0", "\"socks5\""));
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  auto client = connect_to(io, svc.port(0));
  ASSERT_EQ(socks_connect(client, echo.port()), 0);

  std::thread stopper([&] { (void)svc.stop(); });
  // Not ready from the start of the shutdown, and no new connection is
  // taken, while the open one keeps relaying during the drain.
  while (svc.state().ready.load()) std::this_thread::yield();
  EXPECT_TRUE(echoes(client, "still relaying"));
  client.close();  // the drain sees the count reach zero before the grace
  stopper.join();
  EXPECT_TRUE(svc.join());
  EXPECT_EQ(svc.state().active_connections.load(), 0u);
}

TEST(RuntimeService, ShutdownUsesTheGraceOfTheConfigurationInForce) {
  EchoServer echo;
  const std::string socks = listener("s", "127.0.0.1:0", "\"socks5\"");
  auto grace = [&](const char* text) { return fmt::format("[process]\nshutdown_grace = \"{}\"\n{}", text, socks); };
  asio::io_context io;
  {
    // Reloaded down from a minute to nothing: the open tunnel is cut at once.
    Service svc(grace("60s"));
    ASSERT_TRUE(svc.wait_ready());
    auto client = connect_to(io, svc.port(0));
    ASSERT_EQ(socks_connect(client, echo.port()), 0);
    ASSERT_TRUE(std::holds_alternative<rt::ReloadApplied>(
        rt::reload_config(svc.state(), compile("version = 1\n" + grace("0s")))));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(svc.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    std::array<char, 1> b{};
    boost::system::error_code ec;
    client.read_some(asio::buffer(b), ec);
    EXPECT_TRUE(ec);  // closed by the forced shutdown
  }
  {
    // Reloaded up from nothing: the open tunnel keeps relaying during the drain.
    Service svc(grace("0s"));
    ASSERT_TRUE(svc.wait_ready());
    auto client = connect_to(io, svc.port(0));
    ASSERT_EQ(socks_connect(client, echo.port()), 0);
    ASSERT_TRUE(std::holds_alternative<rt::ReloadApplied>(
        rt::reload_config(svc.state(), compile("version = 1\n" + grace("30s")))));
    std::thread stopper([&] { (void)svc.stop(); });
    while (svc.state().ready.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(echoes(client, "still relaying"));
    client.close();
    stopper.join();
    EXPECT_EQ(svc.state().active_connections.load(), 0u);
  }
}

TEST(RuntimeService, ReloadAppliesToNewConnectionsAndOldOnesKeepTheirSnapshot) {
  EchoServer echo;
  const std::string base = listener("s", "127.0.0.1:0", "\"socks5\"");
  Service svc(base);
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  auto old_conn = connect_to(io, svc.port(0));
  ASSERT_EQ(socks_connect(old_conn, echo.port()), 0);

  auto next = compile(fmt::format(
      "version = 1\n{}[[rules]]\nid = \"block\"\ndestination_port = {}\nreject = \"blocked\"\n", base, echo.port()));
  auto outcome = rt::reload_config(svc.state(), next);
  ASSERT_TRUE(std::holds_alternative<rt::ReloadApplied>(outcome));
  EXPECT_EQ(std::get<rt::ReloadApplied>(outcome).generation, 1u);
  EXPECT_EQ(svc.state().snapshot.load()->generation, 1u);

  auto new_conn = connect_to(io, svc.port(0));
  EXPECT_NE(socks_connect(new_conn, echo.port()), 0);  // the new rule refuses it
  EXPECT_TRUE(echoes(old_conn, "old route"));          // the old tunnel stands
  old_conn.close();
  EXPECT_TRUE(svc.stop());
}

TEST(RuntimeReload, RestartRequiredChangesAreRefused) {
  const std::string a = listener("a", "127.0.0.1:1080", "\"socks5\"");
  const std::string base = a + "[admin]\nbind = \"127.0.0.1:9090\"\n";
  auto setup = rt::build_runtime_state(compile("version = 1\n" + base), std::nullopt);
  ASSERT_TRUE(setup);
  auto& state = *setup->state;

  struct Case {
    std::string config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {a + listener("b", "127.0.0.1:1081", "\"http\"") + "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "listener count changed (1 -> 2); restart required"},
      {listener("z", "127.0.0.1:1080", "\"socks5\"") + "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "listener name changed ('a' -> 'z'); restart required"},
      {listener("a", "127.0.0.1:1082", "\"socks5\"") + "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "listener bind address changed for 'a': '127.0.0.1:1080' -> '127.0.0.1:1082'; restart required"},
      {listener("a", "127.0.0.1:1080", "\"socks5\", \"http\"") + "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "listener protocols changed for 'a'; restart required"},
      {listener("a", "127.0.0.1:1080", "\"socks5\"",
                "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"p\"\n") +
           "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "listener auth presence changed for 'a'; restart required"},
      {listener("a", "127.0.0.1:1080", "\"socks5\"", "connection_limit = 5\n") + "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "listener connection_limit/fixed_target/local_bind changed for 'a'; restart required"},
      {listener("a", "127.0.0.1:1080", "\"socks5\"", "reuse_port = true\n") + "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "listener socket options changed for 'a'; restart required"},
      {listener("a", "127.0.0.1:1080", "\"socks5\"", "[listeners.unix]\npath = \"/tmp/x.sock\"\n") +
           "[admin]\nbind = \"127.0.0.1:9090\"\n",
       "unix socket added for 'a'; restart required"},
      {"[timeouts]\nhandshake = \"3s\"\n" + base, "timeout configuration changed; restart required"},
      {a + "[admin]\nbind = \"127.0.0.1:9091\"\n", "admin endpoint bind configuration changed; restart required"},
      {a, "admin endpoint bind configuration changed; restart required"},
  };
  for (const auto& c : cases) {
    auto outcome = rt::reload_config(state, compile("version = 1\n" + c.config));
    ASSERT_TRUE(std::holds_alternative<rt::ReloadRestartRequired>(outcome)) << c.text;
    EXPECT_EQ(std::get<rt::ReloadRestartRequired>(outcome).text, c.text);
  }
  EXPECT_EQ(state.snapshot.load()->generation, 0u);  // nothing was swapped

  // Admin settings other than the endpoint do not need a restart.
  auto applied = rt::reload_config(state, compile("version = 1\n" + base + "metrics = false\n"));
  ASSERT_TRUE(std::holds_alternative<rt::ReloadApplied>(applied));
  EXPECT_EQ(std::get<rt::ReloadApplied>(applied).generation, 1u);
}

TEST(RuntimeReload, UnixSocketPathsCompareByComponent) {
  auto unix_listener = [](const std::string& path, const std::string& more = "") {
    return "version = 1\n" +
           listener("a", "127.0.0.1:1080", "\"socks5\"", "[listeners.unix]\npath = \"" + path + "\"\n" + more);
  };
  struct Case {
    std::string from, to;
    bool same;
  };
  const Case cases[] = {
      {"/run/x.sock", "/run//x.sock", true},  {"/run/x.sock", "/run/./x.sock", true},
      {"/run/x.sock", "//run/x.sock/", true}, {"run/x.sock", "./run/x.sock", false},       // a leading "." stays a part
      {"./x.sock", "./x.sock", true},         {"/run/x.sock", "/run/y/../x.sock", false},  // ".." is not resolved
      {"/run/x.sock", "run/x.sock", false},   {"/run/x.sock", "/run/x.sockx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto setup = rt::build_runtime_state(compile(unix_listener(c.from)), std::nullopt);
    ASSERT_TRUE(setup);
    auto outcome = rt::reload_config(*setup->state, compile(unix_listener(c.to)));
    if (c.same) {
      EXPECT_TRUE(std::holds_alternative<rt::ReloadApplied>(outcome));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<rt::ReloadRestartRequired>(outcome));
    EXPECT_EQ(std::get<rt::ReloadRestartRequired>(outcome).text,
              "unix socket path changed for 'a': '" + c.from + "' -> '" + c.to + "'; restart required");
  }
  // The other unix settings still count, with the same path spelt another way.
  auto setup = rt::build_runtime_state(compile(unix_listener("/run/x.sock")), std::nullopt);
  ASSERT_TRUE(setup);
  auto outcome = rt::reload_config(*setup->state, compile(unix_listener("/run//x.sock", "mode = 384\n")));
  ASSERT_TRUE(std::holds_alternative<rt::ReloadRestartRequired>(outcome));
  EXPECT_EQ(std::get<rt::ReloadRestartRequired>(outcome).text,
            "unix socket path changed for 'a': '/run/x.sock' -> '/run//x.sock'; restart required");
}

// Ctrl-C delivered to the process stops the service, and the host's own
// handler is back afterwards. Runs in a child process.
std::atomic<int> host_sigints{0};
void host_handler(int) { host_sigints.fetch_add(1); }

void ctrl_c_child() {
  struct sigaction sa {};
  sa.sa_handler = host_handler;
  ::sigaction(SIGINT, &sa, nullptr);
  // Two services in one process share the signal; one Ctrl-C stops both.
  std::vector<std::shared_ptr<rt::RuntimeState>> states;
  std::vector<std::thread> threads;
  std::array<std::expected<void, rt::RuntimeError>, 2> results;
  for (std::size_t i = 0; i < 2; ++i) {
    auto setup =
        rt::build_runtime_state(compile("version = 1\n" + listener("s", "127.0.0.1:0", "\"socks5\"")), std::nullopt);
    if (!setup) ::_exit(2);
    states.push_back(setup->state);
    threads.emplace_back(
        [&results, i, s = std::move(*setup)]() mutable { results[i] = rt::run_supervisor(std::move(s)); });
  }
  for (auto& st : states)
    if (!rt::wait_until_ready(*st, std::chrono::seconds(30))) ::_exit(3);
  ::kill(::getpid(), SIGINT);
  for (auto& t : threads) t.join();
  for (auto& r : results)
    if (!r) ::_exit(4);
  if (host_sigints.load() != 0) ::_exit(5);  // the services took it
  ::kill(::getpid(), SIGINT);
  for (int i = 0; i < 500 && host_sigints.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::_exit(host_sigints.load() == 1 ? 0 : 6);
}

TEST(RuntimeServiceDeathTest, CtrlCStopsTheServiceAndRestoresTheHostHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ctrl_c_child(), ::testing::ExitedWithCode(0), "");
}

// A service run on a thread of its own, for the child processes below.
struct RunningService {
  std::shared_ptr<rt::RuntimeState> state;
  corvane::core::CancellationToken shutdown;
  std::atomic<bool> ended{false};
  std::expected<void, rt::RuntimeError> result;
  std::thread thread;

  RunningService() {
    auto setup =
        rt::build_runtime_state(compile("version = 1\n" + listener("s", "127.0.0.1:0", "\"socks5\"")), std::nullopt);
    if (!setup) ::_exit(2);
    state = setup->state;
    shutdown = setup->shutdown_token;
    thread = std::thread([this, s = std::move(*setup)]() mutable {
      result = rt::run_supervisor(std::move(s));
      ended.store(true);
    });
    if (!rt::wait_until_ready(*state, std::chrono::seconds(30))) ::_exit(3);
  }
  // Joins within a bound, or ends the process with `code`.
  void join_or_exit(int code) {
    for (int i = 0; i < 1000 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended.load()) ::_exit(code);
    thread.join();
    if (!result) ::_exit(code);
  }
};

template <class Done>
bool wait_for(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Sends Ctrl-C once, from the first stop that reaches the window between
// the hand-back of SIGINT and the removal of the service's registration.
std::atomic<bool> window_armed{false};
void ctrl_c_in_the_window() {
  if (window_armed.exchange(false)) ::kill(::getpid(), SIGINT);
}

// A Ctrl-C in the middle of a stop reaches the host's handler when the stop
// is the last service's, and the service still running otherwise; services
// started afterwards take Ctrl-C again, and the host's handler is back after
// them.
void ctrl_c_during_a_stop_child(bool another_running) {
  struct sigaction sa {};
  sa.sa_handler = host_handler;
  ::sigaction(SIGINT, &sa, nullptr);
  rt::between_sigint_release_and_removal_for_tests.store(&ctrl_c_in_the_window);
  {
    RunningService stopping;
    std::optional<RunningService> other;
    if (another_running) other.emplace();
    window_armed.store(true);
    rt::cancel_from_outside(*stopping.state, stopping.shutdown);
    stopping.join_or_exit(4);
    if (window_armed.load()) ::_exit(5);  // the stop never passed the window
    if (another_running) {
      other->join_or_exit(6);  // the Ctrl-C was its
      if (host_sigints.load() != 0) ::_exit(7);
    } else if (!wait_for([] { return host_sigints.load() == 1; })) {
      ::_exit(8);
    }
  }
  const int before = host_sigints.load();
  for (int round = 0; round < 2; ++round) {
    RunningService again;
    ::kill(::getpid(), SIGINT);
    again.join_or_exit(9);
    if (host_sigints.load() != before) ::_exit(10);
  }
  ::kill(::getpid(), SIGINT);
  ::_exit(wait_for([&] { return host_sigints.load() == before + 1; }) ? 0 : 11);
}

TEST(RuntimeServiceDeathTest, CtrlCDuringAStopNeverFindsTheDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool another_running : {false, true}) {
    SCOPED_TRACE(another_running ? "another service running" : "the last service");
    EXPECT_EXIT(ctrl_c_during_a_stop_child(another_running), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

#include "tls_test_support.hpp"

namespace {

std::string tls_listener(const std::string& name, const std::string& cert_path, const std::string& key_path,
                         const std::string& extra = "") {
  return listener(name, "127.0.0.1:0", "\"http\"",
                  extra + fmt::format("[listeners.tls]\ncert = \"{}\"\nkey = \"{}\"\n", cert_path, key_path));
}

TEST(RuntimeService, TlsHandshakesAreBoundedByTimeoutAndCancellation) {
  const auto& pki = corvane::test::TestPki::get();
  const auto cert = pki.path("server.pem").string();
  const auto key = pki.path("server.key").string();
  asio::io_context io;
  {
    // A silent client loses its permit at the handshake timeout.
    Service svc("[timeouts]\nhandshake = \"300ms\"\n" + tls_listener("t", cert, key, "connection_limit = 1\n"));
    ASSERT_TRUE(svc.wait_ready());
    auto silent = connect_to(io, svc.port(0));
    std::array<char, 1> b{};
    boost::system::error_code ec;
    silent.read_some(asio::buffer(b), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(svc.stop());
  }
  {
    // The shutdown does not wait for a handshake that never ends.
    Service svc("[process]\nshutdown_grace = \"0s\"\n[timeouts]\nhandshake = \"1h\"\n" + tls_listener("t", cert, key));
    ASSERT_TRUE(svc.wait_ready());
    auto silent = connect_to(io, svc.port(0));
    while (svc.state().active_connections.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(svc.stop());
    EXPECT_EQ(svc.state().active_connections.load(), 0u);
  }
}

TEST(RuntimeService, BadListenerCertificateFailsTheStart) {
  const auto& pki = corvane::test::TestPki::get();
  auto config =
      compile("version = 1\n" + tls_listener("t", pki.path("server.pem").string(), pki.path("server.key").string()));
  ASSERT_EQ(config.listeners.size(), 1u);
  config.listeners[0].tls->key_pem = corvane::core::SecretString(
      "-----BEGIN PRIVATE KEY-----\nbm9wZQ==\n"
      "-----END PRIVATE KEY-----\n");
  auto setup = rt::build_runtime_state(std::move(config), std::nullopt);
  ASSERT_TRUE(setup);
  auto state = setup->state;
  std::expected<void, rt::RuntimeError> result;
  std::thread t([&] { result = rt::run_supervisor(std::move(*setup)); });
  auto ready = rt::wait_until_ready(*state, std::chrono::seconds(30));
  t.join();
  ASSERT_FALSE(ready);
  EXPECT_TRUE(rt::fmt_runtime_error(ready.error()).starts_with("runtime error: listener 't' TLS config error: "))
      << rt::fmt_runtime_error(ready.error());
  EXPECT_FALSE(result);
}

TEST(RuntimeService, RunsOnItsOwnThreadWhenCalledInsideARunTime) {
  auto setup =
      rt::build_runtime_state(compile("version = 1\n" + listener("s", "127.0.0.1:0", "\"socks5\"")), std::nullopt);
  ASSERT_TRUE(setup);
  auto state = setup->state;
  auto shutdown = setup->shutdown_token;
  asio::io_context host;
  std::optional<std::expected<void, rt::RuntimeError>> result;
  asio::post(host, [&, s = std::move(*setup)]() mutable { result = rt::run_supervisor(std::move(s)); });
  std::thread host_thread([&] { corvane::core::run_marked(host); });
  ASSERT_TRUE(rt::wait_until_ready(*state, std::chrono::seconds(30)));
  rt::cancel_from_outside(*state, shutdown);
  host_thread.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

TEST(RuntimeState, BuildChecksBindTextsAndStartsFresh) {
  // Loading refuses such a bind; one set on a compiled configuration is
  // still caught here.
  auto named = compile("version = 1\n" + listener("s", "127.0.0.1:1080", "\"socks5\""));
  named.listeners[0].bind = "localhost:1080";
  auto bad = rt::build_runtime_state(std::move(named), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(rt::fmt_runtime_error(bad.error()), "listener bind error on localhost:1080: invalid socket address syntax");

  LogCapture logs;
  auto missing = rt::build_runtime_state(
      compile("version = 1\n[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:1\"\n[[upstream_groups]]\nid = "
              "\"g\"\nmembers = [\"u\"]\n" +
              listener("s", "127.0.0.1:0", "\"socks5\"", "[listeners.udp]\nmax_associations_global = 500\n") +
              listener("t", "127.0.0.1:0", "\"socks5\"", "[listeners.udp]\nmax_associations_global = 800\n")),
      std::nullopt);
  ASSERT_TRUE(missing) << rt::fmt_runtime_error(missing.error());
  auto& st = *missing->state;
  EXPECT_EQ(st.udp_global_limit, 500u);
  // The warning names the listener whose value holds, beside the one set aside.
  EXPECT_EQ(logs.count("different values; using first first=s existing=500 listener=t other=800"), 1u);
  EXPECT_FALSE(st.ready.load());
  EXPECT_EQ(st.active_connections.load(), 0u);
  EXPECT_EQ(st.next_connection_id.load(), 1u);
  EXPECT_EQ(st.snapshot.load()->generation, 0u);
  EXPECT_EQ(st.snapshot.load()->upstreams.size(), 1u);
  EXPECT_TRUE(st.health_manager.set.has_value());  // probes start with the service
}

TEST(RuntimeReload, SnapshotCarriesUnchangedUpstreamsAndReportsBuildErrors) {
  const std::string listeners = listener("s", "127.0.0.1:0", "\"socks5\"");
  const std::string ups =
      "[[upstreams]]\nid = \"a\"\nuri = \"socks5://127.0.0.1:1\"\n"
      "[[upstreams]]\nid = \"b\"\nuri = \"socks5://127.0.0.1:2\"\n";
  auto setup = rt::build_runtime_state(compile("version = 1\n" + listeners + ups), std::nullopt);
  ASSERT_TRUE(setup);
  auto& st = *setup->state;
  const auto before = st.snapshot.load();

  auto changed = ups;
  changed.replace(changed.find("127.0.0.1:2"), 11, "127.0.0.1:3");
  const auto pool_clears = corvane::protocol::http::h2_pool_clear_count();
  auto outcome = rt::reload_config(st, compile("version = 1\n" + listeners + changed));
  ASSERT_TRUE(std::holds_alternative<rt::ReloadApplied>(outcome));
  EXPECT_EQ(corvane::protocol::http::h2_pool_clear_count(), pool_clears + 1);  // pooled HTTP/2 upstreams dropped
  EXPECT_EQ(std::get<rt::ReloadApplied>(outcome).upstreams, 2u);
  const auto after = st.snapshot.load();
  EXPECT_EQ(after->upstreams.at("a"), before->upstreams.at("a"));  // same member, same health
  EXPECT_NE(after->upstreams.at("b"), before->upstreams.at("b"));
  EXPECT_EQ(st.router->load(), after->router);
  EXPECT_EQ(st.admin_view.load()->snapshot, after);

  // A group naming an upstream that the new configuration lacks.
  corvane::config::CompiledConfig broken = compile("version = 1\n" + listeners + ups);
  corvane::config::CompiledUpstreamGroup group;
  group.id = corvane::routing::UpstreamGroupId("g");
  group.members = {"nope"};
  broken.upstream_groups.push_back(group);
  auto failed = rt::reload_config(st, broken);
  ASSERT_TRUE(std::holds_alternative<rt::ReloadSnapshotFailed>(failed));
  EXPECT_EQ(std::get<rt::ReloadSnapshotFailed>(failed).text,
            "snapshot build: group 'g' references unknown upstream 'nope'");
  EXPECT_EQ(st.snapshot.load(), after);
  EXPECT_EQ(corvane::protocol::http::h2_pool_clear_count(), pool_clears + 1);  // a failed reload leaves the pool
}

}  // namespace

#include "runtime/topology.hpp"

namespace {

// Records what the service asks of the operating system's proxy settings.
class FakeSystemProxy final : public rt::SystemProxy {
public:
  std::expected<std::shared_ptr<void>, std::string> apply(rt::SystemProxyKind kind,
                                                          const tcp::endpoint& target) override {
    kind_ = kind;
    target_ = target;
    return std::make_shared<int>(1);
  }
  std::expected<void, std::string> restore(std::shared_ptr<void> applied) override {
    restored_ = applied != nullptr;
    return {};
  }
  std::optional<rt::SystemProxyKind> kind_;
  tcp::endpoint target_;
  bool restored_ = false;
};

TEST(RuntimeService, SystemProxyTargetsTheBoundListenerAndIsRestored) {
  auto backend = std::make_shared<FakeSystemProxy>();
  auto options = rt::new_auth_reuse_cache(60, true, false);
  options.system_proxy_backend = backend;
  auto setup = rt::build_runtime_state(
      compile("version = 1\n" + listener("h", "127.0.0.1:0", "\"http\"") + listener("s", "127.0.0.1:0", "\"socks5\"")),
      options);
  ASSERT_TRUE(setup);
  auto state = setup->state;
  auto shutdown = setup->shutdown_token;
  std::expected<void, rt::RuntimeError> result;
  std::thread t([&] { result = rt::run_supervisor(std::move(*setup)); });
  ASSERT_TRUE(rt::wait_until_ready(*state, std::chrono::seconds(30)));
  const auto socks = state->bound_addresses()[1];
  rt::cancel_from_outside(*state, shutdown);
  t.join();
  EXPECT_TRUE(result);
  ASSERT_TRUE(backend->kind_.has_value());
  EXPECT_EQ(*backend->kind_, rt::SystemProxyKind::Socks5);
  ASSERT_TRUE(socks.has_value());
  EXPECT_EQ(backend->target_, *socks);  // the real port, not the configured 0
  EXPECT_TRUE(backend->restored_);
}

TEST(RuntimeTopology, DescribesListenersAndFollowsReloads) {
  const std::string text = listener("s", "127.0.0.1:1080", "\"socks5\", \"http\"") +
                           listener("u", "127.0.0.1:1081", "\"http\"", "[listeners.unix]\npath = \"/tmp/t.sock\"\n") +
                           "[[rules]]\nid = \"no-ssh\"\ndestination_port = 22\nreject = \"blocked\"\n";
  auto setup = rt::build_runtime_state(compile("version = 1\n" + text), std::nullopt);
  ASSERT_TRUE(setup);
  auto state = setup->state;
  rt::AdminViewProvider provider(state);
  auto topo = provider.describe_listeners();
  ASSERT_EQ(topo.listeners.size(), 2u);
  EXPECT_EQ(topo.listeners[0].mode, "standard");
  EXPECT_EQ(topo.listeners[0].protocols, (std::vector<std::string>{"socks5", "http"}));
  EXPECT_EQ(topo.listeners[1].mode, "unix");
  EXPECT_EQ(topo.listeners[1].bound, "/tmp/t.sock");
  EXPECT_EQ(topo.generation, 0u);

  rt::ReverseRoutePolicy policy{std::nullopt, "10.0.0.1", 22, state->router, "rc"};
  auto refused = rt::check_reverse_route(policy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "route rejected: Blocked");
  policy.target_port = 80;
  auto allowed = rt::check_reverse_route(policy);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, (std::pair<std::string, std::uint16_t>{"10.0.0.1", 80}));

  auto outcome = rt::reload_config(*state, compile("version = 1\n" + text.substr(0, text.find("[[rules]]"))));
  ASSERT_TRUE(std::holds_alternative<rt::ReloadApplied>(outcome));
  EXPECT_EQ(provider.current_generation(), 1u);
  policy.target_port = 22;
  EXPECT_TRUE(rt::check_reverse_route(policy));  // the reload lifted the rule
}

}  // namespace

#include "protocol/socks/socks5_udp.hpp"
#include "runtime/udp_runtime.hpp"

namespace {

// Answers each datagram with its own payload, as if from the target the
// client named; counts what the association runtime asks of it.
class EchoUdpRelay final : public rt::UdpAssociationRelay {
public:
  struct Counts {
    std::atomic<int> sessions{0};
    std::atomic<int> closed{0};
  };
  class Session final : public rt::UdpDatagramSession {
  public:
    Session(rt::UdpSessionContext ctx, std::shared_ptr<Counts> counts)
        : ctx_(std::move(ctx)), counts_(std::move(counts)) {}
    corvane::core::awaitable<std::expected<void, corvane::server::UdpRelayError>> handle_client_datagram(
        std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint&) override {
      auto decoded = corvane::protocol::socks::decode_socks5_udp_header(datagram);
      if (!decoded) co_return std::unexpected(corvane::server::UdpRelayError{"bad header"});
      ctx_.respond(corvane::protocol::socks::to_target_addr(decoded->address),
                   std::vector<std::uint8_t>(decoded->payload.begin(), decoded->payload.end()));
      co_return std::expected<void, corvane::server::UdpRelayError>{};
    }
    void sweep_idle_flows(rt::Clock::time_point) override {}
    void close_all_flows() override { ++counts_->closed; }

  private:
    rt::UdpSessionContext ctx_;
    std::shared_ptr<Counts> counts_;
  };
  std::unique_ptr<rt::UdpDatagramSession> start_session(rt::UdpSessionContext ctx) override {
    ++counts->sessions;
    return std::make_unique<Session>(std::move(ctx), counts);
  }
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

// A SOCKS5 control connection with its UDP association open.
struct Association {
  tcp::socket control;
  int reply = -1;
  asio::ip::udp::endpoint relay;
};

Association udp_associate(asio::io_context& io, std::uint16_t port) {
  Association a{connect_to(io, port), -1, {}};
  send_greeting(a.control);
  std::array<std::uint8_t, 2> method{};
  asio::read(a.control, asio::buffer(method));
  const std::array<std::uint8_t, 10> req{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  asio::write(a.control, asio::buffer(req));
  std::array<std::uint8_t, 10> reply{};
  asio::read(a.control, asio::buffer(reply));
  a.reply = reply[1];
  a.relay = asio::ip::udp::endpoint(asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
                                    static_cast<std::uint16_t>((reply[8] << 8) | reply[9]));
  return a;
}

std::string udp_listener(const std::string& name, const std::string& udp_extra = "") {
  return listener(name, "127.0.0.1:0", "\"socks5\"", "[listeners.udp]\n" + udp_extra);
}

std::uint64_t associations_active(rt::RuntimeState& st) { return (*st.udp_stats)[0].load(); }

TEST(RuntimeUdp, AssociationRelaysThroughTheSeamAndEndsWithItsControlConnection) {
  LogCapture logs("info,corvane_udp::relay=debug");
  auto relay = std::make_shared<EchoUdpRelay>();
  Service svc(udp_listener("s") + udp_listener("idle", "idle_timeout = \"1s\"\n"),
              [&](rt::SupervisorSetup& s) { s.state->udp_relay = relay; });
  ASSERT_TRUE(svc.wait_ready());
  auto& st = svc.state();
  asio::io_context io;
  {
    auto a = udp_associate(io, svc.port(0));
    ASSERT_EQ(a.reply, 0);
    EXPECT_EQ(a.relay.address().to_string(), "127.0.0.1");
    EXPECT_NE(a.relay.port(), 0);
    EXPECT_EQ(st.udp_registry->count(), 1u);
    EXPECT_TRUE(eventually([&] { return associations_active(st) == 1; }));

    // A datagram to 192.0.2.1:53 comes back with that address in its header.
    asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::vector<std::uint8_t> datagram{0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'p', 'i', 'n', 'g'};
    client.send_to(asio::buffer(datagram), a.relay);
    std::array<std::uint8_t, 64> back{};
    timeval tv{10, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const auto n = client.receive_from(asio::buffer(back), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + static_cast<long>(n)), datagram);
    EXPECT_EQ(from, a.relay);

    // Pinned to the first source: another port of the same host is dropped
    // and counted, and the pinned client is still served.
    asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    stranger.send_to(asio::buffer(datagram), a.relay);
    EXPECT_TRUE(eventually(
        [&] { return corvane::metrics::udp_stat(*st.udp_stats, corvane::metrics::UdpStat::dropped_packets) == 1; }));
    client.send_to(asio::buffer(datagram), a.relay);
    EXPECT_EQ(client.receive_from(asio::buffer(back), from, 0, ec), datagram.size());
  }
  // Closing the control connection ends the association.
  EXPECT_TRUE(eventually([&] { return st.udp_registry->count() == 0 && associations_active(st) == 0; }));
  EXPECT_EQ(relay->counts->closed.load(), 1);

  // Nothing sent for the idle timeout: the association ends on its own and
  // the control connection with it.
  {
    auto a = udp_associate(io, svc.port(1));
    ASSERT_EQ(a.reply, 0);
    EXPECT_TRUE(logs.wait_for("UDP association idle timeout"));
    EXPECT_TRUE(eventually([&] { return st.udp_registry->count() == 0; }));
    std::array<std::uint8_t, 1> b{};
    boost::system::error_code ec;
    asio::read(a.control, asio::buffer(b), ec);
    EXPECT_TRUE(ec);  // closed by the proxy
  }
  EXPECT_TRUE(svc.stop());
}

TEST(RuntimeUdp, ListenersRefuseUdpAssociateWithoutARelayAndAtTheGlobalLimit) {
  {
    Service svc(udp_listener("s"), [](rt::SupervisorSetup& s) { s.state->udp_relay = nullptr; });  // no relay
    ASSERT_TRUE(svc.wait_ready());
    asio::io_context io;
    EXPECT_NE(udp_associate(io, svc.port(0)).reply, 0);
    EXPECT_EQ(svc.state().udp_registry->count(), 0u);
    EXPECT_TRUE(svc.stop());
  }
  auto relay = std::make_shared<EchoUdpRelay>();
  Service svc(udp_listener("a", "max_associations_global = 1\n") + udp_listener("b", "max_associations_global = 1\n"),
              [&](rt::SupervisorSetup& s) { s.state->udp_relay = relay; });
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  LogCapture logs;
  auto first = udp_associate(io, svc.port(0));
  ASSERT_EQ(first.reply, 0);
  EXPECT_NE(udp_associate(io, svc.port(1)).reply, 0);  // the limit is shared by every listener
  EXPECT_TRUE(logs.wait_for("bytes_downstream=0 reason=\"association limit exceeded\""));
  first.control.close();
  EXPECT_TRUE(eventually([&] { return svc.state().udp_registry->count() == 0; }));
  auto again = udp_associate(io, svc.port(1));
  EXPECT_EQ(again.reply, 0);
  again.control.close();
  EXPECT_TRUE(svc.stop());
}

// A listener admits as many associations as its own max_associations, and
// never more than 256; a refused client gets reply 1 and its connection's
// record names the limit.
TEST(RuntimeUdp, ListenerAssociationLimitIsItsSettingAtMost256) {
  LogCapture logs;
  auto relay = std::make_shared<EchoUdpRelay>();
  const std::string global = "max_associations_global = 2000\n";
  Service svc(udp_listener("small", global + "max_associations = 3\n") +
                  udp_listener("large", global + "max_associations = 1000\n"),
              [&](rt::SupervisorSetup& s) { s.state->udp_relay = relay; });
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  const std::string refused_record =
      "route=\"\\\"udp_associate_failed\\\"\" rule=None upstream_group=None upstream=None selection_reason=None "
      "bytes_upstream=0 bytes_downstream=0 reason=\"per-listener association limit exceeded\"";
  struct Case {
    std::size_t listener;
    std::size_t granted;
  };
  for (const Case c : {Case{0, 3}, Case{1, 256}}) {
    SCOPED_TRACE(c.granted);
    std::vector<Association> held;
    for (std::size_t i = 0; i < c.granted; ++i) {
      held.push_back(udp_associate(io, svc.port(c.listener)));
      ASSERT_EQ(held.back().reply, 0) << i;
    }
    const std::size_t refused_before = logs.count(refused_record);
    auto over = udp_associate(io, svc.port(c.listener));
    EXPECT_EQ(over.reply, 1);
    EXPECT_TRUE(eventually([&] { return logs.count(refused_record) == refused_before + 1; }));
    EXPECT_EQ(svc.state().udp_registry->count(), c.granted);
    // The other listener still admits.
    auto other = udp_associate(io, svc.port(1 - c.listener));
    EXPECT_EQ(other.reply, 0);
    held.clear();
    other.control.close();
    EXPECT_TRUE(eventually([&] { return svc.state().udp_registry->count() == 0; }));
  }
  EXPECT_TRUE(svc.stop());
}

TEST(RuntimeUdp, UdpModesThatServeUdpAssociate) {
  struct Case {
    std::string udp;
    bool served;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"mode = \"socks5\"\n", true},
      {"mode = \"standalone_kestal_udp\"\n", true},
      {"mode = \"standalone\"\n", true},
      {"enabled = false\nmode = \"standalone\"\n", false},
  };
  auto relay = std::make_shared<EchoUdpRelay>();
  std::string listeners;
  for (std::size_t i = 0; i < cases.size(); ++i) listeners += udp_listener("l" + std::to_string(i), cases[i].udp);
  Service svc(listeners, [&](rt::SupervisorSetup& s) { s.state->udp_relay = relay; });
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].udp);
    auto a = udp_associate(io, svc.port(i));
    EXPECT_EQ(a.reply, cases[i].served ? 0 : 2);
  }
  EXPECT_TRUE(svc.stop());
}

TEST(RuntimeUdp, RegistryAdmitsAgainstBothLimitsWithIdsNeverReused) {
  rt::UdpRegistry registry(300);
  std::vector<rt::UdpRegistryEntry> held;
  for (int i = 0; i < 256; ++i) {
    auto e = registry.admit("a", std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->association->id, static_cast<std::uint64_t>(i + 1));
    held.push_back(*e);
  }
  auto over = registry.admit("a", std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "per-listener association limit exceeded");
  auto other = registry.admit("b", std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->association->id, 257u);  // a refusal takes no id
  registry.remove(1);
  auto reused = registry.admit("a", std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->association->id, 258u);

  rt::UdpRegistry one(1);
  auto only = one.admit("a", std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(only);
  auto full = one.admit("b", std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, "association limit exceeded");

  // The shutdown empties the registry and cancels every association once.
  registry.close_all();
  EXPECT_EQ(registry.count(), 0u);
  EXPECT_TRUE(held[1].token.is_cancelled());
  EXPECT_FALSE(held.front().token.is_cancelled());  // removed before, not closed
  EXPECT_TRUE(other->token.is_cancelled());
  EXPECT_FALSE(held[1].association->active.load());
}

TEST(RuntimeUdp, AdvertisedRelayAddress) {
  using asio::ip::make_address;
  using ep = asio::ip::udp::endpoint;
  const auto peer = [](const char* a) { return std::optional<tcp::endpoint>(tcp::endpoint(make_address(a), 5000)); };
  struct Case {
    ep relay;
    std::optional<corvane::core::IpAddr> advertise;
    std::optional<tcp::endpoint> control;
    std::optional<ep> expected;
  };
  const Case cases[] = {
      {ep(make_address("0.0.0.0"), 7000), make_address("198.51.100.7"), peer("203.0.113.9"),
       ep(make_address("198.51.100.7"), 7000)},
      // A loopback address would be of no use to a client elsewhere.
      {ep(make_address("127.0.0.1"), 7000), std::nullopt, peer("203.0.113.9"), std::nullopt},
      {ep(make_address("0.0.0.0"), 7000), make_address("127.0.0.1"), peer("203.0.113.9"), std::nullopt},
      {ep(make_address("127.0.0.1"), 7000), std::nullopt, peer("127.0.0.1"), ep(make_address("127.0.0.1"), 7000)},
      {ep(make_address("192.0.2.4"), 7000), std::nullopt, peer("203.0.113.9"), ep(make_address("192.0.2.4"), 7000)},
      {ep(make_address("0.0.0.0"), 7000), std::nullopt, peer("127.0.0.1"), ep(make_address("127.0.0.1"), 7000)},
      {ep(make_address("0.0.0.0"), 7000), std::nullopt, peer("127.8.9.10"), ep(make_address("127.0.0.1"), 7000)},
      {ep(make_address("0.0.0.0"), 7000), std::nullopt, peer("::ffff:127.0.0.1"), ep(make_address("127.0.0.1"), 7000)},
      {ep(make_address("::"), 7000), std::nullopt, peer("::1"), ep(make_address("::1"), 7000)},
      {ep(make_address("0.0.0.0"), 7000), std::nullopt, peer("203.0.113.9"), std::nullopt},
      {ep(make_address("0.0.0.0"), 7000), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rt::advertised_relay_address(c.relay, c.advertise, c.control), c.expected)
        << c.relay << " " << (c.control ? c.control->address().to_string() : "no peer");
}

TEST(RuntimeUdp, ShutdownClosesOpenAssociationsBeforeTheDrain) {
  LogCapture logs;
  auto relay = std::make_shared<EchoUdpRelay>();
  // A short grace: associations left open would run it out and force the
  // drain.
  Service svc("[process]\nshutdown_grace = \"2s\"\n" + udp_listener("s"),
              [&](rt::SupervisorSetup& s) { s.state->udp_relay = relay; });
  ASSERT_TRUE(svc.wait_ready());
  asio::io_context io;
  auto a = udp_associate(io, svc.port(0));
  auto b = udp_associate(io, svc.port(0));
  ASSERT_EQ(a.reply, 0);
  ASSERT_EQ(b.reply, 0);
  EXPECT_EQ(svc.state().udp_registry->count(), 2u);
  // The control connections stay open: only closing the associations lets
  // the drain finish without forcing.
  EXPECT_TRUE(svc.stop());
  EXPECT_EQ(logs.count("all connections drained"), 1u);
  EXPECT_EQ(logs.count("drain timeout reached"), 0u);
  EXPECT_EQ(svc.state().udp_registry->count(), 0u);
  EXPECT_EQ(associations_active(svc.state()), 0u);
  EXPECT_EQ(relay->counts->closed.load(), 2);
  EXPECT_TRUE(svc.state().association_tracker.is_empty());
}

// An external client of a reverse server, once a control connection has
// carried its first echo; control connections take a moment to arrive.
std::optional<tcp::socket> reverse_pair(asio::io_context& io, std::uint16_t external) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    boost::system::error_code ec;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), external), ec);
    if (!ec) {
      timeval tv{10, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (echoes(s, "ping")) return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Reverse relays run on the connection workers while the service thread
// keeps the listeners and control pools: a stop with pairs relaying, one
// pair flooding and one external client still waiting for a control
// connection must end all of them before the workers go (run it many times,
// and under the sanitizers).
TEST(RuntimeReverse, StopWithRelaysInFlightEndsEveryPair) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* form : {"", "kestal_compat = true\n"}) {
    SCOPED_TRACE(*form ? "kestal" : "native");
    EchoServer echo;
    const std::uint16_t control = unused_port();
    const std::uint16_t external = unused_port();
    Service svc(
        fmt::format("[[reverse_servers]]\nid = \"edge\"\ncontrol_bind = \"127.0.0.1:{0}\"\n"
                    "external_bind = \"127.0.0.1:{1}\"\nauth_username = \"u\"\nauth_password = \"p\"\n{3}"
                    "[[reverse_clients]]\nid = \"home\"\nserver_addr = \"127.0.0.1:{0}\"\n"
                    "default_target_host = \"127.0.0.1\"\ndefault_target_port = {2}\nauth_username = \"u\"\n"
                    "auth_password = \"p\"\nparallel_connections = 4\nreconnect_initial = \"10ms\"\n{3}",
                    control, external, echo.port(), form));
    ASSERT_TRUE(svc.wait_ready());
    asio::io_context io;
    std::vector<tcp::socket> pairs;
    for (int i = 0; i < 4; ++i) {
      auto s = reverse_pair(io, external);
      ASSERT_TRUE(s) << "pair " << i;
      pairs.push_back(std::move(*s));
    }
    // This one writes without reading: its relay ends up blocked on full
    // buffers both ways.
    std::atomic<bool> flooding{true};
    std::thread flood([fd = pairs[0].native_handle(), &flooding] {
      std::vector<char> block(64 * 1024, 'f');
      while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {}
      flooding = false;
    });
    // Every control connection is taken: this one waits in the server.
    tcp::socket waiting = connect_to(io, external);
    asio::write(waiting, asio::buffer(std::string("queued")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_TRUE(svc.stop());
    flood.join();
    EXPECT_FALSE(flooding);
    // Closed by the stop (a read timeout would show as another error).
    auto ended = [](tcp::socket& s) {
      char byte = 0;
      boost::system::error_code ec;
      (void)s.read_some(asio::buffer(&byte, 1), ec);
      return ec == asio::error::eof || ec == asio::error::connection_reset;
    };
    for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_TRUE(ended(pairs[i])) << i;
    EXPECT_TRUE(ended(waiting));
  }
}

}  // namespace

#include "core/thread_stack.hpp"

namespace {

TEST(RuntimeSupervisorThread, MinimumStackVariableIsAnUnsignedDecimalByteCount) {
  struct Case {
    const char* value;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"8388608", 8388608},
      {"0", 0},
      {"4M", std::nullopt},
      {" 4096", std::nullopt},
      {"-4096", std::nullopt},
      {"0x1000", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(corvane::core::parse_min_stack(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(RuntimeSupervisorThread, SizedThreadRunsWithTheRequestedStackAndName) {
  // Above the usual 8 MiB default, so an ignored request shows. glibc may
  // hand out a larger cached stack, so only the lower bound is certain.
  for (std::size_t asked : {std::size_t{24 * 1024 * 1024}, std::size_t{1}}) {
    std::size_t stack = 0;
    std::array<char, 16> name{};
    auto t = corvane::core::SizedThread::start("corvane-supervisor", asked, [&] {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      pthread_getname_np(pthread_self(), name.data(), name.size());
    });
    ASSERT_TRUE(t);
    t->join();
    // A size below the system's minimum is raised to it.
    EXPECT_GE(stack, std::max<std::size_t>(asked, PTHREAD_STACK_MIN));
    EXPECT_STREQ(name.data(), "corvane-supervi");  // the kernel keeps 15 characters
  }
}

}  // namespace
