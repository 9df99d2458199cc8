#pragma once
// The byte stream every layer speaks.
//
// Every TLS layer, hop handler and protocol stream takes a BoxedStream and
// yields a new one, so hops stack by wrapping. Rules every implementation
// keeps:
//  - read_some on a non-empty buffer returns 0 only at end of stream;
//  - write_some returns how many bytes it took; 0 from a non-empty buffer
//    means it took nothing, which callers turn into a write-zero error;
//  - flush returns once every layer has passed on the bytes taken so far;
//  - shutdown half-closes the sending side; reading stays possible;
//  - destroying the stream closes it; bytes a layer still holds are lost.
// One read and one write may be outstanding at the same time (the relay
// drives both directions of a stream concurrently); never two reads or two
// writes.

#include "core/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <class T>
using awaitable = asio::awaitable<T>;

using ByteSpan = std::span<std::byte>;
using ConstByteSpan = std::span<const std::byte>;

// Whether poll() reports any of `events` (POLLERR, POLLHUP, ...) on the
// socket now, without reading it; false for a missing or closed socket.
bool socket_reports(tcp::socket* socket, short events) noexcept;

// Whether the TCP connection has closed both ways, each end acknowledged
// (or was reset): nothing can arrive on it any more. False for a missing
// or closed socket, or one that cannot tell.
bool socket_closed(tcp::socket* socket) noexcept;

// The socket's close becomes a reset (SO_LINGER 0): its peer sees the
// connection abandoned, never an orderly end.
void reset_on_close(tcp::socket& socket) noexcept;

class ProxyStream {
public:
  virtual ~ProxyStream() = default;

  virtual awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) = 0;
  virtual awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) = 0;
  virtual awaitable<IoResult<void>> flush() = 0;
  virtual awaitable<IoResult<void>> shutdown() = 0;
  // Default: writes the first non-empty buffer.
  virtual awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs);
  virtual bool is_write_vectored() const noexcept { return false; }

  // The buffer a relay moving this stream's bytes through user space should
  // use at least (0: no preference). A framing layer asks for a whole
  // number of its frames, so that one read and one write move a batch.
  virtual std::size_t relay_buffer_hint() const noexcept { return 0; }

  // The plain TCP socket under this stream when reading and writing it
  // directly is equivalent to using the stream (no buffered bytes, no
  // framing); lets the relay move bytes in the kernel. nullptr otherwise.
  virtual tcp::socket* raw_tcp_socket() noexcept { return nullptr; }
  // The TCP socket this stream runs on, however many layers lie between,
  // only to watch it (has the peer hung up?) or to make its close a reset,
  // never to read or write it. nullptr when there is none.
  virtual tcp::socket* transport_socket() noexcept { return nullptr; }
  // Whether the peer has gone for good without a read to tell: it reset
  // the connection, or both directions are closed. A peer that has only
  // half-closed has not gone (it may still want an answer). Asks the
  // transport socket without reading it (the default); false where there
  // is none to ask.
  virtual bool peer_gone() noexcept;
  // The error a relay reports for a peer that peer_gone() found gone: a
  // reset connection unless the stream knows why (a reset of its own).
  virtual IoError gone_error();

  // Bytes this stream has taken that have not left the machine yet: what
  // its layers still hold plus the transport socket's queue (not yet sent
  // or not yet acknowledged). No value when it cannot tell. One system
  // call: for watching a direction that has ended, never per write.
  // Layers that hold nothing after a flush forward it to the stream below.
  virtual std::optional<std::size_t> unsent_bytes() noexcept;
  // Its peer has ended in order and takes nothing more (a WebSocket
  // client's Close, an HTTP/2 stream reset with NO_ERROR after its end):
  // what is written to it is dropped, so a relay does not count those
  // writes as moving bytes. May turn true at any time.
  virtual bool drops_writes() noexcept { return false; }

  // A stream that keeps received bytes in buffers of its own may lend them
  // out instead of copying them, so the relay writes them on from there.
  virtual bool lends_received() const noexcept { return false; }
  // Waits until bytes are readable, then puts views of up to `max` of them,
  // in order, into `views` (cleared first); none at end of stream. They
  // stay valid and unread until consume_lent() takes the first `n` bytes
  // of them as read. Only where lends_received().
  virtual awaitable<IoResult<void>> read_lent(std::vector<ConstByteSpan>& views, std::size_t max);
  virtual void consume_lent(std::size_t n);

  // Readiness without a buffer, so that an idle reader holds none. True
  // when a read would not wait (bytes, the end or an error are there) or
  // when the stream cannot tell (the default).
  virtual bool readable_now() noexcept { return true; }
  // Waits until a read would not wait; only after readable_now() said
  // false. Read buffers holding nothing may be given back meanwhile.
  virtual awaitable<IoResult<void>> wait_readable();
  // Its writer has gone idle: write buffers holding nothing may be given
  // back. Called by the writer only.
  virtual void release_write_buffer() noexcept {}

  virtual asio::any_io_executor get_executor() = 0;
};

using BoxedStream = std::unique_ptr<ProxyStream>;

// Reads until `buf` is full; end of stream first is "early eof".
awaitable<IoResult<void>> read_exact(ProxyStream& s, ByteSpan buf);
// Writes all of `buf`; a write that takes nothing is a write-zero error.
awaitable<IoResult<void>> write_all(ProxyStream& s, ConstByteSpan buf);

inline ConstByteSpan as_bytes(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// A connected TCP socket as a stream.
class TcpStream final : public ProxyStream {
public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override;
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override;
  awaitable<IoResult<void>> flush() override;
  awaitable<IoResult<void>> shutdown() override;
  awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const noexcept override { return true; }
  tcp::socket* raw_tcp_socket() noexcept override { return &socket_; }
  tcp::socket* transport_socket() noexcept override { return &socket_; }
  bool readable_now() noexcept override;
  awaitable<IoResult<void>> wait_readable() override;
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  tcp::socket& socket() noexcept { return socket_; }

private:
  // Reads and writes that can complete at once do so without suspending;
  // after this many in a row the next one suspends, so a busy direction
  // still lets other work on its strand run.
  static constexpr unsigned kInlineStreak = 16;
  bool take_inline() noexcept;

  tcp::socket socket_;
  unsigned inline_streak_ = 0;
};

// Read-side buffering over another stream, for protocol heads that are read
// in pieces. Bytes read ahead are handed out before the inner stream is read
// again, so nothing is lost when the stream is passed on after a head.
class BufferedStream final : public ProxyStream {
public:
  explicit BufferedStream(BoxedStream inner, std::size_t capacity = 8192);

  // Makes at least `n` bytes available in buffered(); "early eof" when the
  // stream ends first. n must not exceed the capacity.
  awaitable<IoResult<void>> fill_to(std::size_t n);
  // Reads more bytes into the buffer; returns how many (0 at end of stream).
  awaitable<IoResult<std::size_t>> fill_more();
  ConstByteSpan buffered() const noexcept { return {buf_.data() + start_, end_ - start_}; }
  std::size_t capacity() const noexcept { return capacity_; }
  void consume(std::size_t n) noexcept;
  // Hands out the inner stream and whatever is still buffered.
  BoxedStream into_inner(std::vector<std::byte>* rest);

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override;
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override;
  awaitable<IoResult<void>> flush() override;
  awaitable<IoResult<void>> shutdown() override;
  awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const noexcept override { return inner_->is_write_vectored(); }
  tcp::socket* raw_tcp_socket() noexcept override;
  tcp::socket* transport_socket() noexcept override { return inner_->transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return inner_->unsent_bytes(); }
  bool readable_now() noexcept override { return end_ > start_ || inner_->readable_now(); }
  awaitable<IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  void release_write_buffer() noexcept override { inner_->release_write_buffer(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  void ensure_storage();

  // Leaves new bytes uninitialised: a read fills them before they are
  // looked at, and zeroing 8 KiB per connection shows in a short exchange.
  template <typename T>
  struct UninitAllocator : std::allocator<T> {
    UninitAllocator() noexcept = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    struct rebind {
      using other = UninitAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };

  BoxedStream inner_;
  std::vector<std::byte, UninitAllocator<std::byte>> buf_;  // empty while the socket is used directly
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace corvane::core
