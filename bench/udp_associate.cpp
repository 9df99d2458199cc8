// UDP through SOCKS5 UDP ASSOCIATE against direct UDP.
//
// direct: clients -> UDP echo target, over loopback.
// socks5: clients -> our SOCKS5 UDP relay (direct flow) -> the same echo.
//
// Each client keeps a window of datagrams in flight (below the relay's
// 256-answer channel) and sends one more for every answer. Prints
// datagrams/s, MB/s and the datagrams lost, for 1 and 8 associations
// (clients), best of a few rounds; the ratio socks5/direct comes from the
// same run. Results swing with other load on the machine.
//
// Latency rows: another client's answer while N flows (default 100) are
// being opened towards an upstream that accepts TCP and never answers, on a
// standalone Shadowsocks UDP relay (`shadowsocks_udp`, N clients of one
// flow each) and on SOCKS5 UDP associations (N associations); each row
// gives the median, 99th percentile and largest of 200 sequential
// round trips to the echo, with and without the N slow openings.
//
//   udp_associate [--seconds S] [--rounds N] [--size BYTES] [--window W] [--opening N] [--only throughput|latency]

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "log/log.hpp"
#include "loopback.hpp"
#include "our_service.hpp"
#include "ss_udp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using corvane_bench::free_udp_port;
using corvane_bench::loopback;
using Clock = std::chrono::steady_clock;

namespace {

// Compares a SOCKS5 UDP relay with plain loopback UDP, then times a probe client while other flows
// hang in the same relay. main starts the service inside this process and one echo thread, which
// both parts share. For throughput, measure() opens the associations and runs one run_client()
// thread per client. latency_rows() starts a second service whose rules send one port to a silent
// upstream, and drives both relay kinds through PathClient. A control connection has to stay open
// for as long as its association is in use.
struct Options {
  double seconds = 3;
  int rounds = 3;
  std::size_t size = 1200;
  int window = 64;
  int opening = 100;
  std::string only;
};

void big_buffers(int fd) {
  // Asks for 4 MiB each way, so that a burst waits in the socket instead of being dropped: 8
  // clients with 64 datagrams of 1200 bytes can bring 614,400 payload bytes to the echo at once.
  // The kernel may grant less.
  int n = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
}

// Echoes every datagram to its sender until `stop`.
struct EchoTarget {
  int fd = -1;
  std::uint16_t port = 0;
  // Set by the destructor and read by the echo thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread thread;

  EchoTarget() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    big_buffers(fd);
    // Binding to port 0 lets the kernel pick a free port; getsockname then tells which one.
    auto a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Wakes the thread every 100 ms when nothing arrives. Without a timeout recvfrom could block
    // for good and the destructor's join would never return.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, because the thread uses fd at once. It also captures this, so the object has
    // to stay in place while the thread runs.
    thread = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A timeout gives -1 and is skipped; an empty datagram gives 0 and is echoed like the
        // rest.
        if (n >= 0) ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~EchoTarget() {
    // The order matters: the socket may be closed only after the join, since until then the thread
    // can still be using it.
    stop = true;
    thread.join();
    ::close(fd);
  }
};

// A SOCKS5 UDP association: the control connection stays open while the
// client sends; returns the relay port or 0.
std::uint16_t associate(std::uint16_t proxy, int& control) {
  // Stored in the caller's variable before anything can fail, so the caller owns the socket even
  // when 0 is returned.
  control = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(proxy);
  if (::connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  // Protocol version 5, offering one method: no authentication.
  const unsigned char greet[] = {5, 1, 0};
  unsigned char method[2];
  // Command 3 is UDP ASSOCIATE. The all-zero IPv4 address and port mean that the client does not
  // announce where it will send from.
  const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char reply[10];
  if (!corvane_bench::send_all(control, greet, 3) || !corvane_bench::recv_exact(control, method, 2) ||
      !corvane_bench::send_all(control, req, sizeof req) || !corvane_bench::recv_exact(control, reply, 10) ||
      reply[1] != 0)
    return 0;
  // A reply with an IPv4 address is ten bytes long and ends in the port, high byte first: 0x1F,
  // 0x90 is 8080. The address in it is not used, as the clients send to loopback.
  return static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
}

struct Counts {
  std::uint64_t sent = 0, received = 0;
};

// One client for `seconds`: window-limited ping-pong with `to`.
Counts run_client(std::uint16_t to, std::uint16_t echo_port, bool socks, const Options& o) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  big_buffers(fd);
  auto self = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  // Connecting the UDP socket fixes the peer, so plain send and recv suffice and datagrams from
  // other senders are not delivered.
  auto dest = loopback(to);
  ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  // This 200 ms also ends the final drain below, and measure() subtracts the same amount from the
  // elapsed time. Change the two together.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The SOCKS5 header comes on top of the payload: size 1200 makes 1210 bytes. Relayed answers
  // carry a header of the same length, so one size comparison serves both paths.
  std::vector<unsigned char> out(o.size + (socks ? 10 : 0), 'x');
  if (socks) {
    const unsigned char head[] = {0,
                                  0,
                                  0,
                                  1,
                                  127,
                                  0,
                                  0,
                                  1,
                                  static_cast<unsigned char>(echo_port >> 8),
                                  static_cast<unsigned char>(echo_port & 0xff)};
    std::memcpy(out.data(), head, sizeof head);
  }
  std::vector<unsigned char> in(65536);
  Counts c;
  auto send_one = [&] {
    // Counts only datagrams the kernel took whole, so a refused send does not show up as a loss.
    if (::send(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size())) ++c.sent;
  };
  // Fills the window. From then on each answer triggers one send, so sent minus received does not
  // exceed the window.
  for (int i = 0; i < o.window; ++i) send_one();
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end) {
    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n == static_cast<ssize_t>(out.size())) {
      ++c.received;
      send_one();
    } else if (n < 0) {
      // A lost window slot: refill it.
      for (std::uint64_t i = c.sent - c.received; i < static_cast<std::uint64_t>(o.window); ++i) send_one();
    }
  }
  // Late answers of the last window still count.
  while (::recv(fd, in.data(), in.size(), 0) == static_cast<ssize_t>(out.size())) ++c.received;
  ::close(fd);
  return c;
}

struct Figure {
  double dgrams = 0, mbytes = 0;
  std::uint64_t lost = 0;
};

Figure measure(int clients, bool socks, std::uint16_t proxy, std::uint16_t echo_port, const Options& o) {
  std::vector<int> controls(static_cast<std::size_t>(clients), -1);
  // Preset to the echo port, so direct clients skip the relay and only SOCKS5 clients get another
  // destination.
  std::vector<std::uint16_t> relays(static_cast<std::size_t>(clients), echo_port);
  // The associations are opened before the clock starts, which keeps the TCP handshakes out of the
  // rate.
  if (socks)
    for (int i = 0; i < clients; ++i)
      relays[static_cast<std::size_t>(i)] = associate(proxy, controls[static_cast<std::size_t>(i)]);
  std::vector<Counts> counts(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element, and the results are read after the joins, so no
      // lock is needed.
      counts[static_cast<std::size_t>(i)] = run_client(relays[static_cast<std::size_t>(i)], echo_port, socks, o);
    });
  for (auto& t : threads) t.join();
  // Every client ends by waiting out one receive timeout in which nothing arrives, so a run of 3.2
  // s counts as 3.0 s.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count() - 0.2;  // the final drain wait
  // Closed only after the clients are done, since a SOCKS5 UDP association ends with its TCP
  // connection.
  for (int fd : controls)
    if (fd >= 0) ::close(fd);
  Figure f;
  std::uint64_t received = 0;
  for (const auto& c : counts) {
    received += c.received;
    // The min keeps the unsigned subtraction from wrapping should more answers than sends be
    // counted: 10 sent and 12 received give 0 lost.
    f.lost += c.sent - std::min(c.sent, c.received);
  }
  f.dgrams = static_cast<double>(received) / secs;
  // Counts payload in one direction without the SOCKS5 header, so both paths compare on equal
  // terms: 100,000 datagrams of 1200 bytes per second are 120 MB/s.
  f.mbytes = f.dgrams * static_cast<double>(o.size) / 1e6;
  return f;
}

// A TCP port the kernel accepts connections on and nobody answers.
struct SilentTcp {
  int fd = -1;
  std::uint16_t port = 0;
  SilentTcp() {
    // There is no accept call. The kernel completes handshakes for the listen queue by itself, so
    // a connecting client succeeds and then waits for a reply that does not come.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentTcp() { ::close(fd); }
};

int udp_socket_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto self = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  auto dest = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  // Limits what one unanswered probe costs round_trips() to about a second.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::vector<unsigned char> socks5_datagram(std::uint16_t port, const std::string& payload) {
  // Ten header bytes as in run_client(), then the payload: "probe 7" makes 17 bytes.
  std::vector<unsigned char> d(10 + payload.size());
  const unsigned char head[] = {
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
  std::memcpy(d.data(), head, sizeof head);
  std::memcpy(d.data() + sizeof head, payload.data(), payload.size());
  return d;
}

// One client of either path: sends to 127.0.0.1:port through the relay and
// reads the answer's payload.
struct PathClient {
  bool ss = false;
  // Stays -1 on the standalone relay, which needs no control connection.
  int control = -1;  // SOCKS5
  int fd = -1;
  // Borrowed from the caller, so the sealer has to outlive the client.
  const corvane_bench::SsUdpSealer* sealer = nullptr;

  bool open(bool standalone, std::uint16_t relay_or_proxy, const corvane_bench::SsUdpSealer& s) {
    ss = standalone;
    sealer = &s;
    std::uint16_t relay = relay_or_proxy;
    // The argument is the proxy's TCP port on the SOCKS5 path, where associate() turns it into a
    // UDP relay port. On the standalone path it is already the relay's UDP port.
    if (!ss && (relay = associate(relay_or_proxy, control)) == 0) return false;
    fd = udp_socket_to(relay);
    return fd >= 0;
  }
  bool send(std::uint16_t port, const std::string& payload) const {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const auto d = ss ? sealer->seal(port, bytes) : socks5_datagram(port, payload);
    // The :: is needed, because inside this struct a bare send names the method.
    return ::send(fd, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
  }
  // Returns nothing on a timeout, on a datagram the sealer cannot open, and on one too short for
  // the SOCKS5 header.
  std::optional<std::string> recv() const {
    std::vector<std::uint8_t> in(65536);
    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n <= 0) return std::nullopt;
    if (ss) {
      auto p = sealer->open(std::span(in.data(), static_cast<std::size_t>(n)));
      if (!p) return std::nullopt;
      return std::string(p->begin(), p->end());
    }
    if (n < 10) return std::nullopt;
    return std::string(in.begin() + 10, in.begin() + n);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    if (control >= 0) ::close(control);
    // Resetting both lets close() be called again without closing a descriptor number that has
    // since been reused.
    fd = control = -1;
  }
};

struct Latency {
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  int lost = 0;
};

// Sends one probe at a time and waits for its answer. Lost probes are only counted, so a timeout
// does not enter the median, p99 or maximum.
Latency round_trips(const PathClient& c, std::uint16_t echo_port, int n) {
  std::vector<double> ms;
  Latency l;
  for (int i = 0; i < n; ++i) {
    // The number makes each payload distinct within a call, so a late answer to an earlier probe
    // is not taken for this one.
    const std::string payload = "probe " + std::to_string(i);
    const auto start = Clock::now();
    if (!c.send(echo_port, payload) || c.recv() != payload) {
      ++l.lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // With no answer at all the figures stay 0, and the indexing below is not reached with an empty
  // vector.
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  l.median_ms = ms[ms.size() / 2];
  // With 200 samples this is index 198, the second largest; with 50 it is index 49, the same as
  // the maximum.
  l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  l.max_ms = ms.back();
  return l;
}

void latency_rows(const Options& o, std::uint16_t echo_port) {
  // Declared before the service, so it is destroyed after it and the upstream port stays open
  // while the service runs.
  SilentTcp silent;
  // Chosen in advance because the configuration names it. The SOCKS5 listener binds port 0
  // instead, and its port is looked up after the start.
  const std::uint16_t relay = free_udp_port();
  // Serves only as the key for the to-hang rule: datagrams for this port go to the silent
  // upstream, while the echo port falls through to the direct default.
  const std::uint16_t hang_port = free_udp_port();
  const std::string password = "bench-latency-pw";
  // Each opening would give up after 60 s: all stay in flight while measured.
  const std::string toml =
      "version = 1\n[process]\nlog_level = \"error\"\n"
      "[[listeners]]\nname = \"socks\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n"
      "[listeners.udp]\nupstream_connect_timeout = \"60s\"\n"
      "[[listeners]]\nname = \"ss\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"shadowsocks\"]\n"
      "[listeners.shadowsocks]\nmethod = \"" +
      std::string(corvane_bench::SsUdpSealer::kMethodName) + "\"\npassword = \"" + password +
      "\"\n[listeners.udp]\nmode = \"shadowsocks_udp\"\nbind = \"127.0.0.1:" + std::to_string(relay) +
      "\"\nupstream_connect_timeout = \"60s\"\n"
      "[[upstreams]]\nid = \"silent\"\nuri = \"socks5://127.0.0.1:" +
      std::to_string(silent.port) +
      "\"\n[[upstream_groups]]\nid = \"hang\"\nmembers = [\"silent\"]\n"
      "[[rules]]\nid = \"to-hang\"\nmatch = { destination_port = " +
      std::to_string(hang_port) + " }\nupstream_group = \"hang\"\n[routing]\ndefault = \"direct\"\n";
  auto started = corvane_bench::start_our_service(toml);
  if (!started) return;
  std::uint16_t proxy = 0;
  for (const auto& [name, ep] : started->bound_addresses().listeners)
    if (name == "socks") proxy = ep.port();
  const corvane_bench::SsUdpSealer sealer(password);

  std::printf("\nanother client's answer (ms) while %d flows are opening towards an upstream that never answers\n",
              o.opening);
  std::printf("%-16s %-18s %8s %8s %8s %6s\n", "path", "while", "median", "p99", "max", "lost");
  for (const bool ss : {true, false}) {
    const char* path = ss ? "shadowsocks_udp" : "socks5";
    PathClient probe;
    if (!probe.open(ss, ss ? relay : proxy, sealer)) {
      std::printf("%-16s could not open the probe client\n", path);
      continue;
    }
    (void)round_trips(probe, echo_port, 5);  // its flow is open from here on
    auto print = [&](const char* what, const Latency& l) {
      std::printf("%-16s %-18s %8.3f %8.3f %8.3f %6d\n", path, what, l.median_ms, l.p99_ms, l.max_ms, l.lost);
    };
    // Baseline on the same probe client and the same open flow, so the second row differs only in
    // the pending openings.
    print("nothing opening", round_trips(probe, echo_port, 200));
    std::vector<PathClient> slow(static_cast<std::size_t>(o.opening));
    // Counts only clients that opened and sent, so the label reports the real number even when it
    // is below o.opening.
    int started_slow = 0;
    for (auto& c : slow)
      if (c.open(ss, ss ? relay : proxy, sealer) && c.send(hang_port, "into the void")) ++started_slow;
    // Gives the relay time to pick up the datagrams and begin connecting before the probe is
    // timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string label = std::to_string(started_slow) + " opening";
    print(label.c_str(), round_trips(probe, echo_port, 200));
    for (auto& c : slow) c.close();
    probe.close();
  }
  (void)started->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Reads options in name and value pairs. An unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--seconds")
      o.seconds = std::atof(argv[i + 1]);
    else if (k == "--rounds")
      o.rounds = std::atoi(argv[i + 1]);
    else if (k == "--size")
      o.size = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (k == "--window")
      o.window = std::atoi(argv[i + 1]);
    else if (k == "--opening")
      o.opening = std::atoi(argv[i + 1]);
    else if (k == "--only")
      o.only = argv[i + 1];
  }
  corvane::log::init_from_env("error");
  auto started = corvane_bench::start_our_service(R"(version = 1
[process]
log_level = "error"

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.udp]
)");
  if (!started) return 1;
  std::uint16_t proxy = 0;
  // This configuration has a single listener, so its name need not be checked.
  for (const auto& [name, ep] : started->bound_addresses().listeners) proxy = ep.port();
  EchoTarget echo;
  if (o.only == "latency") {
    latency_rows(o, echo.port);
    (void)started->shutdown();
    return 0;
  }

  std::printf("%zu-byte datagrams, window %d per client, %.1f s per run, best of %d\n", o.size, o.window, o.seconds,
              o.rounds);
  std::printf("%-8s %-7s %12s %9s %8s %8s\n", "clients", "path", "datagrams/s", "MB/s", "lost", "ratio");
  for (int clients : {1, 8}) {
    // Index 0 is direct and 1 is socks5, matching s below.
    Figure best[2];
    for (int r = 0; r < o.rounds; ++r)
      for (int s = 0; s < 2; ++s) {
        // Both paths run in each round, so a change in machine load is less likely to favour one
        // of them.
        const auto f = measure(clients, s == 1, proxy, echo.port, o);
        // Keeps the whole figure, so the losses and MB/s printed come from the same round as the
        // best rate.
        if (f.dgrams > best[s].dgrams) best[s] = f;
      }
    // The ratio divides by the direct rate: 400,000 against 500,000 datagrams per second prints
    // 0.80, and the direct row prints 1.00.
    for (int s = 0; s < 2; ++s)
      std::printf("%-8d %-7s %12.0f %9.1f %8llu %8.2f\n", clients, s ? "socks5" : "direct", best[s].dgrams,
                  best[s].mbytes, static_cast<unsigned long long>(best[s].lost), best[s].dgrams / best[0].dgrams);
  }
  if (o.only != "throughput") latency_rows(o, echo.port);
  (void)started->shutdown();
  return 0;
}
