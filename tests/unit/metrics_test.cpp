// The metrics hub: its families and their text, the folding of statistics
// records by growth (also under concurrent renderings), the two recording
// views, and a started service whose connections and reloads show in it.

#include "config/load.hpp"
#include "metrics/hub.hpp"
#include "protocol/http/h2_stats.hpp"
#include "runtime/reload.hpp"
#include "runtime/state.hpp"
#include "runtime/supervisor.hpp"
#include "server/context.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace metrics = corvane::metrics;
namespace rt = corvane::runtime;
namespace server = corvane::server;
using metrics::UdpStat;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value written after `series` (a sample name with its labels), or
// nothing when the text has no such sample line.
std::optional<std::string> value_of(const std::string& text, std::string_view series) {
  for (const auto& line : lines_of(text)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

std::uint64_t h2_now(const std::atomic<std::uint64_t>& v) { return v.load(); }

TEST(MetricsRender, FreshHubWritesEveryFamilyInOrderAndEndsWithEof) {
  auto hub = metrics::register_metrics();
  const auto& h2 = corvane::protocol::http::h2_upstream_stats();
  const bool h2_quiet = h2_now(h2.streams_opened) == 0 && h2_now(h2.streams_closed) == 0;
  const std::string text = metrics::render_metrics(*hub);
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");

  const auto lines = lines_of(text);
  std::vector<std::string> help_names, type_names;
  std::size_t counters = 0, gauges = 0, samples = 0;
  std::string last_type_name, last_type;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& line = lines[i];
    ASSERT_FALSE(line.empty()) << "no blank lines";
    if (line.rfind("# HELP ", 0) == 0) {
      const auto rest = line.substr(7);
      help_names.push_back(rest.substr(0, rest.find(' ')));
      EXPECT_EQ(line.back(), '.') << line;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const auto rest = line.substr(7);
      last_type_name = rest.substr(0, rest.find(' '));
      last_type = rest.substr(rest.find(' ') + 1);
      type_names.push_back(last_type_name);
      EXPECT_EQ(help_names.back(), last_type_name) << "TYPE follows its HELP";
      ASSERT_TRUE(last_type == "counter" || last_type == "gauge") << line;
      (last_type == "counter" ? counters : gauges) += 1;
    } else {
      ASSERT_NE(line[0], '#') << line;
      ++samples;
      // Counter samples carry a second _total; every plain sample is 0.
      const std::string expected = last_type == "counter" ? last_type_name + "_total 0" : last_type_name + " 0";
      if (last_type_name.rfind("corvane_h2_", 0) != 0 || h2_quiet) {
        EXPECT_EQ(line, expected);
      }
    }
  }
  EXPECT_EQ(lines.back(), "# EOF");
  ASSERT_EQ(help_names.size(), 76u);
  EXPECT_EQ(type_names, help_names);
  EXPECT_EQ(std::set<std::string>(help_names.begin(), help_names.end()).size(), 76u);
  EXPECT_EQ(counters, 64u);  // 58 counters and 6 labelled counter families
  EXPECT_EQ(gauges, 12u);    // 11 gauges and the upstream health family
  if (h2_quiet) {
    EXPECT_EQ(samples, 69u);
  }
  for (const auto& name : help_names) {
    EXPECT_EQ(name.rfind("corvane_", 0), 0u) << name;
  }
  EXPECT_EQ(help_names.front(), "corvane_connections_active");
  EXPECT_EQ(help_names[7], "corvane_upstream_health");
  EXPECT_EQ(help_names[51], "corvane_platform_capability_check_failures_total");
  EXPECT_EQ(help_names.back(), "corvane_h2_bytes_relayed_total");
  EXPECT_NE(text.find("# HELP corvane_upstream_health Upstream health status (1=healthy, 0=unhealthy).\n"
                      "# TYPE corvane_upstream_health gauge\n# HELP corvane_reload_total"),
            std::string::npos);
  EXPECT_NE(text.find("# HELP corvane_connections_total Total connections handled.\n"
                      "# TYPE corvane_connections_total counter\ncorvane_connections_total_total 0\n"),
            std::string::npos);
}

TEST(MetricsRender, LabelValuesAreEscapedAndMembersAreKeptApart) {
  auto hub = metrics::register_metrics();
  struct Case {
    std::string rule;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"a\"b", R"(a\"b)"},     {"a\\b", R"(a\\b)"},    {"a\nb", R"(a\nb)"}, {"", ""},
      {"\\\"\n", R"(\\\"\n)"}, {"ünï{,}=", "ünï{,}="},
  };
  for (const auto& c : cases) hub->record_route_decision(c.rule, "direct", "selected");
  hub->record_route_decision("a\"b", "direct", "selected");  // the same member again
  const std::string text = metrics::render_metrics(*hub);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    const auto v = value_of(
        text, fmt::format("corvane_route_decisions_total_total{{rule=\"{}\",action=\"direct\",outcome=\"selected\"}}",
                          c.rendered));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.rule == "a\"b" ? "2" : "1");
  }

  hub->record_upstream_open("socks5", "success");
  hub->record_upstream_open_failure("http", "connection_refused");
  const std::string after = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(after, R"(corvane_upstream_open_total_total{protocol="socks5",outcome="success"})"), "1");
  EXPECT_EQ(
      value_of(after, R"(corvane_upstream_open_failures_total_total{protocol="http",reason="connection_refused"})"),
      "1");
}

TEST(MetricsRecording, ConnectionViewCountsOutcomesBytesAndTheActiveGauge) {
  using O = server::ConnectionOutcome;
  struct Case {
    O outcome;
    bool failure;
  };
  const std::vector<Case> cases = {
      {O::Completed, false},           {O::Cancelled, false},        {O::ClientProtocolError, true},
      {O::AuthenticationFailed, true}, {O::HandshakeTimedOut, true}, {O::RouteFailed, true},
      {O::RelayFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    auto hub = metrics::register_metrics();
    auto view = server::hub_connection_metrics(hub);
    view->record_connection_opened();
    view->record_connection_opened();
    server::ConnectionSummary s;
    s.outcome = c.outcome;
    s.bytes_upstream = 11;
    s.bytes_downstream = 22;
    view->record_connection_completed(s);
    const std::string text = metrics::render_metrics(*hub);
    EXPECT_EQ(value_of(text, "corvane_connections_total_total"), "1");
    EXPECT_EQ(value_of(text, "corvane_connection_failures_total_total"), c.failure ? "1" : "0");
    EXPECT_EQ(value_of(text, "corvane_bytes_upstream_total_total"), "11");
    EXPECT_EQ(value_of(text, "corvane_bytes_downstream_total_total"), "22");
    EXPECT_EQ(value_of(text, "corvane_connections_active"), "1");
  }

  auto hub = metrics::register_metrics();
  auto view = server::hub_connection_metrics(hub);
  view->record_connection_opened();
  view->record_connection_abandoned();  // lowers the gauge, counts nothing
  view->record_auth_failure();
  std::string text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_connections_active"), "0");
  EXPECT_EQ(value_of(text, "corvane_connections_total_total"), "0");
  EXPECT_EQ(value_of(text, "corvane_auth_failures_total_total"), "1");
  view->record_connection_completed(server::ConnectionSummary{});
  EXPECT_EQ(value_of(metrics::render_metrics(*hub), "corvane_connections_active"), "-1");
}

TEST(MetricsRecording, RuntimeViewCountsReloadsGenerationAndListenerEvents) {
  auto hub = metrics::register_metrics();
  auto view = rt::hub_runtime_metrics(hub);
  view->record_reload(true);
  view->record_reload(false);
  view->record_reload(false);
  view->set_config_generation(std::numeric_limits<std::uint64_t>::max());
  view->record_capability_check_failure();
  view->record_unix_connection_accepted();
  view->record_unix_bind_failure();
  view->record_transparent_accepted();
  view->record_transparent_original_dst_failure();
  view->record_transparent_route_reject();
  view->record_udp_association_opened();
  const std::string text = view->render_metrics();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"corvane_reload_total_total", "3"},
      {"corvane_reload_failures_total_total", "2"},
      {"corvane_config_generation", "9223372036854775807"},
      {"corvane_platform_capability_check_failures_total_total", "1"},
      {"corvane_unix_listener_connections_accepted_total_total", "1"},
      {"corvane_unix_listener_bind_failures_total_total", "1"},
      {"corvane_transparent_connections_accepted_total_total", "1"},
      {"corvane_transparent_original_dst_failed_total_total", "1"},
      {"corvane_transparent_route_rejects_total_total", "1"},
      {"corvane_udp_associations_active", "1"},
      {"corvane_udp_associations_total_total", "1"},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(value_of(text, series), value) << series;
  view->set_config_generation(2);
  EXPECT_EQ(value_of(view->render_metrics(), "corvane_config_generation"), "2");
}

TEST(MetricsFolding, UdpRecordAddsOnlyItsGrowthSinceTheLastRendering) {
  auto hub = metrics::register_metrics();
  auto stats = std::make_shared<metrics::UdpRelayStats>();
  udp_stat(*stats, UdpStat::bytes_up) = 500;  // counted before attachment: never folded in
  hub->attach_pool_metric_source(stats);

  struct Step {
    std::uint64_t packets_up;
    std::string rendered;
  };
  // A value that goes down adds nothing and becomes the new start.
  const std::vector<Step> steps = {{0, "0"}, {10, "10"}, {10, "10"}, {7, "10"}, {12, "15"}};
  for (const auto& s : steps) {
    udp_stat(*stats, UdpStat::packets_up) = s.packets_up;
    EXPECT_EQ(value_of(metrics::render_metrics(*hub), "corvane_udp_packets_up_total_total"), s.rendered)
        << s.packets_up;
  }

  udp_stat(*stats, UdpStat::bytes_up) += 40;
  udp_stat(*stats, UdpStat::standalone_flow_reaps) = 3;
  udp_stat(*stats, UdpStat::upstream_failures) = 2;
  udp_stat(*stats, UdpStat::associations_active) = std::numeric_limits<std::uint64_t>::max();
  udp_stat(*stats, UdpStat::target_flows_active) = 4;
  udp_stat(*stats, UdpStat::standalone_flows_active) = 5;
  udp_stat(*stats, UdpStat::upstream_associations_active) = 6;
  std::string text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_udp_bytes_up_total_total"), "40");
  EXPECT_EQ(value_of(text, "corvane_standalone_udp_flow_reaps_total_total"), "3");
  EXPECT_EQ(value_of(text, "corvane_udp_upstream_failures_total_total"), "2");
  EXPECT_EQ(value_of(text, "corvane_udp_associations_active"), "9223372036854775807");
  EXPECT_EQ(value_of(text, "corvane_udp_target_flows_active"), "4");
  EXPECT_EQ(value_of(text, "corvane_standalone_udp_flows_active"), "5");
  EXPECT_EQ(value_of(text, "corvane_udp_upstream_associations_active"), "6");
  EXPECT_EQ(metrics::render_metrics(*hub), text) << "no activity, no change";

  // The decode-error member appears only once there is an error.
  EXPECT_EQ(text.find("corvane_udp_decode_errors_total_total"), std::string::npos);
  udp_stat(*stats, UdpStat::decode_errors) = 1;
  EXPECT_EQ(value_of(metrics::render_metrics(*hub), R"(corvane_udp_decode_errors_total_total{kind="total"})"), "1");

  // A new record replaces the old one from its own current values.
  auto next = std::make_shared<metrics::UdpRelayStats>();
  udp_stat(*next, UdpStat::packets_up) = 100;
  hub->attach_pool_metric_source(next);
  udp_stat(*next, UdpStat::packets_up) = 101;
  udp_stat(*stats, UdpStat::packets_up) = 1000;
  EXPECT_EQ(value_of(metrics::render_metrics(*hub), "corvane_udp_packets_up_total_total"), "16");
}

TEST(MetricsFolding, ShadowsocksRecordStoresLevelsAndAddsCounterGrowth) {
  auto hub = metrics::register_metrics();
  auto stats = std::make_shared<metrics::ShadowsocksStats>();
  stats->tcp_sessions_total = 9;
  hub->attach_metric_snapshot_source(stats);
  stats->tcp_sessions_active = 2;
  stats->tcp_active_flows = 3;
  stats->udp_active_flows = 4;
  stats->tcp_sessions_total += 5;
  stats->udp_bytes_out = 70;
  stats->udp_unsupported_method_rejects = 1;
  std::string text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_tcp_sessions_active"), "2");
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_tcp_active_flows"), "3");
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_udp_active_flows"), "4");
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_tcp_sessions_total_total"), "5");
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_udp_bytes_out_total_total"), "70");
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_udp_unsupported_method_rejects_total_total"), "1");
  stats->tcp_sessions_active = 0;
  text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_tcp_sessions_active"), "0");
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_tcp_sessions_total_total"), "5");
}

TEST(MetricsFolding, TransparentCountersAddGrowthAndAnExpiredCounterIsSkipped) {
  auto hub = metrics::register_metrics();
  auto accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto failed = std::make_shared<std::atomic<std::uint64_t>>(0);
  hub->attach_metric_sources(accepted, failed);
  *accepted = 4;
  *failed = 1;
  hub->record_transparent_accepted();
  std::string text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_transparent_connections_accepted_total_total"), "5");
  EXPECT_EQ(value_of(text, "corvane_transparent_original_dst_failed_total_total"), "1");
  *accepted = 6;
  EXPECT_EQ(value_of(metrics::render_metrics(*hub), "corvane_transparent_connections_accepted_total_total"), "7");
  accepted.reset();
  failed.reset();
  text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_transparent_connections_accepted_total_total"), "7");
}

TEST(MetricsFolding, ProcessWideH2RecordShowsEarlierActivityAndClampsLevels) {
  auto& h2 = corvane::protocol::http::h2_upstream_stats();
  h2.connections_opened += 3;
  h2.streams_opened += 2;
  h2.pool_exhausted += 1;
  // A hub made after the activity shows all of it at its first rendering.
  auto hub = metrics::register_metrics();
  std::string text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_h2_connections_total_total"), std::to_string(h2_now(h2.connections_opened)));
  EXPECT_EQ(value_of(text, R"(corvane_h2_streams_total_total{upstream_id="h2",outcome="opened"})"),
            std::to_string(h2_now(h2.streams_opened)));
  EXPECT_EQ(value_of(text, "corvane_h2_pool_exhausted_total_total"), std::to_string(h2_now(h2.pool_exhausted)));

  // More streams closed than opened.
  if (h2_now(h2.streams_closed) <= h2_now(h2.streams_opened)) {
    h2.streams_closed += h2_now(h2.streams_opened) - h2_now(h2.streams_closed) + 1;
  }
  h2.connections_closed += 1;
  text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_h2_streams_active"), "0");
  EXPECT_EQ(value_of(text, R"(corvane_h2_streams_total_total{upstream_id="h2",outcome="closed"})"),
            std::to_string(h2_now(h2.streams_closed)));
  const std::uint64_t opened = h2_now(h2.connections_opened), closed = h2_now(h2.connections_closed);
  EXPECT_EQ(value_of(text, "corvane_h2_connections_active"), std::to_string(opened > closed ? opened - closed : 0));
}

// Several threads render while the records grow: every unit of growth is
// added exactly once, by one rendering or another.
TEST(MetricsFolding, ConcurrentRenderingsNeverAddTheSameGrowthTwice) {
  auto hub = metrics::register_metrics();
  auto udp = std::make_shared<metrics::UdpRelayStats>();
  hub->attach_pool_metric_source(udp);
  auto& h2 = corvane::protocol::http::h2_upstream_stats();
  metrics::render_metrics(*hub);
  const std::uint64_t h2_base = hub->h2_connections_total->get() - h2_now(h2.connections_opened);

  constexpr int kRounds = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      udp_stat(*udp, UdpStat::packets_down).fetch_add(1);
      h2.connections_opened.fetch_add(1);
      hub->record_route_decision("r", "direct", "selected");
    }
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) metrics::render_metrics(*hub);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const std::string text = metrics::render_metrics(*hub);
  EXPECT_EQ(value_of(text, "corvane_udp_packets_down_total_total"), std::to_string(kRounds));
  EXPECT_EQ(value_of(text, "corvane_h2_connections_total_total"),
            std::to_string(h2_base + h2_now(h2.connections_opened)));
  EXPECT_EQ(value_of(text, R"(corvane_route_decisions_total_total{rule="r",action="direct",outcome="selected"})"),
            std::to_string(kRounds));
}

// ---- a started service -----------------------------------------------------

std::string socks_listener(const std::string& name) { return listener(name, "127.0.0.1:0", "\"socks5\""); }

std::string metrics_of(Service& svc) { return svc.state().runtime_metrics->render_metrics(); }

// Renders until `ended` connections have ended, for at most ten seconds.
// They are counted when they end, after the client has seen its last
// byte, and the active gauge goes down last of a connection's series.
std::string metrics_once(Service& svc, std::string_view ended) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text = metrics_of(svc);
    if (value_of(text, "corvane_connections_total_total") == ended &&
        value_of(text, "corvane_connections_active") == "0")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

// A SOCKS5 CONNECT to 127.0.0.1:target, then one echoed text; true when the
// text came back.
bool socks_echo(std::uint16_t proxy, std::uint16_t target, const std::string& text) {
  asio::io_context io;
  tcp::socket s = connect_to(io, proxy);
  return socks_connect(s, target) == 0 && echoes(s, text);
}

// The runtime state's statistics records are the ones the hub folds in, and
// the setup hands the same hub on.
TEST(MetricsService, RuntimeStateRecordsAreAttachedToItsHub) {
  auto setup = rt::build_runtime_state(compile("version = 1\n" + socks_listener("s")), std::nullopt);
  ASSERT_TRUE(setup);
  ASSERT_TRUE(setup->metrics);
  auto& st = *setup->state;
  udp_stat(*st.udp_stats, UdpStat::packets_up) += 3;
  udp_stat(*st.udp_stats, UdpStat::associations_active) = 2;
  st.server_stats->tcp_sessions_total += 4;
  st.folded_connections += 5;
  st.folded_connection_failures += 1;
  st.runtime_metrics->record_capability_check_failure();
  const std::string text = st.runtime_metrics->render_metrics();
  EXPECT_EQ(value_of(text, "corvane_udp_packets_up_total_total"), "3");
  EXPECT_EQ(value_of(text, "corvane_udp_associations_active"), "2");
  EXPECT_EQ(value_of(text, "corvane_shadowsocks_tcp_sessions_total_total"), "4");
  EXPECT_EQ(value_of(text, "corvane_transparent_connections_accepted_total_total"), "5");
  EXPECT_EQ(value_of(text, "corvane_transparent_original_dst_failed_total_total"), "1");
  EXPECT_EQ(value_of(text, "corvane_config_generation"), "0");
  // The admin server renders from the setup's hub: the same values.
  const std::string from_setup = metrics::render_metrics(*setup->metrics);
  EXPECT_EQ(value_of(from_setup, "corvane_platform_capability_check_failures_total_total"), "1");
}

TEST(MetricsService, ConnectionsRoutesUpstreamOpensAndReloadsShowInTheText) {
  EchoServer echo;
  Service back(socks_listener("back"));
  ASSERT_TRUE(back.wait_ready());
  const std::string upstreams = fmt::format(
      "[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:{}\"\n"
      "[[upstream_groups]]\nid = \"g\"\nmembers = [\"u\"]\n"
      "[[rules]]\nid = \"via-back\"\ndestination_port = {}\nupstream_group = \"g\"\n",
      back.port(0), echo.port());
  const std::string front_text = socks_listener("front") + upstreams;
  Service front(front_text);
  ASSERT_TRUE(front.wait_ready());

  ASSERT_TRUE(socks_echo(front.port(0), echo.port(), "through two services"));
  {
    asio::io_context io;  // not a SOCKS5 greeting: a client protocol error
    tcp::socket s = connect_to(io, front.port(0));
    asio::write(s, asio::buffer(std::string("\x01\x02\x03", 3)));
    boost::system::error_code ec;
    std::array<char, 16> sink{};
    while (!ec) s.read_some(asio::buffer(sink), ec);
  }

  std::string text = metrics_once(front, "2");
  EXPECT_EQ(value_of(text, "corvane_connections_total_total"), "2");
  EXPECT_EQ(value_of(text, "corvane_connection_failures_total_total"), "1");
  EXPECT_EQ(value_of(text, "corvane_connections_active"), "0");
  EXPECT_EQ(
      value_of(text, R"(corvane_route_decisions_total_total{rule="via-back",action="upstream",outcome="selected"})"),
      "1");
  EXPECT_EQ(value_of(text, R"(corvane_upstream_open_total_total{protocol="socks5",outcome="success"})"), "1");
  const auto up = value_of(text, "corvane_bytes_upstream_total_total");
  ASSERT_TRUE(up);
  EXPECT_GE(std::stoull(*up), std::string("through two services").size());

  text = metrics_once(back, "1");
  EXPECT_EQ(value_of(text, "corvane_connection_failures_total_total"), "0");
  EXPECT_EQ(value_of(text, R"(corvane_route_decisions_total_total{rule="default",action="direct",outcome="selected"})"),
            "1");
  EXPECT_EQ(text.find("corvane_upstream_open_total_total{"), std::string::npos) << "direct opens are not counted";

  // A refused reload, then an applied one.
  auto refused = rt::reload_config(front.state(), compile("version = 1\n" + front_text + socks_listener("extra")));
  ASSERT_TRUE(std::holds_alternative<rt::ReloadRestartRequired>(refused));
  auto applied = rt::reload_config(front.state(), compile("version = 1\n" + front_text));
  ASSERT_TRUE(std::holds_alternative<rt::ReloadApplied>(applied));
  text = metrics_of(front);
  EXPECT_EQ(value_of(text, "corvane_reload_total_total"), "2");
  EXPECT_EQ(value_of(text, "corvane_reload_failures_total_total"), "1");
  EXPECT_EQ(value_of(text, "corvane_config_generation"), "1");
  EXPECT_EQ(value_of(text, "corvane_connections_total_total"), "2") << "a reload keeps the values";
}

}  // namespace
