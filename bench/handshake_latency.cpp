// How long one user waits on each step of a new connection: one client,
// exchanges one after another, through our SOCKS5 and HTTP CONNECT
// listeners and through microsocks (SOCKS5) and tinyproxy (HTTP CONNECT),
// interleaved exchange by exchange so that a change in the machine's load
// falls on every path alike. Each exchange is timed step by step:
//   connect   the TCP connect to the proxy;
//   greeting  SOCKS5 method offer to method reply (none for CONNECT);
//   request   SOCKS5 request or CONNECT head to the reply, which includes
//             the proxy's connect to the target;
//   echo      32 bytes out to the threaded echo target and back;
//   close     half-close to the end of stream coming back.
// The table shows the median of each step and of the whole exchange, in
// microseconds, direct loopback beside for scale; the goal column asks our
// total at most 0.8 times the peer's of the same kind and no step slower
// than the peer's same step.
//
//   handshake_latency [--exchanges N] [--warmup N] [--only NAME]...
//
// --only keeps the named paths (direct, ours-socks5, ours-http,
// microsocks, tinyproxy), for a profile of one of them.

#include "harness.hpp"
#include "log/log.hpp"
#include "our_service.hpp"
#include "peers.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace corvane_bench;

constexpr int kSteps = 5;
constexpr const char* kStepName[kSteps] = {"connect", "greeting", "request", "echo", "close"};
constexpr double kTotalGoal = 0.8;

using Micros = std::array<double, kSteps>;

double micros_since(Clock::time_point& mark) {
  const auto now = Clock::now();
  const double us = std::chrono::duration<double, std::micro>(now - mark).count();
  mark = now;
  return us;
}

// One exchange through `path` to the echo target, each step's time in
// `out` (a step the path does not have is 0). False when a step fails.
bool timed_exchange(const Path& path, std::uint16_t target, Micros& out) {
  out = {};
  auto mark = Clock::now();
  Fd s = connect_to(path.kind == Kind::Direct ? loopback(target) : path.proxy, true);
  if (!s) return false;
  out[0] = micros_since(mark);
  if (path.kind == Kind::Socks5) {
    const unsigned char hello[3] = {5, 1, 0};
    unsigned char choice[2];
    if (!send_all(s.fd, hello, sizeof hello) || !recv_exact(s.fd, choice, 2) || choice[0] != 5 || choice[1] != 0)
      return false;
    out[1] = micros_since(mark);
    const unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xff)};
    unsigned char reply[10];
    // Both peers and ours answer a literal IPv4 request with an IPv4 bound
    // address: ten bytes.
    if (!send_all(s.fd, request, sizeof request) || !recv_exact(s.fd, reply, sizeof reply) || reply[1] != 0 ||
        reply[3] != 1)
      return false;
    out[2] = micros_since(mark);
  } else if (path.kind == Kind::Http) {
    char request[128];
    const int len = std::snprintf(request, sizeof request,
                                  "CONNECT 127.0.0.1:%u HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", target, target);
    if (!send_all(s.fd, request, static_cast<std::size_t>(len))) return false;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
      if (r <= 0 || head.size() > 8192) return false;
      head.append(buf, static_cast<std::size_t>(r));
    }
    if (head.size() < 12 || head.compare(9, 3, "200") != 0 || head.size() != head.find("\r\n\r\n") + 4) return false;
    out[2] = micros_since(mark);
  }
  char data[kExchangeBytes];
  std::memset(data, 'e', sizeof data);
  char back[kExchangeBytes];
  if (!send_all(s.fd, data, sizeof data) || !recv_exact(s.fd, back, sizeof back) ||
      std::memcmp(data, back, sizeof back) != 0)
    return false;
  out[3] = micros_since(mark);
  ::shutdown(s.fd, SHUT_WR);
  char rest;
  if (::recv(s.fd, &rest, 1, 0) != 0) return false;
  out[4] = micros_since(mark);
  return true;
}

struct Options {
  int exchanges = 300;
  int warmup = 30;
  std::vector<std::string> only;
  bool wanted(const std::string& name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "handshake_latency: %s\nusage: handshake_latency [--exchanges N] [--warmup N] [--only NAME]...\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const std::string value = argv[++i];
    const int v = std::atoi(value.c_str());
    if (a == "--only") {
      o.only.push_back(value);
    } else if (a == "--exchanges") {
      if (v <= 0) usage("--exchanges must be positive");
      o.exchanges = v;
    } else if (a == "--warmup") {
      if (v < 0) usage("--warmup must not be negative");
      o.warmup = v;
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  return o;
}

std::unique_ptr<corvane::embed::EmbeddedService> start_ours(std::vector<Path>& paths) {
  corvane::log::init_from_env("error");
  auto started = start_our_service(R"(version = 1
[process]
log_level = "error"

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]
)");
  if (!started) return nullptr;
  for (const auto& [name, ep] : started->bound_addresses().listeners) {
    Path p;
    p.name = name == "socks" ? "ours-socks5" : "ours-http";
    p.kind = name == "socks" ? Kind::Socks5 : Kind::Http;
    p.proxy = loopback(ep.port());
    p.ours = true;
    paths.push_back(p);
  }
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  guard_children();
  const Options opt = parse(argc, argv);

  Echo echo;
  std::vector<Path> paths;
  Path direct;
  direct.name = "direct";
  if (opt.wanted(direct.name)) paths.push_back(direct);
  std::vector<Path> mine;
  auto ours = start_ours(mine);
  if (!ours) return 1;
  for (const auto& p : mine)
    if (opt.wanted(p.name)) paths.push_back(p);
  // The service takes SIGINT and SIGTERM for its own shutdown; here they
  // must still take the children down.
  kill_children_on_signals();

  const auto dir = std::filesystem::temp_directory_path() / ("corvane-handshake-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"microsocks", "tinyproxy"}) {
    if (!opt.wanted(name)) continue;
    auto peer = start_peer(name, dir, Targets{0, echo.port(0)});
    if (!peer) {
      std::printf("%s: not installed, skipped\n", name);
      continue;
    }
    if (peer->pid > 0) paths.push_back(peer->path);
  }

  std::vector<std::array<std::vector<double>, kSteps>> steps(paths.size());
  std::vector<std::vector<double>> totals(paths.size());
  std::vector<int> failures(paths.size(), 0);
  const std::string load_before = loadavg();
  for (int n = -opt.warmup; n < opt.exchanges; ++n) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Micros m;
      const bool ok = timed_exchange(paths[i], echo.port(static_cast<std::size_t>(n + opt.warmup)), m);
      if (n < 0) continue;
      if (!ok) {
        ++failures[i];
        continue;
      }
      double total = 0;
      for (int k = 0; k < kSteps; ++k) {
        steps[i][static_cast<std::size_t>(k)].push_back(m[static_cast<std::size_t>(k)]);
        total += m[static_cast<std::size_t>(k)];
      }
      totals[i].push_back(total);
    }
  }
  const std::string load_after = loadavg();

  std::vector<Micros> med(paths.size());
  std::vector<double> total(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t k = 0; k < kSteps; ++k) med[i][k] = pick(steps[i][k], false);
    total[i] = pick(totals[i], false);
  }

  std::printf(
      "\nmedian of %d sequential exchanges per path (after %d warm-up), one client, TCP_NODELAY, "
      "%zu-byte echo, microseconds\n",
      opt.exchanges, opt.warmup, kExchangeBytes);
  std::printf("load average before: %s, after: %s\n\n", load_before.c_str(), load_after.c_str());
  std::printf("%-12s %-6s |", "path", "kind");
  for (const char* s : kStepName) std::printf(" %8s", s);
  std::printf(" | %8s | %s\n", "total", "goal");
  bool all_met = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string goal;
    if (paths[i].ours) {
      std::string missed;
      bool compared = false;
      for (std::size_t j = 0; j < paths.size(); ++j) {
        if (!paths[j].peer || paths[j].kind != paths[i].kind || totals[j].empty()) continue;
        compared = true;
        auto miss = [&missed](const std::string& what) { missed += (missed.empty() ? "" : ", ") + what; };
        if (totals[i].empty() || total[i] > total[j] * kTotalGoal)
          miss("total > " + std::to_string(kTotalGoal).substr(0, 3) + "x " + paths[j].name);
        for (std::size_t k = 0; k < kSteps; ++k)
          if (med[i][k] > med[j][k]) miss(std::string(kStepName[k]) + " > " + paths[j].name);
      }
      goal = !compared ? "no peer" : missed.empty() ? "met" : "missed: " + missed;
      if (!compared || !missed.empty()) all_met = false;
    }
    std::printf("%-12s %-6s |", paths[i].name.c_str(), kind_name(paths[i].kind));
    for (std::size_t k = 0; k < kSteps; ++k) {
      const bool has_step = !(k == 1 && paths[i].kind != Kind::Socks5) && !(k == 2 && paths[i].kind == Kind::Direct);
      if (has_step)
        std::printf(" %8.1f", med[i][k]);
      else
        std::printf(" %8s", "-");
    }
    std::printf(" | %8.1f | %s\n", total[i], goal.c_str());
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (failures[i] > 0) std::printf("%s: %d failed exchanges\n", paths[i].name.c_str(), failures[i]);
  std::printf(
      "\ngoal for our paths: total <= %.1fx the peer of their kind (microsocks, tinyproxy), no step slower "
      "than the peer's: %s\n",
      kTotalGoal, all_met ? "met" : "not met");
  std::fflush(stdout);

  (void)ours->shutdown();
  stop_children();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
