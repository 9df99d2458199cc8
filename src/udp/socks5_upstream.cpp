#include "udp/socks5_upstream.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::udp {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using K = UpstreamSocks5UdpErrorKind;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Result = std::expected<Socks5UdpUpstream, UpstreamSocks5UdpError>;

UpstreamSocks5UdpError io_error(K kind, const boost::system::error_code& ec) {
  return {kind, 0, core::IoError::from_error_code(ec).message()};
}

std::unexpected<UpstreamSocks5UdpError> fail(K kind) { return std::unexpected(UpstreamSocks5UdpError::of(kind)); }

// Holds the control connection until the proxy closes or writes to it, or
// the flows that use the association are gone.
asio::awaitable<void> hold_socks5_control_connection(tcp::socket control, core::CancellationToken token) {
  try {
    std::array<std::uint8_t, 1> byte{};
    co_await (control.async_read_some(asio::buffer(byte), use_tuple) || token.cancelled());
  } catch (...) {}
  token.cancel();
  boost::system::error_code ec;
  control.close(ec);
}

asio::awaitable<Result> handshake(const core::ChainHop& hop, std::optional<udp::endpoint> local_bind,
                                  std::shared_ptr<const std::string> upstream_id,
                                  std::optional<Socks5Addr> associate_address, core::TaskTracker keeper_tasks) {
  auto ex = co_await asio::this_coro::executor;
  const std::string host = hop.host.empty() ? std::string("127.0.0.1") : hop.host;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(hop.port), tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return std::unexpected(io_error(K::TcpConnectFailed, rec));
  if (results.empty()) co_return std::unexpected(UpstreamSocks5UdpError{K::TcpConnectFailed, 0, "no addresses found"});
  tcp::socket control(ex);
  auto [cec] = co_await control.async_connect(results.begin()->endpoint(), use_tuple);
  if (cec) co_return std::unexpected(io_error(K::TcpConnectFailed, cec));
  boost::system::error_code ec;
  control.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error(K::Io, ec));

  auto write = [&](const std::vector<std::uint8_t>& bytes) -> asio::awaitable<boost::system::error_code> {
    auto [wec, n] = co_await asio::async_write(control, asio::buffer(bytes), use_tuple);
    (void)n;
    co_return wec;
  };
  auto read = [&](std::span<std::uint8_t> into) -> asio::awaitable<boost::system::error_code> {
    auto [rec2, n] = co_await asio::async_read(control, asio::buffer(into.data(), into.size()), use_tuple);
    (void)n;
    co_return rec2;
  };

  std::vector<std::uint8_t> greeting =
      hop.credentials ? std::vector<std::uint8_t>{5, 2, 0, 2} : std::vector<std::uint8_t>{5, 1, 0};
  if (auto e = co_await write(greeting)) co_return std::unexpected(io_error(K::Io, e));
  std::array<std::uint8_t, 2> method{};
  if (auto e = co_await read(method)) co_return std::unexpected(io_error(K::Io, e));
  if (method[0] != 5) co_return fail(K::MethodNegotiationRejected);
  if (method[1] == 2 && hop.credentials) {
    const auto& user = hop.credentials->user;
    const auto& pass = hop.credentials->password.expose();
    if (user.size() > 255 || pass.size() > 255) co_return fail(K::CredentialTooLong);
    std::vector<std::uint8_t> login{1, static_cast<std::uint8_t>(user.size())};
    login.insert(login.end(), user.begin(), user.end());
    login.push_back(static_cast<std::uint8_t>(pass.size()));
    login.insert(login.end(), pass.begin(), pass.end());
    auto e = co_await write(login);
    std::fill(login.begin(), login.end(), 0);
    if (e) co_return std::unexpected(io_error(K::Io, e));
    std::array<std::uint8_t, 2> status{};
    if (auto e2 = co_await read(status)) co_return std::unexpected(io_error(K::Io, e2));
    if (status[0] != 1 || status[1] != 0) co_return fail(K::AuthenticationFailed);
  } else if (method[1] != 0) {
    co_return fail(K::MethodNegotiationRejected);
  }

  std::vector<std::uint8_t> request{5, 3, 0};
  request.reserve(32);
  if (auto enc = encode_socks5_request_address(associate_address.value_or(Socks5Addr::ipv4({0, 0, 0, 0}, 0)), request);
      !enc)
    co_return std::unexpected(enc.error());
  if (auto e = co_await write(request)) co_return std::unexpected(io_error(K::Io, e));

  std::array<std::uint8_t, 4> head{};
  if (auto e = co_await read(head)) co_return std::unexpected(io_error(K::Io, e));
  if (head[0] != 5) co_return fail(K::MalformedReply);
  if (head[1] != 0) co_return std::unexpected(UpstreamSocks5UdpError{K::AssociateRejected, head[1], {}});
  udp::endpoint relay;
  std::array<std::uint8_t, 2> port{};
  if (head[3] == 1) {
    std::array<std::uint8_t, 4> a{};
    if (auto e = co_await read(a)) co_return std::unexpected(io_error(K::Io, e));
    if (auto e = co_await read(port)) co_return std::unexpected(io_error(K::Io, e));
    relay = udp::endpoint(asio::ip::address_v4(a), static_cast<std::uint16_t>((port[0] << 8) | port[1]));
  } else if (head[3] == 4) {
    std::array<std::uint8_t, 16> a{};
    if (auto e = co_await read(a)) co_return std::unexpected(io_error(K::Io, e));
    if (auto e = co_await read(port)) co_return std::unexpected(io_error(K::Io, e));
    relay = udp::endpoint(asio::ip::address_v6(a), static_cast<std::uint16_t>((port[0] << 8) | port[1]));
  } else if (head[3] == 3) {
    std::array<std::uint8_t, 1> len{};
    if (auto e = co_await read(len)) co_return std::unexpected(io_error(K::Io, e));
    if (len[0] == 0) co_return fail(K::InvalidRelayAddress);
    std::string name(len[0], '\0');
    if (auto e = co_await read(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())))
      co_return std::unexpected(io_error(K::Io, e));
    if (auto e = co_await read(port)) co_return std::unexpected(io_error(K::Io, e));
    if (!protocol::socks::parse_socks5_reply_address(name)) co_return fail(K::InvalidRelayAddress);
    udp::resolver uresolver(ex);
    auto [uec, found] = co_await uresolver.async_resolve(name, std::to_string((port[0] << 8) | port[1]),
                                                         udp::resolver::numeric_service, use_tuple);
    if (uec) co_return std::unexpected(io_error(K::Io, uec));
    if (found.empty()) co_return fail(K::InvalidRelayAddress);
    relay = found.begin()->endpoint();
  } else {
    co_return fail(K::InvalidRelayAddress);
  }
  if (relay.address().is_unspecified()) {
    const auto peer = control.remote_endpoint(ec);
    if (ec) co_return std::unexpected(io_error(K::Io, ec));
    relay = udp::endpoint(peer.address(), relay.port());
  }

  auto socket = std::make_shared<udp::socket>(ex);
  const bool v4 = relay.address().is_v4();
  udp::endpoint bind =
      v4 ? udp::endpoint(asio::ip::address_v4::any(), 0) : udp::endpoint(asio::ip::address_v6::any(), 0);
  if (local_bind && local_bind->address().is_v4() == v4) bind = *local_bind;
  socket->open(bind.protocol(), ec);
  if (!ec) socket->bind(bind, ec);
  if (ec) co_return std::unexpected(io_error(K::Io, ec));
  // Sends are tried at once and only wait when the socket has no room.
  socket->non_blocking(true, ec);

  core::CancellationToken token;
  keeper_tasks.spawn(ex, hold_socks5_control_connection(std::move(control), token));
  co_return Socks5UdpUpstream{relay, std::move(upstream_id), token, std::move(socket)};
}

asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(use_tuple);
  (void)ec;
}

}  // namespace

asio::awaitable<Result> connect_socks5_udp_upstream(const core::ChainHop& hop, std::chrono::nanoseconds timeout,
                                                    std::optional<udp::endpoint> local_bind,
                                                    std::shared_ptr<const std::string> upstream_id,
                                                    std::optional<Socks5Addr> associate_address,
                                                    core::TaskTracker keeper_tasks) {
  if (hop.protocols.size() >= 2) co_return fail(K::UnsupportedMultiHop);
  if (hop.protocols.empty() || hop.protocols[0] != core::ProtocolKind::Socks5) co_return fail(K::UnsupportedProtocol);
  auto done = co_await (
      handshake(hop, local_bind, std::move(upstream_id), std::move(associate_address), std::move(keeper_tasks)) ||
      sleep(timeout));
  if (done.index() == 1) co_return fail(K::HandshakeTimeout);
  co_return std::move(std::get<0>(done));
}

}  // namespace corvane::udp
