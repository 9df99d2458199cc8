#pragma once
// The load generator the comparison benchmarks share: child processes that
// die with the program, blocking loopback sockets, the paths through a
// proxy (direct, SOCKS5, HTTP CONNECT, a fixed-target forwarder), the sink
// and echo servers, and the bulk and exchange measurements.

#include "loopback.hpp"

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
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBulkBuffer = 256 * 1024;
constexpr std::size_t kExchangeBytes = 32;
constexpr auto kWarmup = 200ms;
// How long loopback keeps a TIME_WAIT connection from being reused, and a
// little more.
constexpr auto kTimeWaitReuse = 1200ms;
constexpr int kEchoPorts = 8;
// Loopback source addresses of the exchange clients: 127.0.0.2 onwards.
constexpr int kSourceAddresses = 32;
constexpr int kEchoThreads = 64;

// ---- child processes -------------------------------------------------------

// Process groups of the children, readable from a signal handler.
constexpr int kMaxChildren = 8;
inline std::atomic<pid_t> g_children[kMaxChildren];
inline std::atomic<int> g_child_count{0};

inline void kill_children_now() {
  const int n = g_child_count.load();
  for (int i = 0; i < n; ++i) {
    const pid_t pid = g_children[i].load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

// Asks every child to stop, then kills whatever is left of its group.
inline void stop_children() {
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

inline void on_fatal_signal(int sig) {
  kill_children_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The children die with this program, however it ends. Called again after
// something (our service) installed its own handlers for these signals.
inline void kill_children_on_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) std::signal(sig, on_fatal_signal);
}

// The start of every comparison program: broken pipes are errors, and the
// children are stopped on any exit.
inline void guard_children() {
  std::signal(SIGPIPE, SIG_IGN);
  kill_children_on_signals();
  std::atexit(stop_children);
}

// Starts argv[0] with output discarded, in a process group of its own that
// dies with this program.
inline pid_t spawn(const std::vector<std::string>& argv) {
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

inline bool child_alive(pid_t pid) {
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

inline std::uint16_t free_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline Fd listen_loopback(std::uint16_t* port) {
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

inline void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// `from` (a loopback address, port 0) sets the source; its port is still
// picked at connect time, per destination.
inline Fd connect_to(const sockaddr_in& addr, bool nodelay, const sockaddr_in* from = nullptr) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return s;
  if (from) {
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) return Fd();
  }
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

inline const char* kind_name(Kind k) {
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
inline Fd open_through(const Path& path, std::uint16_t target, bool nodelay, bool bulk = false,
                       const sockaddr_in* from = nullptr) {
  if (path.kind == Kind::Direct) return connect_to(loopback(target), nodelay, from);
  if (path.kind == Kind::Raw) return connect_to(bulk ? path.raw_sink : path.proxy, nodelay, from);
  Fd s = connect_to(path.proxy, nodelay, from);
  if (!s) return s;
  if (path.kind == Kind::Socks5) {
    const unsigned char hello[3] = {5, 1, 0};
    unsigned char choice[2];
    if (!send_all(s.fd, hello, sizeof hello) || !recv_exact(s.fd, choice, 2) || choice[0] != 5 || choice[1] != 0)
      return Fd();
    const unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xff)};
    unsigned char reply[4];
    if (!send_all(s.fd, request, sizeof request) || !recv_exact(s.fd, reply, 4) || reply[1] != 0) return Fd();
    unsigned char rest[258];
    std::size_t more = 0;
    if (reply[3] == 1)
      more = 6;
    else if (reply[3] == 4)
      more = 18;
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
  const int len = std::snprintf(request, sizeof request, "CONNECT 127.0.0.1:%u HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n",
                                target, target);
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
    for (int i = 0; i < kEchoThreads; ++i)
      workers_.emplace_back([this, i] { serve(listeners_[static_cast<std::size_t>(i % kEchoPorts)].fd); });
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

// Bytes per second the sink receives while each of `conns` sends `payload`
// over and over; the connections are closed afterwards.
inline Figure measure_sending(Sink& sink, std::vector<Fd>& conns, std::string_view payload,
                              std::chrono::milliseconds window) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> senders;
  for (auto& c : conns) {
    senders.emplace_back([&stop, &failures, payload, fd = c.fd] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!send_all(fd, payload.data(), payload.size())) {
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

// Bytes per second received by the sink from `streams` senders.
inline Figure measure_bulk(const Path& path, Sink& sink, int streams, std::chrono::milliseconds window) {
  std::vector<Fd> conns;
  for (int i = 0; i < streams; ++i) {
    Fd s = open_through(path, sink.port(), false, true);
    if (!s) return Figure{0, 1};
    conns.push_back(std::move(s));
  }
  const std::string payload(kBulkBuffer, 'x');
  return measure_sending(sink, conns, payload, window);
}

inline bool exchange(const Path& path, std::uint16_t echo_port, const sockaddr_in* from = nullptr) {
  Fd s = open_through(path, echo_port, true, false, from);
  if (!s) return false;
  char out[kExchangeBytes];
  std::memset(out, 'e', sizeof out);
  char in[kExchangeBytes];
  return send_all(s.fd, out, sizeof out) && recv_exact(s.fd, in, sizeof in) && std::memcmp(in, out, sizeof in) == 0;
}

// Completed short exchanges per second over `clients` threads.
inline Figure measure_rate(const Path& path, const Echo& echo, int clients, std::chrono::milliseconds window) {
  std::atomic<bool> stop{false};
  std::vector<Counter> done(static_cast<std::size_t>(clients));
  std::vector<Counter> failed(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& d = done[static_cast<std::size_t>(i)].n;
      auto& f = failed[static_cast<std::size_t>(i)].n;
      // A proxy listens on one port, so all clients share one source-port
      // range towards it, and the connections they close stay in TIME_WAIT:
      // within a second the range is spent and every connect() searches it.
      // Clients spread over loopback source addresses measure the proxy
      // instead of that search.
      sockaddr_in from = loopback(0);
      from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<std::uint32_t>(i % kSourceAddresses));
      for (std::size_t k = static_cast<std::size_t>(i); !stop.load(std::memory_order_relaxed); ++k) {
        if (exchange(path, echo.port(k), &from)) {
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
  // Each exchange leaves connections in TIME_WAIT towards the echo ports,
  // which loopback may reuse only once they are a second old. Without this
  // pause the path measured next (always the same one: the order is fixed)
  // pays for a fast predecessor's burst in connect()'s port search.
  std::this_thread::sleep_for(kTimeWaitReuse);
  return Figure{static_cast<double>(n1 - n0) / secs, sum(failed)};
}

inline bool wait_accepting(std::uint16_t port, pid_t pid) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (pid > 0 && !child_alive(pid)) return false;
    if (connect_to(loopback(port), false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline bool have(const char* bin) { return ::access(bin, X_OK) == 0; }

inline std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double pick(std::vector<double> v, bool best) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  if (best) return v.back();
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- what every comparison program shares: options, rounds, report lines ---

struct CompareOptions {
  std::chrono::milliseconds window{2000};
  int rounds = 3;
  int clients = 8;
  bool best = false;
  std::vector<std::string> only;
};

[[noreturn]] inline void compare_usage(const char* prog, const char* usage, const std::string& why) {
  std::fprintf(stderr, "%s: %s\nusage: %s %s\n", prog, why.c_str(), prog, usage);
  std::exit(2);
}

// `extra` is offered each option the shared ones do not know, with a reader
// of its value; it returns false to refuse the option. `--only` is taken
// only where the program's usage offers it.
using OptionValue = std::function<std::string()>;
inline CompareOptions parse_compare_options(
    int argc, char** argv, const char* prog, const char* usage, bool takes_only,
    const std::function<bool(const std::string&, const OptionValue&)>& extra = {}) {
  CompareOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const OptionValue value = [&]() -> std::string {
      if (i + 1 >= argc) compare_usage(prog, usage, "missing value after " + a);
      return argv[++i];
    };
    if (a == "--seconds") {
      const double s = std::strtod(value().c_str(), nullptr);
      if (s <= 0) compare_usage(prog, usage, "--seconds must be positive");
      o.window = std::chrono::milliseconds(static_cast<long>(s * 1000));
    } else if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
      if (o.rounds <= 0) compare_usage(prog, usage, "--rounds must be positive");
    } else if (a == "--clients") {
      o.clients = std::atoi(value().c_str());
      if (o.clients <= 0) compare_usage(prog, usage, "--clients must be positive");
    } else if (a == "--best") {
      o.best = true;
    } else if (a == "--only" && takes_only) {
      o.only.push_back(value());
    } else if (!extra || !extra(a, value)) {
      compare_usage(prog, usage, "unknown option " + a);
    }
  }
  return o;
}

constexpr int kCompareFigures = 3;  // 1 stream, 4 streams, exchanges
inline constexpr const char* kCompareFigureName[kCompareFigures] = {"1 stream", "4 streams", "exchanges"};

struct CompareRun {
  std::vector<std::array<double, kCompareFigures>> fig;  // per path: the median (or best) of the rounds
  std::vector<std::array<std::uint64_t, kCompareFigures>> failures;
  std::string load_before, load_after;
  double ratio(std::size_t path, std::size_t base, int figure) const {
    const auto k = static_cast<std::size_t>(figure);
    return fig[base][k] > 0 ? fig[path][k] / fig[base][k] : 0.0;
  }
};

// Every figure of every path, the paths interleaved within each round so a
// change in the machine's load falls on all of them alike.
inline CompareRun run_compare_rounds(const std::vector<Path>& paths, Sink& sink, const Echo& echo,
                                     const CompareOptions& opt) {
  CompareRun run;
  run.load_before = loadavg();
  std::vector<std::array<std::vector<double>, kCompareFigures>> results(paths.size());
  run.failures.assign(paths.size(), {});
  for (int round = 0; round < opt.rounds; ++round) {
    for (int f = 0; f < kCompareFigures; ++f) {
      const auto k = static_cast<std::size_t>(f);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const Figure m = f == 2   ? measure_rate(paths[i], echo, opt.clients, opt.window)
                         : f == 0 ? measure_bulk(paths[i], sink, 1, opt.window)
                                  : measure_bulk(paths[i], sink, 4, opt.window);
        results[i][k].push_back(m.value);
        run.failures[i][k] += m.failures;
      }
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, opt.rounds);
  }
  run.load_after = loadavg();
  run.fig.assign(paths.size(), {});
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (std::size_t k = 0; k < kCompareFigures; ++k) run.fig[i][k] = pick(results[i][k], opt.best);
  return run;
}

inline void print_compare_preamble(const CompareRun& run, const CompareOptions& opt) {
  std::printf("\n%s of %d interleaved rounds, %.1f s per figure, %d exchange clients, %zu-byte exchanges\n",
              opt.best ? "best" : "median", opt.rounds, static_cast<double>(opt.window.count()) / 1000.0, opt.clients,
              kExchangeBytes);
  std::printf("load average before: %s, after: %s\n\n", run.load_before.c_str(), run.load_after.c_str());
}

inline void print_compare_failures(const std::vector<Path>& paths, const CompareRun& run) {
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (std::size_t k = 0; k < kCompareFigures; ++k)
      if (run.failures[i][k] > 0)
        std::printf("%s, %s: %llu failed attempts\n", paths[i].name.c_str(), kCompareFigureName[k],
                    static_cast<unsigned long long>(run.failures[i][k]));
}

}  // namespace corvane_bench
