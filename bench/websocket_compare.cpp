// WebSocket tunnel throughput and exchange rate, in one run, for
//   - direct loopback (the physical limit);
//   - ours-raw: a raw listener with a fixed target, a raw:// hop and a raw
//     listener, out directly (the same chain with nothing in between);
//   - ours-ws: the same with a ws:// hop into a websocket listener, so every
//     byte crosses our WebSocket client and server once.
// The load generator and sink are those of peer_compare: bulk of 1 and 4
// streams into a sink, and short exchanges: the client sends its bytes, the
// target echoes them and closes, as a server ends a response. The echo
// server is an event loop of its own, with no thread per connection. A
// WebSocket tunnel cannot pass the client's half-close on, but the target's
// end goes out as the listener's Close, so an exchange ends as soon as its
// answer is through.
// Then the message row: one client of our websocket listener (its target the
// sink) sends Binary messages of 1 KiB, 4 KiB and 64 KiB back to back, and
// the sink's MB/s of payload is the figure. With --tree NAME=BUILD_DIR
// (repeatable) each named build's service, started by its own `_corvane`
// module in a child /usr/bin/python3, is measured instead, round by round
// side by side, each with its ratio to the first; without it, the service
// inside this program. --messages-only measures that row alone.
//
//   websocket_compare [--seconds S] [--rounds N] [--clients N] [--best] [--messages-only]
//                     [--tree NAME=BUILD_DIR]...

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "harness.hpp"
#include "log/log.hpp"
#include "our_service.hpp"

#include <sys/epoll.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace corvane_bench;

// One chain per target: entry listener (raw, fixed target) > hop > exit
// listener (fixed target) > target. `hop` is "raw" or "ws".
std::string chain_config(const std::string& hop, const std::string& exit_protocol, const char* role,
                         std::uint16_t target) {
  const std::uint16_t exit_port = free_port();
  const std::string id = hop + "-" + role;
  std::string c;
  // The default connection limit (1,024): an exchange that held its permits
  // after its answer would show here as a rate near 1,000 per second.
  const std::string limit;
  c += "\n[[listeners]]\nname = \"in-" + id + "\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"raw\"]\n" + limit;
  c += "fixed_target = \"127.0.0.1:" + std::to_string(target) + "\"\n";
  c += "\n[[listeners]]\nname = \"out-" + id + "\"\nbind = \"127.0.0.1:" + std::to_string(exit_port) +
       "\"\nprotocols = [\"" + exit_protocol + "\"]\n" + limit;
  c += "fixed_target = \"127.0.0.1:" + std::to_string(target) + "\"\n";
  c += "\n[[upstreams]]\nid = \"" + id + "\"\nuri = \"" + hop + "://127.0.0.1:" + std::to_string(exit_port) + "\"\n";
  c += "\n[[upstream_groups]]\nid = \"via-" + id + "\"\nmembers = [\"" + id + "\"]\n";
  c += "\n[[rules]]\nid = \"in-" + id + "\"\nmatch = { listener = \"in-" + id + "\" }\nupstream_group = \"via-" + id +
       "\"\n";
  return c;
}

// A websocket listener whose target is the sink: the message row's entry.
std::string message_listener(std::uint16_t sink_port) {
  return "\n[[listeners]]\nname = \"ws-messages\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"websocket\"]\n"
         "fixed_target = \"127.0.0.1:" +
         std::to_string(sink_port) + "\"\n";
}

std::unique_ptr<corvane::embed::EmbeddedService> start_ours(std::vector<Path>& paths, std::uint16_t echo_port,
                                                            std::uint16_t sink_port, std::uint16_t* messages_port) {
  corvane::log::init_from_env("error");
  std::string config = "version = 1\n[process]\nlog_level = \"error\"\n";
  config += message_listener(sink_port);
  const std::array<std::pair<std::string, std::string>, 2> hops{{{"raw", "raw"}, {"ws", "websocket"}}};
  for (const auto& [hop, exit] : hops) {
    config += chain_config(hop, exit, "echo", echo_port);
    config += chain_config(hop, exit, "sink", sink_port);
  }
  config += "\n[routing]\ndefault = \"direct\"\n";
  auto started = start_our_service(config);
  if (!started) return nullptr;
  for (const auto& [hop, exit] : hops) {
    (void)exit;
    Path p;
    p.name = "ours-" + hop;
    p.kind = Kind::Raw;
    p.ours = true;
    for (const auto& [name, ep] : started->bound_addresses().listeners) {
      if (name == "in-" + hop + "-echo") p.proxy = loopback(ep.port());
      if (name == "in-" + hop + "-sink") p.raw_sink = loopback(ep.port());
    }
    paths.push_back(p);
  }
  for (const auto& [name, ep] : started->bound_addresses().listeners) {
    if (name == "ws-messages") *messages_port = ep.port();
  }
  return started;
}

// ---- the message row ------------------------------------------------------

// A build's service in a child /usr/bin/python3 through that build's module;
// it reports its listener's port on a pipe and stops when its stdin ends.
struct TreeService {
  std::string name;
  std::string build_dir;
  pid_t pid = -1;
  int stop_fd = -1;
  std::uint16_t port = 0;

  bool start(const std::string& config) {
    static const char* kScript =
        "import os, sys\n"
        "sys.path.insert(0, os.path.join(sys.argv[1], 'python'))\n"
        "os.environ.setdefault('CORVANE_LOG', 'error')\n"
        "import _corvane\n"
        "h = _corvane.PyCorvaneService.from_toml(sys.argv[2]).start()\n"
        "print(h.bound_addresses()['ws-messages'].rsplit(':', 1)[1], flush=True)\n"
        "sys.stdin.read()\n"
        "h.shutdown()\n";
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return false;
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kScript, build_dir, config};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stop_fd = in[1];
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    return port != 0;
  }
  void stop() {
    if (stop_fd >= 0) ::close(stop_fd);
    stop_fd = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Masked Binary messages of `size` bytes each, back to back, about
// kBulkBuffer of them.
std::string message_burst(std::size_t size) {
  const unsigned char key[4] = {0x3a, 0x51, 0xc7, 0x0e};
  std::string frame;
  frame.push_back(static_cast<char>(0x82));
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xffff) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  }
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>('x' ^ key[i % 4]));
  std::string burst;
  while (burst.size() < kBulkBuffer) burst += frame;
  return burst;
}

// Payload bytes per second the sink receives from one client sending
// messages of `size` bytes to the websocket listener on `port`.
Figure measure_messages(std::uint16_t port, std::size_t size, Sink& sink, std::chrono::milliseconds window) {
  Fd s = connect_to(loopback(port), true);
  if (!s) return Figure{0, 1};
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_all(s.fd, upgrade.data(), upgrade.size())) return Figure{0, 1};
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(s.fd, &ch, 1, 0) == 1) head += ch;
  if (!head.starts_with("HTTP/1.1 101")) return Figure{0, 1};
  const std::string burst = message_burst(size);
  std::vector<Fd> conns;
  conns.push_back(std::move(s));
  return measure_sending(sink, conns, burst, window);
}

constexpr std::array<std::size_t, 3> kMessageSizes{1024, 4096, 64 * 1024};

// The message row for each service (name, port), interleaved per round.
void run_message_rows(const std::vector<std::pair<std::string, std::uint16_t>>& services, Sink& sink,
                      const CompareOptions& opt) {
  const std::string before = loadavg();
  std::vector<std::array<std::vector<double>, kMessageSizes.size()>> got(services.size());
  std::uint64_t failures = 0;
  for (int round = 0; round < opt.rounds; ++round) {
    for (std::size_t k = 0; k < kMessageSizes.size(); ++k) {
      for (std::size_t i = 0; i < services.size(); ++i) {
        const Figure m = measure_messages(services[i].second, kMessageSizes[k], sink, opt.window);
        got[i][k].push_back(m.value);
        failures += m.failures;
      }
    }
    std::fprintf(stderr, "message round %d of %d done\n", round + 1, opt.rounds);
  }
  std::printf("\nBinary messages into a websocket listener, one client, %s of %d rounds\n",
              opt.best ? "best" : "median", opt.rounds);
  std::printf("load average before: %s, after: %s\n", before.c_str(), loadavg().c_str());
  std::printf("%-24s | %11s %7s | %11s %7s | %11s %7s\n", "service", "1 KiB MB/s", services.size() > 1 ? "/first" : "",
              "4 KiB MB/s", services.size() > 1 ? "/first" : "", "64 KiB MB/s", services.size() > 1 ? "/first" : "");
  for (std::size_t i = 0; i < services.size(); ++i) {
    std::printf("%-24s", services[i].first.c_str());
    for (std::size_t k = 0; k < kMessageSizes.size(); ++k) {
      const double v = pick(got[i][k], opt.best);
      const double base = pick(got[0][k], opt.best);
      std::printf(" | %11.1f %7.2f", v / 1e6, base > 0 ? v / base : 0.0);
    }
    std::printf("\n");
    // Each round's figures, for the spread on a shared machine.
    std::printf("%-24s", "  rounds");
    for (std::size_t k = 0; k < kMessageSizes.size(); ++k) {
      std::string each;
      for (double v : got[i][k]) each += (each.empty() ? "" : " ") + std::to_string(static_cast<int>(v / 1e6));
      std::printf(" | %19s", each.c_str());
    }
    std::printf("\n");
  }
  if (failures) std::printf("message row: %llu failed attempts\n", static_cast<unsigned long long>(failures));
}

// Echoes on every connection from one epoll thread and closes a connection
// once it has echoed one exchange; holds any number of idle connections.
class LoopEcho {
public:
  LoopEcho() : listener_(listen_loopback(&port_)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
    add(listener_.fd);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopEcho() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, fd, &ev);
  }
  void run() {
    std::array<epoll_event, 256> events;
    char buf[16384];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_.fd, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listener_.fd) {
          for (;;) {
            const int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            add(c);
          }
          continue;
        }
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          echoed_.erase(fd);
          ::close(fd);
          continue;
        }
        for (ssize_t sent = 0; got > 0 && sent < got;) {
          const ssize_t w = ::write(fd, buf + sent, static_cast<std::size_t>(got - sent));
          if (w > 0)
            sent += w;
          else if (errno != EAGAIN)
            break;
        }
        if (got > 0 && (echoed_[fd] += static_cast<std::size_t>(got)) >= kExchangeBytes) {
          echoed_.erase(fd);
          ::close(fd);
        }
      }
    }
  }

  std::uint16_t port_ = 0;
  std::unordered_map<int, std::size_t> echoed_;
  Fd listener_;
  Fd epoll_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<TreeService> g_trees;
bool g_messages_only = false;

CompareOptions parse(int argc, char** argv) {
  const char* usage = "[--seconds S] [--rounds N] [--clients N] [--best] [--messages-only] [--tree NAME=BUILD_DIR]...";
  return parse_compare_options(argc, argv, "websocket_compare", usage, false,
                               [&](const std::string& a, const OptionValue& value) {
                                 if (a == "--messages-only") {
                                   g_messages_only = true;
                                   return true;
                                 }
                                 if (a != "--tree") return false;
                                 const std::string v = value();
                                 const auto eq = v.find('=');
                                 if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
                                   compare_usage("websocket_compare", usage, "--tree takes NAME=BUILD_DIR");
                                 TreeService t;
                                 t.name = v.substr(0, eq);
                                 t.build_dir = v.substr(eq + 1);
                                 g_trees.push_back(std::move(t));
                                 return true;
                               });
}

constexpr int kFigures = kCompareFigures;

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const CompareOptions opt = parse(argc, argv);

  Sink sink;
  Echo echo;  // unused by fixed-target paths; measure_rate takes one
  LoopEcho loop_echo;
  std::vector<Path> paths;
  Path direct;
  direct.name = "direct";
  direct.kind = Kind::Raw;
  direct.proxy = loopback(loop_echo.port());
  direct.raw_sink = loopback(sink.port());
  paths.push_back(direct);
  std::uint16_t messages_port = 0;
  auto ours = start_ours(paths, loop_echo.port(), sink.port(), &messages_port);
  if (!ours) return 1;

  if (!g_messages_only) {
    const CompareRun run = run_compare_rounds(paths, sink, echo, opt);
    const auto& fig = run.fig;

    print_compare_preamble(run, opt);
    std::printf("%-44s | %9s %7s | %9s %7s | %9s %7s\n", "path", "1s MB/s", "/direct", "4s MB/s", "/direct", "conn/s",
                "/direct");
    const double mb = 1e6;
    auto ratio = [&](std::size_t i, int f) {
      const auto k = static_cast<std::size_t>(f);
      return fig[0][k] > 0 ? fig[i][k] / fig[0][k] : 0.0;
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string label = paths[i].name + (paths[i].name == "ours-ws"    ? " (raw>ws hop>websocket listener)"
                                                 : paths[i].name == "ours-raw" ? " (raw>raw hop>raw listener)"
                                                                               : "");
      std::printf("%-44s | %9.1f %7.2f | %9.1f %7.2f | %9.0f %7.2f\n", label.c_str(), fig[i][0] / mb, ratio(i, 0),
                  fig[i][1] / mb, ratio(i, 1), fig[i][2], ratio(i, 2));
    }
    print_compare_failures(paths, run);
    std::fflush(stdout);
  }

  std::vector<std::pair<std::string, std::uint16_t>> services;
  if (g_trees.empty()) services.emplace_back("ours", messages_port);
  const std::string tree_config = "version = 1\n[process]\nlog_level = \"error\"\n" + message_listener(sink.port());
  for (auto& t : g_trees) {
    if (!t.start(tree_config)) {
      std::fprintf(stderr, "websocket_compare: the service of %s (%s) did not start\n", t.name.c_str(),
                   t.build_dir.c_str());
      for (auto& u : g_trees) u.stop();
      return 1;
    }
    services.emplace_back(t.name, t.port);
  }
  run_message_rows(services, sink, opt);
  std::fflush(stdout);
  for (auto& t : g_trees) t.stop();
  (void)ours->shutdown();
  return 0;
}
