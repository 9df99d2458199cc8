#include "protocol/websocket/tunnel.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/asio_adapter.hpp"
#include "core/buffer_cache.hpp"
#include "core/target_addr.hpp"
#include "core/worker_pool.hpp"
#include "log/log.hpp"
#include "protocol/http/basic_auth.hpp"

#include <fmt/format.h>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <cerrno>

namespace corvane::protocol::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using core::awaitable;
using core::BoxedStream;
using core::ByteSpan;
using core::ConstByteSpan;
using core::IoError;
using core::IoErrorKind;
using core::IoResult;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "corvane_protocol_websocket";
// How long a Close sent after the relay may wait for the peer's answer.
constexpr auto kCloseGrace = std::chrono::seconds(3);

// ---- the WebSocket library's view of a boxed stream ----

using core::asio_adapter::adapter_read;
using core::asio_adapter::adapter_write;
using core::asio_adapter::first_buffer;
using core::asio_adapter::start_transfer;
using core::asio_adapter::Transfer;

// Where the frames lie in the bytes handed to the library. The library is
// never handed bytes past the end of the frame it is reading, so once it has
// returned a frame's bytes its own buffer holds nothing of the frames after
// it, and what this side still holds tells whether the next frame can be
// read without waiting.
class FrameCursor {
public:
  // How many of `next` (the bytes that follow those handed out so far) may
  // be handed out without passing the end of the current frame; at least
  // one when `next` is not empty.
  std::size_t within_frame(ConstByteSpan next) const noexcept {
    if (in_payload_) return static_cast<std::size_t>(std::min<std::uint64_t>(next.size(), left_));
    const auto at = [&](std::size_t i) {
      return i < have_ ? head_[i] : std::to_integer<std::uint8_t>(next[i - have_]);
    };
    const std::size_t total = have_ + next.size();
    if (total < 2) return next.size();
    const std::size_t head_size = header_size(at(1));
    if (total < head_size) return next.size();
    const std::uint64_t len = payload_size(at);
    const std::size_t rest = head_size - have_;
    return rest + static_cast<std::size_t>(std::min<std::uint64_t>(len, next.size() - rest));
  }

  // Takes note of bytes handed out (a prefix of `next` of the call above).
  void handed(ConstByteSpan bytes) noexcept {
    while (!bytes.empty()) {
      if (in_payload_) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        left_ -= k;
        if (data_) data_handed_ += k;
        bytes = bytes.subspan(k);
        if (left_ == 0) end_frame();
        continue;
      }
      head_[have_++] = std::to_integer<std::uint8_t>(bytes.front());
      bytes = bytes.subspan(1);
      if (have_ < 2 || have_ < header_size(head_[1])) continue;
      begin_frame();
      if (left_ == 0) end_frame();
    }
  }

  // How many of `want` bytes a read may take straight from the stream
  // below: the current frame's payload still to come, none at a header.
  std::size_t in_payload_left(std::size_t want) const noexcept {
    return in_payload_ ? static_cast<std::size_t>(std::min<std::uint64_t>(want, left_)) : 0;
  }

  // Payload bytes of data frames handed out, all told.
  std::uint64_t data_handed() const noexcept { return data_handed_; }
  // Inside the payload of a Binary message's frame, with bytes of it still
  // to hand out.
  bool in_binary_payload() const noexcept { return in_payload_ && data_ && !text_; }
  bool in_text() const noexcept { return in_message_ && text_; }

  // Whether `next`, the bytes after a frame's end, start a Binary frame
  // the library takes at once and without failing the connection: a whole
  // header that the library accepts, a message still within `max`, and at
  // least one payload byte. Anything else (a control frame, a Text or
  // empty frame, a header in pieces) is left to a read that may wait.
  bool binary_frame_ready(ConstByteSpan next, bool masked, std::uint64_t max) const noexcept {
    if (in_payload_ || have_ != 0 || next.size() < 2) return false;
    const auto at = [&](std::size_t i) { return std::to_integer<std::uint8_t>(next[i]); };
    const std::uint8_t b0 = at(0);
    const std::uint8_t b1 = at(1);
    const unsigned op = b0 & 0x0f;
    if ((b0 & 0x70) != 0 || ((b1 & 0x80) != 0) != masked) return false;
    if (!(op == 0 && in_message_ && !text_) && !(op == 2 && !in_message_)) return false;
    const std::size_t head_size = header_size(b1);
    if (next.size() <= head_size) return false;
    const std::uint64_t len = payload_size(at);
    const unsigned len7 = b1 & 0x7f;
    // Sizes in a longer form than they need are refused by the library.
    if ((len7 == 126 && len < 126) || (len7 == 127 && (len <= 0xffff || (len >> 63) != 0))) return false;
    const std::uint64_t before = op == 0 ? message_size_ : 0;
    return len > 0 && len <= max && before <= max - len;
  }

private:
  // From the header's second byte (mask bit, length form).
  static std::size_t header_size(std::uint8_t b1) noexcept {
    const unsigned len7 = b1 & 0x7f;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
  }
  template <class At>
  static std::uint64_t payload_size(const At& at) noexcept {
    const unsigned len7 = at(1) & 0x7f;
    if (len7 < 126) return len7;
    const std::size_t bytes = len7 == 126 ? 2 : 8;
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | at(2 + i);
    return len;
  }
  void begin_frame() noexcept {
    const auto at = [&](std::size_t i) { return head_[i]; };
    const unsigned op = head_[0] & 0x0f;
    fin_ = (head_[0] & 0x80) != 0;
    left_ = payload_size(at);
    in_payload_ = true;
    data_ = op < 8;
    if (data_ && op != 0) {
      in_message_ = true;
      text_ = op == 1;
      message_size_ = 0;
    }
    if (data_) message_size_ += left_;
  }
  void end_frame() noexcept {
    in_payload_ = false;
    have_ = 0;
    if (data_ && fin_) in_message_ = false;
  }

  std::array<std::uint8_t, 14> head_{};
  std::size_t have_ = 0;
  bool in_payload_ = false;
  std::uint64_t left_ = 0;
  bool fin_ = false;
  bool data_ = false;
  bool in_message_ = false;
  bool text_ = false;
  std::uint64_t message_size_ = 0;
  std::uint64_t data_handed_ = 0;
};

// What the library is handed of the bytes read: everything (the upgrade
// request, read by this side), nothing past the end of the response's head
// (the client's handshake: the frames after it then never sit in the
// library's buffer), or nothing past the end of the frame it reads.
enum class Handing : std::uint8_t { Everything, ResponseHead, Frames };

// Bytes read from the stream below ahead of the library, up to this many at
// a time: a burst of small frames is read with one call.
constexpr std::size_t kReadAhead = 64 * 1024;
// Over any other stream (TLS), which gives at most a record per read and
// may keep the buffer through its wait.
constexpr std::size_t kRecordReadAhead = 16 * 1024;
// A read of a frame's payload at least this large goes straight into the
// library's buffer when nothing is read ahead.
constexpr std::size_t kDirectRead = 16 * 1024;

// Shared with the operations in flight, so an operation that completes after
// its tunnel is gone touches nothing freed.
struct AdapterState : core::asio_adapter::AdapterState {
  // Bytes read past the upgrade request, handed out before the stream.
  std::vector<std::byte> prefix;
  std::size_t prefix_at = 0;
  // Bytes read ahead of the library; the buffer is held only while it
  // holds bytes.
  std::unique_ptr<std::byte[]> ahead;
  std::size_t ahead_size = 0;
  std::size_t ahead_at = 0;
  std::size_t ahead_end = 0;
  Handing handing = Handing::Everything;
  // ResponseHead: how much of "\r\n\r\n" the bytes handed out end with.
  int head_end_matched = 0;
  FrameCursor cursor;
  // The library's writes in flight below. The Close the listening side
  // sends itself waits for them, so frames never interleave.
  int writes = 0;
  std::optional<asio::steady_timer> writes_idle;
  // Our own Close has gone out: nothing may follow it, so the library's
  // later frames (its answer to the peer's Close, Pongs) are dropped as if
  // sent.
  bool close_sent = false;
  // The stream below reached its end (a TCP half-close): the library fails
  // at that, so the listening side frames what it still sends itself.
  bool below_ended = false;
  // The library has ended the connection (the closing handshake is done, or
  // it failed the connection): it writes nothing more.
  bool torn_down = false;
  // ... and its half-close of the stream below failed: the peer is gone.
  bool teardown_failed = false;
  // Bytes the stream below has taken from the library's writes: tells
  // whether a write the library reports as stopped went out whole.
  std::uint64_t written = 0;

  // What is read but not yet handed to the library.
  ConstByteSpan held() const noexcept {
    if (prefix_at < prefix.size()) return ConstByteSpan(prefix).subspan(prefix_at);
    return ahead ? ConstByteSpan(ahead.get() + ahead_at, ahead_end - ahead_at) : ConstByteSpan();
  }

  // How many of `next` may go to the library now (see Handing).
  std::size_t handable(ConstByteSpan next) const noexcept {
    switch (handing) {
      case Handing::Everything: return next.size();
      case Handing::ResponseHead: {
        int matched = head_end_matched;
        for (std::size_t i = 0; i < next.size(); ++i) {
          const char ch = static_cast<char>(next[i]);
          matched = ch == (matched % 2 == 0 ? '\r' : '\n') ? matched + 1 : (ch == '\r' ? 1 : 0);
          if (matched == 4) return i + 1;
        }
        return next.size();
      }
      case Handing::Frames: return cursor.within_frame(next);
    }
    return next.size();
  }

  // Takes note of bytes handed to the library.
  void handed(ConstByteSpan bytes) noexcept {
    if (handing == Handing::Frames) {
      cursor.handed(bytes);
    } else if (handing == Handing::ResponseHead) {
      for (const auto b : bytes) {
        const char ch = static_cast<char>(b);
        head_end_matched =
            ch == (head_end_matched % 2 == 0 ? '\r' : '\n') ? head_end_matched + 1 : (ch == '\r' ? 1 : 0);
      }
      if (head_end_matched == 4) handing = Handing::Frames;
    }
  }

  // Hands up to `b.size()` of the bytes held to the library.
  std::size_t hand_held(asio::mutable_buffer b) noexcept {
    const ConstByteSpan next = held();
    const std::size_t n = std::min(b.size(), handable(next));
    std::memcpy(b.data(), next.data(), n);
    handed(next.first(n));
    if (prefix_at < prefix.size()) {
      prefix_at += n;
      if (prefix_at == prefix.size()) {
        prefix.clear();
        prefix.shrink_to_fit();
        prefix_at = 0;
      }
    } else {
      ahead_at += n;
      if (ahead_at == ahead_end) give_back_ahead();
    }
    return n;
  }

  // Takes what the socket below has already received, after the bytes held,
  // without waiting; false when nothing more came. Only bytes that are
  // there are read (a reset or an end stays for the next read to see).
  bool take_received() noexcept {
    if (handing != Handing::Frames || prefix_at < prefix.size() || below_ended) return false;
    auto* socket = stream->raw_tcp_socket();
    int queued = 0;
    if (socket == nullptr || ::ioctl(socket->native_handle(), FIONREAD, &queued) != 0 || queued <= 0) return false;
    if (!ahead && !take_ahead(kReadAhead)) return false;
    if (ahead_at > 0) {
      std::memmove(ahead.get(), ahead.get() + ahead_at, ahead_end - ahead_at);
      ahead_end -= ahead_at;
      ahead_at = 0;
    }
    const std::size_t room = std::min(ahead_size - ahead_end, static_cast<std::size_t>(queued));
    ssize_t got = 0;
    if (room > 0) {
      do {
        got = ::recv(socket->native_handle(), ahead.get() + ahead_end, room, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
    }
    if (got <= 0) {
      if (ahead_end == 0) give_back_ahead();
      return false;
    }
    ahead_end += static_cast<std::size_t>(got);
    return true;
  }

  bool take_ahead(std::size_t size) noexcept {
    ahead = core::BufferCache<std::byte>::take(size);
    ahead_size = ahead ? size : 0;
    ahead_at = ahead_end = 0;
    return ahead != nullptr;
  }

  void give_back_ahead() noexcept {
    core::BufferCache<std::byte>::give(std::move(ahead), ahead_size);
    ahead_size = ahead_at = ahead_end = 0;
  }

  void write_started() { ++writes; }
  void write_ended() {
    if (--writes == 0 && writes_idle) writes_idle->cancel();
  }
};

// Ends the count of one write when the transfer ends, however it ends.
struct WriteCount {
  explicit WriteCount(std::shared_ptr<AdapterState> s) : st(std::move(s)) { st->write_started(); }
  WriteCount(WriteCount&& o) noexcept : st(std::move(o.st)) {}
  WriteCount(const WriteCount&) = delete;
  WriteCount& operator=(const WriteCount&) = delete;
  WriteCount& operator=(WriteCount&&) = delete;
  ~WriteCount() {
    if (st) st->write_ended();
  }
  std::shared_ptr<AdapterState> st;
};

awaitable<core::asio_adapter::Transfer> counted_write(WriteCount count, asio::const_buffer b) {
  std::shared_ptr<AdapterState> st = count.st;
  auto t = co_await adapter_write(st, b);
  st->written += t.second;
  co_return t;
}

awaitable<Transfer> watched_read(std::shared_ptr<AdapterState> st, asio::mutable_buffer b) {
  auto t = co_await adapter_read(st, b);
  if (t.first == asio::error::eof) st->below_ended = true;
  if (!t.first) st->handed(ConstByteSpan(static_cast<const std::byte*>(b.data()), t.second));
  co_return t;
}

// Reads what the stream below has into the read-ahead
// buffer, then hands the library its part. The buffer is taken only once
// bytes are there: an idle tunnel holds none.
awaitable<Transfer> read_ahead(std::shared_ptr<AdapterState> st, asio::mutable_buffer b) {
  for (;;) {
    if (auto* socket = st->stream->raw_tcp_socket(); socket == nullptr && !st->stream->readable_now()) {
      if (auto ready = co_await st->stream->wait_readable(); !ready) {
        co_return Transfer{core::asio_adapter::remember(st->read_error, std::move(ready.error())), 0};
      }
    }
    if (!st->ahead && !st->take_ahead(st->stream->raw_tcp_socket() ? kReadAhead : kRecordReadAhead)) {
      co_return Transfer{core::asio_adapter::remember(
                             st->read_error, IoError(IoErrorKind::OutOfMemory, "read buffer cannot be allocated")),
                         0};
    }
    if (auto* socket = st->stream->raw_tcp_socket()) {
      // Bytes that are there are taken at once; otherwise the buffer goes
      // back while the socket is waited on.
      ssize_t got;
      do {
        got = ::recv(socket->native_handle(), st->ahead.get(), st->ahead_size, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        st->give_back_ahead();
        auto [ec] = co_await socket->async_wait(core::tcp::socket::wait_read, use_tuple);
        if (ec) co_return Transfer{ec, 0};
        continue;
      }
      if (got <= 0) {
        const int err = errno;
        st->give_back_ahead();
        if (got == 0) {
          st->below_ended = true;
          co_return Transfer{asio::error::eof, 0};
        }
        co_return Transfer{error_code(err, boost::system::system_category()), 0};
      }
      st->ahead_end = static_cast<std::size_t>(got);
    } else {
      auto t = co_await adapter_read(st, asio::buffer(st->ahead.get(), st->ahead_size));
      if (t.first) {
        st->give_back_ahead();
        if (t.first == asio::error::eof) st->below_ended = true;
        co_return t;
      }
      st->ahead_end = t.second;
    }
    st->ahead_at = 0;
    co_return Transfer{error_code{}, st->hand_held(b)};
  }
}

// A plain TCP socket below is driven directly (no coroutine per transfer);
// any other stream through its coroutine operations.
class StreamAdapter {
public:
  using executor_type = asio::any_io_executor;

  explicit StreamAdapter(BoxedStream s) : ex_(s->get_executor()), state_(std::make_shared<AdapterState>()) {
    state_->stream = std::move(s);
  }
  StreamAdapter(StreamAdapter&&) noexcept = default;

  executor_type get_executor() const noexcept { return ex_; }
  core::ProxyStream& inner() noexcept { return *state_->stream; }
  AdapterState& state() noexcept { return *state_; }
  const std::shared_ptr<AdapterState>& shared_state() const noexcept { return state_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<AdapterState> st, asio::mutable_buffer b, asio::any_io_executor ex) {
          if (b.size() == 0 || !st->held().empty()) {
            const std::size_t n = b.size() == 0 ? 0 : st->hand_held(b);
            auto hex = asio::get_associated_executor(handler, ex);
            asio::post(hex, asio::append(std::move(handler), error_code{}, n));
            return;
          }
          if (st->handing != Handing::Everything) {
            // Small reads (a frame header, a small frame) are served from a
            // read ahead; a large part of a frame goes straight to the library.
            const std::size_t direct = st->cursor.in_payload_left(b.size());
            if (st->handing == Handing::ResponseHead || direct < kDirectRead) {
              start_transfer(std::move(handler), read_ahead(std::move(st), b), ex);
              return;
            }
            b = asio::mutable_buffer(b.data(), direct);
          }
          if (auto* socket = st->stream->raw_tcp_socket()) {
            auto hex = asio::get_associated_executor(handler, ex);
            auto slot = asio::get_associated_cancellation_slot(handler);
            socket->async_read_some(b, asio::bind_cancellation_slot(
                                           slot, asio::bind_executor(hex, [h = std::move(handler), st = std::move(st),
                                                                           b](error_code ec, std::size_t n) mutable {
                                             if (ec == asio::error::eof) st->below_ended = true;
                                             if (!ec)
                                               st->handed(ConstByteSpan(static_cast<const std::byte*>(b.data()), n));
                                             std::move(h)(ec, n);
                                           })));
            return;
          }
          start_transfer(std::move(handler), watched_read(std::move(st), b), ex);
        },
        token, state_, asio::mutable_buffer(first_buffer(buffers)), ex_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<AdapterState> st, const ConstBufferSequence& bufs, asio::any_io_executor ex) {
          auto hex = asio::get_associated_executor(handler, ex);
          if (st->close_sent) {
            asio::post(hex, asio::append(std::move(handler), error_code{}, asio::buffer_size(bufs)));
            return;
          }
          WriteCount count(st);
          if (auto* socket = st->stream->raw_tcp_socket()) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            socket->async_write_some(
                bufs, asio::bind_cancellation_slot(
                          slot, asio::bind_executor(hex, [h = std::move(handler), count = std::move(count)](
                                                             error_code ec, std::size_t n) mutable {
                            count.st->written += n;
                            { WriteCount ended = std::move(count); }
                            std::move(h)(ec, n);
                          })));
            return;
          }
          start_transfer(std::move(handler), counted_write(std::move(count), asio::const_buffer(first_buffer(bufs))),
                         ex);
        },
        token, state_, buffers, ex_);
  }

private:
  asio::any_io_executor ex_;
  std::shared_ptr<AdapterState> state_;
};

// Called by the library to drop a failed connection at once: a socket below
// is closed; any other stream is released with the tunnel.
[[maybe_unused]] void beast_close_socket(StreamAdapter& s) {
  if (auto* socket = s.inner().raw_tcp_socket()) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

awaitable<error_code> teardown_op(std::shared_ptr<AdapterState> st) {
  // Half-close only: the stream itself closes when the tunnel is dropped.
  // A failure here is a reset the failed write has taken out of the
  // socket, where a later look would no longer see it.
  auto r = co_await st->stream->shutdown();
  if (!r && !r.error().is_cancelled()) st->teardown_failed = true;
  co_return error_code{};
}

// Found by the library through argument-dependent lookup once the closing
// handshake is done (or the connection failed).
template <class TeardownHandler>
void async_teardown(beast::role_type, StreamAdapter& s, TeardownHandler&& handler) {
  s.state().torn_down = true;
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  asio::co_spawn(
      ex, teardown_op(s.shared_state()),
      [h = std::forward<TeardownHandler>(handler)](std::exception_ptr, error_code ec) mutable { std::move(h)(ec); });
}

using WsStream = ws::stream<StreamAdapter>;

// The library's reason for a failure: the stream's own error when the
// failure came from below, else the library's text.
std::string reason(const error_code& ec, const AdapterState& st, bool reading) {
  const auto& below = reading ? st.read_error : st.write_error;
  if (ec == boost::system::errc::io_error && below) return below->message();
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "connection closed";
  return ec.message();
}

// What the connection shares between the tunnel and the operations in
// flight (including the Close sent after the tunnel is dropped).
struct Connection {
  explicit Connection(BoxedStream s, bool listening) : ws(StreamAdapter(std::move(s))), listening(listening) {}
  AdapterState& adapter() { return ws.next_layer().state(); }

  WsStream ws;
  // The Text message being read is skipped; its warning has been given.
  bool skipping_text = false;
  std::size_t max_message_size = kWsMaxMessageSize;
  // The listening side ends its direction with a Close; the hop cannot, as
  // the listener would end the whole tunnel.
  bool listening = false;
  // Payload bytes the library has returned, all told (see next_frame_ready()).
  std::uint64_t returned = 0;
  // How a read that had already taken bytes ended, for the next read.
  std::optional<IoResult<std::size_t>> held_end;

  // Whether the library can return more Binary bytes at once, without
  // waiting for the stream below and without writing (a Pong, a Close):
  // bytes of the frame it reads are in its buffer or read ahead here, or a
  // whole Binary frame header and some of its payload are read ahead.
  bool next_frame_ready() {
    auto& st = adapter();
    if (st.handing != Handing::Frames) return false;
    const auto& cursor = st.cursor;
    if (cursor.in_text()) return false;
    if (cursor.data_handed() > returned) return true;
    const auto ready = [&] {
      return cursor.in_binary_payload() ? !st.held().empty()
                                        : cursor.binary_frame_ready(st.held(), listening, max_message_size);
    };
    return ready() || (st.take_received() && ready());
  }
  // The listening side: the client's Close has come and been answered, as a
  // TCP client's close(). Its bytes still go to the target; it takes
  // nothing more.
  bool client_closed = false;
  // The served connection's context on the listening side.
  log::Context log;
};

// A server's Close frame, status 1000 (normal closure), unmasked.
constexpr std::array<std::byte, 4> kServerClose{std::byte{0x88}, std::byte{0x02}, std::byte{0x03}, std::byte{0xe8}};

// Sends the listening side's Close once every earlier frame is out. The
// library is not asked to close: it would discard what the client still
// sends until its own Close, and those bytes belong to the target.
awaitable<IoResult<void>> send_close(Connection& c) {
  auto st = c.ws.next_layer().shared_state();
  if (st->close_sent) co_return IoResult<void>{};
  while (st->writes > 0) {
    if (!st->writes_idle) st->writes_idle.emplace(c.ws.get_executor());
    st->writes_idle->expires_at(asio::steady_timer::time_point::max());
    (void)co_await st->writes_idle->async_wait(use_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(IoError::from_error_code(asio::error::operation_aborted));
    }
  }
  st->close_sent = true;
  ConstByteSpan rest(kServerClose);
  while (!rest.empty()) {
    auto n = co_await st->stream->write_some(rest);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError::write_zero());
    rest = rest.subspan(*n);
  }
  auto flushed = co_await st->stream->flush();
  // The client ended its connection's sending side (a TLS close_notify or a
  // TCP half-close) and now has our Close: nothing more goes either way, so
  // our side ends in order too (close_notify, then FIN), not with a bare
  // close when the tunnel is dropped.
  if (!flushed || !st->below_ended) co_return flushed;
  co_return co_await st->stream->shutdown();
}

// The bytes of a server's (unmasked) frame header for a Binary message of
// `n` bytes, written into `head`.
std::size_t binary_header(std::size_t n, std::array<std::byte, 10>& head) {
  head[0] = std::byte{0x82};
  if (n < 126) {
    head[1] = static_cast<std::byte>(n);
    return 2;
  }
  const int bytes = n <= 0xffff ? 2 : 8;
  head[1] = std::byte{static_cast<unsigned char>(bytes == 2 ? 126 : 127)};
  for (int i = 0; i < bytes; ++i) head[2 + i] = static_cast<std::byte>(n >> (8 * (bytes - 1 - i)));
  return 2 + static_cast<std::size_t>(bytes);
}

// One Binary message framed here, for a client whose TCP half-close has
// stopped the library: its connection still takes what the target answers.
awaitable<IoResult<void>> write_own_message(Connection& c, ConstByteSpan payload) {
  auto st = c.ws.next_layer().shared_state();
  if (st->close_sent) co_return IoResult<void>{};
  std::array<std::byte, 10> head;
  std::array<ConstByteSpan, 2> parts{ConstByteSpan(head.data(), binary_header(payload.size(), head)), payload};
  std::size_t first = 0;
  while (first < parts.size()) {
    auto n = co_await st->stream->write_vectored(std::span<const ConstByteSpan>(parts).subspan(first));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError::write_zero());
    for (std::size_t done = *n; done > 0 && first < parts.size();) {
      const std::size_t k = std::min(done, parts[first].size());
      parts[first] = parts[first].subspan(k);
      done -= k;
      if (parts[first].empty()) ++first;
    }
  }
  co_return co_await st->stream->flush();
}

// Only a reset counts once the closing handshake is done: both sides then
// close their connection in order.
bool transport_reset(core::tcp::socket* socket) noexcept { return core::socket_reports(socket, POLLERR); }

void configure(WsStream& w, std::size_t max_message_size, bool client) {
  w.binary(true);
  // Set before anything is read: the library refuses larger messages while
  // it reads their frame headers, before it buffers their payloads.
  w.read_message_max(max_message_size);
  // One frame per message, masked and written in large pieces: the relay's
  // writes are up to 64 KiB, and small fragments would cost a system call
  // each.
  w.auto_fragment(false);
  w.write_buffer_bytes(64 * 1024);
  if (client) {
    w.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(http::field::user_agent); }));
  } else {
    w.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(http::field::server); }));
  }
}

awaitable<void> close_after_relay(std::shared_ptr<Connection> c) {
  auto ex = c->ws.get_executor();
  asio::steady_timer grace(ex, kCloseGrace);
  // The reply is not waited for past the grace period; either way the
  // connection is released with this operation.
  auto done = co_await (c->ws.async_close(ws::close_code::normal, use_tuple) || grace.async_wait(use_tuple));
  (void)done;
}

// What a failed read of the library means for the tunnel: its end (0) or
// the error.
IoResult<std::size_t> end_of_read(Connection& c, const error_code& ec) {
  if (ec == ws::error::closed) {
    c.client_closed = c.listening;
    return 0;
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return 0;
  if (ec == ws::error::message_too_big) {
    // The library refuses at the frame header and keeps its length to
    // itself: the smallest length over the limit is what is known.
    return std::unexpected(
        to_io_error(IoErrorKind::InvalidData, WebSocketError::too_large(c.max_message_size + 1, c.max_message_size)));
  }
  if (ec == asio::error::operation_aborted && c.adapter().read_error && c.adapter().read_error->is_cancelled()) {
    return std::unexpected(*c.adapter().read_error);
  }
  return std::unexpected(to_io_error(IoErrorKind::Other, WebSocketError::protocol(reason(ec, c.adapter(), true))));
}

class WebSocketTunnelStream final : public core::ProxyStream {
public:
  explicit WebSocketTunnelStream(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  ~WebSocketTunnelStream() override {
    // The relay has ended: tell the peer, without holding up the caller.
    // Counted on the connection's worker, so the service waits for it
    // before its workers stop.
    if (c_ && c_->ws.is_open()) {
      auto ex = c_->ws.get_executor();
      core::IoWorkerPool::spawn_left_behind(ex, close_after_relay(std::move(c_)));
    }
  }

  // Bytes of a message are handed on as their frames come, not once the
  // message is whole: a Close in the middle of one still leaves every byte
  // taken before it with the reader, and nothing waits for a message's end.
  // One read takes every frame already received, up to the buffer, so that
  // a burst of small messages is passed on with one write; it waits only
  // for its first bytes.
  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override {
    if (buf.empty()) co_return 0;
    std::shared_ptr<Connection> c = c_;
    if (c->held_end) {
      auto end = std::move(*c->held_end);
      c->held_end.reset();
      co_return end;
    }
    std::size_t got = 0;
    for (;;) {
      // The library has nothing more to give once the connection ended.
      if (c->client_closed || c->adapter().below_ended) co_return got;
      if (got > 0 && !c->next_frame_ready()) co_return got;
      auto [ec, n] = co_await c->ws.async_read_some(asio::buffer(buf.data() + got, buf.size() - got), use_tuple);
      if (ec) {
        auto end = end_of_read(*c, ec);
        if (got == 0) co_return end;
        c->held_end = std::move(end);
        co_return got;
      }
      c->returned += n;
      if (!c->ws.got_binary()) {
        // Said once per Text message, however many reads it takes.
        if (!c->skipping_text) {
          CORVANE_EVENT_IN(c->log, log::Level::Warn, kLogTarget, "received text frame on WebSocket tunnel, skipping");
        }
        c->skipping_text = !c->ws.is_message_done();
        continue;
      }
      // Nothing read: an empty Binary message (or final frame), not the end.
      got += n;
      if (got == buf.size()) co_return got;
    }
  }

  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override {
    // Nothing to send: an empty message would read as the end of stream to
    // some peers.
    if (buf.empty()) co_return 0;
    std::shared_ptr<Connection> c = c_;
    auto& st = c->adapter();
    for (;;) {
      if (c->listening && (c->client_closed || st.torn_down)) co_return buf.size();
      if (c->listening && st.below_ended) {
        auto own = co_await write_own_message(*c, buf);
        if (!own) {
          co_return std::unexpected(to_io_error(IoErrorKind::Other, WebSocketError::protocol(own.error().message())));
        }
        co_return buf.size();
      }
      const std::uint64_t before = st.written;
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(buf.data(), buf.size()), use_tuple);
      (void)n;
      if (!ec) co_return buf.size();
      if (c->listening) {
        // The client's end stopped the library around this write. After
        // its Close nothing more reaches it anyway; after a half-close
        // the message went out whole (the library stops only between
        // frames) or not at all, and then it is framed here.
        if (st.torn_down) continue;
        if (st.below_ended) {
          std::array<std::byte, 10> head;
          const std::uint64_t out = st.written - before;
          if (out == binary_header(buf.size(), head) + buf.size()) co_return buf.size();
          if (out == 0) continue;
        }
      }
      co_return std::unexpected(
          to_io_error(IoErrorKind::Other, WebSocketError::protocol(reason(ec, c->adapter(), false))));
    }
  }

  awaitable<IoResult<void>> flush() override {
    std::shared_ptr<Connection> c = c_;
    // A completed write has handed its whole message to the stream below.
    if (c->client_closed || (!c->ws.is_open() && !c->adapter().below_ended)) co_return IoResult<void>{};
    auto r = co_await c->adapter().stream->flush();
    if (!r) {
      co_return std::unexpected(to_io_error(IoErrorKind::Other, WebSocketError::protocol(r.error().message())));
    }
    co_return r;
  }

  // The listening side: the target's direction has ended and every byte of
  // it is out, so the Close tells the client; the client's direction goes on
  // until its own Close comes back. The hop sends no Close here: the
  // listener would end both directions, and bytes still coming from it
  // would be lost. Its Close goes with the drop.
  awaitable<IoResult<void>> shutdown() override {
    std::shared_ptr<Connection> c = c_;
    auto flushed = co_await flush();
    if (!flushed || !c->listening || c->client_closed || c->adapter().torn_down) co_return flushed;
    // A client that half-closed its connection still gets the Close.
    if (!c->ws.is_open() && !c->adapter().below_ended) co_return flushed;
    auto sent = co_await send_close(*c);
    if (!sent && !sent.error().is_cancelled()) {
      co_return std::unexpected(to_io_error(IoErrorKind::Other, WebSocketError::protocol(sent.error().message())));
    }
    co_return sent;
  }

  asio::any_io_executor get_executor() override { return c_->ws.get_executor(); }
  core::tcp::socket* transport_socket() noexcept override {
    const auto& below = c_->adapter().stream;
    return below ? below->transport_socket() : nullptr;
  }
  std::optional<std::size_t> unsent_bytes() noexcept override {
    const auto& below = c_->adapter().stream;
    return below ? below->unsent_bytes() : std::nullopt;
  }
  bool peer_gone() noexcept override {
    if (!c_->client_closed) return ProxyStream::peer_gone();
    return c_->adapter().teardown_failed || transport_reset(transport_socket());
  }
  bool drops_writes() noexcept override { return c_->client_closed; }

private:
  std::shared_ptr<Connection> c_;
};

BoxedStream make_tunnel(std::shared_ptr<Connection> c, std::size_t max_message_size) {
  c->max_message_size = max_message_size;
  return std::make_unique<WebSocketTunnelStream>(std::move(c));
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

awaitable<std::expected<WsAccepted, WebSocketError>> run_accept(std::shared_ptr<Connection> c,
                                                                std::shared_ptr<const ListenerCredentials> expected) {
  // The request is read here, not by the library, so its credential header
  // can be checked before the upgrade is answered.
  beast::flat_buffer head;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(c->ws.next_layer(), head, parser, use_tuple);
  (void)rn;
  if (rec) co_return std::unexpected(WebSocketError::handshake(reason(rec, c->adapter(), true)));
  // Bytes the client sent after its request belong to the tunnel: read
  // ahead, as what follows them will be.
  if (head.size() > 0) {
    auto& st = c->adapter();
    const auto* p = static_cast<const std::byte*>(head.data().data());
    if (head.size() <= kReadAhead && st.take_ahead(kReadAhead)) {
      std::memcpy(st.ahead.get(), p, head.size());
      st.ahead_end = head.size();
    } else {
      st.prefix.assign(p, p + head.size());
      st.prefix_at = 0;
    }
  }
  // The frames begin right after the request.
  c->adapter().handing = Handing::Frames;
  auto request = parser.release();

  Identity identity;
  if (expected) {
    std::optional<std::string> user;
    AuthRejected refused;
    auto field = request.find("proxy-authorization");
    if (field != request.end()) {
      user = check_ws_proxy_authorization(field->value(), *expected);
      // Credentials that do not decode count as none sent.
      if (!user && visible_ascii(field->value())) {
        if (auto creds = corvane::protocol::http::decode_basic_credentials(field->value()))
          refused = AuthRejected{true, std::move(creds->username)};
      }
    }
    if (!user) {
      http::response<http::empty_body> refusal{http::status::proxy_authentication_required, request.version()};
      refusal.set(http::field::proxy_authenticate, "Basic realm=\"corvane\"");
      refusal.set(http::field::connection, "close");
      refusal.content_length(0);
      auto [wec, wn] = co_await http::async_write(c->ws.next_layer(), refusal, use_tuple);
      (void)wec;
      (void)wn;
      auto error = WebSocketError::handshake("proxy authentication required");
      error.refused = std::move(refused);
      co_return std::unexpected(std::move(error));
    }
    identity = ClientIdentity::user_name(std::move(*user));
  }

  auto [aec] = co_await c->ws.async_accept(request, use_tuple);
  if (aec) co_return std::unexpected(WebSocketError::handshake(reason(aec, c->adapter(), false)));
  const std::size_t max = c->max_message_size;
  co_return WsAccepted{make_tunnel(std::move(c), max), std::move(identity)};
}

}  // namespace

std::string ws_hop_url(std::string_view host, std::uint16_t port, bool tls) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}://{}{}{}:{}", tls ? "wss" : "ws", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else {
    return std::unexpected(std::string("URL scheme not supported"));
  }
  std::string_view port_text;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed IPv6 bracket"));
    out.host = std::string(url.substr(1, close - 1));
    auto rest = url.substr(close + 1);
    if (!rest.starts_with(':')) return std::unexpected(std::string("missing port"));
    port_text = rest.substr(1);
    if (!core::parse_ip_literal(out.host) || out.host.find(':') == std::string::npos) {
      return std::unexpected(std::string("invalid IPv6 address"));
    }
  } else {
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("missing port"));
    out.host = std::string(url.substr(0, colon));
    port_text = url.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return std::unexpected(std::string("IPv6 host without brackets"));
  }
  if (out.host.empty()) return std::unexpected(std::string("empty host"));
  if (!visible_ascii(out.host) || std::any_of(out.host.begin(), out.host.end(), [](char ch) {
        return ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == ' ' || ch == '\t';
      })) {
    return std::unexpected(std::string("invalid host"));
  }
  unsigned value = 0;
  const auto* end = port_text.data() + port_text.size();
  auto [ptr, err] = std::from_chars(port_text.data(), end, value);
  if (port_text.empty() || err != std::errc() || ptr != end || value > 65535 || port_text.front() == '+') {
    return std::unexpected(std::string("invalid port"));
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::string ws_host_header(const WsUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", url.host, v6 ? "]" : "", url.port);
}

std::optional<std::string> check_ws_proxy_authorization(std::string_view value, const ListenerCredentials& expected) {
  if (!visible_ascii(value)) return std::nullopt;
  auto creds = corvane::protocol::http::decode_basic_credentials(value);
  if (!creds) return std::nullopt;
  if (!check_listener_credentials(expected, creds->username, creds->password.expose())) return std::nullopt;
  return std::move(creds->username);
}

awaitable<std::expected<BoxedStream, WebSocketError>> websocket_client_connect(BoxedStream stream, std::string url,
                                                                               std::size_t max_message_size) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(WebSocketError::connect(parsed.error()));
  auto c = std::make_shared<Connection>(std::move(stream), /*listening=*/false);
  configure(c->ws, max_message_size, /*client=*/true);
  // The library reads the response itself; the frames after it stay here.
  c->adapter().handing = Handing::ResponseHead;
  auto [ec] = co_await c->ws.async_handshake(ws_host_header(*parsed), "/", use_tuple);
  if (ec) co_return std::unexpected(WebSocketError::connect(reason(ec, c->adapter(), true)));
  co_return make_tunnel(std::move(c), max_message_size);
}

awaitable<std::expected<WsAccepted, WebSocketError>> accept_websocket(
    BoxedStream stream, std::shared_ptr<const ListenerCredentials> expected, std::size_t max_message_size,
    log::Context log_context) {
  auto c = std::make_shared<Connection>(std::move(stream), /*listening=*/true);
  c->log = std::move(log_context);
  configure(c->ws, max_message_size, /*client=*/false);
  c->max_message_size = max_message_size;
  return run_accept(std::move(c), std::move(expected));
}

}  // namespace corvane::protocol::websocket
