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
//
//   websocket_compare [--seconds S] [--rounds N] [--clients N] [--best]

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "harness.hpp"
#include "log/log.hpp"
#include "our_service.hpp"

#include <sys/epoll.h>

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

std::unique_ptr<corvane::embed::EmbeddedService> start_ours(std::vector<Path>& paths, std::uint16_t echo_port,
                                                            std::uint16_t sink_port) {
  corvane::log::init_from_env("error");
  std::string config = "version = 1\n[process]\nlog_level = \"error\"\n";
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
  return started;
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

CompareOptions parse(int argc, char** argv) {
  return parse_compare_options(argc, argv, "websocket_compare", "[--seconds S] [--rounds N] [--clients N] [--best]",
                               false);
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
  auto ours = start_ours(paths, loop_echo.port(), sink.port());
  if (!ours) return 1;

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
  (void)ours->shutdown();
  return 0;
}
