#include "protocol/reverse/pool.hpp"

// GCC 12 misreads the coroutine frame's sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane::protocol::reverse {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct ControlPool::Entry {
  std::uint64_t id;
  ControlConnection conn;
  std::chrono::steady_clock::time_point admitted;
  bool watched = false;  // in the hang-up set
};

struct ControlPool::Waiter {
  Waiter(std::uint64_t id, int fd, asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline)
      : id(id), client_fd(fd), wake(std::move(ex), deadline) {}
  std::uint64_t id;
  int client_fd;         // -1: nobody to watch
  bool watched = false;  // in the hang-up set
  bool queued = false;   // in waiters_, at `pos`
  std::list<Waiter*>::iterator pos;
  std::optional<Entry> handed;
  std::optional<WaitEnd> ended;
  asio::steady_timer wake;  // expires at the deadline; cancelled to wake the wait
};

namespace {

// The end of a waiting client's peer, as its socket shows it now.
std::optional<WaitEnd> client_gone(int fd) {
  if (fd < 0) return std::nullopt;
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  if ((p.revents & POLLERR) != 0) return WaitEnd::ClientFailed;
  if ((p.revents & (POLLRDHUP | POLLHUP)) != 0) return WaitEnd::ClientEnded;
  return std::nullopt;
}

}  // namespace

ControlPool::ControlPool(asio::any_io_executor ex, std::size_t capacity,
                         std::optional<std::chrono::milliseconds> max_age,
                         std::function<void(const ControlConnection&, std::string_view)> on_drop)
    : ex_(ex),
      capacity_(std::max<std::size_t>(capacity, 1)),
      max_age_(max_age),
      on_drop_(std::move(on_drop)),
      freed_(ex, std::chrono::steady_clock::time_point::max()) {
  // Without it (no descriptor left) a dead entry is still found when the
  // pool is next looked at.
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return;
  boost::system::error_code ec;
  hangups_ = std::make_unique<asio::posix::stream_descriptor>(ex_);
  hangups_->assign(fd, ec);
  if (ec) {
    ::close(fd);
    hangups_.reset();
  }
}

ControlPool::~ControlPool() = default;

void ControlPool::wake(asio::steady_timer& t) { t.cancel(); }

void ControlPool::purge_aged() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (max_age_ && now - it->admitted >= *max_age_) {
      drop(it, "outlived the heartbeat");
    } else if (!it->watched && it->conn.fd >= 0) {
      pollfd p{it->conn.fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) drop(it, "closed by the peer");
    }
    it = next;
  }
}

void ControlPool::drop(std::list<Entry>::iterator it, std::string_view why) {
  unwatch(*it);
  Entry e = std::move(*it);
  entries_.erase(it);
  if (on_drop_) on_drop_(e.conn, why);
  wake(freed_);
}

// Only the peer's end (FIN, reset or error) is asked for, never readable
// bytes: what a peer sent before pairing stays in its socket for the other
// side. Level-triggered, so an end that came before is reported too.
bool ControlPool::watch_end(int fd, std::uint64_t id) {
  if (!hangups_ || fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = id;
  return ::epoll_ctl(hangups_->native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ControlPool::unwatch_end(bool& watched, int fd) {
  if (!watched) return;
  watched = false;
  if (hangups_) ::epoll_ctl(hangups_->native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

void ControlPool::unwatch(Entry& e) { unwatch_end(e.watched, e.conn.fd); }

void ControlPool::unwatch(Waiter& w) { unwatch_end(w.watched, w.client_fd); }

void ControlPool::leave_queue(Waiter& w) {
  if (!w.queued) return;
  w.queued = false;
  waiters_.erase(w.pos);
}

void ControlPool::end_wait(Waiter& w, WaitEnd why) {
  leave_queue(w);
  unwatch(w);
  w.ended = why;
  wake(w.wake);
}

void ControlPool::serve_waiters() {
  if (waiters_.empty() || entries_.empty()) return;
  // What the kernel already knows counts first: a pooled connection or a
  // waiting client whose end has not been collected yet is not handed on.
  if (hangups_) collect_hangups();
  purge_aged();
  while (!waiters_.empty() && !entries_.empty()) {
    Waiter& w = *waiters_.front();
    if (auto gone = client_gone(w.client_fd)) {
      end_wait(w, *gone);
      continue;
    }
    auto it = std::prev(entries_.end());
    unwatch(*it);
    unwatch(w);
    w.handed.emplace(std::move(*it));
    entries_.erase(it);
    leave_queue(w);
    wake(w.wake);
    wake(freed_);
  }
}

void ControlPool::reinstate(Entry e) {
  // Its place may have been taken meanwhile (its going woke a connection
  // waiting for room): a full pool takes no more, so it goes.
  if (entries_.size() >= capacity_) purge_aged();
  if (entries_.size() >= capacity_) {
    if (on_drop_) on_drop_(e.conn, "pool full");
    return;
  }
  e.watched = watch_end(e.conn.fd, e.id);
  const bool watched = e.watched;
  // Back in its place by age, so the age limit and the hand-out order hold.
  auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& o) { return o.admitted > e.admitted; });
  entries_.insert(at, std::move(e));
  if (watched) watch_hangups();
  serve_waiters();
}

bool ControlPool::try_push(ControlConnection conn) {
  if (closed_) return false;
  if (entries_.size() >= capacity_) purge_aged();
  if (entries_.size() >= capacity_) return false;
  Entry e{next_id_++, std::move(conn), std::chrono::steady_clock::now()};
  // Bytes the target sent first wait in the socket for the external client.
  e.watched = watch_end(e.conn.fd, e.id);
  const bool watched = e.watched;
  entries_.push_back(std::move(e));
  if (watched) watch_hangups();
  serve_waiters();
  return true;
}

void ControlPool::watch_hangups() {
  if (watching_ || closed_ || !hangups_) return;
  watching_ = true;
  // Weak: a pool nobody holds any more goes, and its wait ends with it.
  hangups_->async_wait(asio::posix::descriptor_base::wait_read,
                       [weak = weak_from_this()](boost::system::error_code ec) {
                         auto self = weak.lock();
                         if (!self) return;
                         self->watching_ = false;
                         // Closed: the pool is going (also when it closed after the wait completed).
                         if (ec || self->closed_) return;
                         // Waiting again first: the set reports a change once.
                         self->watch_hangups();
                         self->collect_hangups();
                       });
}

void ControlPool::collect_hangups() {
  constexpr int kBatch = 32;
  epoll_event events[kBatch];
  for (;;) {
    const int n = ::epoll_wait(hangups_->native_handle(), events, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      const auto id = events[i].data.u64;
      const bool failed = (events[i].events & EPOLLERR) != 0;
      auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
      if (at != entries_.end()) {
        drop(at, failed ? "failed while pooled" : "closed by the peer");
        continue;
      }
      auto waiter = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->id == id; });
      if (waiter != waiters_.end()) end_wait(**waiter, failed ? WaitEnd::ClientFailed : WaitEnd::ClientEnded);
    }
    if (n < kBatch) return;
  }
}

core::awaitable<bool> ControlPool::push_waiting(ControlConnection& conn, core::CancellationToken token) {
  for (;;) {
    if (closed_ || token.is_cancelled()) co_return false;
    if (try_push(std::move(conn))) co_return true;
    freed_.expires_at(std::chrono::steady_clock::time_point::max());
    auto self = shared_from_this();
    co_await (freed_.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
  }
}

core::awaitable<std::optional<ControlConnection>> ControlPool::take(core::CancellationToken token) {
  auto got = co_await take_for(std::move(token), -1, std::chrono::steady_clock::time_point::max());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

core::awaitable<std::expected<ControlConnection, WaitEnd>> ControlPool::take_for(
    core::CancellationToken token, int client_fd, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  if (closed_ || token.is_cancelled()) co_return std::unexpected(WaitEnd::Stopped);
  if (waiters_.empty()) {
    purge_aged();
    if (hangups_) collect_hangups();
    if (!entries_.empty()) {
      auto it = std::prev(entries_.end());
      unwatch(*it);
      Entry e = std::move(*it);
      entries_.erase(it);
      wake(freed_);
      co_return std::move(e.conn);
    }
  }
  Waiter w(next_id_++, client_fd, ex_, deadline);
  w.pos = waiters_.insert(waiters_.end(), &w);
  w.queued = true;
  // As for a pooled socket: the client's end, not its bytes, which stay for
  // the target side.
  w.watched = watch_end(client_fd, w.id);
  if (w.watched) watch_hangups();
  struct Leave {
    ControlPool& pool;
    Waiter& w;
    ~Leave() {
      pool.leave_queue(w);
      pool.unwatch(w);
    }
  } leave{*this, w};
  for (;;) {
    co_await (w.wake.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
    if (w.handed) {
      // Handed over before this wait resumed: the client may have gone or
      // the wait been stopped since. The connection then goes back for the
      // next one in line rather than to nobody.
      std::optional<WaitEnd> why =
          closed_ || token.is_cancelled() ? std::optional(WaitEnd::Stopped) : client_gone(client_fd);
      Entry e = std::move(*w.handed);
      w.handed.reset();
      if (!why) co_return std::move(e.conn);
      if (!closed_) reinstate(std::move(e));
      co_return std::unexpected(*why);
    }
    if (w.ended) co_return std::unexpected(*w.ended);
    if (closed_ || token.is_cancelled()) co_return std::unexpected(WaitEnd::Stopped);
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(WaitEnd::TimedOut);
  }
}

void ControlPool::close() {
  closed_ = true;
  if (hangups_) {
    boost::system::error_code ec;
    hangups_->close(ec);  // ends its registrations too
    hangups_.reset();
  }
  entries_.clear();
  for (Waiter* w : waiters_) {
    w->queued = false;
    w->watched = false;  // the set is gone
    wake(w->wake);
  }
  waiters_.clear();
  wake(freed_);
}

}  // namespace corvane::protocol::reverse
