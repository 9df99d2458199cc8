#pragma once
// Unix-domain stream sockets as streams, for upstreams reached through a
// local socket path.

#include "core/connect.hpp"
#include "core/stream.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <string_view>

namespace corvane::core {

// Whether this platform has unix-socket transport.
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
inline constexpr bool kHasUnixSockets = true;
#else
inline constexpr bool kHasUnixSockets = false;
#endif

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
class UnixStream final : public ProxyStream {
public:
  using socket_type = asio::local::stream_protocol::socket;
  explicit UnixStream(socket_type socket) : socket_(std::move(socket)) {}

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override;
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override;
  awaitable<IoResult<void>> flush() override;
  awaitable<IoResult<void>> shutdown() override;
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

private:
  socket_type socket_;
};
#endif

// Connects to the socket at `path`; sets no time limit.
awaitable<std::expected<BoxedStream, ConnectError>> connect_unix(std::string_view path);

}  // namespace corvane::core
