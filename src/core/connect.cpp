#include "core/connect.hpp"

#include "core/detail/socket_state.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace corvane::core {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct V4Range {
  std::uint32_t base;
  int prefix;
};
struct V6Range {
  std::array<std::uint8_t, 16> base;
  int prefix;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// IANA IPv4 special-purpose registry, the entries that are not globally
// reachable, plus multicast and the reserved 240/4 (which holds broadcast).
constexpr std::array<V4Range, 14> kV4Reserved{{
    {v4(0, 0, 0, 0), 8},        // "this network", unspecified
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (CGNAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation TEST-NET-1
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation TEST-NET-2
    {v4(203, 0, 113, 0), 24},   // documentation TEST-NET-3
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, limited broadcast
}};

// IANA IPv6 special-purpose registry, likewise; IPv4-mapped addresses are
// tested as their IPv4 address instead.
constexpr std::array<V6Range, 11> kV6Reserved{{
    {{}, 128},                                                // ::/128 unspecified
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // ::1 loopback
    {{0x00, 0x64, 0xff, 0x9b, 0, 1}, 48},                     // 64:ff9b:1::/48 local NAT64
    {{0x01, 0x00}, 64},                                       // 100::/64 discard
    {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48},               // 2001:2::/48 benchmarking
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                           // 2001:db8::/32 documentation
    {{0x3f, 0xff}, 20},                                       // 3fff::/20 documentation
    {{0xfc}, 7},                                              // fc00::/7 unique-local
    {{0xfe, 0x80}, 10},                                       // fe80::/10 link-local
    {{0xfe, 0xc0}, 10},                                       // fec0::/10 site-local (deprecated)
    {{0xff}, 8},                                              // ff00::/8 multicast
}};

bool v4_reserved(std::uint32_t a) {
  for (const auto& r : kV4Reserved) {
    std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == (r.base & mask)) return true;
  }
  return false;
}

bool v6_in(const std::array<std::uint8_t, 16>& a, const V6Range& r) {
  int bits = r.prefix;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (r.base[i] & mask)) return false;
  }
  return true;
}

ConnectError error_of(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return {ConnectErrorKind::ConnectionRefused, {}, {}, {}};
  if (ec == asio::error::timed_out) return {ConnectErrorKind::TimedOut, {}, {}, {}};
  return ConnectError::from_io(IoError::from_error_code(ec));
}

boost::system::error_code os_error(int err) { return {err, boost::system::system_category()}; }

// The socket is made non-blocking at creation and the connect is started
// here; once the reactor reports it writable the connect has ended and its
// outcome is read once (Asio's own connect asks the kernel twice more: a
// poll, and the mode set again).
awaitable<std::expected<BoxedStream, ConnectError>> connect_one(const tcp::endpoint& ep,
                                                                const ConnectOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return std::unexpected(error_of(os_error(errno)));
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(error_of(ec));
  }
  detail::note_non_blocking(socket);
  // Before the connect, while there is no connection state to update.
  socket.set_option(tcp::no_delay(true), ec);
  if (options.local_bind) {
    socket.bind(*options.local_bind, ec);
    if (ec) co_return std::unexpected(error_of(ec));
  }
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    const int err = errno;
    // Interrupted, the connect goes on in the background like one in progress.
    if (err != EINPROGRESS && err != EINTR) co_return std::unexpected(error_of(os_error(err)));
    // A connect to this host has mostly ended by the time the call returns:
    // one look saves the reactor's round.
    pollfd p{fd, POLLOUT, 0};
    const bool ended = ::poll(&p, 1, 0) == 1;
    if (!ended) {
      // A connect its caller gave up on may have reached the target all the
      // same (on loopback it mostly has): the target sees it reset, never an
      // empty connection closed in order, which it could take for a request
      // that ended.
      struct Abandoned {
        tcp::socket& socket;
        bool given_up = true;
        ~Abandoned() {
          if (given_up) reset_on_close(socket);
        }
      } abandoned{socket};
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
      abandoned.given_up = wec == asio::error::operation_aborted;
      if (wec) co_return std::unexpected(error_of(wec));
    }
    // Writable with no error or hang-up seen: connected, nothing to ask.
    if (!ended || (p.revents & (POLLERR | POLLHUP)) != 0) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error != 0) co_return std::unexpected(error_of(os_error(so_error)));
    }
  }
  co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace

bool is_reserved_or_private_ip(const IpAddr& addr) noexcept {
  if (addr.is_v4()) return v4_reserved(addr.to_v4().to_uint());
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    return v4_reserved(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
  }
  auto bytes = v6.to_bytes();
  for (const auto& r : kV6Reserved) {
    if (v6_in(bytes, r)) return true;
  }
  return false;
}

ConnectError ConnectError::from_io(IoError e) {
  ConnectError out;
  out.kind = ConnectErrorKind::Io;
  out.io = std::move(e);
  return out;
}

std::string fmt_connect_error(const ConnectError& e) {
  switch (e.kind) {
    case ConnectErrorKind::ConnectionRefused: return "connection refused";
    case ConnectErrorKind::TimedOut: return "connection timed out";
    case ConnectErrorKind::Dns: return fmt::format("DNS resolution failed: {}", e.message);
    case ConnectErrorKind::Tls: return fmt::format("TLS handshake failed: {}", e.message);
    case ConnectErrorKind::ReservedTarget:
      return fmt::format("reserved or private target IP: {}", e.address ? e.address->to_string() : std::string());
    case ConnectErrorKind::Io: return fmt::format("IO error: {}", e.io ? e.io->message() : e.message);
  }
  return "IO error";
}

std::optional<tcp::endpoint> parse_local_bind(std::string_view text) noexcept {
  if (auto ip = parse_ip_literal(text)) return tcp::endpoint(*ip, 0);
  auto t = parse_target_addr(text);
  if (!t || !t->host.is_ip()) return std::nullopt;
  return tcp::endpoint(t->host.ip(), t->port);
}

awaitable<std::expected<BoxedStream, ConnectError>> connect_target(const TargetAddr& target,
                                                                   const ConnectOptions& options) {
  if (target.host.is_ip()) {
    const auto& ip = target.host.ip();
    if (options.refuse_reserved_literal && is_reserved_or_private_ip(ip)) {
      co_return std::unexpected(ConnectError{ConnectErrorKind::ReservedTarget, {}, ip, {}});
    }
    co_return co_await connect_one(tcp::endpoint(ip, target.port), options);
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(target.host.domain(), std::to_string(target.port),
                                                        tcp::resolver::numeric_service, use_tuple);
  if (rec) {
    ConnectError e;
    e.kind = ConnectErrorKind::Dns;
    e.message = rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again
                    ? std::string("could not resolve to any address")
                    : rec.message();
    co_return std::unexpected(std::move(e));
  }
  if (results.empty()) {
    co_return std::unexpected(ConnectError{ConnectErrorKind::Dns, "no addresses found", {}, {}});
  }
  if (options.refuse_reserved_resolved) {
    for (const auto& entry : results) {
      auto ip = entry.endpoint().address();
      if (is_reserved_or_private_ip(ip)) {
        co_return std::unexpected(ConnectError{ConnectErrorKind::ReservedTarget, {}, ip, {}});
      }
    }
  }
  std::optional<ConnectError> last;
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    // A bind address of the other family can never work for this address.
    if (options.local_bind && options.local_bind->protocol() != ep.protocol()) {
      last = ConnectError::from_io(
          IoError(IoErrorKind::AddrNotAvailable, "local bind address family does not match target"));
      continue;
    }
    auto r = co_await connect_one(ep, options);
    if (r) co_return r;
    last = std::move(r.error());
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace corvane::core
