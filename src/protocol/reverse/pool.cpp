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

ControlPool::ControlPool(asio::any_io_executor ex, std::size_t capacity,
                         std::optional<std::chrono::milliseconds> max_age,
                         std::function<void(const ControlConnection&, std::string_view)> on_drop)
    : ex_(ex),
      capacity_(std::max<std::size_t>(capacity, 1)),
      max_age_(max_age),
      on_drop_(std::move(on_drop)),
      arrived_(ex, std::chrono::steady_clock::time_point::max()),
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

void ControlPool::unwatch(Entry& e) {
  if (!e.watched) return;
  e.watched = false;
  if (hangups_) ::epoll_ctl(hangups_->native_handle(), EPOLL_CTL_DEL, e.conn.fd, nullptr);
}

bool ControlPool::try_push(ControlConnection conn) {
  if (closed_) return false;
  if (entries_.size() >= capacity_) purge_aged();
  if (entries_.size() >= capacity_) return false;
  Entry e{next_id_++, std::move(conn), std::chrono::steady_clock::now()};
  if (hangups_ && e.conn.fd >= 0) {
    // Only the peer's end (FIN or reset) is asked for, not readable bytes:
    // bytes the target sent first wait in the socket for the external client.
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = e.id;
    e.watched = ::epoll_ctl(hangups_->native_handle(), EPOLL_CTL_ADD, e.conn.fd, &ev) == 0;
  }
  const bool watched = e.watched;
  entries_.push_back(std::move(e));
  if (watched) watch_hangups();
  wake(arrived_);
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
      auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
      if (at == entries_.end()) continue;
      drop(at, (events[i].events & EPOLLERR) != 0 ? "failed while pooled" : "closed by the peer");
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
  auto self = shared_from_this();
  for (;;) {
    if (closed_ || token.is_cancelled()) co_return std::nullopt;
    purge_aged();
    if (!entries_.empty()) {
      auto it = std::prev(entries_.end());
      unwatch(*it);
      Entry e = std::move(*it);
      entries_.erase(it);
      wake(freed_);
      co_return std::move(e.conn);
    }
    arrived_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await (arrived_.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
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
  wake(arrived_);
  wake(freed_);
}

}  // namespace corvane::protocol::reverse
