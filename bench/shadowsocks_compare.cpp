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
#include "log/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBulkBuffer = 256 * 1024;
constexpr std::size_t kExchangeBytes = 32;
constexpr auto kWarmup = 200ms;
constexpr int kEchoPorts = 8;
constexpr int kEchoThreads = 64;

// ---- child processes -------------------------------------------------------

// Process groups of the children, readable from a signal handler.
constexpr int kMaxChildren = 8;
std::atomic<pid_t> g_children[kMaxChildren];
std::atomic<int> g_child_count{0};

void kill_children_now() {
  const int n = g_child_count.load();
  for (int i = 0; i < n; ++i) {
    const pid_t pid = g_children[i].load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

// Asks every child to stop, then kills whatever is left of its group.
void stop_children() {
  const int n = g_child_count.load();
  for (int i = 0; i < n; ++i) {
    const pid_t pid = g_children[i].load();
    if (pid > 0) ::kill(-pid, SIGTERM);
  }
  for (int i = 0; i < n; ++i) {
    const pid_t pid = g_children[i].exchange(0);
    if (pid <= 0) continue;
    int status = 0;
    const auto deadline = Clock::now() + 2s;
    while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, WNOHANG);
  }
}

void on_fatal_signal(int sig) {
  kill_children_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Starts argv[0] with output discarded, in a process group of its own that
// dies with this program.
pid_t spawn(const std::vector<std::string>& argv) {
  if (g_child_count.load() >= kMaxChildren) return -1;
  // Built before fork: the child of a threaded program may only make
  // async-signal-safe calls until exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::setpgid(pid, pid);  // either side may win the race; both set the same group
  g_children[g_child_count.fetch_add(1)].store(pid);
  return pid;
}

bool child_alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// ---- sockets ---------------------------------------------------------------

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t free_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Fd listen_loopback(std::uint16_t* port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd connect_to(const sockaddr_in& addr, bool nodelay) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return s;
  if (nodelay) {
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  set_timeouts(s.fd, 5s);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) s.reset();
  return s;
}

bool send_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recv_exact(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// ---- paths -----------------------------------------------------------------

enum class Kind { Direct, Socks5, Http };

struct Path {
  std::string name;
  Kind kind = Kind::Direct;
  sockaddr_in proxy{};
  bool ours = false;
  bool peer = false;
};


// Opens a connection to 127.0.0.1:target through the path's proxy; the
// returned socket carries the target's bytes.
Fd open_through(const Path& path, std::uint16_t target, bool nodelay) {
  if (path.kind == Kind::Direct) return connect_to(loopback(target), nodelay);
  Fd s = connect_to(path.proxy, nodelay);
  if (!s) return s;
  if (path.kind == Kind::Socks5) {
    const unsigned char hello[3] = {5, 1, 0};
    unsigned char choice[2];
    if (!send_all(s.fd, hello, sizeof hello) || !recv_exact(s.fd, choice, 2) || choice[0] != 5 || choice[1] != 0)
      return Fd();
    const unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                       static_cast<unsigned char>(target & 0xff)};
    unsigned char reply[4];
    if (!send_all(s.fd, request, sizeof request) || !recv_exact(s.fd, reply, 4) || reply[1] != 0) return Fd();
    unsigned char rest[258];
    std::size_t more = 0;
    if (reply[3] == 1) more = 6;
    else if (reply[3] == 4) more = 18;
    else if (reply[3] == 3) {
      if (!recv_exact(s.fd, rest, 1)) return Fd();
      more = static_cast<std::size_t>(rest[0]) + 2;
    } else {
      return Fd();
    }
    if (!recv_exact(s.fd, rest, more)) return Fd();
    return s;
  }
  char request[128];
  const int len = std::snprintf(request, sizeof request,
                                "CONNECT 127.0.0.1:%u HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", target, target);
  if (!send_all(s.fd, request, static_cast<std::size_t>(len))) return Fd();
  // The server sends nothing after its head until we send, so reading in
  // chunks takes no tunnel bytes.
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
    if (r <= 0 || head.size() > 8192) return Fd();
    head.append(buf, static_cast<std::size_t>(r));
  }
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) return Fd();
  if (head.compare(9, 3, "200") != 0) return Fd();
  if (head.size() != head.find("\r\n\r\n") + 4) return Fd();
  return s;
}

// ---- loopback servers ------------------------------------------------------

// Counts every byte it receives, one thread per connection.
class Sink {
public:
  Sink() : listener_(listen_loopback(&port_)), acceptor_([this] { accept_loop(); }) {}
  ~Sink() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // Waits until the connections of the last measurement are drained.
  void wait_idle(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (active_.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  }

private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++active_;
      conns_.emplace_back([this, c] {
        std::vector<char> buf(1 << 20);
        for (;;) {
          const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          received_.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
        }
        ::close(c);
        --active_;
      });
    }
  }

  std::uint16_t port_ = 0;
  Fd listener_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<int> active_{0};
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// Echoes until end of stream; a fixed pool of threads per listener, so that
// no thread is created per connection. Several listening ports: closing
// first leaves the client's port in TIME_WAIT, and at tens of thousands of
// exchanges a second one destination would run out of ephemeral ports
// (and with it connect(), which would be measured instead).
class Echo {
public:
  Echo() {
    for (int i = 0; i < kEchoPorts; ++i) {
      std::uint16_t port = 0;
      listeners_.push_back(listen_loopback(&port));
      ports_.push_back(port);
    }
    for (int i = 0; i < kEchoThreads; ++i) workers_.emplace_back([this, i] { serve(listeners_[static_cast<std::size_t>(i % kEchoPorts)].fd); });
  }
  ~Echo() {
    for (auto& l : listeners_) ::shutdown(l.fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port(std::size_t n) const { return ports_[n % ports_.size()]; }

private:
  static void serve(int listener) {
    char buf[4096];
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      set_timeouts(c, 5s);
      for (;;) {
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0 || !send_all(c, buf, static_cast<std::size_t>(r))) break;
      }
      ::close(c);
    }
  }

  std::vector<Fd> listeners_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::thread> workers_;
};

// ---- measurements ----------------------------------------------------------

struct alignas(64) Counter {
  std::atomic<std::uint64_t> n{0};
};

struct Figure {
  double value = 0;  // bytes/s or exchanges/s; 0 when the path failed
  std::uint64_t failures = 0;
};

// Bytes per second received by the sink from `streams` senders.
Figure measure_bulk(const Path& path, Sink& sink, int streams, std::chrono::milliseconds window) {
  std::vector<Fd> conns;
  for (int i = 0; i < streams; ++i) {
    Fd s = open_through(path, sink.port(), false);
    if (!s) return Figure{0, 1};
    conns.push_back(std::move(s));
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> senders;
  for (auto& c : conns) {
    senders.emplace_back([&stop, &failures, fd = c.fd] {
      std::vector<char> buf(kBulkBuffer, 'x');
      while (!stop.load(std::memory_order_relaxed)) {
        if (!send_all(fd, buf.data(), buf.size())) {
          if (!stop.load()) ++failures;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(kWarmup);
  const std::uint64_t b0 = sink.received();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const std::uint64_t b1 = sink.received();
  const auto t1 = Clock::now();
  stop = true;
  for (auto& c : conns) ::shutdown(c.fd, SHUT_WR);
  for (auto& t : senders) t.join();
  conns.clear();
  sink.wait_idle(3s);
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const std::uint64_t f = failures.load();
  return Figure{f ? 0.0 : static_cast<double>(b1 - b0) / secs, f};
}

bool exchange(const Path& path, std::uint16_t echo_port) {
  Fd s = open_through(path, echo_port, true);
  if (!s) return false;
  char out[kExchangeBytes];
  std::memset(out, 'e', sizeof out);
  char in[kExchangeBytes];
  return send_all(s.fd, out, sizeof out) && recv_exact(s.fd, in, sizeof in) && std::memcmp(in, out, sizeof in) == 0;
}

// Completed short exchanges per second over `clients` threads.
Figure measure_rate(const Path& path, const Echo& echo, int clients, std::chrono::milliseconds window) {
  std::atomic<bool> stop{false};
  std::vector<Counter> done(static_cast<std::size_t>(clients));
  std::vector<Counter> failed(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& d = done[static_cast<std::size_t>(i)].n;
      auto& f = failed[static_cast<std::size_t>(i)].n;
      for (std::size_t k = static_cast<std::size_t>(i); !stop.load(std::memory_order_relaxed); ++k) {
        if (exchange(path, echo.port(k))) {
          d.fetch_add(1, std::memory_order_relaxed);
        } else {
          f.fetch_add(1, std::memory_order_relaxed);
          if (f.load() > 100) return;
        }
      }
    });
  }
  auto sum = [](const std::vector<Counter>& v) {
    std::uint64_t s = 0;
    for (const auto& c : v) s += c.n.load(std::memory_order_relaxed);
    return s;
  };
  std::this_thread::sleep_for(kWarmup);
  const std::uint64_t n0 = sum(done);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const std::uint64_t n1 = sum(done);
  const auto t1 = Clock::now();
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  return Figure{static_cast<double>(n1 - n0) / secs, sum(failed)};
}

// ---- peers -----------------------------------------------------------------

bool wait_accepting(std::uint16_t port, pid_t pid) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (pid > 0 && !child_alive(pid)) return false;
    if (connect_to(loopback(port), false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool have(const char* bin) { return ::access(bin, X_OK) == 0; }

constexpr const char* kPassword = "bench-shadowsocks-pw";
const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305"};

// ss-server and ss-local with one method; the path is ss-local's SOCKS5 port.
std::optional<Path> start_libev_pair(const std::string& method) {
  if (!have("/usr/bin/ss-server") || !have("/usr/bin/ss-local")) return std::nullopt;
  const std::uint16_t server_port = free_port();
  const pid_t server = spawn({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k",
                              kPassword, "-m", method});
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
              "\"\nprotocols = [\"shadowsocks\"]\n[listeners.shadowsocks]\nmethod = \"" + m +
              "\"\npassword = \"" + kPassword + "\"\n";
    config += "\n[[upstreams]]\nid = \"ss-" + m + "\"\nuri = \"ss://" + m + ":" + kPassword + "@127.0.0.1:" +
              std::to_string(port) + "\"\n";
    config += "\n[[upstream_groups]]\nid = \"via-" + m + "\"\nmembers = [\"ss-" + m + "\"]\n";
    config += "\n[[rules]]\nid = \"entry-" + m + "\"\nmatch = { listener = \"entry-" + m +
              "\" }\nupstream_group = \"via-" + m + "\"\n";
  }
  auto loaded = corvane::embed::config_from_toml(config);
  if (!loaded) {
    std::fprintf(stderr, "our configuration: %s\n", loaded.error().text().c_str());
    return nullptr;
  }
  auto started = corvane::embed::start_service(std::move(loaded->compiled), std::nullopt);
  if (!started) {
    std::fprintf(stderr, "our service: %s\n", started.error().text().c_str());
    return nullptr;
  }
  for (const char* method : kMethods) {
    for (const auto& [name, ep] : (*started)->bound_addresses().listeners) {
      if (name != std::string("entry-") + method) continue;
      Path p;
      p.name = std::string("ours ") + method;
      p.kind = Kind::Socks5;
      p.proxy = loopback(ep.port());
      p.ours = true;
      paths.push_back(p);
    }
  }
  return std::move(*started);
}

// ---- options and report ----------------------------------------------------

struct Options {
  std::chrono::milliseconds window{2000};
  int rounds = 3;
  int clients = 8;
  bool best = false;
  std::vector<std::string> only;  // path names containing one of these; direct is always kept
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "shadowsocks_compare: %s\nusage: shadowsocks_compare [--seconds S] [--rounds N] [--clients N] [--best] [--only TEXT]...\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--seconds") {
      const double s = std::strtod(value().c_str(), nullptr);
      if (s <= 0) usage("--seconds must be positive");
      o.window = std::chrono::milliseconds(static_cast<long>(s * 1000));
    } else if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
      if (o.rounds <= 0) usage("--rounds must be positive");
    } else if (a == "--clients") {
      o.clients = std::atoi(value().c_str());
      if (o.clients <= 0) usage("--clients must be positive");
    } else if (a == "--best") {
      o.best = true;
    } else if (a == "--only") {
      o.only.push_back(value());
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  return o;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double pick(std::vector<double> v, bool best) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  if (best) return v.back();
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr int kFigures = 3;  // 1 stream, 4 streams, exchanges

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto kill_children_on_signals = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) std::signal(sig, on_fatal_signal);
  };
  kill_children_on_signals();
  std::atexit(stop_children);
  const Options opt = parse(argc, argv);

  auto wanted = [&](const std::string& name) {
    if (opt.only.empty()) return true;
    return std::any_of(opt.only.begin(), opt.only.end(), [&](const std::string& t) { return name.find(t) != std::string::npos; });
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

  const std::string load_before = loadavg();
  std::vector<std::vector<std::vector<double>>> results(paths.size(), std::vector<std::vector<double>>(kFigures));
  std::vector<std::vector<std::uint64_t>> failures(paths.size(), std::vector<std::uint64_t>(kFigures, 0));
  for (int round = 0; round < opt.rounds; ++round) {
    for (int fig = 0; fig < kFigures; ++fig) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        Figure f = fig == 2   ? measure_rate(paths[i], echo, opt.clients, opt.window)
                   : fig == 0 ? measure_bulk(paths[i], sink, 1, opt.window)
                              : measure_bulk(paths[i], sink, 4, opt.window);
        results[i][static_cast<std::size_t>(fig)].push_back(f.value);
        failures[i][static_cast<std::size_t>(fig)] += f.failures;
      }
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, opt.rounds);
  }
  const std::string load_after = loadavg();

  std::vector<std::array<double, kFigures>> fig(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (int f = 0; f < kFigures; ++f) fig[i][static_cast<std::size_t>(f)] = pick(results[i][static_cast<std::size_t>(f)], opt.best);

  std::printf("\n%s of %d interleaved rounds, %.1f s per figure, %d exchange clients, %zu-byte exchanges\n",
              opt.best ? "best" : "median", opt.rounds, static_cast<double>(opt.window.count()) / 1000.0,
              opt.clients, kExchangeBytes);
  std::printf("load average before: %s, after: %s\n\n", load_before.c_str(), load_after.c_str());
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
        if (pair && times(f) < 10.0) missed += std::string(missed.empty() ? "" : ", ") + (f == 0 ? "1s" : "4s") + " < 10x libev";
      if (method == "aes-128-gcm" && fig[i][0] < 800 * mb)
        missed += std::string(missed.empty() ? "" : ", ") + "1s < 800 MB/s";
      goal = missed.empty() ? "met" : "missed: " + missed;
      if (!missed.empty()) all_met = false;
    }
    const std::string label = paths[i].name + (paths[i].ours ? " (socks5>ss hop>ss listener)" : paths[i].peer ? " (ss-local>ss-server)" : "");
    std::printf("%-30s | %9.1f %9.2f | %9.1f %9.2f | %9.0f %6.2f | %s\n", label.c_str(), fig[i][0] / mb, times(0),
                fig[i][1] / mb, times(1), fig[i][2], fig[0][2] > 0 ? fig[i][2] / fig[0][2] : 0, goal.c_str());
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (int f = 0; f < kFigures; ++f)
      if (failures[i][static_cast<std::size_t>(f)] > 0)
        std::printf("%s, figure %d: %llu failed attempts\n", paths[i].name.c_str(), f,
                    static_cast<unsigned long long>(failures[i][static_cast<std::size_t>(f)]));
  std::printf("\ngoal for our paths: >= 10x the libev pair's throughput, >= 800 MB/s for one aes-128-gcm stream: %s\n",
              all_met ? "met" : "not met");
  std::fflush(stdout);

  ours->shutdown();
  stop_children();
  return 0;
}
