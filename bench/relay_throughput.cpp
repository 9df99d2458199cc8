// Relay throughput against the physical limit.
//
// direct: source -> sink over one loopback TCP connection.
// relay:  source -> client side | relay_bidirectional | outbound side -> sink,
//         over two loopback TCP connections (plain TCP: the splice path).
// buffered: the same relay with both streams hiding their sockets, so bytes
//         go through the relay's buffers (the path of TLS and protocol
//         streams, without their own cost).
//
// Prints the throughput of each and the ratio relay/direct, for one stream
// and for four concurrent streams (the same total volume), best of a few
// rounds. Results swing with other load on the machine; repeat when noisy.
//
//   relay_throughput [MiB moved per run, default 1024]

#include "core/relay.hpp"
#include "core/stream.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane::core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kAppBuffer = 256 * 1024;
constexpr int kRounds = 5;

enum class Mode { Direct, Relay, Buffered };

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Direct: return "direct";
    case Mode::Relay: return "relay";
    case Mode::Buffered: return "buffered";
  }
  return "?";
}

// Hides the socket of a TcpStream so the relay takes its buffered path.
class OpaqueStream final : public ProxyStream {
public:
  explicit OpaqueStream(tcp::socket s) : inner_(std::move(s)) {}
  awaitable<IoResult<std::size_t>> read_some(ByteSpan b) override { return inner_.read_some(b); }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan b) override { return inner_.write_some(b); }
  awaitable<IoResult<void>> flush() override { return inner_.flush(); }
  awaitable<IoResult<void>> shutdown() override { return inner_.shutdown(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
  TcpStream inner_;
};

// A connected loopback pair: `a` on one context, `b` on another.
std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& ctx_a, asio::io_context& ctx_b) {
  tcp::acceptor acceptor(ctx_b, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ctx_a);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept(ctx_b);
  return {std::move(a), std::move(b)};
}

struct Finish {
  std::atomic<std::int64_t> last_ns{0};
  std::atomic<std::uint64_t> received{0};
};

asio::awaitable<void> source(tcp::socket s, std::uint64_t bytes) {
  std::vector<char> buf(kAppBuffer, 'x');
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bytes -= w;
  }
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Keep the socket until the other side is done with it.
  char c;
  co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sink(tcp::socket s, Finish& fin) {
  std::vector<char> buf(kAppBuffer);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t prev = fin.last_ns.load();
  while (prev < now && !fin.last_ns.compare_exchange_weak(prev, now)) {}
  fin.received += got;
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> relay(BoxedStream client, BoxedStream outbound) {
  co_await relay_bidirectional(*client, *outbound);
}

// Bytes per second over all streams. Every source and every sink has a
// context and a thread of its own, as separate programs would; the relays
// share one context run by one thread per stream, each relay on its own
// strand, as the engine runs its connections.
double run_once(Mode mode, int streams, std::uint64_t bytes_per_stream) {
  const auto n = static_cast<std::size_t>(streams);
  std::vector<std::unique_ptr<asio::io_context>> sources, sinks;
  for (std::size_t i = 0; i < n; ++i) {
    sources.push_back(std::make_unique<asio::io_context>(1));
    sinks.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context engine;
  Finish fin;

  for (std::size_t i = 0; i < n; ++i) {
    if (mode == Mode::Direct) {
      auto [src, dst] = connected_pair(*sources[i], *sinks[i]);
      asio::co_spawn(*sinks[i], sink(std::move(dst), fin), asio::detached);
      asio::co_spawn(*sources[i], source(std::move(src), bytes_per_stream), asio::detached);
      continue;
    }
    auto [src, client] = connected_pair(*sources[i], engine);
    auto [outbound, dst] = connected_pair(engine, *sinks[i]);
    BoxedStream c, o;
    if (mode == Mode::Relay) {
      c = std::make_unique<TcpStream>(std::move(client));
      o = std::make_unique<TcpStream>(std::move(outbound));
    } else {
      c = std::make_unique<OpaqueStream>(std::move(client));
      o = std::make_unique<OpaqueStream>(std::move(outbound));
    }
    asio::co_spawn(asio::make_strand(engine), relay(std::move(c), std::move(o)), asio::detached);
    asio::co_spawn(*sinks[i], sink(std::move(dst), fin), asio::detached);
    asio::co_spawn(*sources[i], source(std::move(src), bytes_per_stream), asio::detached);
  }

  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < n; ++i) {
    pool.emplace_back([&, i] { sinks[i]->run(); });
    pool.emplace_back([&, i] { sources[i]->run(); });
    if (mode != Mode::Direct) pool.emplace_back([&] { engine.run(); });
  }
  for (auto& t : pool) t.join();

  const std::uint64_t expected = bytes_per_stream * n;
  if (fin.received.load() != expected) {
    std::fprintf(stderr, "%s: received %llu of %llu bytes\n", mode_name(mode),
                 static_cast<unsigned long long>(fin.received.load()), static_cast<unsigned long long>(expected));
    std::exit(1);
  }
  const double secs =
      std::chrono::duration<double>(Clock::duration(fin.last_ns.load()) - start.time_since_epoch()).count();
  return static_cast<double>(expected) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's host (CPython) ignores SIGPIPE; under a host that does not,
  // the relay blocks it around each splice into a socket, at some cost.
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) {
    std::fprintf(stderr, "usage: relay_throughput [MiB moved per run, > 0]\n");
    return 2;
  }

  for (const int streams : {1, 4}) {
    // The same total volume for both shapes.
    const std::uint64_t per_stream = (mib << 20) / static_cast<std::uint64_t>(streams);
    double best[3] = {0, 0, 0};
    for (int round = 0; round < kRounds; ++round) {
      for (const Mode m : {Mode::Direct, Mode::Relay, Mode::Buffered}) {
        const double bps = run_once(m, streams, per_stream);
        best[static_cast<int>(m)] = std::max(best[static_cast<int>(m)], bps);
      }
    }
    const double gib = 1024.0 * 1024.0 * 1024.0;
    std::printf("%d stream%s, %llu MiB each, best of %d:\n", streams, streams == 1 ? "" : "s",
                static_cast<unsigned long long>(per_stream >> 20), kRounds);
    std::printf("  direct    %7.2f GiB/s\n", best[0] / gib);
    std::printf("  relay     %7.2f GiB/s   relay/direct %.2f\n", best[1] / gib, best[1] / best[0]);
    std::printf("  buffered  %7.2f GiB/s   buffered/direct %.2f\n", best[2] / gib, best[2] / best[0]);
  }
  return 0;
}
