#include "protocol/http/h2_session.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/cancel_scope.hpp"
#include "core/memory_trim.hpp"
#include "core/timer.hpp"
#include "protocol/http/h2_stats.hpp"
#include "protocol/http/inbound.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::protocol::http {

namespace asio = core::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes held for a connection's streams up to which the connection-level
// window is returned at once, so that a stalled reader holds back only its
// own stream; beyond it, only as readers take bytes. What a connection holds
// stays below this plus the connection window.
constexpr std::size_t kHeldBeforeWindowWait = kH2ConnectionWindow / 2;
// A connection that held at least this much received at once gives the
// allocator's free memory back to the system when it ends.
constexpr std::size_t kTrimAfterHeld = 1 << 20;
// A connection that read nothing for this long gives its buffers back.
constexpr auto kIdleTrim = std::chrono::seconds(1);
constexpr std::size_t kWriteBatch = 256 * 1024;
// How long the connection's own end waits for the transport to take it (a
// TLS close_notify); a peer that does not read gets the plain close.
constexpr auto kOrderlyEndWait = std::chrono::milliseconds(200);
// The size of the chunks a stream's written bytes are kept in.
constexpr std::size_t kOutChunk = 64 * 1024;
// Views handed to one vectored write of the transport.
constexpr std::size_t kMaxWriteViews = 64;
// Views of received bytes lent at once (a vectored write takes 16).
constexpr std::size_t kMaxLentViews = 16;
// Bytes a stream may hold beyond what the peer's window lets out.
constexpr std::int64_t kMaxBuffered = 1024 * 1024;
// RST_STREAM frames a client may send in a burst, then per second: beyond
// that the connection is closed ("rapid reset").
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetRate = 33;

constexpr const char* kConnectionClosed = "h2 connection closed";
constexpr const char* kStreamClosed = "h2 stream closed";

core::IoError h2_error(std::string text) { return {core::IoErrorKind::Other, std::move(text)}; }

std::shared_ptr<std::byte[]> new_buffer(std::size_t n) { return std::make_shared_for_overwrite<std::byte[]>(n); }

// Appends written bytes to a stream's chunks: into the last chunk's free
// tail while it has one (the driver never looks past a chunk's `end`),
// else into a new chunk.
void append_out(H2StreamState& st, const std::byte* data, std::size_t n) {
  while (n > 0) {
    if (st.out.empty() || st.out.back().end == st.out.back().cap) {
      // The spare goes back into use once no batch refers to it any more.
      auto buf = st.spare.use_count() == 1 ? std::move(st.spare) : new_buffer(kOutChunk);
      st.out.push_back(H2OutChunk{std::move(buf), kOutChunk, 0, 0});
    }
    auto& c = st.out.back();
    const std::size_t k = std::min(n, c.cap - c.end);
    std::memcpy(c.buf.get() + c.end, data, k);
    c.end += k;
    st.out_bytes += k;
    data += k;
    n -= k;
  }
}

std::string reset_text(std::uint32_t code) { return fmt::format("stream error: {}", nghttp2_http2_strerror(code)); }

}  // namespace

void count_h2_flow_control_stall() noexcept {
  h2_upstream_stats().flow_control_stalls.fetch_add(1, std::memory_order_relaxed);
}

// ---- H2Waker ----

std::shared_ptr<H2Waker> H2Waker::create(asio::any_io_executor ex) {
  return std::shared_ptr<H2Waker>(new H2Waker(std::move(ex)));
}

void H2Waker::notify() {
  if (posted_.exchange(true, std::memory_order_acq_rel)) return;
  ex_.post([self = shared_from_this()] {
    // An exchange, so what a skipped notify published is seen here.
    self->posted_.exchange(false, std::memory_order_acq_rel);
    self->notified_ = true;
    if (self->waiting_) self->waiting_->cancel();
  });
}

core::awaitable<void> H2Waker::wait() {
  if (notified_) {
    notified_ = false;
    co_return;
  }
  asio::steady_timer timer(ex_.get(), asio::steady_timer::time_point::max());
  waiting_ = &timer;
  struct Clear {
    H2Waker& w;
    ~Clear() { w.waiting_ = nullptr; }
  } clear{*this};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  notified_ = false;
}

// ---- nghttp2 callbacks (called with the session mutex held) ----

struct H2Session::Callbacks {
  static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& s = self(user_data);
    if (s.role_ != H2Role::Server || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto st = std::make_shared<H2StreamState>();
    st->id = frame->hd.stream_id;
    st->reader = H2Waker::create(s.ex_.get());
    st->writer = H2Waker::create(s.ex_.get());
    s.streams_[st->id] = std::move(st);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& s = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = s.find_locked(frame->hd.stream_id);
    if (!st || st->head_done) return 0;  // trailers are ignored
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (s.role_ == H2Role::Client && n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');
      st->status = status;
    }
    if (st->headers.size() < 128) st->headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& s = self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        auto st = s.find_locked(id);
        if (!st) break;
        if (!st->head_done && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
          // A 1xx head is not the response; its headers are dropped.
          if (s.role_ == H2Role::Client && st->status >= 100 && st->status < 200) {
            st->status = 0;
            st->headers.clear();
          } else {
            st->head_done = true;
            if (s.role_ == H2Role::Server) {
              s.accepted_.push_back(st);
              s.event_->notify();
            }
          }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->recv_eof = true;
        if (st->read_waiting || s.role_ == H2Role::Client) st->reader->notify();
        break;
      }
      case NGHTTP2_DATA: {
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) break;
        if (auto st = s.find_locked(id)) {
          st->recv_eof = true;
          if (st->read_waiting) st->reader->notify();
        }
        break;
      }
      case NGHTTP2_SETTINGS:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) break;
        s.settings_received_ = true;
        s.peer_max_streams_.store(
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
        s.wake_writers_locked(0);
        s.event_->notify();
        break;
      case NGHTTP2_WINDOW_UPDATE: s.wake_writers_locked(id); break;
      case NGHTTP2_RST_STREAM: {
        // Called before the stream closes. CANCEL is how clients end a
        // stream they no longer want; other codes say something failed.
        const auto code = frame->rst_stream.error_code;
        if (auto st = s.find_locked(id); st && (code == NGHTTP2_CANCEL || code == NGHTTP2_NO_ERROR)) {
          st->peer_ended = true;
          // NO_ERROR after its END_STREAM: a client that wants no more of
          // the answer, as one that sends and then closes; what it sent is
          // still delivered.
          if (code == NGHTTP2_NO_ERROR && st->recv_eof && s.role_ == H2Role::Server) st->left_in_order = true;
        }
        break;
      }
      case NGHTTP2_GOAWAY:
        s.goaway_received_ = true;
        if (s.role_ == H2Role::Client) h2_upstream_stats().goaway_received.fetch_add(1, std::memory_order_relaxed);
        s.event_->notify();
        break;
      default: break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& s = self(user_data);
    auto st = s.find_locked(id);
    if (!st || len == 0) {
      s.unconsumed_connection_ += len;
      return 0;
    }
    if (st->dropped) {
      // Nobody will read it: discarded, and both windows reopened.
      s.unconsumed_connection_ += len;
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    // The stream's window is given back only when its reader takes the
    // bytes; the connection's at once while the connection holds little.
    const auto* b = reinterpret_cast<const std::byte*>(data);
    const auto& buf = s.recv_.read_buffer();
    // nghttp2 passes DATA payloads in place, inside the read buffer (this
    // runs only while it parses a read).
    const bool in_buffer = buf && b >= buf.get() && b + len <= buf.get() + s.recv_.read_size();
    if (s.recv_.keep(std::shared_ptr<std::deque<H2InSlice>>(st, &st->in), b, len, in_buffer)) {
      s.unconsumed_connection_ += len;
    }
    st->in_bytes += len;
    if (st->read_waiting) st->reader->notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
    auto& s = self(user_data);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    auto st = it->second;
    s.streams_.erase(it);
    st->closed = true;
    if (error_code != NGHTTP2_NO_ERROR && !st->error && !(st->recv_eof && st->eof_sent)) {
      st->error = reset_text(error_code);
      st->reset_failed = error_code != NGHTTP2_CANCEL;
    }
    st->reader->notify();
    st->writer->notify();
    // The listener's limits look at connections left without a stream.
    if (s.role_ == H2Role::Server && s.streams_.empty()) s.event_->notify();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& s = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && s.end_reason_.empty()) {
      // The library ends a connection the peer broke with a GOAWAY of its
      // own; its code and debug text are why the connection ended.
      s.end_reason_ = fmt::format("sent GOAWAY {}", nghttp2_http2_strerror(frame->goaway.error_code));
      if (frame->goaway.opaque_data_len > 0) {
        s.end_reason_ += ": ";
        s.end_reason_.append(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
      }
      return 0;
    }
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = s.find_locked(frame->hd.stream_id);
    if (!st) return 0;
    st->end_written = true;
    // Our side is complete; a user that let go stops the peer's side now
    // (unless the whole connection is about to close).
    if (st->dropped && !st->recv_eof && !s.closing_) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // Sizes the next DATA frame; the payload is framed by send_data, straight
  // from the stream's buffer into the driver's batch.
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t*, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto& s = self(user_data);
    auto st = s.find_locked(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, st->buffered());
    if (n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == st->buffered() && st->out_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      st->eof_sent = true;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                       nghttp2_data_source*, void* user_data) {
    auto& s = self(user_data);
    auto st = s.find_locked(frame->hd.stream_id);
    if (!st || !s.sending_ || st->buffered() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    auto& batch = *s.sending_;
    const auto* hd = reinterpret_cast<const std::byte*>(framehd);
    const std::size_t before = batch.bytes.size();
    batch.bytes.insert(batch.bytes.end(), hd, hd + 9);
    if (frame->data.padlen > 0) batch.bytes.push_back(std::byte(frame->data.padlen - 1));
    // The payload is not copied: the batch keeps views of the chunks.
    std::size_t left = length;
    while (left > 0) {
      auto& c = st->out.front();
      const std::size_t k = std::min(left, c.end - c.begin);
      batch.payloads.push_back(H2Batch::Payload{batch.bytes.size(), c.buf, c.buf.get() + c.begin, k});
      c.begin += k;
      left -= k;
      // A drained chunk goes unless writers may still append to it.
      if (c.begin == c.end && (c.end == c.cap || st->out.size() > 1)) {
        if (!st->spare) st->spare = std::move(c.buf);
        st->out.pop_front();
      }
    }
    st->out_bytes -= length;
    if (frame->data.padlen > 1) batch.bytes.insert(batch.bytes.end(), frame->data.padlen - 1, std::byte{0});
    batch.total += batch.bytes.size() - before + length;
    if (st->write_waiting) st->writer->notify();
    // A full batch goes out before more is framed.
    return batch.total >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
  }

  // DATA frames as large as the windows and the peer allow, up to ours.
  static ssize_t data_length(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t connection_window,
                             std::int32_t stream_window, std::uint32_t peer_max_frame, void*) {
    const std::int64_t n = std::min<std::int64_t>({connection_window, stream_window, peer_max_frame, kH2MaxFrameSize});
    return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
  }
};

// ---- H2Session ----

H2Session::H2Session(H2Role role, core::BoxedStream transport, asio::any_io_executor ex)
    : role_(role),
      transport_(std::move(transport)),
      ex_(std::move(ex)),
      driver_(H2Waker::create(ex_.get())),
      event_(H2Waker::create(ex_.get())),
      recv_(kHeldBeforeWindowWait),
      trim_(H2Waker::create(ex_.get())) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
  // What the connection held is freed by now (its streams' users are gone,
  // they hold the session); a connection that held much leaves it in the
  // allocator's arenas otherwise.
  streams_.clear();
  accepted_.clear();
  if (recv_.peak_held() >= kTrimAfterHeld) core::give_back_freed_memory();
}

std::expected<std::shared_ptr<H2Session>, std::string> H2Session::create(H2Role role, core::BoxedStream transport,
                                                                         asio::any_io_executor ex) {
  std::shared_ptr<H2Session> s(new H2Session(role, std::move(transport), std::move(ex)));

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return std::unexpected(std::string("out of memory"));
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Callbacks::send_data);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, &Callbacks::data_length);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return std::unexpected(std::string("out of memory"));
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);

  const int rv = role == H2Role::Server ? nghttp2_session_server_new2(&s->session_, cbs, s.get(), opt)
                                        : nghttp2_session_client_new2(&s->session_, cbs, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(std::string(nghttp2_strerror(rv)));

  std::vector<nghttp2_settings_entry> settings{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow},
                                               {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2MaxFrameSize}};
  if (role == H2Role::Server) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams});
  } else {
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  if (int e = nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()); e != 0) {
    return std::unexpected(std::string(nghttp2_strerror(e)));
  }
  if (int e = nghttp2_session_set_local_window_size(s->session_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow); e != 0) {
    return std::unexpected(std::string(nghttp2_strerror(e)));
  }
  return s;
}

std::shared_ptr<H2StreamState> H2Session::find_locked(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void H2Session::wake_writers_locked(std::int32_t id) {
  for (auto& [sid, st] : streams_) {
    if ((id == 0 || sid == id) && st->write_waiting) st->writer->notify();
  }
}

void H2Session::fail_all_locked(const std::string& reason, bool peer_ended, bool failed) {
  for (auto& [id, st] : streams_) {
    st->closed = true;
    // (A server's tunnels only: an upstream that leaves takes what we send.)
    if (peer_ended && role_ == H2Role::Server && st->recv_eof && !st->error) {
      st->left_in_order = true;
      left_at_close_.push_back(st);
    } else if (failed && role_ == H2Role::Server && !st->left_in_order) {
      // The client has gone, ended or not. Its reader drops what is held,
      // on its own thread: lent views of those bytes may be in use there.
      st->conn_failed = true;
      if (!st->error) st->error = reason;
    } else if (!st->error && !(st->recv_eof && st->eof_sent)) {
      st->error = reason;
    }
    if (peer_ended) st->peer_ended = true;
    st->reader->notify();
    st->writer->notify();
  }
  streams_.clear();
}

void H2Session::fail_left_at_close_locked() {
  for (const auto& left : left_at_close_) {
    auto st = left.lock();
    // (A stream its user let go has no tunnel left to end.)
    if (!st || st->dropped || !st->left_in_order) continue;
    st->left_in_order = false;
    st->peer_ended = false;
    st->conn_failed = true;
    st->error = kConnectionClosed;
    st->reader->notify();
    st->writer->notify();
  }
  left_at_close_.clear();
}

bool H2Session::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool H2Session::settings_received() const {
  std::lock_guard lock(mutex_);
  return settings_received_;
}

bool H2Session::goaway_received() const {
  std::lock_guard lock(mutex_);
  return goaway_received_;
}

std::size_t H2Session::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::string H2Session::end_reason() const {
  std::lock_guard lock(mutex_);
  return end_reason_;
}

bool H2Session::http1_request_received() const {
  std::lock_guard lock(mutex_);
  return http1_request_;
}

void H2Session::abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  wake_driver();
}

void H2Session::goaway() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  wake_driver();
}

void H2Session::terminate(std::optional<std::int32_t> last_stream) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || closing_) return;
    // Not nghttp2's own termination: that drops the responses queued.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          last_stream.value_or(nghttp2_session_get_last_proc_stream_id(session_)), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    closing_ = true;
  }
  wake_driver();
}

void H2Session::wake_driver() {
  std::lock_guard lock(mutex_);
  if (!driver_gone_) driver_->notify();
}

core::awaitable<std::optional<std::string>> H2Session::run() {
  auto self = shared_from_this();
  // Also when the run time destroys the frame unfinished: nothing may post
  // to its executor afterwards.
  struct Gone {
    H2Session& s;
    ~Gone() {
      {
        std::lock_guard lock(s.mutex_);
        s.driver_gone_ = true;
        s.ended_ = true;
      }
      // The transport's socket belongs to this run time too.
      if (!s.keep_transport_) s.transport_.reset();
    }
  } gone{*this};
  co_await (read_loop() || write_loop() || trim_loop());
  std::optional<std::string> result;
  bool answer_end = false;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    const bool orderly = end_reason_.empty();
    // Ours ends in order when the writer ended it, or when the peer did:
    // told once, here, whichever loop saw the end first (a loop cut by the
    // other's end never ends the transport half way).
    answer_end = !aborted_ && (own_end_ || (peer_closed_ && orderly));
    if (!orderly) result = end_reason_;
    fail_all_locked(kConnectionClosed, peer_closed_ && orderly, !orderly);
    // A stream not served yet whose client ended it in order is still
    // delivered; the others went with the connection.
    std::erase_if(accepted_, [](const auto& st) { return !st->left_in_order; });
  }
  event_->notify();
  // (ended_ is set: no other thread looks at the transport any more.)
  if (answer_end) {
    // A TLS close_notify, then the FIN, not a bare close.
    auto done = co_await core::run_bounded(nullptr, core::deadline_after(kOrderlyEndWait), transport_->shutdown());
    // A write into a reset connection takes the socket's error with it: a
    // reset behind the peer's close is then told here, not to the watch.
    if (done.value && !*done.value && !left_at_close_.empty()) {
      const auto kind = done.value->error().kind();
      if (kind == core::IoErrorKind::ConnectionReset || kind == core::IoErrorKind::BrokenPipe) {
        std::lock_guard lock(mutex_);
        fail_left_at_close_locked();
      }
    }
  }
  // Closes the connection now, unless streams the client's close left
  // delivering are to be watched for a reset behind it (watch_after_close);
  // streams that remain only see the end.
  keep_transport_ = role_ == H2Role::Server && !left_at_close_.empty() && transport_->transport_socket() != nullptr;
  if (!keep_transport_) transport_.reset();
  co_return result;
}

core::awaitable<void> H2Session::watch_after_close() {
  struct Close {
    H2Session& s;
    ~Close() {
      s.keep_transport_ = false;
      s.transport_.reset();
    }
  } close{*this};
  if (!keep_transport_) co_return;
  core::tcp::socket* socket = transport_->transport_socket();
  for (;;) {
    // Closed first: a reset records its error before it closes the
    // connection, so a close seen here with no error was an orderly one.
    const bool closed = core::socket_closed(socket);
    if (core::socket_reports(socket, POLLERR)) {
      std::lock_guard lock(mutex_);
      fail_left_at_close_locked();
      co_return;
    }
    // Both ends closed and acknowledged: nothing can arrive any more.
    if (closed) co_return;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(left_at_close_, [](const auto& left) {
        auto st = left.lock();
        return !st || st->dropped || !st->left_in_order;
      });
      if (left_at_close_.empty()) co_return;
    }
    // Woken by the socket's error or hang-up, and by other changes of its
    // state once both sides have ended theirs (bytes of ours still leaving,
    // the peer acknowledging our FIN), never by bytes arriving.
    auto [ec] = co_await socket->async_wait(core::tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

core::awaitable<void> H2Session::read_loop() {
  for (;;) {
    std::span<std::byte> into;
    {
      // Under the lock: slices (whose readers hold it) tell which buffers
      // are free.
      std::lock_guard lock(mutex_);
      into = recv_.next_read();
    }
    auto r = co_await transport_->read_some(into);
    bool parked = false;
    bool went_bulk = false;
    {
      std::lock_guard lock(mutex_);
      if (!r || *r == 0) {
        // A cancelled read is the session's own end (the writer finished
        // after a GOAWAY, or an abort), not a failure of the connection.
        // A TLS peer that closes without close_notify has closed all the
        // same: HTTP/2 frames its own end, so nothing was cut short that a
        // plain connection's close would not cut.
        const bool truncated = !r && r.error().kind() == core::IoErrorKind::UnexpectedEof;
        if (!r && !truncated && end_reason_.empty() && r.error().kind() != core::IoErrorKind::Cancelled)
          end_reason_ = r.error().message();
        if (r || truncated) {
          // A reset right behind the peer's end (a FIN, a close_notify) is
          // still pending on the socket: the client has gone, as one that
          // resets without ending first.
          if (role_ == H2Role::Server && core::socket_reports(transport_->transport_socket(), POLLERR)) {
            if (end_reason_.empty())
              end_reason_ = core::IoError::from_error_code(asio::error::connection_reset).message();
          } else {
            peer_closed_ = true;
          }
        }
        co_return;
      }
      ++reads_;
      const bool was_bulk = recv_.bulk();
      const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(into.data()), *r);
      recv_.end_read();
      recv_.read_done(*r);
      went_bulk = !was_bulk && recv_.bulk();
      if (rv < 0) {
        // nghttp2 has queued its GOAWAY; the writer sends it and ends.
        fatal_ = true;
        if (end_reason_.empty()) end_reason_ = nghttp2_strerror(static_cast<int>(rv));
        // The preface is checked from the first byte on, so the first read
        // holds what the client sent instead.
        if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC && reads_ == 1)
          http1_request_ =
              sniff_http_method(std::span(reinterpret_cast<const std::uint8_t*>(into.data()), *r)) == SniffResult::Http;
        parked = true;
      }
      if (unconsumed_connection_ > 0) {
        nghttp2_session_consume_connection(session_, unconsumed_connection_);
        unconsumed_connection_ = 0;
      }
    }
    if (went_bulk) trim_->notify();
    wake_driver();
    if (parked) {
      // Ends only when the writer does.
      auto park = H2Waker::create(ex_.get());
      for (;;) co_await park->wait();
    }
  }
}

core::awaitable<void> H2Session::trim_loop() {
  asio::steady_timer timer(ex_.get());
  std::uint64_t seen = ~std::uint64_t{0};
  for (;;) {
    bool idle = false;
    bool bulk = false;
    {
      std::lock_guard lock(mutex_);
      idle = reads_ == seen;
      seen = reads_;
      if (idle) recv_.trim();
      bulk = recv_.bulk();
    }
    // Only a connection that reads large buffers has any to give back.
    if (!bulk) {
      co_await trim_->wait();
    } else {
      timer.expires_after(kIdleTrim);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

namespace {

// Writes a batch: frame bytes and payload views in order, vectored when the
// transport takes it, else gathered into one buffer first.
core::awaitable<core::IoResult<void>> write_batch(core::ProxyStream& transport, const H2Batch& batch,
                                                  std::vector<std::byte>& gather) {
  std::vector<core::ConstByteSpan> views;
  views.reserve(batch.payloads.size() * 2 + 1);
  std::size_t at = 0;
  for (const auto& p : batch.payloads) {
    if (p.after > at) views.emplace_back(batch.bytes.data() + at, p.after - at);
    at = p.after;
    if (p.size > 0) views.emplace_back(p.data, p.size);
  }
  if (batch.bytes.size() > at) views.emplace_back(batch.bytes.data() + at, batch.bytes.size() - at);
  if (!transport.is_write_vectored() || views.size() == 1) {
    if (views.size() == 1) co_return co_await core::write_all(transport, views.front());
    gather.clear();
    for (const auto& v : views) gather.insert(gather.end(), v.begin(), v.end());
    co_return co_await core::write_all(transport, gather);
  }
  std::size_t first = 0;
  while (first < views.size()) {
    const std::size_t count = std::min(views.size() - first, kMaxWriteViews);
    auto n = co_await transport.write_vectored(std::span(views.data() + first, count));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(core::IoError::write_zero());
    std::size_t done = *n;
    while (done > 0 && first < views.size()) {
      if (done >= views[first].size()) {
        done -= views[first].size();
        ++first;
      } else {
        views[first] = views[first].subspan(done);
        done = 0;
      }
    }
  }
  co_return core::IoResult<void>{};
}

}  // namespace

core::awaitable<void> H2Session::write_loop() {
  H2Batch batch;
  batch.bytes.reserve(16 * 1024);
  // The batch lets go of the streams' chunks under the lock, on every way
  // out too.
  struct Release {
    H2Session& s;
    H2Batch& b;
    ~Release() {
      std::lock_guard lock(s.mutex_);
      b.clear();
    }
  } release{*this, batch};
  std::vector<std::byte> gather;
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      // Under the lock: writers look at who still refers to their chunks.
      batch.clear();
      if (aborted_) co_return;
      sending_ = &batch;
      struct Unset {
        H2Batch*& p;
        ~Unset() { p = nullptr; }
      } unset{sending_};
      for (;;) {
        const std::size_t before = batch.total;
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          if (end_reason_.empty()) end_reason_ = nghttp2_strerror(static_cast<int>(n));
          co_return;
        }
        // DATA frames were added by send_data; n counts the other bytes.
        if (n > 0) {
          const auto* b = reinterpret_cast<const std::byte*>(data);
          batch.bytes.insert(batch.bytes.end(), b, b + n);
          batch.total += static_cast<std::size_t>(n);
        }
        if (batch.total >= kWriteBatch || batch.total == before) break;
      }
      done = batch.empty() &&
             (fatal_ || closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)));
    }
    if (!batch.empty()) {
      writing_.store(batch.total, std::memory_order_relaxed);
      auto w = co_await write_batch(*transport_, batch, gather);
      if (w) w = co_await transport_->flush();
      writing_.store(0, std::memory_order_relaxed);
      if (!w) {
        std::lock_guard lock(mutex_);
        // Cancelled: the reader ended first (the peer closed) and the
        // driver stopped this write; the connection did not fail.
        if (end_reason_.empty() && !w.error().is_cancelled()) end_reason_ = w.error().message();
        co_return;
      }
      continue;
    }
    if (done) {
      // The end is ours (our GOAWAY is out, or the connection is spent):
      // run() tells it in order.
      own_end_ = true;
      co_return;
    }
    co_await driver_->wait();
    // Cut by the reader's end: the end is the peer's, not ours.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

std::shared_ptr<H2StreamState> H2Session::next_request() {
  std::lock_guard lock(mutex_);
  while (!accepted_.empty()) {
    auto st = std::move(accepted_.front());
    accepted_.pop_front();
    if (!st->closed || st->left_in_order) return st;
  }
  return nullptr;
}

namespace {

std::vector<nghttp2_nv> to_nv(const std::vector<H2Header>& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& h : headers) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

bool H2Session::respond(H2StreamState& st, int status, const std::vector<H2Header>& headers, bool body) {
  std::vector<H2Header> all;
  all.push_back({":status", std::to_string(status)});
  all.insert(all.end(), headers.begin(), headers.end());
  const auto nva = to_nv(all);
  {
    std::lock_guard lock(mutex_);
    if (st.left_in_order) {
      // The client has left in order: the answer has nowhere to go, and
      // what it sent is still served.
      st.body_attached = body;
      if (!body) st.eof_sent = true;
      return true;
    }
    if (ended_ || st.closed) return false;
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_body;
    if (nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), body ? &provider : nullptr) != 0) {
      return false;
    }
    st.body_attached = body;
    if (!body) st.eof_sent = true;
  }
  wake_driver();
  return true;
}

bool H2Session::carries_tunnel(const H2StreamState& st) const {
  std::lock_guard lock(mutex_);
  return st.body_attached;
}

bool H2Session::ended_by_peer(const H2StreamState& st) const {
  std::lock_guard lock(mutex_);
  return st.peer_ended;
}

bool H2Session::reset(H2StreamState& st, std::uint32_t error_code) {
  bool sent = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Nobody reads a stream we reset: DATA still on the way is dropped.
    st.dropped = true;
    wake = drop_received_locked(st);
    sent = !ended_ && !st.closed && nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, error_code) == 0;
  }
  if (sent || wake) wake_driver();
  return sent;
}

std::expected<std::shared_ptr<H2StreamState>, std::string> H2Session::submit_request(
    const std::vector<H2Header>& headers, asio::any_io_executor ex) {
  auto st = std::make_shared<H2StreamState>();
  st->reader = H2Waker::create(ex);
  st->writer = H2Waker::create(ex);
  const auto nva = to_nv(headers);
  {
    std::lock_guard lock(mutex_);
    if (ended_ || aborted_ || fatal_ || goaway_received_) return std::unexpected(std::string(kConnectionClosed));
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id < 0) return std::unexpected(std::string(nghttp2_strerror(id)));
    st->id = id;
    st->body_attached = true;
    streams_[id] = st;
  }
  wake_driver();
  return st;
}

void H2Session::adopt(H2StreamState& st, asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  st.reader = H2Waker::create(ex);
  st.writer = H2Waker::create(std::move(ex));
}

core::awaitable<std::expected<int, std::string>> H2Session::await_response(std::shared_ptr<H2StreamState> st) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (st->head_done) co_return st->status;
      if (st->error) co_return std::unexpected(*st->error);
      if (st->closed) co_return std::unexpected(std::string(kStreamClosed));
      st->read_waiting = true;
    }
    co_await st->reader->wait();
    std::lock_guard lock(mutex_);
    st->read_waiting = false;
  }
}

bool H2Session::end_undecided_locked(const H2StreamState& st) const {
  // An open stream is told of the connection's end. A reset that came
  // right behind the END_STREAM is seen on the socket (an error, or both
  // ways shut) before the driver has read it: the departure of the client,
  // not its orderly end.
  if (role_ != H2Role::Server || st.closed || ended_) return false;
  return !end_reason_.empty() ||
         (transport_ && core::socket_reports(transport_->transport_socket(), POLLERR | POLLHUP));
}

core::awaitable<core::IoResult<std::size_t>> H2Session::read(H2StreamState& st, core::ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    bool wake = false;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      st.read_waiting = false;
      if (st.conn_failed) {
        // (The session has ended: no window is given back.)
        (void)drop_received_locked(st);
        co_return std::unexpected(h2_error(*st.error));
      }
      n = take_received_locked(st, buf.size(), buf.data(), wake);
      if (n == 0) {
        if ((st.recv_eof && !end_undecided_locked(st)) || (!st.error && st.closed)) co_return std::size_t{0};
        if (st.error) co_return std::unexpected(h2_error(*st.error));
        st.read_waiting = true;
      }
    }
    if (n > 0) {
      if (wake) wake_driver();
      co_return n;
    }
    co_await st.reader->wait();
  }
}

core::awaitable<core::IoResult<void>> H2Session::read_lent(H2StreamState& st, std::vector<core::ConstByteSpan>& views,
                                                           std::size_t max) {
  for (;;) {
    views.clear();
    {
      std::lock_guard lock(mutex_);
      st.read_waiting = false;
      if (st.conn_failed) {
        (void)drop_received_locked(st);
        co_return std::unexpected(h2_error(*st.error));
      }
      // The slices stay queued (and their buffers alive) until taken.
      std::size_t n = 0;
      for (const auto& slice : st.in) {
        if (n >= max || views.size() >= kMaxLentViews) break;
        const std::size_t k = std::min(max - n, slice.size);
        views.emplace_back(slice.data, k);
        n += k;
      }
      if (n > 0 || (st.recv_eof && !end_undecided_locked(st))) co_return core::IoResult<void>{};
      if (st.error) co_return std::unexpected(h2_error(*st.error));
      if (st.closed) co_return core::IoResult<void>{};
      st.read_waiting = true;
    }
    co_await st.reader->wait();
  }
}

void H2Session::consume_lent(H2StreamState& st, std::size_t n) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    take_received_locked(st, n, nullptr, wake);
  }
  if (wake) wake_driver();
}

std::size_t H2Session::take_received_locked(H2StreamState& st, std::size_t n, std::byte* out, bool& wake) {
  std::size_t taken = 0;
  while (taken < n && !st.in.empty()) {
    auto& slice = st.in.front();
    const std::size_t k = std::min(n - taken, slice.size);
    if (out) std::memcpy(out + taken, slice.data, k);
    slice.data += k;
    slice.size -= k;
    taken += k;
    if (slice.size == 0) st.in.pop_front();
  }
  st.in_bytes -= taken;
  const std::size_t connection = recv_.taken(taken);
  if (connection > 0 && !ended_) nghttp2_session_consume_connection(session_, connection);
  if (taken > 0 && !st.closed && !ended_) nghttp2_session_consume_stream(session_, st.id, taken);
  if ((connection > 0 || taken > 0) && !ended_) wake = nghttp2_session_want_write(session_) != 0;
  return taken;
}

bool H2Session::drop_received_locked(H2StreamState& st) {
  const std::size_t connection = recv_.drop(st.in);
  st.in_bytes = 0;
  if (connection == 0 || ended_) return false;
  nghttp2_session_consume_connection(session_, connection);
  return true;
}

core::awaitable<core::IoResult<std::size_t>> H2Session::write(H2StreamState& st, core::ConstByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    std::size_t n = 0;
    bool resume = false;
    {
      std::lock_guard lock(mutex_);
      st.write_waiting = false;
      if (st.left_in_order) co_return buf.size();
      if (st.error) co_return std::unexpected(h2_error(*st.error));
      if (st.closed || st.out_eof || ended_ || !st.body_attached) co_return std::unexpected(h2_error(kStreamClosed));
      const std::int64_t window = std::min<std::int64_t>(nghttp2_session_get_stream_remote_window_size(session_, st.id),
                                                         nghttp2_session_get_remote_window_size(session_));
      const std::int64_t room = std::min(window, kMaxBuffered) - static_cast<std::int64_t>(st.buffered());
      if (room > 0) {
        n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(room));
        append_out(st, buf.data(), n);
        if (st.deferred) {
          st.deferred = false;
          nghttp2_session_resume_data(session_, st.id);
        }
        resume = true;
      } else {
        st.write_waiting = true;
      }
    }
    if (resume) {
      wake_driver();
      co_return n;
    }
    count_h2_flow_control_stall();
    co_await st.writer->wait();
  }
}

core::IoResult<void> H2Session::end_stream(H2StreamState& st) {
  {
    std::lock_guard lock(mutex_);
    if (st.left_in_order) return {};
    if (st.error) return std::unexpected(h2_error(*st.error));
    if (st.out_eof || st.eof_sent) return {};
    if (st.closed || ended_ || !st.body_attached) return std::unexpected(h2_error(kStreamClosed));
    st.out_eof = true;
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
  }
  wake_driver();
  return {};
}

bool H2Session::peer_gone(const H2StreamState& st) const {
  std::lock_guard lock(mutex_);
  return st.conn_failed || (st.closed && !(st.recv_eof && st.eof_sent) && !st.left_in_order);
}

std::optional<core::IoError> H2Session::gone_error(const H2StreamState& st) const {
  std::lock_guard lock(mutex_);
  // A reset with a failure code, or a connection that failed under the
  // stream; a client that ended it the usual way has no error to tell.
  if (st.error && !st.peer_ended) return h2_error(*st.error);
  return std::nullopt;
}

std::optional<std::size_t> H2Session::unsent_bytes(const H2StreamState& st) const {
  std::lock_guard lock(mutex_);
  // Nothing leaves any more; the transport is being let go.
  if (ended_) return std::size_t{0};
  // An END_STREAM not framed yet is still to go too.
  std::size_t held = st.out_bytes + (st.out_eof && !st.end_written ? 1 : 0);
  held += writing_.load(std::memory_order_relaxed);
  // ended_ is set under the lock before the transport is let go.
  if (transport_) {
    if (auto queued = transport_->unsent_bytes()) held += *queued;
  }
  return held;
}

bool H2Session::delivers_after_close(const H2StreamState& st) const {
  std::lock_guard lock(mutex_);
  return st.left_in_order;
}

void H2Session::release(H2StreamState& st) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    st.dropped = true;
    wake = drop_received_locked(st);
    if (!ended_ && !st.closed) {
      if (!st.out_eof && !st.eof_sent) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
        wake = true;
      } else if (!st.recv_eof && st.end_written) {
        // Our END_STREAM went out first (a final response must reach the
        // client); the peer's side is stopped now. While it is still
        // queued, its sending does this.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
        wake = true;
      }
    }
  }
  if (wake) wake_driver();
}

// ---- H2DuplexStream ----

std::optional<bool> h2_respond(core::ProxyStream& s, int status, bool body) {
  auto* h2 = dynamic_cast<H2DuplexStream*>(&s);
  if (!h2) return std::nullopt;
  return h2->session().respond(h2->state(), status, {}, body);
}

bool h2_ended_by_peer(core::ProxyStream& s) {
  auto* h2 = dynamic_cast<H2DuplexStream*>(&s);
  return h2 && h2->session().ended_by_peer(h2->state());
}

H2DuplexStream::~H2DuplexStream() { session_->release(*state_); }

core::IoError H2DuplexStream::gone_error() {
  if (auto e = session_->gone_error(*state_)) return std::move(*e);
  return core::ProxyStream::gone_error();
}

core::awaitable<core::IoResult<std::size_t>> H2DuplexStream::read_some(core::ByteSpan buf) {
  return session_->read(*state_, buf);
}

core::awaitable<core::IoResult<std::size_t>> H2DuplexStream::write_some(core::ConstByteSpan buf) {
  return session_->write(*state_, buf);
}

core::awaitable<core::IoResult<void>> H2DuplexStream::read_lent(std::vector<core::ConstByteSpan>& views,
                                                                std::size_t max) {
  return session_->read_lent(*state_, views, max);
}

void H2DuplexStream::consume_lent(std::size_t n) { session_->consume_lent(*state_, n); }

core::awaitable<core::IoResult<void>> H2DuplexStream::flush() { co_return core::IoResult<void>{}; }

core::awaitable<core::IoResult<void>> H2DuplexStream::shutdown() { co_return session_->end_stream(*state_); }

}  // namespace corvane::protocol::http
