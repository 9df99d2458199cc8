// Resident memory of our service through a burst of slow connections and
// after it: is what the burst held given back to the system once it ended?
//
// The service runs in a child process of its own (bench/child_service.hpp)
// with one `h2` listener. This process opens N connections (default 2,000)
// that trickle the HTTP/2 preface and an empty SETTINGS frame in small
// pieces, all open together, then closes them all. It prints the service's
// resident memory (VmRSS), the allocator's bytes in use (mallinfo2) and
// its descriptors at the start, at the peak and at a few points after the
// close. The goal: resident memory back within 20 MB of the start at the
// last point.
//
//   burst_memory [--connections N] [--settle S]
//   (S: seconds after the close of the last point, default 6)

#include "child_service.hpp"
#include "loopback.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using corvane_bench::loopback;
using corvane_bench::send_all;

std::string g_config;

int run_service(int port_out, int stop_in, std::size_t) {
  return corvane_bench::serve_in_child(g_config, "h2", port_out, stop_in);
}

struct Point {
  const char* name;
  corvane_bench::Usage usage;
  long in_use_kib;
};

void print_point(const Point& p, const Point& start) {
  std::printf("  %-22s %8ld KiB resident (%+8.1f MB)  %8ld KiB in use  %5ld descriptors\n", p.name, p.usage.rss_kib,
              static_cast<double>(p.usage.rss_kib - start.usage.rss_kib) * 1024 / 1e6, p.in_use_kib,
              p.usage.descriptors);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t connections = 2000;
  int settle = 6;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc) {
      connections = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: burst_memory [--connections N] [--settle S]\n");
      return 2;
    }
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < connections + 256) {
    connections = lim.rlim_max > 256 ? lim.rlim_max - 256 : 0;
    std::printf("descriptor limit %llu: %zu connections\n", static_cast<unsigned long long>(lim.rlim_max), connections);
  }

  // The handshake limit is longer than the trickle, so every connection is
  // still open at the peak.
  g_config =
      "version = 1\n[process]\nlog_level = \"error\"\n[timeouts]\nhandshake = \"60s\"\n\n[[listeners]]\n"
      "name = \"h2\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"h2\"]\nconnection_limit = " +
      std::to_string(connections + 64) + "\n";
  int answers = -1, commands = -1;
  const pid_t service = corvane_bench::spawn_child(answers, commands, run_service, connections);
  const std::uint16_t port = service > 0 ? corvane_bench::read_port(answers) : 0;
  if (port == 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const auto point = [&](const char* name) {
    return Point{name, corvane_bench::usage_of(service), corvane_bench::in_use_kib(commands, answers)};
  };
  std::printf("h2 burst: %zu connections trickling the preface, then closed\n", connections);
  const Point start = point("start");
  print_point(start, start);

  std::vector<int> open;
  open.reserve(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    if (s < 0) break;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      continue;
    }
    open.push_back(s);
  }
  // The preface and an empty SETTINGS frame, a few bytes per round.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string hello(kPreface);
  hello += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::size_t failed = 0;
  for (std::size_t at = 0; at < hello.size(); at += 6) {
    const std::size_t n = std::min<std::size_t>(6, hello.size() - at);
    for (int& s : open) {
      if (s >= 0 && !send_all(s, hello.data() + at, n)) {
        ::close(s);
        s = -1;
        ++failed;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);
  const Point peak = point("peak (all open)");
  print_point(peak, start);
  for (const int s : open) {
    if (s >= 0) ::close(s);
  }
  std::vector<Point> after;
  static const char* const kNames[] = {"1 s after the close", "3 s after the close", "last point"};
  const int at_s[] = {1, 3, settle};
  int waited = 0;
  for (int i = 0; i < 3; ++i) {
    if (at_s[i] <= waited) continue;
    std::this_thread::sleep_for(std::chrono::seconds(at_s[i] - waited));
    waited = at_s[i];
    after.push_back(point(kNames[i]));
    print_point(after.back(), start);
  }
  ::close(commands);
  int status = 0;
  ::waitpid(service, &status, 0);

  const Point& last = after.back();
  const double over_mb = static_cast<double>(last.usage.rss_kib - start.usage.rss_kib) * 1024 / 1e6;
  std::printf("connections: %zu opened, %zu failed while trickling; last point %d s after the close\n", open.size(),
              failed, waited);
  const bool met = failed == 0 && open.size() == connections && over_mb <= 20.0;
  std::printf("goal (resident within 20 MB of the start at the last point): %s (%+.1f MB)\n", met ? "met" : "not met",
              over_mb);
  return 0;
}
