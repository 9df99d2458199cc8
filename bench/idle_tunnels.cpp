// Many idle SOCKS5 tunnels held by our service: what each one costs.
//
// The service runs in a child process of its own (so that its descriptor
// count and resident memory are its own), an echo server in another. This
// process opens the tunnels one after another (handshake, CONNECT to the
// echo server, one echo), lets them sit idle, reads the service's resident
// memory and open descriptors, then checks that every tunnel still echoes.
//
//   idle_tunnels [--tunnels N]      (default 10000)
//
// Each tunnel needs a descriptor here, two in the service and one in the
// echo server; as root the descriptor limits are raised to fit, otherwise
// the tunnel count is cut to what the hard limit allows.

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "log/log.hpp"
#include "loopback.hpp"
#include "our_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane_bench::loopback;
using corvane_bench::recv_exact;
using corvane_bench::send_all;

using namespace std::chrono_literals;

// The limits every process of this run inherits.
std::size_t fit_descriptor_limit(std::size_t tunnels) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t wanted = static_cast<rlim_t>(tunnels * 2 + 1024);
  if (lim.rlim_max < wanted && ::geteuid() == 0) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return tunnels;
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max >= wanted) return tunnels;
  const std::size_t fit = lim.rlim_max > 1024 ? (lim.rlim_max - 1024) / 2 : 0;
  std::printf("descriptor limit %llu: %zu tunnels instead of %zu\n", static_cast<unsigned long long>(lim.rlim_max), fit,
              tunnels);
  return fit;
}

// Runs `body` in a child that dies with this process; it reports one port
// through a pipe and stays until `stop_fd` (its end of another pipe) closes.
pid_t spawn_child(int& port_fd, int& stop_fd, int (*body)(int port_out, int stop_in, std::size_t), std::size_t n) {
  int port_pipe[2];
  int stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    _exit(body(port_pipe[1], stop_pipe[0], n));
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  port_fd = port_pipe[0];
  stop_fd = stop_pipe[1];
  return pid;
}

std::uint16_t read_port(int fd) {
  std::uint16_t port = 0;
  if (::read(fd, &port, sizeof port) != sizeof port) return 0;
  return port;
}

int run_service(int port_out, int stop_in, std::size_t tunnels) {
  corvane::log::init_from_env("error");
  const std::string config =
      "version = 1\n[process]\nlog_level = \"error\"\n\n[[listeners]]\nname = \"socks\"\n"
      "bind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\nconnection_limit = " +
      std::to_string(tunnels + 64) + "\n";
  auto started = corvane_bench::start_our_service(config);
  if (!started) return 1;
  const std::uint16_t port = started->bound_addresses().listeners.begin()->second.port();
  if (::write(port_out, &port, sizeof port) != sizeof port) return 1;
  char c;
  while (::read(stop_in, &c, 1) < 0 && errno == EINTR) {}
  (void)started->shutdown();
  return 0;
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

struct Usage {
  long rss_kib = 0;
  long descriptors = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++u.descriptors;
  return u;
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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t tunnels = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tunnels") == 0 && i + 1 < argc) {
      tunnels = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: idle_tunnels [--tunnels N]\n");
      return 2;
    }
  }
  tunnels = fit_descriptor_limit(tunnels);
  if (tunnels == 0) return 1;

  int service_port_fd = -1, service_stop = -1, echo_port_fd = -1, echo_stop = -1;
  const pid_t service = spawn_child(service_port_fd, service_stop, run_service, tunnels);
  const pid_t echo = spawn_child(echo_port_fd, echo_stop, run_echo, tunnels);
  const std::uint16_t proxy_port = read_port(service_port_fd);
  const std::uint16_t echo_port = read_port(echo_port_fd);
  if (service < 0 || echo < 0 || proxy_port == 0 || echo_port == 0) {
    std::fprintf(stderr, "the service or the echo server did not start\n");
    return 1;
  }

  // A few tunnels first, so that the workers' threads and caches are in
  // the baseline rather than counted against the tunnels. They are held
  // open together: tunnels that come one at a time stay on one worker, and
  // every worker must have relayed.
  std::vector<int> warm;
  for (int i = 0; i < 64; ++i) {
    const int s = open_tunnel(proxy_port, echo_port);
    if (s >= 0) warm.push_back(s);
  }
  for (const int s : warm) ::close(s);
  std::this_thread::sleep_for(500ms);
  const Usage before = usage_of(service);

  std::vector<int> open;
  open.reserve(tunnels);
  std::size_t failed_open = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < tunnels; ++i) {
    const int s = open_tunnel(proxy_port, echo_port);
    if (s < 0) {
      ++failed_open;
      continue;
    }
    open.push_back(s);
  }
  const double open_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  const Usage held = usage_of(service);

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
  ::close(service_stop);
  ::close(echo_stop);
  int status = 0;
  ::waitpid(service, &status, 0);
  ::waitpid(echo, &status, 0);

  const double n = static_cast<double>(open.size());
  const double fds = n > 0 ? static_cast<double>(held.descriptors - before.descriptors) / n : 0;
  const double kib = n > 0 ? static_cast<double>(held.rss_kib - before.rss_kib) / n : 0;
  std::printf("tunnels: %zu opened in %.1f s, %zu failed to open, %zu failed the echo check\n", open.size(), open_secs,
              failed_open, failed_echo);
  std::printf("service: %ld descriptors and %ld KiB resident before, %ld and %ld KiB with the tunnels idle\n",
              before.descriptors, before.rss_kib, held.descriptors, held.rss_kib);
  std::printf("per tunnel: %.2f descriptors, %.1f KiB resident\n", fds, kib);
  const bool met = failed_open == 0 && failed_echo == 0 && open.size() == tunnels && fds <= 2.0 && kib <= 32.0;
  std::printf("goal (no error, <= 2 descriptors and <= 32 KiB per tunnel): %s\n", met ? "met" : "not met");
  return 0;
}
