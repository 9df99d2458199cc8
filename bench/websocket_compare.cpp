// WebSocket tunnel throughput and exchange rate, in one run, for
//   - direct loopback (the physical limit);
//   - ours-raw: a raw listener with a fixed target, a raw:// hop and a raw
//     listener, out directly (the same chain with nothing in between);
//   - ours-ws: the same with a ws:// hop into a websocket listener, so every
//     byte crosses our WebSocket client and server once.
// The load generator and sink are those of peer_compare: bulk of 1 and 4
// streams into a sink, and short connect-echo-close exchanges. The echo
// server is an event loop of its own: a WebSocket tunnel cannot pass a
// half-close on, so each exchange's target connection stays open until the
// relay's one-second idle cut of the remaining direction, and the shared
// echo server's fixed thread per connection would measure only that.
//
//   websocket_compare [--seconds S] [--rounds N] [--clients N] [--best]

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "harness.hpp"
#include "log/log.hpp"

#include <sys/epoll.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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
  // Each WebSocket exchange holds its listeners' permits for the idle cut
  // (see above): with the default limit of 1,024 the rate would stop near
  // 1,000 per second whatever the tunnel costs.
  const std::string limit = "connection_limit = 100000\n";
  c += "\n[[listeners]]\nname = \"in-" + id + "\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"raw\"]\n" + limit;
  c += "fixed_target = \"127.0.0.1:" + std::to_string(target) + "\"\n";
  c += "\n[[listeners]]\nname = \"out-" + id + "\"\nbind = \"127.0.0.1:" + std::to_string(exit_port) +
       "\"\nprotocols = [\"" + exit_protocol + "\"]\n" + limit;
  c += "fixed_target = \"127.0.0.1:" + std::to_string(target) + "\"\n";
  c += "\n[[upstreams]]\nid = \"" + id + "\"\nuri = \"" + hop + "://127.0.0.1:" + std::to_string(exit_port) + "\"\n";
  c += "\n[[upstream_groups]]\nid = \"via-" + id + "\"\nmembers = [\"" + id + "\"]\n";
  c += "\n[[rules]]\nid = \"in-" + id + "\"\nmatch = { listener = \"in-" + id + "\" }\nupstream_group = \"via-" +
       id + "\"\n";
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
  for (const auto& [hop, exit] : hops) {
    (void)exit;
    Path p;
    p.name = "ours-" + hop;
    p.kind = Kind::Raw;
    p.ours = true;
    for (const auto& [name, ep] : (*started)->bound_addresses().listeners) {
      if (name == "in-" + hop + "-echo") p.proxy = loopback(ep.port());
      if (name == "in-" + hop + "-sink") p.raw_sink = loopback(ep.port());
    }
    paths.push_back(p);
  }
  return std::move(*started);
}

// Echoes on every connection from one epoll thread; holds any number of
// idle connections.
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
          ::close(fd);
          continue;
        }
        for (ssize_t sent = 0; got > 0 && sent < got;) {
          const ssize_t w = ::write(fd, buf + sent, static_cast<std::size_t>(got - sent));
          if (w > 0) sent += w;
          else if (errno != EAGAIN) break;
        }
      }
    }
  }

  std::uint16_t port_ = 0;
  Fd listener_;
  Fd epoll_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Options {
  std::chrono::milliseconds window{2000};
  int rounds = 3;
  int clients = 8;
  bool best = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "websocket_compare: %s\nusage: websocket_compare [--seconds S] [--rounds N] [--clients N] [--best]\n",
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
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  return o;
}

constexpr int kFigures = 3;  // 1 stream, 4 streams, exchanges

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse(argc, argv);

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
  std::printf("%-44s | %9s %7s | %9s %7s | %9s %7s\n", "path", "1s MB/s", "/direct", "4s MB/s", "/direct", "conn/s",
              "/direct");
  const double mb = 1e6;
  auto ratio = [&](std::size_t i, int f) {
    const auto k = static_cast<std::size_t>(f);
    return fig[0][k] > 0 ? fig[i][k] / fig[0][k] : 0.0;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string label =
        paths[i].name + (paths[i].name == "ours-ws"    ? " (raw>ws hop>websocket listener)"
                         : paths[i].name == "ours-raw" ? " (raw>raw hop>raw listener)"
                                                       : "");
    std::printf("%-44s | %9.1f %7.2f | %9.1f %7.2f | %9.0f %7.2f\n", label.c_str(), fig[i][0] / mb, ratio(i, 0),
                fig[i][1] / mb, ratio(i, 1), fig[i][2], ratio(i, 2));
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (int f = 0; f < kFigures; ++f)
      if (failures[i][static_cast<std::size_t>(f)] > 0)
        std::printf("%s, figure %d: %llu failed attempts\n", paths[i].name.c_str(), f,
                    static_cast<unsigned long long>(failures[i][static_cast<std::size_t>(f)]));
  std::fflush(stdout);
  ours->shutdown();
  return 0;
}
