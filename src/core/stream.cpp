#include "core/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::core {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

awaitable<IoResult<std::size_t>> ProxyStream::write_vectored(std::span<const ConstByteSpan> bufs) {
  for (const auto& b : bufs) {
    if (!b.empty()) co_return co_await write_some(b);
  }
  co_return co_await write_some(ConstByteSpan{});
}

awaitable<IoResult<void>> ProxyStream::read_lent(std::vector<ConstByteSpan>& views, std::size_t) {
  views.clear();
  co_return io_fail(IoErrorKind::Unsupported, "stream lends no buffers");
}

void ProxyStream::consume_lent(std::size_t) {}

awaitable<IoResult<void>> ProxyStream::wait_readable() { co_return IoResult<void>{}; }

// poll() reports a reset as POLLERR (the error stays pending for the next
// read) and both directions closed as POLLHUP whatever is asked for; a
// peer's mere end of stream (POLLRDHUP) is not asked for.
bool socket_reports(tcp::socket* socket, short events) noexcept {
  if (socket == nullptr || !socket->is_open()) return false;
  pollfd p{socket->native_handle(), 0, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & events) != 0;
}

bool socket_closed(tcp::socket* socket) noexcept {
  if (socket == nullptr || !socket->is_open()) return false;
  ::tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

void reset_on_close(tcp::socket& socket) noexcept {
#if defined(__linux__)
  // Set past Asio, which turns a linger it set itself off again when the
  // socket is destroyed.
  if (!socket.is_open()) return;
  const ::linger abort{1, 0};
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
#endif
}

bool ProxyStream::peer_gone() noexcept { return socket_reports(transport_socket(), POLLERR | POLLHUP); }

IoError ProxyStream::gone_error() { return IoError::from_error_code(asio::error::connection_reset); }

std::optional<std::size_t> ProxyStream::unsent_bytes() noexcept {
  tcp::socket* socket = transport_socket();
  if (socket == nullptr || !socket->is_open()) return std::nullopt;
  int queued = 0;
  if (::ioctl(socket->native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

awaitable<IoResult<void>> read_exact(ProxyStream& s, ByteSpan buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError::early_eof());
    done += *n;
  }
  co_return IoResult<void>{};
}

awaitable<IoResult<void>> write_all(ProxyStream& s, ConstByteSpan buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.write_some(buf.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError::write_zero());
    done += *n;
  }
  co_return IoResult<void>{};
}

// ---- TcpStream ----

bool TcpStream::take_inline() noexcept {
  if (inline_streak_ >= kInlineStreak) {
    inline_streak_ = 0;
    return false;
  }
  ++inline_streak_;
  return true;
}

// The asynchronous operations complete through the run time's queue even
// when the socket is ready, which hands the connection to another thread
// for every read and write; a ready socket is served here directly.
// MSG_DONTWAIT leaves the socket's own mode alone.
awaitable<IoResult<std::size_t>> TcpStream::read_some(ByteSpan buf) {
  if (buf.empty()) co_return 0;
  if (take_inline()) {
    ssize_t got;
    do {
      got = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) co_return static_cast<std::size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return io_fail(boost::system::error_code(errno, boost::system::system_category()));
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return io_fail(ec);
  co_return n;
}

// poll() leaves a pending socket error for the read to report (a peek would
// take it). Nothing ready also makes the wait below safe: the edge-triggered
// readiness comes with the next bytes.
bool TcpStream::readable_now() noexcept {
  pollfd p{socket_.native_handle(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

awaitable<IoResult<void>> TcpStream::wait_readable() {
  inline_streak_ = 0;
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec) co_return io_fail(ec);
  co_return IoResult<void>{};
}

awaitable<IoResult<std::size_t>> TcpStream::write_some(ConstByteSpan buf) {
  if (buf.empty()) co_return 0;
  if (take_inline()) {
    ssize_t put;
    do {
      put = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    if (put > 0) co_return static_cast<std::size_t>(put);
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return io_fail(boost::system::error_code(errno, boost::system::system_category()));
  }
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec) co_return io_fail(ec);
  co_return n;
}

awaitable<IoResult<std::size_t>> TcpStream::write_vectored(std::span<const ConstByteSpan> bufs) {
  constexpr std::size_t kMax = 16;
  std::array<asio::const_buffer, kMax> seq;
  std::size_t count = 0;
  for (const auto& b : bufs) {
    if (count == kMax) break;
    if (!b.empty()) seq[count++] = asio::buffer(b.data(), b.size());
  }
  if (count == 0) co_return 0;
  auto [ec, n] = co_await socket_.async_write_some(std::span(seq.data(), count), use_tuple);
  if (ec) co_return io_fail(ec);
  co_return n;
}

awaitable<IoResult<void>> TcpStream::flush() { co_return IoResult<void>{}; }

awaitable<IoResult<void>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // A peer that already went away leaves nothing to half-close.
  if (ec && ec != asio::error::not_connected) co_return io_fail(ec);
  co_return IoResult<void>{};
}

// ---- BufferedStream ----

BufferedStream::BufferedStream(BoxedStream inner, std::size_t capacity)
    : inner_(std::move(inner)), buf_(capacity), capacity_(capacity) {}

void BufferedStream::ensure_storage() {
  if (buf_.empty()) buf_.resize(capacity_);
}

tcp::socket* BufferedStream::raw_tcp_socket() noexcept {
  if (start_ != end_) return nullptr;
  tcp::socket* s = inner_->raw_tcp_socket();
  // Whoever asks moves bytes on the socket itself from here on (an idle
  // tunnel then keeps no buffer); a read that comes back here makes it anew.
  if (s) decltype(buf_)().swap(buf_);
  return s;
}

void BufferedStream::consume(std::size_t n) noexcept {
  start_ += std::min(n, end_ - start_);
  if (start_ == end_) start_ = end_ = 0;
}

awaitable<IoResult<std::size_t>> BufferedStream::fill_more() {
  ensure_storage();
  if (start_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) co_return io_fail(IoErrorKind::InvalidData, "buffer full");
  auto n = co_await inner_->read_some(ByteSpan(buf_.data() + end_, buf_.size() - end_));
  if (!n) co_return std::unexpected(n.error());
  end_ += *n;
  co_return *n;
}

awaitable<IoResult<void>> BufferedStream::fill_to(std::size_t n) {
  if (n > capacity_) co_return io_fail(IoErrorKind::InvalidInput, "request exceeds buffer capacity");
  ensure_storage();
  if (start_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto got = co_await fill_more();
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(IoError::early_eof());
  }
  co_return IoResult<void>{};
}

BoxedStream BufferedStream::into_inner(std::vector<std::byte>* rest) {
  if (rest) rest->assign(buf_.begin() + start_, buf_.begin() + end_);
  start_ = end_ = 0;
  return std::move(inner_);
}

awaitable<IoResult<std::size_t>> BufferedStream::read_some(ByteSpan buf) {
  if (buf.empty()) co_return 0;
  if (start_ == end_) {
    // Large reads bypass the buffer; there is nothing to keep in order.
    if (buf.size() >= capacity_) co_return co_await inner_->read_some(buf);
    auto got = co_await fill_more();
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return 0;
  }
  std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  consume(n);
  co_return n;
}

awaitable<IoResult<std::size_t>> BufferedStream::write_some(ConstByteSpan buf) {
  co_return co_await inner_->write_some(buf);
}
awaitable<IoResult<void>> BufferedStream::flush() { co_return co_await inner_->flush(); }
awaitable<IoResult<void>> BufferedStream::shutdown() { co_return co_await inner_->shutdown(); }
awaitable<IoResult<std::size_t>> BufferedStream::write_vectored(std::span<const ConstByteSpan> bufs) {
  co_return co_await inner_->write_vectored(bufs);
}

}  // namespace corvane::core
