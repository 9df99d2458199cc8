#pragma once
// One HTTP/2 connection over a byte stream, run by nghttp2 through
// mem_recv/mem_send, and the byte-stream form of one of its streams.
//
// The connection's driver (`H2Session::run`) reads and writes the transport
// on the executor it was started on. Streams may be used from other
// executors (a pooled upstream connection serves tunnels of every worker):
// the nghttp2 session is guarded by one mutex, never held across a
// suspension, and every waiter is woken on its own executor through an
// `H2Waker`. Each waiter's executor must be serial (a worker's context or a
// strand), as every connection's is.
//
// Flow control: the connection window is consumed as DATA arrives, a
// stream's window only as its reader takes the bytes, so a stalled reader
// holds back its own stream and no other.

#include "core/context_life.hpp"
#include "core/io_error.hpp"
#include "core/stream.hpp"
#include "protocol/http/h2_receive.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace corvane::protocol::http {

// Wakes one waiter on its own executor; notify() is safe from any thread and
// a notify before the wait is not lost. Made where its executor's context
// exists (see core::ContextLife); a notify once that context is going or
// gone posts nothing, as its waiter goes with it.
class H2Waker : public std::enable_shared_from_this<H2Waker> {
public:
  static std::shared_ptr<H2Waker> create(core::asio::any_io_executor ex);
  void notify();
  // Runs on the waker's executor; one waiter at a time.
  core::awaitable<void> wait();
  core::asio::any_io_executor executor() { return ex_.get(); }

private:
  explicit H2Waker(core::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  core::GuardedExecutor ex_;
  // The timer of the wait in progress. It lives in the waiting frame, so a
  // waker (and the session holding it) may outlive its run time.
  core::asio::steady_timer* waiting_ = nullptr;
  bool notified_ = false;
  // A wake-up is posted and has not run yet: further notifies add nothing.
  std::atomic<bool> posted_{false};
};

enum class H2Role { Client, Server };

// Windows we grant the peer: at least 1 MiB per stream and 16 MiB for the
// connection, so a few busy tunnels do not wait on WINDOW_UPDATE round trips.
inline constexpr std::int32_t kH2StreamWindow = 4 << 20;
inline constexpr std::int32_t kH2ConnectionWindow = 16 << 20;
// What the listener announces as SETTINGS_MAX_CONCURRENT_STREAMS, and the
// most tunnels the client opens on one connection.
inline constexpr std::uint32_t kH2MaxStreams = 100;
// The largest DATA frame both sides announce and send (the peer's own limit
// still applies): fewer frames per byte, small enough to interleave streams.
inline constexpr std::uint32_t kH2MaxFrameSize = 256 << 10;

struct H2Header {
  std::string name;
  std::string value;
};

// A buffer of bytes a stream's writer handed over. Writers only append past
// `end`; the driver's batch keeps views of bytes before it (and a
// reference to the buffer) until they are written to the transport.
struct H2OutChunk {
  std::shared_ptr<std::byte[]> buf;
  std::size_t cap = 0;
  std::size_t begin = 0;  // next byte to frame
  std::size_t end = 0;    // bytes written into the chunk
};

// What one round of the driver writes: frame bytes of its own, with the
// DATA payloads as views of the streams' chunks in between.
struct H2Batch {
  struct Payload {
    std::size_t after = 0;  // the payload follows bytes[0, after)
    std::shared_ptr<std::byte[]> owner;
    const std::byte* data = nullptr;
    std::size_t size = 0;
  };
  std::vector<std::byte> bytes;
  std::vector<Payload> payloads;
  std::size_t total = 0;

  bool empty() const noexcept { return total == 0; }
  void clear() noexcept {
    bytes.clear();
    payloads.clear();
    total = 0;
  }
};

// One stream's state, guarded by its session's mutex.
struct H2StreamState {
  std::int32_t id = -1;
  std::shared_ptr<H2Waker> reader;  // on the stream user's executor
  std::shared_ptr<H2Waker> writer;
  bool read_waiting = false;
  bool write_waiting = false;

  // Head: the request (server side) or the response (client side).
  bool head_done = false;
  int status = 0;
  std::vector<H2Header> headers;  // pseudo-headers included

  // Receive side: payload bytes not yet handed to the reader, as views
  // into the driver's read buffers or copies (see H2ReceiveAccount).
  std::deque<H2InSlice> in;
  std::size_t in_bytes = 0;
  bool recv_eof = false;

  // Send side: bytes taken by writes and not yet framed. Framing hands
  // views of these chunks to the driver's batch (no copy on the way out).
  std::deque<H2OutChunk> out;
  std::size_t out_bytes = 0;
  std::shared_ptr<std::byte[]> spare;  // a drained chunk, to be reused
  bool body_attached = false;          // a data provider is on the stream
  bool out_eof = false;                // shutdown asked for END_STREAM
  bool deferred = false;               // the data provider waits for bytes
  bool eof_sent = false;               // END_STREAM handed to nghttp2
  bool end_written = false;            // ... and framed out

  bool closed = false;               // nghttp2 closed the stream
  bool dropped = false;              // its user let it go
  std::optional<std::string> error;  // reset by the peer, or the connection ended
  // The peer ended the stream without a failure: RST_STREAM CANCEL or
  // NO_ERROR, or its connection closed in order (its end of stream, with
  // or without GOAWAY, TLS close_notify or not).
  bool peer_ended = false;
  // The peer reset the stream with a failure code (`error` tells which).
  bool reset_failed = false;
  // The peer ended its side (END_STREAM), then closed the connection in
  // order or reset the stream with NO_ERROR: what it sent is still read
  // out, as from a TCP client that sends and closes, and what is written
  // to it is dropped (nowhere to go).
  bool left_in_order = false;
  // A server's stream whose connection failed under it (a reset, failed
  // I/O, a protocol error): its client is gone whether it had ended its
  // side or not, and what it sent that is still held is dropped.
  bool conn_failed = false;

  std::size_t buffered() const noexcept { return out_bytes; }
  std::size_t readable() const noexcept { return in_bytes; }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
public:
  // Queues our SETTINGS (and, for a client, the connection preface).
  static std::expected<std::shared_ptr<H2Session>, std::string> create(H2Role role, core::BoxedStream transport,
                                                                       core::asio::any_io_executor ex);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // The driver: moves frames until the connection ends (either side closed,
  // a protocol error, abort, or a GOAWAY after which no stream is left).
  // Returns the reason when it ended on an error. Run once, on the
  // session's executor.
  core::awaitable<std::optional<std::string>> run();

  // Server, after run() ended on the client's orderly close (a FIN, a TLS
  // close_notify) while streams it had ended before still deliver what
  // they sent: watches the connection's socket for a reset behind that
  // close until cancelled, with a wait for the socket's error, never a
  // read (nothing more is taken after the close). A reset found is the
  // client's departure, as a reset alone would have been: those streams
  // fail and drop what is held for them. Closes the transport on every way
  // out, at once when there is nothing to watch. Run once after run(), on
  // the session's executor.
  core::awaitable<void> watch_after_close();

  // From any thread: the driver stops soon and every stream fails.
  void abort();
  // From any thread: GOAWAY (NO_ERROR); open streams finish, no new ones.
  void goaway();
  // From any thread: GOAWAY (NO_ERROR) after the frames already queued,
  // and the connection closes once they are written, open streams or not.
  // `last_stream`: the last stream the GOAWAY says was processed (the
  // last one received when not given).
  void terminate(std::optional<std::int32_t> last_stream = std::nullopt);

  bool ended() const;
  // The peer's SETTINGS frame has arrived.
  bool settings_received() const;
  bool goaway_received() const;
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS (unbounded until it says).
  std::uint32_t peer_max_streams() const noexcept { return peer_max_streams_.load(); }
  std::size_t open_streams() const;
  std::string end_reason() const;
  // Server: the client opened with an HTTP/1 request instead of the preface.
  bool http1_request_received() const;

  // Connection events (a stream to accept, SETTINGS, GOAWAY, the end),
  // woken on the session's executor.
  core::awaitable<void> wait_event() { return event_->wait(); }

  // ---- server ----
  // The next request whose head is complete, or null. A stream its client
  // already left in order is one too, even once the connection has ended.
  std::shared_ptr<H2StreamState> next_request();
  // A response head; `body` keeps the stream open for a tunnel. False when
  // the stream or the connection is gone, unless its client left in order
  // (H2StreamState::left_in_order): the head is then dropped.
  bool respond(H2StreamState& st, int status, const std::vector<H2Header>& headers, bool body);
  bool reset(H2StreamState& st, std::uint32_t error_code);
  // The stream was answered with a response that keeps it open (a tunnel).
  bool carries_tunnel(const H2StreamState& st) const;
  bool ended_by_peer(const H2StreamState& st) const;

  // ---- client ----
  // Submits a request whose body is the tunnel; its waiters live on `ex`.
  // Fails with the library's text, or "h2 connection closed".
  std::expected<std::shared_ptr<H2StreamState>, std::string> submit_request(const std::vector<H2Header>& headers,
                                                                            core::asio::any_io_executor ex);
  // Waits until the response head arrived (true) or the stream failed.
  core::awaitable<std::expected<int, std::string>> await_response(std::shared_ptr<H2StreamState> st);

  // Moves a stream's waiters to `ex` (the executor its user runs on),
  // before anyone waits on it.
  void adopt(H2StreamState& st, core::asio::any_io_executor ex);

  // ---- stream operations (H2DuplexStream) ----
  core::awaitable<core::IoResult<std::size_t>> read(H2StreamState& st, core::ByteSpan buf);
  // The received bytes in place (views into the read buffers), then taken
  // as read; the ProxyStream lending pair.
  core::awaitable<core::IoResult<void>> read_lent(H2StreamState& st, std::vector<core::ConstByteSpan>& views,
                                                  std::size_t max);
  void consume_lent(H2StreamState& st, std::size_t n);
  core::awaitable<core::IoResult<std::size_t>> write(H2StreamState& st, core::ConstByteSpan buf);
  core::IoResult<void> end_stream(H2StreamState& st);
  // The stream was reset, or its connection ended, before both sides had
  // ended it: the peer takes nothing more.
  bool peer_gone(const H2StreamState& st) const;
  // Why peer_gone(): the peer's reset code when it reset the stream with a
  // failure, or the connection's failure under it.
  std::optional<core::IoError> gone_error(const H2StreamState& st) const;
  // The stream's bytes not yet out of the machine: those not framed yet,
  // the batch being written and the transport's own queue (see
  // ProxyStream::unsent_bytes). 0 once the connection has ended.
  std::optional<std::size_t> unsent_bytes(const H2StreamState& st) const;
  // The stream left in order after ending its side (H2StreamState::left_in_order),
  // before its tunnel opened or after: what it sent is still to be delivered.
  bool delivers_after_close(const H2StreamState& st) const;
  void release(H2StreamState& st);

  core::asio::any_io_executor get_executor() const { return ex_.get(); }

  // nghttp2 callbacks reach the session through these.
  struct Callbacks;

private:
  H2Session(H2Role role, core::BoxedStream transport, core::asio::any_io_executor ex);
  // Takes up to `n` received bytes of `st` as read (copied to `out` when
  // given) and gives them back to the peer's flow-control window. Returns
  // how many; `wake` tells that the driver has frames to send. Under mutex_.
  std::size_t take_received_locked(H2StreamState& st, std::size_t n, std::byte* out, bool& wake);

  core::awaitable<void> read_loop();
  core::awaitable<void> write_loop();
  // Gives the read buffers back once the connection has read nothing for
  // a while.
  core::awaitable<void> trim_loop();
  // Drops a stream's unread bytes; under mutex_. True when the driver has
  // window to give back.
  bool drop_received_locked(H2StreamState& st);
  // Wakes the driver unless its executor has gone (a stopped service).
  void wake_driver();
  // `peer_ended`: the peer closed the connection in order; `failed`: the
  // connection failed (the peer reset it, I/O or the protocol failed).
  void fail_all_locked(const std::string& reason, bool peer_ended, bool failed);
  // The client reset its connection behind its orderly close: the streams
  // that close left delivering fail as in fail_all_locked; under mutex_.
  void fail_left_at_close_locked();
  // Whether an open stream's end of stream waits for the connection's own
  // end to tell whether the peer left in order; under mutex_.
  bool end_undecided_locked(const H2StreamState& st) const;
  std::shared_ptr<H2StreamState> find_locked(std::int32_t id) const;
  void wake_writers_locked(std::int32_t id);

  H2Role role_;
  core::BoxedStream transport_;
  // The driver's; the last user of the session may let go of it elsewhere.
  core::GuardedExecutor ex_;
  std::shared_ptr<H2Waker> driver_;
  std::shared_ptr<H2Waker> event_;

  mutable std::mutex mutex_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2StreamState>> streams_;
  std::deque<std::shared_ptr<H2StreamState>> accepted_;
  std::size_t unconsumed_connection_ = 0;
  bool ended_ = false;
  bool driver_gone_ = false;  // the driver's frame is destroyed
  bool aborted_ = false;
  bool fatal_ = false;    // nghttp2 refused the input; only GOAWAY goes out
  bool closing_ = false;  // terminate(): the driver ends once all is written
  bool settings_received_ = false;
  bool goaway_received_ = false;
  bool http1_request_ = false;
  bool peer_closed_ = false;  // the transport's end of stream came from the peer
  // The writer ended the connection itself (our GOAWAY is out, or nothing
  // is left to do): run() ends its transport in order.
  bool own_end_ = false;
  // Streams the client's orderly close left delivering what they sent.
  std::vector<std::weak_ptr<H2StreamState>> left_at_close_;
  // run() left the transport open for watch_after_close() (its executor only).
  bool keep_transport_ = false;
  std::string end_reason_;
  // Where DATA payloads are framed during mem_send (the driver's batch).
  H2Batch* sending_ = nullptr;
  // Bytes of the batch being written to the transport, for unsent_bytes().
  std::atomic<std::size_t> writing_{0};
  // The read buffers and the bytes held for the streams.
  H2ReceiveAccount recv_;
  std::uint64_t reads_ = 0;  // completed reads, for the idle trim
  std::shared_ptr<H2Waker> trim_;
  std::atomic<std::uint32_t> peer_max_streams_{0xffffffffu};
};

// The byte-stream form of one HTTP/2 stream: reads are the peer's DATA,
// writes become DATA within the peer's window (short writes when it is
// smaller), shutdown sends END_STREAM. An empty DATA frame is not the end.
// Destroying it resets the stream unless both sides already ended it.
class H2DuplexStream : public core::ProxyStream {
public:
  H2DuplexStream(std::shared_ptr<H2Session> session, std::shared_ptr<H2StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~H2DuplexStream() override;

  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override;
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override;
  core::awaitable<core::IoResult<void>> flush() override;
  core::awaitable<core::IoResult<void>> shutdown() override;
  bool lends_received() const noexcept override { return true; }
  core::awaitable<core::IoResult<void>> read_lent(std::vector<core::ConstByteSpan>& views, std::size_t max) override;
  void consume_lent(std::size_t n) override;
  // The stream was reset or its connection is gone; an END_STREAM alone is
  // a half-close, not a peer that left.
  bool peer_gone() noexcept override { return session_->peer_gone(*state_); }
  core::IoError gone_error() override;
  std::optional<std::size_t> unsent_bytes() noexcept override { return session_->unsent_bytes(*state_); }
  // A stream that left in order takes no more of the tunnel's answer.
  bool drops_writes() noexcept override { return session_->delivers_after_close(*state_); }
  core::asio::any_io_executor get_executor() override { return state_->reader->executor(); }

  H2Session& session() noexcept { return *session_; }
  H2StreamState& state() noexcept { return *state_; }

private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2StreamState> state_;
};

// The response head of a stream a listener accepted, when `s` is one: 200
// (or any `body` status) keeps it open as the tunnel, others end it.
// Nothing when `s` is not an HTTP/2 stream; false when the stream is gone.
std::optional<bool> h2_respond(core::ProxyStream& s, int status, bool body);
// Whether `s` is an HTTP/2 stream its peer ended without a failure (see
// H2StreamState::peer_ended): for a listener's tunnel, the client ending it
// the usual way.
bool h2_ended_by_peer(core::ProxyStream& s);

// Counts writes that had to wait for the peer's window.
void count_h2_flow_control_stall() noexcept;

}  // namespace corvane::protocol::http
