#include "core/relay.hpp"

// GCC 12 pairs Asio's coroutine frame allocator (aligned_new) with the frame's
// sized operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/buffer_cache.hpp"
#include "core/cancel_scope.hpp"
#include "core/worker_pool.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#define CORVANE_RELAY_SPLICE 1
#endif

namespace corvane::core {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void mark_moved(DirectionProgress& p) noexcept { p.last_moved_ns.store(now_ns(), std::memory_order_relaxed); }

// The reader's side of a direction failed: the relay's end tells a client
// that failed from one that ended.
std::unexpected<IoError> read_failure(DirectionProgress& p, IoError e) {
  p.read_failed.store(true, std::memory_order_relaxed);
  return std::unexpected(std::move(e));
}

IoError idle_error() { return {IoErrorKind::TimedOut, "relay direction idle timeout"}; }
IoError cancelled_error() { return {IoErrorKind::Cancelled, "operation cancelled"}; }

IoError error_of_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return IoError::from_error_code(se.code());
  } catch (const std::exception& ex) {
    return {IoErrorKind::Other, ex.what()};
  } catch (...) {
    return {IoErrorKind::Other, "unknown error"};
  }
}

// Stream wrappers may throw once the coroutine has been cancelled (the next
// suspension raises operation_aborted); keep that inside the relay.
awaitable<IoResult<void>> guarded(awaitable<IoResult<void>> op) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(error_of_exception(failure));
}

// How often an ended direction's unsent queue is looked at while it holds
// bytes: a fraction of the limit, so the cut comes soon after it drained.
std::chrono::nanoseconds drain_poll_interval(std::int64_t limit_ns) noexcept {
  using std::chrono::nanoseconds;
  constexpr nanoseconds kMin = std::chrono::milliseconds(5);
  constexpr nanoseconds kMax = std::chrono::milliseconds(250);
  return std::clamp(nanoseconds(limit_ns / 4), kMin, kMax);
}

// Resolves true once `watched` (and `also`, when given) has moved nothing
// for `limit` (counted from the call at the earliest), false when the wait
// is cancelled. With `draining` (the stream an ended direction wrote to and
// shut down), bytes still queued there count too: each time the queue is
// seen shorter counts as a move, and the limit runs out only once the
// queue has stopped draining or is empty. It is looked at when the wait
// starts and then every drain_poll_interval() while it holds bytes.
awaitable<bool> wait_until_idle(DirectionProgress& watched, std::optional<std::chrono::milliseconds> limit,
                                DirectionProgress* also = nullptr, ProxyStream* draining = nullptr,
                                ProxyStream* dropping = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::int64_t start = now_ns();
  // Limits beyond a year are no limit; that also keeps the sums in range.
  constexpr auto kNoLimitBeyond = std::chrono::hours(24 * 366);
  if (limit && *limit > kNoLimitBeyond) limit.reset();
  const std::int64_t limit_ns =
      limit ? std::chrono::nanoseconds(std::max(*limit, std::chrono::milliseconds(0))).count() : 0;
  const std::int64_t poll_ns = drain_poll_interval(limit_ns).count();
  // The queue as last seen, and when it was last seen shorter.
  std::optional<std::size_t> queued;
  std::int64_t drained_at = start;
  std::int64_t next_poll = start;
  std::optional<std::int64_t> dropped_at;
  for (;;) {
    if (!limit) {
      timer.expires_at(Clock::time_point::max());
    } else {
      std::int64_t now = now_ns();
      if (draining && now >= next_poll) {
        const auto q = draining->unsent_bytes();
        if (!q || *q == 0) {
          // Empty (or nothing to tell): the last bytes left since the last look.
          if (queued) drained_at = now;
          draining = nullptr;
        } else {
          if (queued && *q < *queued) drained_at = now;
          queued = q;
          next_poll = now + poll_ns;
        }
      }
      // From the moment `dropping` drops what is written to it (its peer
      // left in order, maybe well after this wait began), the watched
      // direction's writes go nowhere and no longer count as moving.
      if (dropping && !dropped_at && dropping->drops_writes()) dropped_at = now;
      std::int64_t moved = watched.last_moved_ns.load(std::memory_order_relaxed);
      if (dropped_at) moved = std::min(moved, *dropped_at);
      std::int64_t last = std::max({start, drained_at, moved});
      if (also) last = std::max(last, also->last_moved_ns.load(std::memory_order_relaxed));
      const std::int64_t deadline = last + limit_ns;
      if (now >= deadline) co_return true;
      timer.expires_at(
          Clock::time_point(std::chrono::nanoseconds(draining ? std::min(deadline, next_poll) : deadline)));
    }
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return false;
  }
}

// A write that has taken nothing for this long is blocked; while it stays
// so, the client is asked this often whether it is still there.
constexpr auto kBlockedWrite = std::chrono::milliseconds(200);
constexpr auto kClientCheckEvery = std::chrono::milliseconds(200);
// An upstream direction that has moved nothing for this long is idle: the
// watch then sleeps until a write wakes it.
constexpr auto kUpstreamIdle = std::chrono::seconds(2);

struct RelayRun;

// The client watch (see check()): a handler on the relay's own timer, armed
// while the upstream direction writes, has written lately or has ended, and
// left unarmed once it idles, so that an idle tunnel holds no wait, frame or
// allocation for it. The direction marks its writes with two stores and no
// system call; the check, at most every kClientCheckEvery, times them.
// Everything runs on the relay's serial executor.
struct WriteWatch {
  WriteWatch(RelayRun& r, const asio::any_io_executor& ex) : run(r), timer(ex) {}

  void begins() {
    writing = true;
    if (!armed && !stopped) arm(Clock::now() + kBlockedWrite);
  }
  void ends() noexcept { writing = false; }
  // The upstream direction has ended: nothing reads the client any more.
  void wake() {
    if (!armed && !stopped) arm(Clock::now());
  }

  void arm(Clock::time_point at);
  void check();

  RelayRun& run;
  // Once stopped, also the latch the relay's end waits on (see stop_helpers()).
  asio::steady_timer timer;
  bool writing = false;
  bool armed = false;    // a wait is pending; its handler uses the relay
  bool stopped = false;  // the relay is ending: nothing is armed any more
};

// Bytes a lending stream hands over per round: no buffer of ours holds
// them, so more per write costs nothing and wakes the receiver less often.
constexpr std::size_t kLentRound = 256 * 1024;

// The buffered copy from a stream that lends its received bytes: they are
// written on from its own buffers, then taken as read.
awaitable<IoResult<void>> copy_lent(ProxyStream& from, ProxyStream& to, DirectionProgress& progress,
                                    WriteWatch* watch) {
  std::vector<ConstByteSpan> views;
  for (;;) {
    if (auto got = co_await from.read_lent(views, kLentRound); !got)
      co_return read_failure(progress, std::move(got.error()));
    progress.holding.store(true, std::memory_order_relaxed);
    if (views.empty()) {
      progress.reached_eof.store(true);
      if (watch) watch->begins();
      if (auto f = co_await to.flush(); !f) co_return f;
      co_return co_await to.shutdown();
    }
    mark_moved(progress);
    if (watch) watch->begins();
    std::size_t total = 0;
    for (const auto& v : views) total += v.size();
    std::size_t first = 0;
    while (first < views.size()) {
      // Not one conditional expression with a co_await in each branch: GCC
      // 12 then destroys the failed result's error twice.
      IoResult<std::size_t> put;
      if (to.is_write_vectored()) {
        put = co_await to.write_vectored(std::span(views).subspan(first));
      } else {
        put = co_await to.write_some(views[first]);
      }
      if (!put) co_return std::unexpected(std::move(put.error()));
      if (*put == 0) co_return std::unexpected(IoError::write_zero());
      progress.bytes.fetch_add(*put, std::memory_order_relaxed);
      mark_moved(progress);
      for (std::size_t done = *put; done > 0 && first < views.size();) {
        const std::size_t k = std::min(done, views[first].size());
        views[first] = views[first].subspan(k);
        done -= k;
        if (views[first].empty()) ++first;
      }
    }
    from.consume_lent(total);
    if (to.raw_tcp_socket() == nullptr) {
      if (auto f = co_await to.flush(); !f) co_return f;
    }
    progress.holding.store(false, std::memory_order_relaxed);
    if (watch) watch->ends();
  }
}

// A relay direction's buffer, taken when bytes are there to move and given
// back while the direction waits, as the spliced path does with its pipe:
// an idle tunnel then holds no buffer of its own.
struct BufferLease {
  std::size_t size = 0;
  std::unique_ptr<std::byte[]> storage;

  BufferLease() = default;
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease() { give_back(); }

  // Empty when it cannot be had.
  ByteSpan take() noexcept {
    if (!storage) storage = BufferCache<std::byte>::take(size);
    return storage ? ByteSpan(storage.get(), size) : ByteSpan();
  }
  // To the thread's cache: a busy direction that waits now and then takes
  // the same buffer back at no cost.
  void give_back() noexcept { BufferCache<std::byte>::give(std::move(storage), size); }
};

// With a lease, `buf` is ignored: the lease's buffer is used, and given
// back (with `to`'s idle write buffers) whenever `from` has nothing to read.
// With a watch, every write (flush and shutdown included) is marked on it.
awaitable<IoResult<void>> copy_buffered(ProxyStream& from, ProxyStream& to, ByteSpan buf, DirectionProgress& progress,
                                        BufferLease* lease = nullptr, WriteWatch* watch = nullptr) {
  if (from.lends_received()) co_return co_await copy_lent(from, to, progress, watch);
  for (;;) {
    if (lease) {
      if (!from.readable_now()) {
        lease->give_back();
        to.release_write_buffer();
        if (auto ready = co_await from.wait_readable(); !ready)
          co_return read_failure(progress, std::move(ready.error()));
      }
      buf = lease->take();
      if (buf.empty()) co_return io_fail(IoErrorKind::OutOfMemory, "relay buffers cannot be allocated");
    }
    auto got = co_await from.read_some(buf);
    if (!got) co_return read_failure(progress, std::move(got.error()));
    const std::size_t n = *got;
    progress.holding.store(true, std::memory_order_relaxed);
    if (n == 0) {
      progress.reached_eof.store(true);
      if (watch) watch->begins();
      if (auto f = co_await to.flush(); !f) co_return f;
      co_return co_await to.shutdown();
    }
    mark_moved(progress);
    if (watch) watch->begins();
    std::size_t done = 0;
    while (done < n) {
      auto put = co_await to.write_some(ConstByteSpan(buf.data() + done, n - done));
      if (!put) co_return std::unexpected(std::move(put.error()));
      if (*put == 0) co_return std::unexpected(IoError::write_zero());
      done += *put;
      progress.bytes.fetch_add(*put, std::memory_order_relaxed);
      mark_moved(progress);
    }
    // The next read may wait for a peer that first wants these bytes, so a
    // writer that holds bytes must pass them on now. A stream that exposes
    // its socket holds nothing by contract.
    if (to.raw_tcp_socket() == nullptr) {
      if (auto f = co_await to.flush(); !f) co_return f;
    }
    progress.holding.store(false, std::memory_order_relaxed);
    if (watch) watch->ends();
  }
}

#ifdef CORVANE_RELAY_SPLICE

IoError errno_error(int code) {
  return IoError::from_error_code(boost::system::error_code(code, boost::system::system_category()));
}

// Empty pipes kept by each thread for the next relay: opening and closing
// two pipes costs eight system calls per connection, a large share of a
// short exchange. Only pipes known to be empty are kept, and only a few,
// since every pipe counts against the user's pipe-buffer allowance.
struct PipeFds {
  int read_fd = -1;
  int write_fd = -1;
  std::size_t capacity = 0;
};

constexpr int kBulkPipeSize = 256 * 1024;

class PipeCache {
public:
  static constexpr std::size_t kMaxKept = 8;
  ~PipeCache() {
    for (auto& p : kept_) close_fds(p);
  }
  std::optional<PipeFds> take() noexcept {
    if (kept_.empty()) return std::nullopt;
    auto p = kept_.back();
    kept_.pop_back();
    return p;
  }
  void give(PipeFds p) noexcept {
    if (kept_.size() >= kMaxKept) {
      close_fds(p);
      return;
    }
    kept_.push_back(p);
  }
  static void close_fds(PipeFds& p) noexcept {
    if (p.read_fd >= 0) ::close(p.read_fd);
    if (p.write_fd >= 0) ::close(p.write_fd);
    p = PipeFds{};
  }

private:
  std::vector<PipeFds> kept_;
};

PipeCache& pipe_cache() noexcept {
  thread_local PipeCache cache;
  return cache;
}

void drop_pipe_cache() noexcept {
  while (auto p = pipe_cache().take()) PipeCache::close_fds(*p);
}

class Pipe {
public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (fds.read_fd < 0) return;
    // A pipe that may still hold bytes of this connection is never reused.
    if (pending == 0) {
      pipe_cache().give(fds);
    } else {
      PipeCache::close_fds(fds);
    }
  }

  bool is_open() const noexcept { return fds.read_fd >= 0; }

  // Gives an empty pipe back to the thread's cache, so that a direction
  // holds a pipe only while it is moving bytes: an idle tunnel then holds
  // its two sockets and nothing else.
  void release() noexcept {
    if (fds.read_fd < 0 || pending != 0) return;
    pipe_cache().give(fds);
    fds = PipeFds{};
  }

  bool open() noexcept {
    if (is_open()) return true;
    if (auto kept = pipe_cache().take()) {
      fds = *kept;
      return true;
    }
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    fds.read_fd = ends[0];
    fds.write_fd = ends[1];
    // A larger pipe moves a bulk burst in fewer calls. Where the user's
    // pipe allowance is used up the kernel refuses, and the default stays.
    int size = ::fcntl(fds.write_fd, F_SETPIPE_SZ, kBulkPipeSize);
    if (size <= 0) size = ::fcntl(fds.write_fd, F_GETPIPE_SZ);
    fds.capacity = size > 0 ? static_cast<std::size_t>(size) : 64 * 1024;
    return true;
  }

  PipeFds fds;
  // Bytes spliced into the pipe and not yet out of it.
  std::size_t pending = 0;
};

// splice(2) into a socket whose peer has gone raises SIGPIPE in the calling
// thread (there is no MSG_NOSIGNAL for it). Threads that block SIGPIPE for
// good and hosts that ignore it need nothing; otherwise the signal is
// blocked around the call and a SIGPIPE it raised is taken back before
// unblocking.
thread_local bool t_sigpipe_blocked = false;

bool sigpipe_ignored() noexcept {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// Takes back a SIGPIPE the failed call left pending on this thread.
void consume_sigpipe(const sigset_t& pipe_set) noexcept {
  const timespec zero{};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
}

ssize_t splice_into_socket(int pipe_fd, int socket_fd, std::size_t len, bool guard_sigpipe) noexcept {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  if (t_sigpipe_blocked) {
    const ssize_t n = ::splice(pipe_fd, nullptr, socket_fd, nullptr, len, kFlags);
    if (n < 0 && errno == EPIPE) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      consume_sigpipe(pipe_set);
      errno = EPIPE;
    }
    return n;
  }
  if (!guard_sigpipe) return ::splice(pipe_fd, nullptr, socket_fd, nullptr, len, kFlags);

  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t n = ::splice(pipe_fd, nullptr, socket_fd, nullptr, len, kFlags);
  const int err = errno;
  if (!sigismember(&old_set, SIGPIPE)) {
    if (n < 0 && err == EPIPE) consume_sigpipe(pipe_set);
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  errno = err;
  return n;
}

// One direction in the kernel: socket -> pipe -> socket. The pipe is emptied
// after every fill, so an empty pipe means nothing is pending and EAGAIN on
// the fill means the socket has nothing to read. With `wait_first` the
// first fill waits for the socket to be readable: the outbound side of a
// relay that just started has been sent nothing yet, so a fill now would
// only find that out (the client may well have sent already: no wait).
// When no pipe can be opened (no descriptor left), it returns with
// `no_pipe` set and nothing pending, so the caller can go on buffered.
awaitable<IoResult<void>> copy_spliced(tcp::socket& from, ProxyStream& to, tcp::socket& to_socket, Pipe& pipe,
                                       bool guard_sigpipe, bool wait_first, DirectionProgress& progress,
                                       WriteWatch* watch, bool& no_pipe) {
  const int in_fd = from.native_handle();
  const int out_fd = to_socket.native_handle();
  for (;;) {
    if (wait_first) {
      // The pipe is empty here: wait without holding it.
      pipe.release();
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return read_failure(progress, IoError::from_error_code(ec));
      wait_first = false;
    }
    if (!pipe.open()) {
      no_pipe = true;
      co_return IoResult<void>{};
    }
    const ssize_t got =
        ::splice(in_fd, nullptr, pipe.fds.write_fd, nullptr, pipe.fds.capacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) co_return read_failure(progress, errno_error(err));
      wait_first = true;
      continue;
    }
    progress.holding.store(true, std::memory_order_relaxed);
    if (got == 0) {
      progress.reached_eof.store(true);
      pipe.release();
      co_return co_await to.shutdown();
    }
    mark_moved(progress);
    if (watch) watch->begins();
    auto& in_pipe = pipe.pending;
    in_pipe = static_cast<std::size_t>(got);
    while (in_pipe > 0) {
      const ssize_t put = splice_into_socket(pipe.fds.read_fd, out_fd, in_pipe, guard_sigpipe);
      if (put < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) co_return std::unexpected(errno_error(err));
        auto [ec] = co_await to_socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec) co_return io_fail(ec);
        continue;
      }
      if (put == 0) co_return std::unexpected(IoError::write_zero());
      in_pipe -= static_cast<std::size_t>(put);
      progress.bytes.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
      mark_moved(progress);
    }
    progress.holding.store(false, std::memory_order_relaxed);
    if (watch) watch->ends();
    // A fill that took less than the pipe holds took all there was.
    wait_first = static_cast<std::size_t>(got) < pipe.fds.capacity;
  }
}

#endif  // CORVANE_RELAY_SPLICE

// Shared by both directions of one relay; lives in relay_bidirectional's
// frame, which outlives both directions.
struct RelayRun {
  struct Direction {
    ProxyStream* from = nullptr;
    ProxyStream* to = nullptr;
    DirectionProgress progress;
    std::atomic<bool> done{false};
    // Whether the other direction had reached its end of stream when this
    // one finished closing.
    std::atomic<bool> saw_other_eof{false};
#ifdef CORVANE_RELAY_SPLICE
    tcp::socket* from_socket = nullptr;
    tcp::socket* to_socket = nullptr;
    Pipe pipe;
#endif
  };

  struct Failure {
    RelayDirection direction;
    IoError error;
    bool idle_cut;
  };

  RelayRun(const RelaySettings& s, const asio::any_io_executor& ex) : settings(s), write_watch(*this, ex) {}

  // Once a direction has ended, the connection is on its way out: the
  // worker's placement stops weighing it.
  void mark_ending() {
    std::lock_guard lock(mutex);
    if (!ending) ending.emplace();
  }

  void record_failure(RelayDirection d, IoError e, bool idle_cut) {
    std::lock_guard lock(mutex);
    if (!failure) failure.emplace(Failure{d, std::move(e), idle_cut});
  }

  // The buffered path's buffer size for direction `i`.
  std::size_t buffer_size(int i) const noexcept {
    const std::size_t size = settings.buffer_size ? settings.buffer_size : RelaySettings{}.buffer_size;
    return std::max({size, dirs[i].from->relay_buffer_hint(), dirs[i].to->relay_buffer_hint()});
  }

  RelaySettings settings;
  Direction dirs[2];
  bool spliced = false;
  bool guard_sigpipe = false;
  // The upstream direction's writes, for the client watch.
  WriteWatch write_watch;
  // Ends the upstream direction, which runs on a coroutine of its own.
  asio::cancellation_signal upstream_cut;
  bool upstream_running = false;
  // The joined relay: the downstream direction runs on the caller's
  // coroutine, and the upstream one's end cut it through the scope.
  bool here_running = false;
  bool cut_here = false;
  BufferLease buffers[2];
  std::mutex mutex;
  std::optional<Failure> failure;
  std::optional<IoWorkerPool::Ending> ending;
};

awaitable<void> run_direction(RelayRun& run, RelayDirection which) {
  const int me = which == RelayDirection::Upstream ? 0 : 1;
  auto& dir = run.dirs[me];
  auto& other = run.dirs[1 - me];
  WriteWatch* watch = which == RelayDirection::Upstream ? &run.write_watch : nullptr;

  IoResult<void> copied;
  // A cut that lands after a wait inside the spliced copy has completed
  // but before it resumes leaves the coroutine cancelled, and the next
  // co_await (the buffered copy when no pipe was had) throws; that ends the
  // direction like any other failure.
  try {
#ifdef CORVANE_RELAY_SPLICE
    bool buffered = true;
    if (run.spliced) {
      bool no_pipe = false;
      copied = co_await guarded(copy_spliced(*dir.from_socket, *dir.to, *dir.to_socket, dir.pipe, run.guard_sigpipe,
                                             which == RelayDirection::Downstream, dir.progress, watch, no_pipe));
      buffered = no_pipe;
    }
#else
    constexpr bool buffered = true;
#endif
    if (buffered) {
      run.buffers[me].size = run.buffer_size(me);
      copied = co_await guarded(copy_buffered(*dir.from, *dir.to, {}, dir.progress, &run.buffers[me], watch));
    }
  } catch (...) {
    copied = std::unexpected(error_of_exception(std::current_exception()));
  }
  run.mark_ending();
  if (!copied) {
    run.record_failure(which, std::move(copied.error()), false);
    co_return;
  }

  dir.saw_other_eof.store(other.progress.reached_eof.load());
  dir.done.store(true);
  if (other.done.load()) co_return;
  // Nothing reads the client from now on: the watch takes over.
  if (watch) watch->wake();

  // Finishing now would cancel the other direction; stay until it ends by
  // itself (which cancels this wait) or sits idle past the limit.
  bool idle = false;
  try {
    // What this direction wrote counts as moving until it has left.
    const bool passed_on = which == RelayDirection::Upstream && run.settings.upstream_end_passed_on;
    const auto limit = passed_on ? std::nullopt : run.settings.remaining_direction_idle;
    // Bytes the other direction drops on their way (its receiver has left
    // in order) go nowhere: they do not hold the tunnel open.
    idle = co_await wait_until_idle(other.progress, limit, nullptr, dir.to, other.to);
  } catch (...) {
    co_return;
  }
  if (idle) {
    const auto cut = which == RelayDirection::Upstream ? RelayDirection::Downstream : RelayDirection::Upstream;
    run.record_failure(cut, idle_error(), true);
  }
}

// Cuts the relay once neither direction has moved a byte for the limit.
awaitable<void> watch_pair_idle(RelayRun& run) {
  bool idle = false;
  try {
    idle = co_await wait_until_idle(run.dirs[0].progress, run.settings.pair_idle, &run.dirs[1].progress);
  } catch (...) {
    co_return;
  }
  if (idle) run.record_failure(RelayDirection::Upstream, idle_error(), true);
}

// The client has gone while nothing read it.
void client_gone(RelayRun& run) {
  run.record_failure(RelayDirection::Upstream, run.dirs[0].from->gone_error(), false);
  reset_on_close(*run.dirs[0].to);
}

// A client that resets is otherwise only noticed by reading from it, which
// the upstream direction does not do while its write towards a target that
// does not read is blocked, nor once it has ended: the tunnel would stay
// for good. This asks the client stream (a readiness poll, no read) only
// then, so the relay's reads and writes pay nothing for it, and no wait is
// kept on the client's socket (a pending one would keep Asio from reading
// it at once). Once the downstream direction has ended the client is not
// asked: it may have closed both ways in order, and the remaining
// direction's own limit applies. A client found gone ends the upstream
// direction, which ends the relay.
void WriteWatch::check() {
  using std::chrono::nanoseconds;
  const auto& up = run.dirs[0];
  const std::int64_t now = now_ns();
  const std::int64_t last = up.progress.last_moved_ns.load(std::memory_order_relaxed);
  const std::int64_t since = now - last;
  const auto at = [](std::int64_t ns) { return Clock::time_point(nanoseconds(ns)); };
  if (!run.dirs[1].done.load() && (up.done.load() || (writing && since >= nanoseconds(kBlockedWrite).count()))) {
    if (up.from->peer_gone()) {
      client_gone(run);
      if (run.upstream_running) run.upstream_cut.emit(asio::cancellation_type::terminal);
      return;
    }
    arm(at(now) + kClientCheckEvery);
  } else if (writing && since < nanoseconds(kBlockedWrite).count()) {
    arm(at(last) + kBlockedWrite);
  } else if (writing || since < nanoseconds(kUpstreamIdle).count()) {
    arm(at(now) + kClientCheckEvery);
  }
  // Otherwise the upstream direction idles: the next write arms the watch.
}

void WriteWatch::arm(Clock::time_point at) {
  armed = true;
  timer.expires_at(at);
  timer.async_wait([this](const boost::system::error_code&) {
    armed = false;
    if (stopped) {
      // The relay's end waits on this timer for the handler to have run.
      timer.cancel();
      return;
    }
    check();
  });
}

// Spawns the upstream direction bound to the relay's own signal, so that the
// client watch can end it as well as the relay; `done` runs once it returned.
template <class Done>
void spawn_upstream(RelayRun& run, const asio::any_io_executor& ex, Done done) {
  run.upstream_running = true;
  asio::co_spawn(ex, run_direction(run, RelayDirection::Upstream),
                 asio::bind_cancellation_slot(run.upstream_cut.slot(),
                                              [&run, done = std::move(done)](std::exception_ptr e) mutable {
                                                run.upstream_running = false;
                                                std::move(done)(e);
                                              }));
}

// The upstream direction as a parallel group's branch: the group's
// cancellation is passed on to the relay's signal.
auto upstream_branch(RelayRun& run, const asio::any_io_executor& ex) {
  return asio::async_initiate<decltype(asio::deferred), void(std::exception_ptr)>(
      [&run, ex](auto handler) {
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
          slot.assign([&run](asio::cancellation_type type) {
            if (run.upstream_running) run.upstream_cut.emit(type);
          });
        }
        spawn_upstream(run, ex, std::move(handler));
      },
      asio::deferred);
}

// Stops the client watch and the upstream direction (when it runs beside
// the joined relay). True when either has yet to return, as both use the
// relay: the relay's end then waits on the watch's timer, which each
// cancels when it returns.
bool stop_helpers(RelayRun& run) {
  auto& watch = run.write_watch;
  watch.stopped = true;
  if (run.upstream_running) run.upstream_cut.emit(asio::cancellation_type::terminal);
  if (!run.upstream_running && !watch.armed) return false;
  // Ends a pending check's wait; only the cancels end the relay's.
  watch.timer.expires_at(Clock::time_point::max());
  return true;
}

// Runs the upstream direction on a coroutine of its own and the downstream
// one on the caller's, which the task's scope can cut: the first to return
// ends the other, as the parallel group does. Returns once the downstream
// direction has; relay_bidirectional waits for the upstream one. Never
// throws.
awaitable<void> run_joined(RelayRun& run, CancelScope& scope) {
  const auto ex = co_await asio::this_coro::executor;
  run.here_running = true;
  spawn_upstream(run, ex, [&run, &scope](std::exception_ptr) {
    if (run.here_running) {
      run.cut_here = true;
      scope.cut();
    } else {
      run.write_watch.timer.cancel();
    }
  });
  // run_direction does not throw; should it ever, the spawned direction
  // still holds `run` and the streams, so it is waited for all the same.
  try {
    co_await run_direction(run, RelayDirection::Downstream);
  } catch (...) {
    run.record_failure(RelayDirection::Downstream, error_of_exception(std::current_exception()), false);
  }
  run.here_running = false;
}

// Splices where both sides are plain TCP; the buffered path takes its
// buffers when bytes move.
void prepare_paths(RelayRun& run, ProxyStream& client, ProxyStream& outbound) {
  run.dirs[0].from = &client;
  run.dirs[0].to = &outbound;
  run.dirs[1].from = &outbound;
  run.dirs[1].to = &client;

#ifdef CORVANE_RELAY_SPLICE
  tcp::socket* a = client.raw_tcp_socket();
  tcp::socket* b = outbound.raw_tcp_socket();
  if (a && b) {
    // splice(2) into a socket only returns EAGAIN when the socket itself is
    // non-blocking.
    boost::system::error_code ec_a;
    boost::system::error_code ec_b;
    // (A socket that an asynchronous connect or read already made
    // non-blocking needs no second system call.)
    if (!a->native_non_blocking()) a->native_non_blocking(true, ec_a);
    if (!b->native_non_blocking()) b->native_non_blocking(true, ec_b);
    if (!ec_a && !ec_b) {
      run.dirs[0].from_socket = run.dirs[1].to_socket = a;
      run.dirs[0].to_socket = run.dirs[1].from_socket = b;
      run.spliced = true;
      run.guard_sigpipe = !t_sigpipe_blocked && !sigpipe_ignored();
    }
  }
#endif
}

RelayCloseReason close_reason(const RelayRun& run) {
  const bool up_saw = run.dirs[0].saw_other_eof.load();
  const bool down_saw = run.dirs[1].saw_other_eof.load();
  if (up_saw && down_saw) return RelayCloseReason::BothClosed;
  // The direction that finished closing before the other's end of stream
  // came is the one that closed first.
  return up_saw ? RelayCloseReason::ServerClosed : RelayCloseReason::ClientClosed;
}

awaitable<void> copy_then_stop(ProxyStream& from, ProxyStream& to, ByteSpan buf, DirectionProgress& progress,
                               IoResult<void>& out) {
  out = co_await guarded(copy_buffered(from, to, buf, progress));
}

// How long the relay's own cut waits for the client's stream to take its
// end: a record or a frame, normally written at once; a client that does
// not read gets the plain close after this.
constexpr auto kOrderlyEndWait = std::chrono::milliseconds(200);

// Whether the relay ended on the limit that follows the client's end, while
// the direction towards the client sat between writes: the end it decided
// itself, which the client is told of in order.
bool cut_in_order(const RelayRun& run) {
  return run.failure && run.failure->idle_cut && run.failure->direction == RelayDirection::Downstream &&
         !run.settings.pair_idle && !run.dirs[1].progress.holding.load(std::memory_order_relaxed);
}

// Whether the client's stream failed as it was read: it ended, but not in
// order (a TLS connection without close_notify, a WebSocket message over the
// limit), so what the target got is cut off and must not look complete.
// The relay's own cuts and the caller's cancel are no such failure.
bool client_failed(const RelayRun& run) {
  return run.failure && !run.failure->idle_cut && run.failure->direction == RelayDirection::Upstream &&
         !run.failure->error.is_cancelled() && run.dirs[0].progress.read_failed.load(std::memory_order_relaxed);
}

awaitable<void> end_in_order(ProxyStream& client) {
  (void)co_await run_bounded(nullptr, deadline_after(kOrderlyEndWait), guarded(client.shutdown()));
}

awaitable<void> watch_idle(DirectionProgress& progress, std::chrono::milliseconds limit, bool& timed_out) {
  try {
    timed_out = co_await wait_until_idle(progress, limit);
  } catch (...) {}
}

}  // namespace

void reset_on_close(ProxyStream& outbound) noexcept {
  if (tcp::socket* socket = outbound.transport_socket()) reset_on_close(*socket);
}

std::string_view fmt_relay_direction(RelayDirection d) noexcept {
  return d == RelayDirection::Upstream ? "upstream" : "downstream";
}

awaitable<IoResult<void>> copy_one_direction(ProxyStream& from, ProxyStream& to, std::span<std::byte> buf,
                                             DirectionProgress& progress) {
  if (buf.empty()) co_return io_fail(IoErrorKind::InvalidInput, "relay buffer is empty");
  co_return co_await copy_buffered(from, to, buf, progress);
}

awaitable<DirectionResult> relay_direction_with_timeout(ProxyStream& from, ProxyStream& to, std::span<std::byte> buf,
                                                        DirectionProgress& progress,
                                                        std::optional<std::chrono::milliseconds> idle_limit) {
  if (buf.empty()) {
    co_return DirectionResult{DirectionOutcome::Failed, IoError(IoErrorKind::InvalidInput, "relay buffer is empty")};
  }
  IoResult<void> copied;
  bool timed_out = false;
  if (!idle_limit) {
    copied = co_await guarded(copy_buffered(from, to, buf, progress));
  } else {
    auto ex = co_await asio::this_coro::executor;
    try {
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_then_stop(from, to, buf, progress, copied), asio::deferred),
          asio::co_spawn(ex, watch_idle(progress, *idle_limit, timed_out), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    } catch (...) {
      copied = std::unexpected(cancelled_error());
    }
  }
  if (timed_out) co_return DirectionResult{DirectionOutcome::TimedOut, idle_error()};
  if (!copied) co_return DirectionResult{DirectionOutcome::Failed, std::move(copied.error())};
  co_return DirectionResult{};
}

awaitable<RelayResult> relay_bidirectional(ProxyStream& client, ProxyStream& outbound, RelaySettings settings) {
  auto ex = co_await asio::this_coro::executor;
  RelayRun run(settings, ex);
  prepare_paths(run, client, outbound);

  // Both directions run until either finishes; the one still going is then
  // cancelled. A direction that ends normally does not finish: it waits on
  // the other (see run_direction). The group returns only after both have
  // returned, so nothing touches the streams afterwards.
  bool started = true;
  try {
    if (settings.pair_idle) {
      co_await asio::experimental::make_parallel_group(
          upstream_branch(run, ex), asio::co_spawn(ex, run_direction(run, RelayDirection::Downstream), asio::deferred),
          asio::co_spawn(ex, watch_pair_idle(run), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    } else if (settings.scope) {
      co_await run_joined(run, *settings.scope);
    } else {
      co_await asio::experimental::make_parallel_group(
          upstream_branch(run, ex), asio::co_spawn(ex, run_direction(run, RelayDirection::Downstream), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
  } catch (...) {
    // Raised before the group starts when the caller is already cancelled.
    started = false;
  }
  // The groups have waited for both directions, the joined relay for its
  // own; the upstream one beside it and the watch may still be going.
  if (stop_helpers(run)) {
    // The task may itself be cancelled by now; this wait must still run.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (run.upstream_running || run.write_watch.armed) (void)co_await run.write_watch.timer.async_wait(use_tuple);
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  // Only the relay's own cut is undone; a cancellation of the task stays.
  if (run.cut_here && !settings.scope->token_cancelled()) co_await asio::this_coro::reset_cancellation_state();
  const bool caller_cancelled =
      !started || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  // Cut short (a direction failed, or the caller cancelled, as an HTTP/2
  // listener does when the connection under the client's stream ends) while
  // the client is gone, or ended by a client that failed: the outbound side
  // is reset, as the watch does.
  if (client_failed(run) ||
      ((run.failure || !(run.dirs[0].done.load() && run.dirs[1].done.load())) && client.peer_gone())) {
    reset_on_close(outbound);
  } else if (!caller_cancelled && cut_in_order(run)) {
    co_await end_in_order(client);
  }

  RelayResult result;
  result.bytes_upstream = run.dirs[0].progress.bytes.load();
  result.bytes_downstream = run.dirs[1].progress.bytes.load();

  if (run.failure && !(caller_cancelled && run.failure->error.is_cancelled())) {
    const auto& f = *run.failure;
    if (!f.idle_cut) {
      CORVANE_EVENT_IN(
          settings.log_context, log::Level::Debug, "corvane_core::relay", "relay direction failed",
          log::field("error", f.error.message()), log::field("direction", fmt_relay_direction(f.direction)),
          log::field("bytes_upstream", result.bytes_upstream), log::field("bytes_downstream", result.bytes_downstream));
    }
    result.reason = RelayCloseReason::Error;
    result.error = f.error;
  } else if (!(run.dirs[0].done.load() && run.dirs[1].done.load())) {
    result.reason = RelayCloseReason::Error;
    result.error = cancelled_error();
  } else {
    result.reason = close_reason(run);
  }
  co_return result;
}

void block_sigpipe_in_this_thread() noexcept {
#ifdef CORVANE_RELAY_SPLICE
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr) == 0) t_sigpipe_blocked = true;
#endif
}

void drop_relay_pipe_cache() noexcept {
#ifdef CORVANE_RELAY_SPLICE
  drop_pipe_cache();
#endif
}

}  // namespace corvane::core
