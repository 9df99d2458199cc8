// Many idle tunnels held by our service: what each relay costs.
//
// The service runs in a child process of its own (so that its descriptor
// count and resident memory are its own), an echo server in another. This
// process opens the tunnels one after another (handshake, CONNECT to the
// echo server, one echo; with --bulk a transfer each way first), lets them
// sit idle, reads the service's resident memory and open descriptors, then
// checks that every tunnel still echoes. Three rows:
//   - socks5: SOCKS5 tunnels into the service, one relay each;
//   - shadowsocks: tunnels into the service's Shadowsocks listener, one
//     relay each (a second service, not measured, turns this process's
//     SOCKS5 into Shadowsocks);
//   - socks5-via-ss: SOCKS5 tunnels through an ss:// hop into the same
//     service's Shadowsocks listener, two relays each.
//
//   idle_tunnels [--tunnels N] [--ss-tunnels N] [--bulk KIB] [--settle S] [--only ROW]
//   (defaults: 10000 SOCKS5 tunnels, 1000 for each Shadowsocks row, 256 KiB
//   each way on the Shadowsocks rows and none on the SOCKS5 row unless
//   --bulk is given; the tunnels sit idle S seconds, default 3, before they
//   are measured)
//
// Each relay needs two descriptors in the service, and each tunnel one
// here and one in the echo server; as root the descriptor limits are raised
// to fit, otherwise the tunnel count is cut to what the hard limit allows.

#include "child_service.hpp"
#include "harness.hpp"
#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using corvane_bench::loopback;
using corvane_bench::read_port;
using corvane_bench::recv_exact;
using corvane_bench::send_all;
using corvane_bench::spawn_child;
using corvane_bench::Usage;
using corvane_bench::usage_of;

using namespace std::chrono_literals;

constexpr const char* kSsMethod = "chacha20-ietf-poly1305";
constexpr const char* kSsPassword = "bench-idle-pw";

// What a child service runs: set before the fork, so the child has it.
std::string g_config;
std::string g_report_listener;
// How long the tunnels sit idle before they are measured.
int g_settle_s = 3;

// The limits every process of this run inherits; `per_tunnel` descriptors
// in the busiest process.
std::size_t fit_descriptor_limit(std::size_t tunnels, std::size_t per_tunnel) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t wanted = static_cast<rlim_t>(tunnels * per_tunnel + 1024);
  if (lim.rlim_max < wanted && ::geteuid() == 0) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return tunnels;
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max >= wanted) return tunnels;
  const std::size_t fit = lim.rlim_max > 1024 ? (lim.rlim_max - 1024) / per_tunnel : 0;
  std::printf("descriptor limit %llu: %zu tunnels instead of %zu\n", static_cast<unsigned long long>(lim.rlim_max), fit,
              tunnels);
  return fit;
}

// Runs g_config and reports the port of g_report_listener.
int run_service(int port_out, int stop_in, std::size_t) {
  return corvane_bench::serve_in_child(g_config, g_report_listener, port_out, stop_in);
}

// One thread, one epoll: echoes whatever arrives on any connection.
int run_echo(int port_out, int stop_in, std::size_t) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) return 1;
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  ev.data.fd = stop_in;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_in, &ev);
  if (::write(port_out, &port, sizeof port) != sizeof port) return 1;
  char buf[4096];
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_in) return 0;
      if (fd == ls) {
        for (;;) {
          const int c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        continue;
      }
      // Echoes are tiny; a full send buffer does not happen here.
      (void)::send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL);
    }
  }
}

// A listener's TOML.
std::string listener_toml(const std::string& name, const std::string& bind, const char* protocol, std::size_t limit) {
  std::string t = "\n[[listeners]]\nname = \"" + name + "\"\nbind = \"" + bind + "\"\nprotocols = [\"" + protocol +
                  "\"]\nconnection_limit = " + std::to_string(limit) + "\n";
  if (std::string_view(protocol) == "shadowsocks") {
    t += std::string("[listeners.shadowsocks]\nmethod = \"") + kSsMethod + "\"\npassword = \"" + kSsPassword + "\"\n";
  }
  return t;
}

// An entry listener whose traffic goes through an ss:// hop at `ss_port`;
// everything else goes out directly.
std::string via_ss_toml(const std::string& entry, std::uint16_t ss_port) {
  return std::string("\n[[upstreams]]\nid = \"ss\"\nuri = \"ss://") + kSsMethod + ":" + kSsPassword +
         "@127.0.0.1:" + std::to_string(ss_port) +
         "\"\n\n[[upstream_groups]]\nid = \"via-ss\"\nmembers = [\"ss\"]\n\n[[rules]]\nid = \"entry\"\n"
         "match = { listener = \"" +
         entry + "\" }\nupstream_group = \"via-ss\"\n\n[routing]\ndefault = \"direct\"\n";
}

constexpr const char* kHead = "version = 1\n[process]\nlog_level = \"error\"\n";

// Moves `kib` KiB each way in 16 KiB rounds (the echo server sends back
// what each round brought).
bool bulk(int s, std::size_t kib) {
  static const std::vector<char> round(16 * 1024, 'b');
  std::vector<char> back(round.size());
  for (std::size_t done = 0; done < kib * 1024; done += round.size()) {
    if (!send_all(s, round.data(), round.size()) || !recv_exact(s, back.data(), back.size())) return false;
  }
  return true;
}

int open_tunnel(std::uint16_t proxy, std::uint16_t echo) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in a = loopback(proxy);
  const unsigned char hello[3] = {5, 1, 0};
  const unsigned char request[10] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(echo >> 8), static_cast<unsigned char>(echo & 0xff)};
  unsigned char reply[10];
  char ping[32];
  std::memset(ping, 'p', sizeof ping);
  char back[32];
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || !send_all(s, hello, 3) ||
      !recv_exact(s, reply, 2) || reply[1] != 0 || !send_all(s, request, 10) || !recv_exact(s, reply, 10) ||
      reply[1] != 0 || !send_all(s, ping, sizeof ping) || !recv_exact(s, back, sizeof back) ||
      std::memcmp(ping, back, sizeof ping) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

struct Row {
  const char* name;
  std::size_t tunnels;
  std::size_t relays;  // relays per tunnel in the measured service
  std::size_t bulk_kib;
};

// Opens the row's tunnels, measures, checks; true when the goal is met.
bool run_row(const Row& row) {
  std::printf("\n== %s: %zu tunnels, %zu relay(s) each, %zu KiB each way first\n", row.name, row.tunnels, row.relays,
              row.bulk_kib);
  const std::size_t tunnels = fit_descriptor_limit(row.tunnels, 2 * row.relays + 1);
  if (tunnels == 0) return false;
  const std::size_t limit = tunnels + 64;

  int echo_port_fd = -1, echo_stop = -1;
  const pid_t echo = spawn_child(echo_port_fd, echo_stop, run_echo, tunnels);
  const std::uint16_t echo_port = read_port(echo_port_fd);

  const std::string row_name = row.name;
  g_config = kHead;
  if (row_name == "socks5") {
    g_config += listener_toml("entry", "127.0.0.1:0", "socks5", limit);
    g_report_listener = "entry";
  } else if (row_name == "shadowsocks") {
    g_config += listener_toml("ss", "127.0.0.1:0", "shadowsocks", limit);
    g_report_listener = "ss";
  } else {
    const std::uint16_t ss_port = corvane_bench::free_port();
    g_config += listener_toml("entry", "127.0.0.1:0", "socks5", limit);
    g_config += listener_toml("ss", "127.0.0.1:" + std::to_string(ss_port), "shadowsocks", limit);
    g_config += via_ss_toml("entry", ss_port);
    g_report_listener = "entry";
  }
  int service_port_fd = -1, service_stop = -1;
  const pid_t service = spawn_child(service_port_fd, service_stop, run_service, tunnels);
  std::uint16_t proxy_port = read_port(service_port_fd);

  // The Shadowsocks listener row: a front service (not measured) takes this
  // process's SOCKS5 and speaks Shadowsocks to the measured one.
  pid_t front = -1;
  int front_stop = -1;
  if (row_name == "shadowsocks" && proxy_port != 0) {
    g_config =
        std::string(kHead) + listener_toml("entry", "127.0.0.1:0", "socks5", limit) + via_ss_toml("entry", proxy_port);
    g_report_listener = "entry";
    int front_port_fd = -1;
    front = spawn_child(front_port_fd, front_stop, run_service, tunnels);
    proxy_port = read_port(front_port_fd);
  }
  if (service < 0 || echo < 0 || proxy_port == 0 || echo_port == 0) {
    std::fprintf(stderr, "the service or the echo server did not start\n");
    return false;
  }

  // A few tunnels first, so that the workers' threads and caches are in
  // the baseline rather than counted against the tunnels. They are held
  // open together: tunnels that come one at a time stay on one worker, and
  // every worker must have relayed.
  std::vector<int> warm;
  for (int i = 0; i < 64; ++i) {
    const int s = open_tunnel(proxy_port, echo_port);
    if (s >= 0 && (row.bulk_kib == 0 || bulk(s, row.bulk_kib))) warm.push_back(s);
  }
  for (const int s : warm) ::close(s);
  std::this_thread::sleep_for(500ms);
  const Usage before = usage_of(service);
  const long before_in_use = corvane_bench::in_use_kib(service_stop, service_port_fd);

  std::vector<int> open;
  open.reserve(tunnels);
  std::size_t failed_open = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < tunnels; ++i) {
    const int s = open_tunnel(proxy_port, echo_port);
    if (s < 0 || (row.bulk_kib > 0 && !bulk(s, row.bulk_kib))) {
      if (s >= 0) ::close(s);
      ++failed_open;
      continue;
    }
    open.push_back(s);
  }
  const double open_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(g_settle_s));
  const Usage held = usage_of(service);
  const long held_in_use = corvane_bench::in_use_kib(service_stop, service_port_fd);

  std::size_t failed_echo = 0;
  for (const int s : open) {
    char ping[16];
    std::memset(ping, 'q', sizeof ping);
    char back[16];
    if (!send_all(s, ping, sizeof ping) || !recv_exact(s, back, sizeof back) ||
        std::memcmp(ping, back, sizeof ping) != 0)
      ++failed_echo;
  }
  for (const int s : open) ::close(s);
  int status = 0;
  if (front > 0) {
    ::close(front_stop);
    ::waitpid(front, &status, 0);
  }
  ::close(service_stop);
  ::close(echo_stop);
  ::waitpid(service, &status, 0);
  ::waitpid(echo, &status, 0);

  const double relays = static_cast<double>(open.size() * row.relays);
  const double fds = relays > 0 ? static_cast<double>(held.descriptors - before.descriptors) / relays : 0;
  const double kib = relays > 0 ? static_cast<double>(held.rss_kib - before.rss_kib) / relays : 0;
  std::printf("tunnels: %zu opened in %.1f s, %zu failed to open, %zu failed the echo check\n", open.size(), open_secs,
              failed_open, failed_echo);
  std::printf("service: %ld descriptors and %ld KiB resident before, %ld and %ld KiB with the tunnels idle\n",
              before.descriptors, before.rss_kib, held.descriptors, held.rss_kib);
  std::printf("service: %ld KiB in use (mallinfo2) before, %ld KiB with the tunnels idle %d s\n", before_in_use,
              held_in_use, g_settle_s);
  std::printf("per relay: %.2f descriptors, %.1f KiB resident\n", fds, kib);
  if (!open.empty()) {
    const double n = static_cast<double>(open.size());
    std::printf("per tunnel: %.1f KiB resident, %.1f KiB in use\n",
                static_cast<double>(held.rss_kib - before.rss_kib) / n,
                static_cast<double>(held_in_use - before_in_use) / n);
  }
  const bool met = failed_open == 0 && failed_echo == 0 && open.size() == tunnels && fds <= 2.0 && kib <= 32.0;
  std::printf("goal (no error, <= 2 descriptors and <= 32 KiB per idle relay): %s\n", met ? "met" : "not met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t tunnels = 10000;
  std::size_t ss_tunnels = 1000;
  std::optional<std::size_t> bulk_kib;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tunnels") == 0 && i + 1 < argc) {
      tunnels = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--ss-tunnels") == 0 && i + 1 < argc) {
      ss_tunnels = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--bulk") == 0 && i + 1 < argc) {
      bulk_kib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      g_settle_s = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: idle_tunnels [--tunnels N] [--ss-tunnels N] [--bulk KIB] [--settle S] "
                   "[--only socks5|shadowsocks|socks5-via-ss]\n");
      return 2;
    }
  }
  const Row rows[] = {
      {"socks5", tunnels, 1, bulk_kib.value_or(0)},
      {"shadowsocks", ss_tunnels, 1, bulk_kib.value_or(256)},
      {"socks5-via-ss", ss_tunnels, 2, bulk_kib.value_or(256)},
  };
  for (const Row& row : rows) {
    if (!only.empty() && only != row.name) continue;
    run_row(row);
  }
  return 0;
}
