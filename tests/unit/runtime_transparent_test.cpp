// Transparent listeners: the capability check and its fallback to plain
// TCP, the original-destination lookup, admission against the limit, and
// redirected connections reaching their original destination (the last
// needs root and nft to install a loopback REDIRECT rule).

#include "runtime/topology.hpp"
#include "server/transparent.hpp"

#include "runtime_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace srv = corvane::server;

class CountingMetrics final : public rt::RuntimeMetrics {
public:
  void record_capability_check_failure() override { ++capability_failures; }
  std::atomic<int> capability_failures{0};
};

bool has_cap_net_admin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const auto caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> 12) & 1;  // CAP_NET_ADMIN
  }
  return false;
}

tcp::endpoint loopback(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::string transparent_listener(const std::string& protocol, const std::string& extra = "") {
  return listener("t", "127.0.0.1:0", "\"socks5\"",
                  extra + fmt::format("[listeners.transparent]\nenabled = true\nprotocol = \"{}\"\n", protocol));
}

// Whether the peer closed `s` (end of stream or reset) within ten seconds.
bool closed_by_peer(tcp::socket& s) {
  std::array<char, 16> buf{};
  boost::system::error_code ec;
  s.read_some(asio::buffer(buf), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(RuntimeTransparent, CapabilityCheckNamesTheFeatureAndTheLookupRefusesDirectConnections) {
  const auto pf = srv::check_transparent_capability(loopback(), "pf");
  EXPECT_EQ(pf.capability, srv::PlatformCapability::MacosPfOriginalDst);
  EXPECT_EQ(pf.status, srv::CapabilityStatus::UnsupportedPlatform);

  const auto v4 = srv::check_transparent_capability(loopback(), "redir");
  EXPECT_EQ(v4.capability, srv::PlatformCapability::LinuxOriginalDstIpv4);
  const auto v6 = srv::check_transparent_capability(tcp::endpoint(asio::ip::make_address("::1"), 0), "redir");
  EXPECT_EQ(v6.capability, srv::PlatformCapability::LinuxOriginalDstIpv6);
  if (v4.status != srv::CapabilityStatus::KernelUnsupported) {
    EXPECT_EQ(v4.status,
              has_cap_net_admin() ? srv::CapabilityStatus::Available : srv::CapabilityStatus::MissingPrivilege);
  }

  // A connection that was not redirected has no original destination: with
  // connection tracking the kernel names the socket itself, which must not
  // count as one (the proxy would connect to itself).
  asio::io_context io;
  tcp::acceptor acceptor(io, loopback());
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto accepted = acceptor.accept();
  auto found = srv::original_destination(accepted);
  ASSERT_FALSE(found);
  const auto expected_kind = v4.status == srv::CapabilityStatus::KernelUnsupported
                                 ? srv::TransparentError::Kind::Unsupported
                                 : srv::TransparentError::Kind::NoOriginalDestination;
  EXPECT_EQ(found.error().kind, expected_kind) << srv::fmt_transparent_error(found.error());
}

TEST(RuntimeTransparent, UnavailableCapabilityFallsBackToPlainTcp) {
  // "pf" is the macOS packet filter: never available here, as root or not.
  // "redir" joins in where this process lacks the capability (unprivileged).
  struct Case {
    std::string protocol;
    srv::CapabilityCheck check;
  };
  std::vector<Case> cases{{"pf", srv::check_transparent_capability(loopback(), "pf")}};
  if (auto redir = srv::check_transparent_capability(loopback(), "redir");
      redir.status != srv::CapabilityStatus::Available)
    cases.push_back({"redir", redir});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::string status(srv::fmt_capability_status(c.check.status));
    LogCapture logs;
    EchoServer echo;
    auto metrics = std::make_shared<CountingMetrics>();
    Service svc(transparent_listener(c.protocol), [&](rt::SupervisorSetup& s) { s.state->runtime_metrics = metrics; });
    ASSERT_TRUE(svc.wait_ready());
    EXPECT_EQ(logs.count(fmt::format("transparent proxy not available for listener 't' ({}); falling back to "
                                     "normal TCP listener",
                                     status)),
              1u);
    EXPECT_EQ(logs.count("capability_check_failed"), 1u);
    EXPECT_EQ(logs.count(srv::platform_capability_name(c.check.capability)), 1u);
    EXPECT_EQ(metrics->capability_failures.load(), 1);

    {
      asio::io_context io;
      auto s = connect_to(io, svc.port(0));
      ASSERT_EQ(socks_connect(s, echo.port()), 0);  // an ordinary SOCKS5 listener
      EXPECT_TRUE(echoes(s, "plain"));
    }
    EXPECT_EQ(svc.state().folded_connections.load(), 0u);

    auto topo =
        rt::AdminViewProvider(std::shared_ptr<rt::RuntimeState>(&svc.state(), [](auto*) {})).describe_listeners();
    ASSERT_EQ(topo.listeners.size(), 1u);
    EXPECT_EQ(topo.listeners[0].mode, "transparent");
    EXPECT_EQ(topo.listeners[0].capability_status, status);
    EXPECT_EQ(topo.listeners[0].original_dst_support, rt::OriginalDstSupport::Unsupported);
    EXPECT_TRUE(svc.stop());
  }
}

bool transparent_available() {
  return srv::check_transparent_capability(loopback(), "redir").status == srv::CapabilityStatus::Available;
}

TEST(RuntimeTransparent, DirectConnectionsAreClosedCountedAndGiveTheirAdmissionBack) {
  if (!transparent_available()) GTEST_SKIP() << "transparent binding needs CAP_NET_ADMIN and connection tracking";
  LogCapture logs;
  Service svc(transparent_listener("redir", "connection_limit = 1\n"));
  ASSERT_TRUE(svc.wait_ready());
  ASSERT_NE(svc.port(0), 0);
  EXPECT_EQ(logs.count(fmt::format("transparent TCP listener listening on 127.0.0.1:{} (t)", svc.port(0))), 1u);
  EXPECT_EQ(logs.count("falling back"), 0u);

  // With a limit of 1, each failed lookup must give its admission back or the
  // second connection would be dropped at the limit instead.
  asio::io_context io;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto s = connect_to(io, svc.port(0));
    EXPECT_TRUE(closed_by_peer(s));
    for (int w = 0; w < 200 && svc.state().folded_connection_failures.load() < i; ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(svc.state().folded_connections.load(), i);
    EXPECT_EQ(svc.state().folded_connection_failures.load(), i);
  }
  EXPECT_EQ(logs.count("failed to get original destination for transparent connection on 't': no original "
                       "destination found for this connection"),
            3u);
  EXPECT_EQ(logs.count("transparent_original_dst_failed"), 3u);
  EXPECT_EQ(svc.state().next_connection_id.load(), 1u);  // transparent connections take no id

  auto topo = rt::AdminViewProvider(std::shared_ptr<rt::RuntimeState>(&svc.state(), [](auto*) {})).describe_listeners();
  ASSERT_EQ(topo.listeners.size(), 1u);
  EXPECT_EQ(topo.listeners[0].mode, "transparent");
  EXPECT_EQ(topo.listeners[0].capability_status, "available");
  EXPECT_EQ(topo.listeners[0].original_dst_support, rt::OriginalDstSupport::Supported);
  EXPECT_EQ(topo.listeners[0].bound, fmt::format("127.0.0.1:{}", svc.port(0)));
  EXPECT_TRUE(svc.stop());
}

// A nat table of its own that turns connections from `source` to
// 127.0.0.1:`port` towards `listener`; removed on destruction.
class LoopbackRedirect {
public:
  static std::optional<LoopbackRedirect> install(const std::string& source, std::uint16_t port, std::uint16_t listener,
                                                 std::string& why) {
    if (::geteuid() != 0) {
      why = "installing a REDIRECT rule needs root";
      return std::nullopt;
    }
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
      why = "nft is not installed";
      return std::nullopt;
    }
    LoopbackRedirect r(fmt::format("corvane_test_{}", ::getpid()));
    const std::string file = fmt::format("/tmp/{}.nft", r.table_);
    {
      std::ofstream out(file);
      out << fmt::format(
          "table ip {} {{\n  chain out {{\n    type nat hook output priority -100;\n"
          "    ip saddr {} ip daddr 127.0.0.1 tcp dport {} redirect to :{}\n  }}\n}}\n",
          r.table_, source, port, listener);
    }
    const int rc = std::system(fmt::format("nft -f {} >/dev/null 2>&1", file).c_str());
    std::remove(file.c_str());
    if (rc != 0) {
      why = "nft cannot install a nat rule here";
      return std::nullopt;
    }
    r.installed_ = true;
    return r;
  }
  LoopbackRedirect(LoopbackRedirect&& o) noexcept : table_(std::move(o.table_)), installed_(o.installed_) {
    o.installed_ = false;
  }
  ~LoopbackRedirect() {
    if (installed_) (void)std::system(fmt::format("nft delete table ip {} >/dev/null 2>&1", table_).c_str());
  }

private:
  explicit LoopbackRedirect(std::string table) : table_(std::move(table)) {
    // A table left behind by an earlier run of the same process id.
    (void)std::system(fmt::format("nft delete table ip {} >/dev/null 2>&1", table_).c_str());
  }
  std::string table_;
  bool installed_ = false;
};

// Connects from `source` to 127.0.0.1:`port`.
tcp::socket connect_from(asio::io_context& io, const std::string& source, std::uint16_t port) {
  tcp::socket s(io, tcp::endpoint(asio::ip::make_address(source), 0));
  s.connect(loopback(port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST(RuntimeTransparent, RedirectedConnectionsReachTheirOriginalDestinationWithinTheLimit) {
  if (!transparent_available()) GTEST_SKIP() << "transparent binding needs CAP_NET_ADMIN and connection tracking";
  LogCapture logs("info,corvane_runtime::supervisor=debug");
  EchoServer echo;
  Service svc(transparent_listener("redir", "connection_limit = 1\n"));
  ASSERT_TRUE(svc.wait_ready());
  // Only the test's clients (source 127.0.0.88) are redirected; the proxy's
  // own connection to the echo server comes from 127.0.0.1 and is not.
  const std::string source = "127.0.0.88";
  std::string why;
  auto redirect = LoopbackRedirect::install(source, echo.port(), svc.port(0), why);
  if (!redirect) GTEST_SKIP() << why;

  asio::io_context io;
  {
    auto first = connect_from(io, source, echo.port());
    EXPECT_TRUE(echoes(first, "through the redirect"));
    EXPECT_EQ(svc.state().folded_connections.load(), 1u);

    auto second = connect_from(io, source, echo.port());  // beyond the limit of 1
    EXPECT_TRUE(closed_by_peer(second));
    EXPECT_TRUE(logs.wait_for("dropping transparent connection: connection limit reached"));
    EXPECT_TRUE(echoes(first, "still open"));
  }
  // The first connection's admission comes back once its task has ended.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto again = connect_from(io, source, echo.port());
    served = echoes(again, "after the first");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(svc.state().folded_connections.load(), 2u);
  EXPECT_EQ(svc.state().folded_connection_failures.load(), 0u);
  EXPECT_TRUE(svc.stop());
}

}  // namespace
