// Resident memory of our service through a burst of slow connections and
// after it: is what the burst held given back to the system once it ended?
//
// The service runs in a child process of its own (bench/child_service.hpp)
// with one listener. This process opens N connections (default 2,000), all
// open together, that trickle their first bytes in small pieces, then
// closes them all. Rows: `h2` (the HTTP/2 preface and an empty SETTINGS
// frame) and `trojan` (a TLS handshake, then the start of a Trojan
// request; the certificate is made with openssl for the run). It prints
// the service's resident memory (VmRSS), the allocator's bytes in use
// (mallinfo2) and its descriptors at the start, at the peak and at a few
// points after the close. The goal: resident memory back within 20 MB of the start at the
// last point.
//
// Row `udp`: A SOCKS5 UDP associations (default 1,000, spread over
// listeners of 250 each), every one with two flows to two UDP echoes that
// have answered, then every control connection and client socket closed;
// R rounds (default 3) in the same service.
//
// Row `ss_udp`: C clients (default 500) of a standalone Shadowsocks UDP
// relay (`shadowsocks_udp`), every one with two flows to the two echoes
// that have answered, then every client socket closed; the sessions end
// by the relay's idle sweep (idle_timeout 2 s: within 4 s of the close),
// and the points are taken from then on. R rounds in the same service.
//
//   burst_memory [--connections N] [--associations A] [--clients C] [--rounds R] [--settle S]
//                [--only h2|trojan|udp|ss_udp]
//   (S: seconds after the close of the last point, default 6)

#include "child_service.hpp"
#include "loopback.hpp"
#include "ss_udp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using corvane_bench::free_udp_port;
using corvane_bench::loopback;
using corvane_bench::send_all;
namespace fs = std::filesystem;

std::string g_config;

std::vector<std::string> g_listeners{"l"};

int run_service(int port_out, int stop_in, std::size_t) {
  return corvane_bench::serve_in_child(g_config, g_listeners, port_out, stop_in);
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

// A row's verdict, printed: everything was served and resident memory at
// the last point is within 20 MB of the start.
bool goal_met(const Point& start, const Point& last, bool all_served) {
  const double over_mb = static_cast<double>(last.usage.rss_kib - start.usage.rss_kib) * 1024 / 1e6;
  const bool met = all_served && over_mb <= 20.0;
  std::printf("goal (resident within 20 MB of the start at the last point): %s (%+.1f MB)\n", met ? "met" : "not met",
              over_mb);
  return met;
}

// The points 1 s and 3 s after the close and `settle` s after it, each
// printed; `waited` is set to the last one's second.
template <class PointOf>
std::vector<Point> points_after_close(const PointOf& point, const Point& start, int settle, int& waited) {
  std::vector<Point> after;
  static const char* const kNames[] = {"1 s after the close", "3 s after the close", "last point"};
  const int at_s[] = {1, 3, settle};
  waited = 0;
  for (int i = 0; i < 3; ++i) {
    if (at_s[i] <= waited) continue;
    std::this_thread::sleep_for(std::chrono::seconds(at_s[i] - waited));
    waited = at_s[i];
    after.push_back(point(kNames[i]));
    print_point(after.back(), start);
  }
  return after;
}

// Makes a CA and a certificate for localhost with the openssl program.
struct Pki {
  fs::path dir;
  std::string cert, key;
  ~Pki() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

bool make_pki(Pki& pki) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-burst-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return false;
  pki.dir = tmpl;
  pki.cert = (pki.dir / "server.pem").string();
  pki.key = (pki.dir / "server.key").string();
  const std::string cmd = "cd '" + pki.dir.string() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout server.key -out server.pem -days 2 -subj /CN=localhost";
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

// One slow client: a socket, under TLS for the trojan row.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  bool send(const char* p, std::size_t n) {
    if (!ssl) return send_all(fd, p, n);
    return SSL_write(ssl, p, static_cast<int>(n)) == static_cast<int>(n);
  }
  void close() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    fd = -1;
  }
};

// Runs one row; true when its goal is met.
bool run_row(const std::string& row, std::size_t connections, int settle) {
  Pki pki;
  std::string listener =
      "\n[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:0\"\nconnection_limit = " + std::to_string(connections + 64) +
      "\n";
  // What each client trickles: the HTTP/2 preface and an empty SETTINGS
  // frame, or the start of a Trojan request (the password's hash).
  std::string hello;
  SSL_CTX* tls = nullptr;
  if (row == "h2") {
    listener += "protocols = [\"h2\"]\n";
    hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    hello += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  } else {
    if (!make_pki(pki)) {
      std::fprintf(stderr, "burst_memory: could not make a certificate with openssl\n");
      return false;
    }
    listener += "protocols = [\"trojan\"]\ntls = { cert = \"" + pki.cert + "\", key = \"" + pki.key +
                "\" }\n[listeners.trojan]\npassword = \"bench-burst-pw\"\n";
    hello = std::string(32, '0');
    tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
  }
  // The handshake limit is longer than the trickle, so every connection is
  // still open at the peak.
  g_config = "version = 1\n[process]\nlog_level = \"error\"\n[timeouts]\nhandshake = \"60s\"\n" + listener;
  g_listeners = {"l"};
  int answers = -1, commands = -1;
  const pid_t service = corvane_bench::spawn_child(answers, commands, run_service, connections);
  const std::uint16_t port = service > 0 ? corvane_bench::read_port(answers) : 0;
  if (port == 0) {
    std::fprintf(stderr, "the service did not start\n");
    return false;
  }
  std::this_thread::sleep_for(500ms);
  const auto point = [&](const char* name) {
    return Point{name, corvane_bench::usage_of(service), corvane_bench::in_use_kib(commands, answers)};
  };
  std::printf("\n== %s: %zu slow connections, all open together, then closed\n", row.c_str(), connections);
  const Point start = point("start");
  print_point(start, start);

  std::vector<Client> open;
  open.reserve(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    Client c;
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c.fd < 0) break;
    const sockaddr_in a = loopback(port);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      c.close();
      continue;
    }
    if (tls) {
      c.ssl = SSL_new(tls);
      SSL_set_fd(c.ssl, c.fd);
      if (SSL_connect(c.ssl) != 1) {
        c.close();
        continue;
      }
    }
    open.push_back(c);
  }
  const std::size_t opened = open.size();
  std::size_t failed = 0;
  for (std::size_t at = 0; at < hello.size(); at += 6) {
    const std::size_t n = std::min<std::size_t>(6, hello.size() - at);
    for (Client& c : open) {
      if (c.fd >= 0 && !c.send(hello.data() + at, n)) {
        c.close();
        ++failed;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);
  const Point peak = point("peak (all open)");
  print_point(peak, start);
  for (Client& c : open) c.close();
  if (tls) SSL_CTX_free(tls);
  int waited = 0;
  const std::vector<Point> after = points_after_close(point, start, settle, waited);
  ::close(commands);
  int status = 0;
  ::waitpid(service, &status, 0);

  std::printf("connections: %zu opened, %zu failed while trickling; last point %d s after the close\n", opened, failed,
              waited);
  return goal_met(start, after.back(), failed == 0 && opened == connections);
}

// Two UDP echoes on one thread: each answers every datagram to its sender.
struct Echoes {
  int fds[2] = {-1, -1};
  std::uint16_t ports[2] = {0, 0};
  std::atomic<bool> stop{false};
  std::thread thread;

  Echoes() {
    for (int i = 0; i < 2; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
      int n = 8 << 20;
      ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
      sockaddr_in a = loopback(0);
      ::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len);
      ports[i] = ntohs(a.sin_port);
    }
    thread = std::thread([this] {
      std::vector<char> buf(65536);
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      while (!stop) {
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          const ssize_t n =
              ::recvfrom(fds[i], buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n >= 0)
            ::sendto(fds[i], buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
  }
  ~Echoes() {
    stop = true;
    thread.join();
    for (int fd : fds) ::close(fd);
  }
};

// One association's client: its control connection and its UDP socket.
struct UdpClient {
  int control = -1;
  int udp = -1;
  std::uint16_t relay = 0;
  void close() {
    if (udp >= 0) ::close(udp);
    if (control >= 0) ::close(control);
    udp = control = -1;
  }
};

bool associate(std::uint16_t proxy, UdpClient& c) {
  c.control = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(proxy);
  if (c.control < 0 || ::connect(c.control, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return false;
  const unsigned char greet[] = {5, 1, 0};
  const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char method[2], reply[10];
  if (!send_all(c.control, greet, 3) || !corvane_bench::recv_exact(c.control, method, 2) ||
      !send_all(c.control, req, sizeof req) || !corvane_bench::recv_exact(c.control, reply, 10) || reply[1] != 0)
    return false;
  c.relay = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
  c.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self = loopback(0);
  if (c.udp < 0 || ::bind(c.udp, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return false;
  const sockaddr_in relay = loopback(c.relay);
  if (::connect(c.udp, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) return false;
  timeval tv{2, 0};
  ::setsockopt(c.udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return true;
}

// Sends one datagram to each echo through the association.
void send_to_echoes(const UdpClient& c, const Echoes& echoes) {
  for (std::uint16_t port : echoes.ports) {
    unsigned char d[10 + 64] = {
        0, 0, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
    std::memset(d + 10, 'u', 64);
    (void)::send(c.udp, d, sizeof d, 0);
  }
}

bool run_udp_row(std::size_t associations, int rounds, int settle) {
  constexpr std::size_t kPerListener = 250;
  const std::size_t listeners = std::max<std::size_t>(1, (associations + kPerListener - 1) / kPerListener);
  g_listeners.clear();
  g_config = "version = 1\n[process]\nlog_level = \"error\"\n";
  for (std::size_t i = 0; i < listeners; ++i) {
    g_listeners.push_back("l" + std::to_string(i));
    g_config += "\n[[listeners]]\nname = \"" + g_listeners.back() +
                "\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\nconnection_limit = " +
                std::to_string(kPerListener + 64) +
                "\n[listeners.udp]\nmax_associations_global = " + std::to_string(associations + 64) + "\n";
  }
  Echoes echoes;
  int answers = -1, commands = -1;
  const pid_t service = corvane_bench::spawn_child(answers, commands, run_service, associations);
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; service > 0 && i < listeners; ++i) ports.push_back(corvane_bench::read_port(answers));
  if (ports.size() != listeners || std::find(ports.begin(), ports.end(), 0) != ports.end()) {
    std::fprintf(stderr, "the service did not start\n");
    return false;
  }
  std::this_thread::sleep_for(500ms);
  const auto point = [&](const char* name) {
    return Point{name, corvane_bench::usage_of(service), corvane_bench::in_use_kib(commands, answers)};
  };
  std::printf("\n== udp: %zu associations over %zu listeners, 2 flows each, all open together, then closed\n",
              associations, listeners);
  const Point start = point("start");
  print_point(start, start);

  // Rounds in one service: what one round gave back must stay given back.
  std::size_t refused = 0, answered = 0;
  std::vector<Point> after;
  int waited = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::printf(" round %d\n", round);
    std::vector<UdpClient> clients(associations);
    for (std::size_t i = 0; i < associations; ++i) {
      if (!associate(ports[i % listeners], clients[i])) {
        clients[i].close();
        ++refused;
        continue;
      }
      send_to_echoes(clients[i], echoes);
    }
    for (auto& c : clients) {
      if (c.udp < 0) continue;
      unsigned char in[256];
      for (int k = 0; k < 2; ++k)
        if (::recv(c.udp, in, sizeof in, 0) > 0) ++answered;
    }
    std::this_thread::sleep_for(1s);
    const Point peak = point("peak (all open)");
    print_point(peak, start);
    for (auto& c : clients) c.close();
    after = points_after_close(point, start, settle, waited);
  }
  ::close(commands);
  int status = 0;
  ::waitpid(service, &status, 0);

  const std::size_t all = associations * static_cast<std::size_t>(rounds);
  std::printf("associations: %zu opened, %zu refused; answers %zu of %zu; last point %d s after the last close\n",
              all - refused, refused, answered, 2 * (all - refused), waited);
  return goal_met(start, after.back(), refused == 0 && answered == 2 * all);
}

bool run_ss_udp_row(std::size_t clients, int rounds, int settle) {
  const std::uint16_t relay = free_udp_port();
  const std::string password = "bench-burst-ss-pw";
  g_listeners = {"ss"};
  g_config =
      "version = 1\n[process]\nlog_level = \"error\"\n[[listeners]]\nname = \"ss\"\nbind = "
      "\"127.0.0.1:0\"\nprotocols = [\"shadowsocks\"]\n[listeners.shadowsocks]\nmethod = \"" +
      std::string(corvane_bench::SsUdpSealer::kMethodName) + "\"\npassword = \"" + password +
      "\"\n[listeners.udp]\nmode = \"shadowsocks_udp\"\nbind = \"127.0.0.1:" + std::to_string(relay) +
      "\"\nidle_timeout = \"2s\"\ntarget_idle_timeout = \"2s\"\nmax_associations_global = " +
      std::to_string(2 * clients + 64) + "\n";
  const corvane_bench::SsUdpSealer sealer(password);
  Echoes echoes;
  int answers = -1, commands = -1;
  const pid_t service = corvane_bench::spawn_child(answers, commands, run_service, clients);
  if (service <= 0 || corvane_bench::read_port(answers) == 0) {
    std::fprintf(stderr, "the service did not start\n");
    return false;
  }
  std::this_thread::sleep_for(500ms);
  const auto point = [&](const char* name) {
    return Point{name, corvane_bench::usage_of(service), corvane_bench::in_use_kib(commands, answers)};
  };
  std::printf("\n== ss_udp: %zu clients of a shadowsocks_udp relay, 2 flows each, all open together, then ended\n",
              clients);
  const Point start = point("start");
  print_point(start, start);

  std::size_t answered = 0, failed = 0;
  std::vector<Point> after;
  int waited = 0;
  const std::vector<std::uint8_t> payload(64, 'u');
  for (int round = 1; round <= rounds; ++round) {
    std::printf(" round %d\n", round);
    std::vector<int> fds;
    std::vector<std::uint8_t> in(65536);
    for (std::size_t i = 0; i < clients; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in self = loopback(0);
      const sockaddr_in to = loopback(relay);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        ++failed;
        continue;
      }
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // One client at a time, so that the relay's socket buffer never
      // overflows; all are open together well within the idle limit.
      for (std::uint16_t port : echoes.ports) {
        const auto d = sealer.seal(port, payload);
        (void)::send(fd, d.data(), d.size(), 0);
      }
      for (int k = 0; k < 2; ++k) {
        const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n > 0 && sealer.open(std::span(in.data(), static_cast<std::size_t>(n))) == payload) ++answered;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const Point peak = point("peak (all open)");
    print_point(peak, start);
    for (int fd : fds) ::close(fd);
    // Idle for 2 s, swept every 2 s: every session has ended by now.
    std::this_thread::sleep_for(4s);
    print_point(point("sessions ended"), start);
    after = points_after_close(point, start, settle, waited);
  }
  ::close(commands);
  int status = 0;
  ::waitpid(service, &status, 0);

  const std::size_t all = clients * static_cast<std::size_t>(rounds);
  std::printf("clients: %zu, %zu failed; answers %zu of %zu; last point %d s after the sessions ended\n", all, failed,
              answered, 2 * all, waited);
  return goal_met(start, after.back(), failed == 0 && answered == 2 * all);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t connections = 2000;
  std::size_t associations = 1000;
  std::size_t clients = 500;
  int rounds = 3;
  int settle = 6;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc) {
      connections = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--associations") == 0 && i + 1 < argc) {
      associations = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc) {
      clients = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: burst_memory [--connections N] [--associations A] [--clients C] [--rounds R] [--settle S] "
                   "[--only h2|trojan|udp|ss_udp]\n");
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
  for (const char* row : {"h2", "trojan"}) {
    if (only.empty() || only == row) run_row(row, connections, settle);
  }
  if (only.empty() || only == "udp") run_udp_row(associations, rounds, settle);
  if (only.empty() || only == "ss_udp") run_ss_udp_row(clients, rounds, settle);
  return 0;
}
