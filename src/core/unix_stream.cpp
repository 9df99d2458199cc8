#include "core/unix_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
#include <sys/un.h>
#endif

namespace corvane::core {

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

ConnectError connect_error_of(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return {ConnectErrorKind::ConnectionRefused, {}, {}, {}};
  if (ec == asio::error::timed_out) return {ConnectErrorKind::TimedOut, {}, {}, {}};
  return ConnectError::from_io(IoError::from_error_code(ec));
}
}  // namespace

awaitable<IoResult<std::size_t>> UnixStream::read_some(ByteSpan buf) {
  if (buf.empty()) co_return 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return io_fail(ec);
  co_return n;
}

awaitable<IoResult<std::size_t>> UnixStream::write_some(ConstByteSpan buf) {
  if (buf.empty()) co_return 0;
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec) co_return io_fail(ec);
  co_return n;
}

awaitable<IoResult<void>> UnixStream::flush() { co_return IoResult<void>{}; }

awaitable<IoResult<void>> UnixStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(socket_type::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return io_fail(ec);
  co_return IoResult<void>{};
}

awaitable<std::expected<BoxedStream, ConnectError>> connect_unix(std::string_view path) {
  // The endpoint type throws on a path longer than sun_path holds.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(
        ConnectError::from_io(IoError(IoErrorKind::InvalidInput, "unix socket path is empty or too long")));
  }
  UnixStream::socket_type socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), use_tuple);
  if (ec) co_return std::unexpected(connect_error_of(ec));
  co_return std::make_unique<UnixStream>(std::move(socket));
}

#else

awaitable<std::expected<BoxedStream, ConnectError>> connect_unix(std::string_view) {
  co_return std::unexpected(
      ConnectError::from_io(IoError(IoErrorKind::Unsupported, "unix upstreams are unsupported on this platform")));
}

#endif

}  // namespace corvane::core
