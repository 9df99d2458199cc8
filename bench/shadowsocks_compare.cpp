// Shadowsocks throughput and exchange rate, in one run, for
//   - direct loopback (the physical limit);
//   - shadowsocks-libev's pair: SOCKS5 into ss-local, ss-local to ss-server;
//   - ours: SOCKS5 into our listener, our ss:// hop, our shadowsocks
//     listener, out directly; one process, as a user would chain them;
// each for aes-128-gcm and chacha20-ietf-poly1305. The load generator,
// sink and echo servers are those of peer_compare: bulk of 1 and 4
// streams into a sink, and short connect-handshake-echo-close exchanges.
//
//   shadowsocks_compare [--seconds S] [--rounds N] [--clients N] [--best] [--only TEXT]...
//
// --only keeps the paths whose name contains one of the texts ("ours",
// "libev", "aes", ...); direct is always measured.
//
// ss-local and ss-server are started as children on free loopback ports
// (skipped with a line when not installed). The goal column: our
// throughput at least 10 times the libev pair's with the same method, and
// at least 800 MB/s for one aes-128-gcm stream.

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "harness.hpp"
#include "log/log.hpp"
#include "our_service.hpp"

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

// ---- peers -----------------------------------------------------------------

constexpr const char* kPassword = "bench-shadowsocks-pw";
const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305"};

// ss-server and ss-local with one method; the path is ss-local's SOCKS5 port.
std::optional<Path> start_libev_pair(const std::string& method) {
  if (!have("/usr/bin/ss-server") || !have("/usr/bin/ss-local")) return std::nullopt;
  const std::uint16_t server_port = free_port();
  const pid_t server = spawn(
      {"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", kPassword, "-m", method});
  if (server < 0 || !wait_accepting(server_port, server)) return std::nullopt;
  const std::uint16_t local_port = free_port();
  const pid_t local = spawn({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b",
                             "127.0.0.1", "-l", std::to_string(local_port), "-k", kPassword, "-m", method});
  if (local < 0 || !wait_accepting(local_port, local)) return std::nullopt;
  Path p;
  p.name = "libev " + method;
  p.kind = Kind::Socks5;
  p.proxy = loopback(local_port);
  p.peer = true;
  return p;
}

// ---- our service -----------------------------------------------------------

std::unique_ptr<corvane::embed::EmbeddedService> start_ours(std::vector<Path>& paths) {
  corvane::log::init_from_env("error");
  std::string config = "version = 1\n[process]\nlog_level = \"error\"\n";
  std::vector<std::uint16_t> ss_ports;
  for (const char* method : kMethods) {
    const std::uint16_t port = free_port();
    ss_ports.push_back(port);
    const std::string m = method;
    config += "\n[[listeners]]\nname = \"entry-" + m + "\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n";
    config += "\n[[listeners]]\nname = \"ss-" + m + "\"\nbind = \"127.0.0.1:" + std::to_string(port) +
              "\"\nprotocols = [\"shadowsocks\"]\n[listeners.shadowsocks]\nmethod = \"" + m + "\"\npassword = \"" +
              kPassword + "\"\n";
    config += "\n[[upstreams]]\nid = \"ss-" + m + "\"\nuri = \"ss://" + m + ":" + kPassword +
              "@127.0.0.1:" + std::to_string(port) + "\"\n";
    config += "\n[[upstream_groups]]\nid = \"via-" + m + "\"\nmembers = [\"ss-" + m + "\"]\n";
    config += "\n[[rules]]\nid = \"entry-" + m + "\"\nmatch = { listener = \"entry-" + m +
              "\" }\nupstream_group = \"via-" + m + "\"\n";
  }
  auto started = start_our_service(config);
  if (!started) return nullptr;
  for (const char* method : kMethods) {
    for (const auto& [name, ep] : started->bound_addresses().listeners) {
      if (name != std::string("entry-") + method) continue;
      Path p;
      p.name = std::string("ours ") + method;
      p.kind = Kind::Socks5;
      p.proxy = loopback(ep.port());
      p.ours = true;
      paths.push_back(p);
    }
  }
  return started;
}

// ---- options and report ----------------------------------------------------

CompareOptions parse(int argc, char** argv) {
  return parse_compare_options(argc, argv, "shadowsocks_compare",
                               "[--seconds S] [--rounds N] [--clients N] [--best] [--only TEXT]...", true);
}

constexpr int kFigures = kCompareFigures;

}  // namespace

int main(int argc, char** argv) {
  guard_children();
  const CompareOptions opt = parse(argc, argv);

  auto wanted = [&](const std::string& name) {
    if (opt.only.empty()) return true;
    return std::any_of(opt.only.begin(), opt.only.end(),
                       [&](const std::string& t) { return name.find(t) != std::string::npos; });
  };
  std::vector<Path> paths;
  Path direct;
  direct.name = "direct";
  paths.push_back(direct);
  for (const char* method : kMethods) {
    if (!wanted(std::string("libev ") + method)) continue;
    auto pair = start_libev_pair(method);
    if (pair) {
      paths.push_back(*pair);
    } else {
      std::printf("libev %s: ss-server/ss-local not installed or not starting, skipped\n", method);
    }
  }
  std::vector<Path> mine;
  auto ours = start_ours(mine);
  if (!ours) return 1;
  kill_children_on_signals();  // the service took SIGINT and SIGTERM
  for (auto& p : mine)
    if (wanted(p.name)) paths.push_back(p);

  Sink sink;
  Echo echo;

  const CompareRun run = run_compare_rounds(paths, sink, echo, opt);
  const auto& fig = run.fig;

  print_compare_preamble(run, opt);
  std::printf("%-30s | %9s %9s | %9s %9s | %9s %6s | %s\n", "path", "1s MB/s", "x libev", "4s MB/s", "x libev",
              "conn/s", "/direct", "goal");
  const double mb = 1e6;
  bool all_met = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The libev pair of the same method, for the ratio.
    std::optional<std::size_t> pair;
    const auto space = paths[i].name.find(' ');
    const std::string method = space == std::string::npos ? "" : paths[i].name.substr(space + 1);
    for (std::size_t j = 0; j < paths.size(); ++j)
      if (paths[j].peer && paths[j].name == "libev " + method) pair = j;
    auto times = [&](int f) {
      const auto k = static_cast<std::size_t>(f);
      return pair && fig[*pair][k] > 0 ? fig[i][k] / fig[*pair][k] : 0.0;
    };
    std::string goal;
    if (paths[i].ours) {
      std::string missed;
      for (int f = 0; f < 2; ++f)
        if (pair && times(f) < 10.0)
          missed += std::string(missed.empty() ? "" : ", ") + (f == 0 ? "1s" : "4s") + " < 10x libev";
      if (method == "aes-128-gcm" && fig[i][0] < 800 * mb)
        missed += std::string(missed.empty() ? "" : ", ") + "1s < 800 MB/s";
      goal = missed.empty() ? "met" : "missed: " + missed;
      if (!missed.empty()) all_met = false;
    }
    const std::string label = paths[i].name + (paths[i].ours   ? " (socks5>ss hop>ss listener)"
                                               : paths[i].peer ? " (ss-local>ss-server)"
                                                               : "");
    std::printf("%-30s | %9.1f %9.2f | %9.1f %9.2f | %9.0f %6.2f | %s\n", label.c_str(), fig[i][0] / mb, times(0),
                fig[i][1] / mb, times(1), fig[i][2], fig[0][2] > 0 ? fig[i][2] / fig[0][2] : 0, goal.c_str());
  }
  print_compare_failures(paths, run);
  std::printf("\ngoal for our paths: >= 10x the libev pair's throughput, >= 800 MB/s for one aes-128-gcm stream: %s\n",
              all_met ? "met" : "not met");
  std::fflush(stdout);

  (void)ours->shutdown();
  stop_children();
  return 0;
}
