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
#include "log/log.hpp"
#include "loopback.hpp"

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

using corvane_bench::loopback;
using corvane_bench::recv_exact;
using corvane_bench::send_all;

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

// ---- paths -----------------------------------------------------------------

enum class Kind { Direct, Socks5, Http, Raw };

struct Path {
  std::string name;
  Kind kind = Kind::Direct;
  sockaddr_in proxy{};
  // Raw forwarders: `proxy` leads to the echo server, this to the sink.
  sockaddr_in raw_sink{};
  bool ours = false;
  bool peer = false;
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Direct: return "tcp";
    case Kind::Socks5: return "socks5";
    case Kind::Http: return "http";
    case Kind::Raw: return "raw";
  }
  return "?";
}

// Opens a connection to 127.0.0.1:target through the path's proxy; the
// returned socket carries the target's bytes. A raw forwarder goes to its
// fixed target: the sink for bulk, the echo server otherwise.
Fd open_through(const Path& path, std::uint16_t target, bool nodelay, bool bulk = false) {
  if (path.kind == Kind::Direct) return connect_to(loopback(target), nodelay);
  if (path.kind == Kind::Raw) return connect_to(bulk ? path.raw_sink : path.proxy, nodelay);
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
    Fd s = open_through(path, sink.port(), false, true);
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

struct Peer {
  Path path;
  pid_t pid = -1;
};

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

// The ports of the loopback servers, for forwarders with a fixed target.
struct Targets {
  std::uint16_t sink = 0;
  std::uint16_t echo = 0;
};

std::optional<Peer> start_peer(const std::string& name, const std::filesystem::path& dir, const Targets& targets) {
  const std::uint16_t port = free_port();
  std::uint16_t sink_port = 0;
  std::vector<std::string> argv;
  Kind kind = Kind::Socks5;
  if (name == "microsocks") {
    if (!have("/usr/bin/microsocks")) return std::nullopt;
    argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  } else if (name == "dante") {
    if (!have("/usr/sbin/danted")) return std::nullopt;
    const auto conf = dir / "danted.conf";
    std::ofstream out(conf);
    out << "logoutput: /dev/null\n"
        << "internal: 127.0.0.1 port = " << port << "\n"
        << "external: 127.0.0.1\n"
        << "socksmethod: none\n"
        << "clientmethod: none\n";
    if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
    out << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
    out.close();
    argv = {"/usr/sbin/danted", "-f", conf.string(), "-N", "1"};
  } else if (name == "tinyproxy") {
    if (!have("/usr/bin/tinyproxy")) return std::nullopt;
    kind = Kind::Http;
    const auto conf = dir / "tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Critical\n"
        << "MaxClients 1024\n";
    out.close();
    argv = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()};
  } else if (name == "squid") {
    if (!have("/usr/sbin/squid")) return std::nullopt;
    kind = Kind::Http;
    const auto conf = dir / "squid.conf";
    std::ofstream out(conf);
    // A tunnelling proxy only: no cache, no logs, CONNECT to any port.
    out << "http_port 127.0.0.1:" << port << "\n"
        << "http_access allow all\n"
        << "cache deny all\ncache_mem 8 MB\n"
        << "access_log none\ncache_log /dev/null\ncache_store_log none\n"
        << "pid_filename none\n"
        << "coredump_dir " << dir.string() << "\n"
        << "max_filedescriptors 16384\n"
        << "shutdown_lifetime 0 seconds\n";
    out.close();
    argv = {"/usr/sbin/squid", "-N", "-f", conf.string()};
  } else if (name == "haproxy") {
    if (!have("/usr/sbin/haproxy")) return std::nullopt;
    kind = Kind::Raw;
    sink_port = free_port();
    const auto conf = dir / "haproxy.cfg";
    std::ofstream out(conf);
    out << "global\n  maxconn 4000\n"
        << "defaults\n  mode tcp\n  option splice-auto\n"
        << "  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
        << "listen echo\n  bind 127.0.0.1:" << port << "\n  server echo 127.0.0.1:" << targets.echo << "\n"
        << "listen sink\n  bind 127.0.0.1:" << sink_port << "\n  server sink 127.0.0.1:" << targets.sink << "\n";
    out.close();
    argv = {"/usr/sbin/haproxy", "-db", "-f", conf.string()};
  } else {
    return std::nullopt;
  }
  Peer p;
  p.path.name = name;
  p.path.kind = kind;
  p.path.proxy = loopback(port);
  p.path.raw_sink = loopback(sink_port);
  p.path.peer = true;
  p.pid = spawn(argv);
  if (p.pid < 0 || !wait_accepting(port, p.pid)) {
    std::printf("%s: did not start accepting on 127.0.0.1:%u, skipped\n", name.c_str(), port);
    return Peer{};
  }
  return p;
}

// ---- our service -----------------------------------------------------------

std::unique_ptr<corvane::embed::EmbeddedService> start_ours(std::vector<Path>& paths, const Targets& targets) {
  // The embedding program owns logging; without this every connection
  // would write its info line. CORVANE_LOG still overrides, as for users.
  corvane::log::init_from_env("error");
  std::string config = R"(version = 1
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
fixed_target = "127.0.0.1:)" + std::to_string(targets.echo) + R"("

[[listeners]]
name = "raw-sink"
bind = "127.0.0.1:0"
protocols = ["raw"]
fixed_target = "127.0.0.1:)" + std::to_string(targets.sink) + R"("
)";
  // A reverse tunnel to each target (server and client in this one
  // service): measured like a raw forwarder, reported without a goal.
  std::uint16_t reverse_external[2] = {};
  std::string reverse;
  for (int i = 0; i < 2; ++i) {
    const auto control = free_port();
    reverse_external[i] = free_port();
    const auto target = i == 0 ? targets.echo : targets.sink;
    reverse += "[[reverse_servers]]\nid = \"rs" + std::to_string(i) + "\"\ncontrol_bind = \"127.0.0.1:" +
               std::to_string(control) + "\"\nexternal_bind = \"127.0.0.1:" + std::to_string(reverse_external[i]) +
               "\"\n[[reverse_clients]]\nid = \"rc" + std::to_string(i) + "\"\nserver_addr = \"127.0.0.1:" +
               std::to_string(control) + "\"\ndefault_target_host = \"127.0.0.1\"\ndefault_target_port = " +
               std::to_string(target) + "\nparallel_connections = 16\nreconnect_initial = \"10ms\"\n";
  }
  config += reverse;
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
  Path raw;
  raw.name = "ours-raw";
  raw.kind = Kind::Raw;
  raw.ours = true;
  for (const auto& [name, ep] : (*started)->bound_addresses().listeners) {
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
  Path rev;
  rev.name = "ours-reverse";
  rev.kind = Kind::Raw;
  rev.proxy = loopback(reverse_external[0]);
  rev.raw_sink = loopback(reverse_external[1]);
  paths.push_back(rev);
  return std::move(*started);
}

// ---- options and report ----------------------------------------------------

struct Options {
  std::chrono::milliseconds window{2000};
  int rounds = 3;
  int clients = 8;
  bool best = false;
  std::vector<std::string> only;
  std::vector<Path> external;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "peer_compare: %s\n"
               "usage: peer_compare [--seconds S] [--rounds N] [--clients N] [--best]\n"
               "                    [--only NAME]... [--external NAME=socks5://IP:PORT|http://IP:PORT]...\n",
               why);
  std::exit(2);
}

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
    } else if (a == "--external") {
      o.external.push_back(parse_external(value()));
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

std::string fmt_factor(double f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", f);
  return buf;
}

double pick(std::vector<double> v, bool best) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  if (best) return v.back();
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr int kFigures = 3;  // 1 stream, 4 streams, exchanges
const char* kFigureName[kFigures] = {"1 stream", "4 streams", "exchanges"};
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
  std::signal(SIGPIPE, SIG_IGN);
  auto kill_children_on_signals = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) std::signal(sig, on_fatal_signal);
  };
  kill_children_on_signals();
  std::atexit(stop_children);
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

  const std::string load_before = loadavg();
  // results[path][figure] = one value per round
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
        if (ratio < kGoal[f]) missed += std::string(missed.empty() ? "" : ", ") + kFigureName[f] + " < " +
                                        std::to_string(static_cast<int>(kGoal[f] * 100)) + "%";
        for (std::size_t j = 0; j < paths.size(); ++j) {
          if (!paths[j].peer) continue;
          const auto factor = peer_factor(paths[i], paths[j], f);
          if (!factor || fig[i][k] > fig[j][k] * *factor) continue;
          missed += std::string(missed.empty() ? "" : ", ") + kFigureName[f] +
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
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (int f = 0; f < kFigures; ++f)
      if (failures[i][static_cast<std::size_t>(f)] > 0)
        std::printf("%s, %s: %llu failed attempts\n", paths[i].name.c_str(), kFigureName[f],
                    static_cast<unsigned long long>(failures[i][static_cast<std::size_t>(f)]));
  std::printf("\ngoal for our paths: >= 90%% of direct throughput, >= 45%% of direct exchange rate, "
              ">= 1.5x the exchange rate of microsocks and tinyproxy, ahead of every other peer of their kind "
              "on every figure: %s\n",
              all_met ? "met" : "not met");
  std::fflush(stdout);

  if (ours) ours->shutdown();
  stop_children();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
