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
#include <sys/socket.h>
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
  // A duplicate of the socket's descriptor, so that readiness can be awaited
  // without touching the stream that owns the socket.
  std::unique_ptr<asio::posix::stream_descriptor> watcher;
};

ControlPool::ControlPool(asio::any_io_executor ex, std::size_t capacity,
                         std::optional<std::chrono::milliseconds> max_age,
                         std::function<void(const ControlConnection&, std::string_view)> on_drop)
    : ex_(ex),
      capacity_(std::max<std::size_t>(capacity, 1)),
      max_age_(max_age),
      on_drop_(std::move(on_drop)),
      arrived_(ex, std::chrono::steady_clock::time_point::max()),
      freed_(ex, std::chrono::steady_clock::time_point::max()) {}

ControlPool::~ControlPool() = default;

void ControlPool::wake(asio::steady_timer& t) { t.cancel(); }

void ControlPool::purge_aged() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (max_age_ && now - it->admitted >= *max_age_) {
      drop(it, "outlived the heartbeat");
    } else if (it->conn.fd >= 0) {
      // Also catches a peer that closed after its target's first bytes
      // arrived (readiness then no longer tells a close apart).
      pollfd p{it->conn.fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) drop(it, "closed by the peer");
    }
    it = next;
  }
}

void ControlPool::drop(std::list<Entry>::iterator it, std::string_view why) {
  Entry e = std::move(*it);
  entries_.erase(it);
  if (e.watcher) {
    boost::system::error_code ec;
    e.watcher->close(ec);
  }
  if (on_drop_) on_drop_(e.conn, why);
  wake(freed_);
}

bool ControlPool::try_push(ControlConnection conn) {
  if (closed_) return false;
  if (entries_.size() >= capacity_) purge_aged();
  if (entries_.size() >= capacity_) return false;
  Entry e{next_id_++, std::move(conn), std::chrono::steady_clock::now(), nullptr};
  if (e.conn.fd >= 0) {
    const int dup = ::dup(e.conn.fd);
    if (dup >= 0) {
      boost::system::error_code ec;
      e.watcher = std::make_unique<asio::posix::stream_descriptor>(ex_);
      e.watcher->assign(dup, ec);
      if (ec) {
        ::close(dup);
        e.watcher.reset();
      }
    }
  }
  const auto id = e.id;
  const bool watched = e.watcher != nullptr;
  entries_.push_back(std::move(e));
  if (watched) watch(id);
  wake(arrived_);
  return true;
}

void ControlPool::watch(std::uint64_t id) {
  auto self = shared_from_this();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end() || !it->watcher) return;
  it->watcher->async_wait(asio::posix::descriptor_base::wait_read, [self, id](boost::system::error_code ec) {
    auto& entries = self->entries_;
    auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (at == entries.end()) return;  // handed out or dropped meanwhile
    if (ec) return;                   // closed: handed out, or the pool is going
    char probe = 0;
    const auto n = ::recv(at->conn.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      self->drop(at, "closed by the peer");
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      self->drop(at, "failed while pooled");
    } else if (n > 0) {
      // The target spoke first; its bytes wait for the external client. The
      // connection is alive, so the watch ends here (only age applies).
      boost::system::error_code ignored;
      at->watcher->close(ignored);
      at->watcher.reset();
    } else {
      self->watch(id);
    }
  });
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
      Entry e = std::move(*it);
      entries_.erase(it);
      if (e.watcher) {
        boost::system::error_code ec;
        e.watcher->close(ec);
      }
      wake(freed_);
      co_return std::move(e.conn);
    }
    arrived_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await (arrived_.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
  }
}

void ControlPool::close() {
  closed_ = true;
  for (auto& e : entries_) {
    if (e.watcher) {
      boost::system::error_code ec;
      e.watcher->close(ec);
    }
  }
  entries_.clear();
  wake(arrived_);
  wake(freed_);
}

}  // namespace corvane::protocol::reverse
