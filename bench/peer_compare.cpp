// Our service against direct loopback and against other proxies on the same
// machine, in one run: microsocks and Dante (SOCKS5), tinyproxy and squid
// (HTTP CONNECT) and haproxy (a plain TCP forwarder, `mode tcp` with
// `option splice-auto`, against our `raw` listener) are started as child
// processes on free loopback ports.
//
// For every path (direct, ours over SOCKS5, ours over HTTP CONNECT, each
// peer) it measures
//   - bulk throughput of 1 and of 4 concurrent streams: clients send for a
//     fixed time into a sink, the bytes are counted where the sink receives
//     them;
//   - the rate of short exchanges: connect, proxy handshake to an echo
//     server, send a few bytes, read them back, close; several client
//     threads at once. Forwarders with a fixed target (our raw listener,
//     haproxy) get one port for the sink and one for an echo port and no
//     handshake.
// The load generator is plain blocking sockets on threads, large buffers
// for bulk, TCP_NODELAY for the short exchanges; the sink and echo servers
// run on threads of their own. Rounds are interleaved across paths so that
// a burst of other load on the machine hits all of them alike; the table
// shows the median of the rounds (or the best, with --best) and the ratio
// to direct.
//
//   peer_compare [--seconds S] [--rounds N] [--clients N] [--best]
//                [--only NAME]... [--external NAME=socks5://IP:PORT|http://IP:PORT]...
//
// --only keeps the named paths (direct is always measured, it is the
// baseline). --external measures a proxy started elsewhere (for instance
// the service started by the Python module) instead of starting ours in
// this process; those paths carry the goal column. A peer that is not
// installed is skipped with a line saying so. Every child is killed at
// exit, also on an error or a signal.

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "harness.hpp"
#include "log/log.hpp"
#include "our_service.hpp"
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace corvane_bench;

// ---- our service -----------------------------------------------------------

std::unique_ptr<corvane::embed::EmbeddedService> start_ours(std::vector<Path>& paths, const Targets& targets) {
  // The embedding program owns logging; without this every connection
  // would write its info line. CORVANE_LOG still overrides, as for users.
  corvane::log::init_from_env("error");
  const std::string config = R"(version = 1
[process]
log_level = "error"

[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[listeners]]
name = "raw-echo"
bind = "127.0.0.1:0"
protocols = ["raw"]
fixed_target = "127.0.0.1:)" +
                             std::to_string(targets.echo) + R"("

[[listeners]]
name = "raw-sink"
bind = "127.0.0.1:0"
protocols = ["raw"]
fixed_target = "127.0.0.1:)" +
                             std::to_string(targets.sink) + R"("
)";
  auto started = start_our_service(config);
  if (!started) return nullptr;
  Path raw;
  raw.name = "ours-raw";
  raw.kind = Kind::Raw;
  raw.ours = true;
  for (const auto& [name, ep] : started->bound_addresses().listeners) {
    if (name == "raw-echo") {
      raw.proxy = loopback(ep.port());
      continue;
    }
    if (name == "raw-sink") {
      raw.raw_sink = loopback(ep.port());
      continue;
    }
    Path p;
    p.name = name == "socks" ? "ours-socks5" : "ours-http";
    p.kind = name == "socks" ? Kind::Socks5 : Kind::Http;
    p.proxy = loopback(ep.port());
    p.ours = true;
    paths.push_back(p);
  }
  paths.push_back(raw);
  return started;
}

// ---- options and report ----------------------------------------------------

constexpr const char* kUsage =
    "[--seconds S] [--rounds N] [--clients N] [--best]\n"
    "                    [--only NAME]... [--external NAME=socks5://IP:PORT|http://IP:PORT]...";

struct Options : CompareOptions {
  std::vector<Path> external;
};

[[noreturn]] void usage(const char* why) { compare_usage("peer_compare", kUsage, why); }

Path parse_external(const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) usage("--external takes NAME=URL");
  Path p;
  p.name = arg.substr(0, eq);
  std::string url = arg.substr(eq + 1);
  if (url.starts_with("socks5://")) {
    p.kind = Kind::Socks5;
    url.erase(0, 9);
  } else if (url.starts_with("http://")) {
    p.kind = Kind::Http;
    url.erase(0, 7);
  } else {
    usage("--external URL must start with socks5:// or http://");
  }
  if (!url.empty() && url.back() == '/') url.pop_back();
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) usage("--external URL needs HOST:PORT");
  const std::string host = url.substr(0, colon);
  const long port = std::strtol(url.c_str() + colon + 1, nullptr, 10);
  p.proxy = loopback(static_cast<std::uint16_t>(port));
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &p.proxy.sin_addr) != 1)
    usage("--external HOST must be an IPv4 address and PORT a port number");
  p.ours = true;
  return p;
}

Options parse(int argc, char** argv) {
  std::vector<Path> external;
  Options o;
  static_cast<CompareOptions&>(o) = parse_compare_options(argc, argv, "peer_compare", kUsage, true,
                                                          [&](const std::string& a, const OptionValue& value) {
                                                            if (a != "--external") return false;
                                                            external.push_back(parse_external(value()));
                                                            return true;
                                                          });
  o.external = std::move(external);
  return o;
}

std::string fmt_factor(double f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", f);
  return buf;
}

constexpr int kFigures = kCompareFigures;
// Ratios to direct. A proxied exchange makes two TCP connections, so half
// the direct rate is the ceiling.
constexpr double kGoal[kFigures] = {0.90, 0.90, 0.45};

// How far ahead of a peer an own path must be on a figure: 1.5 times the
// single-purpose C proxies' exchange rate, ahead of everyone otherwise.
// Forwarders are compared with forwarders, proxies with proxies.
std::optional<double> peer_factor(const Path& ours, const Path& peer, int figure) {
  if ((ours.kind == Kind::Raw) != (peer.kind == Kind::Raw)) return std::nullopt;
  if (figure == 2 && (peer.name == "microsocks" || peer.name == "tinyproxy")) return 1.5;
  return 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  guard_children();
  const Options opt = parse(argc, argv);

  auto wanted = [&](const std::string& name) {
    return name == "direct" || opt.only.empty() || std::find(opt.only.begin(), opt.only.end(), name) != opt.only.end();
  };

  std::vector<Path> paths;
  Path direct;
  direct.name = "direct";
  paths.push_back(direct);

  Sink sink;
  Echo echo;
  const Targets targets{sink.port(), echo.port(0)};

  std::unique_ptr<corvane::embed::EmbeddedService> ours;
  if (opt.external.empty()) {
    if (wanted("ours-socks5") || wanted("ours-http") || wanted("ours-raw")) {
      std::vector<Path> mine;
      ours = start_ours(mine, targets);
      if (!ours) return 1;
      // The service takes SIGINT and SIGTERM for its own shutdown; here
      // they must still take the children down.
      kill_children_on_signals();
      for (auto& p : mine)
        if (wanted(p.name)) paths.push_back(p);
    }
  } else {
    for (const auto& p : opt.external)
      if (wanted(p.name)) paths.push_back(p);
  }

  const auto dir = std::filesystem::temp_directory_path() / ("corvane-peer-compare-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"microsocks", "dante", "tinyproxy", "squid", "haproxy"}) {
    if (!wanted(name)) continue;
    auto peer = start_peer(name, dir, targets);
    if (!peer) {
      std::printf("%s: not installed, skipped\n", name);
      continue;
    }
    if (peer->pid > 0) paths.push_back(peer->path);
  }

  const CompareRun run = run_compare_rounds(paths, sink, echo, opt);
  const auto& fig = run.fig;

  print_compare_preamble(run, opt);
  std::printf("%-14s %-6s | %10s %6s | %10s %6s | %10s %6s | %s\n", "path", "kind", "1s MiB/s", "ratio", "4s MiB/s",
              "ratio", "conn/s", "ratio", "goal");
  const double mib = 1024.0 * 1024.0;
  bool all_met = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string goal;
    if (paths[i].ours) {
      std::string missed;
      for (int f = 0; f < kFigures; ++f) {
        const auto k = static_cast<std::size_t>(f);
        const double ratio = fig[0][k] > 0 ? fig[i][k] / fig[0][k] : 0;
        if (ratio < kGoal[f])
          missed += std::string(missed.empty() ? "" : ", ") + kCompareFigureName[f] + " < " +
                    std::to_string(static_cast<int>(kGoal[f] * 100)) + "%";
        for (std::size_t j = 0; j < paths.size(); ++j) {
          if (!paths[j].peer) continue;
          const auto factor = peer_factor(paths[i], paths[j], f);
          if (!factor || fig[i][k] > fig[j][k] * *factor) continue;
          missed += std::string(missed.empty() ? "" : ", ") + kCompareFigureName[f] +
                    (*factor > 1.0 ? " < " + fmt_factor(*factor) + "x " : " <= ") + paths[j].name;
        }
      }
      goal = missed.empty() ? "met" : "missed: " + missed;
      if (!missed.empty()) all_met = false;
    }
    std::printf("%-14s %-6s | %10.1f %6.2f | %10.1f %6.2f | %10.0f %6.2f | %s\n", paths[i].name.c_str(),
                kind_name(paths[i].kind), fig[i][0] / mib, fig[0][0] > 0 ? fig[i][0] / fig[0][0] : 0, fig[i][1] / mib,
                fig[0][1] > 0 ? fig[i][1] / fig[0][1] : 0, fig[i][2], fig[0][2] > 0 ? fig[i][2] / fig[0][2] : 0,
                goal.c_str());
  }
  print_compare_failures(paths, run);
  std::printf(
      "\ngoal for our paths: >= 90%% of direct throughput, >= 45%% of direct exchange rate, "
      ">= 1.5x the exchange rate of microsocks and tinyproxy, ahead of every other peer of their kind "
      "on every figure: %s\n",
      all_met ? "met" : "not met");
  std::fflush(stdout);

  if (ours) (void)ours->shutdown();
  stop_children();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
