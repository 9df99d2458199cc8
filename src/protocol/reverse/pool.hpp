#pragma once
// The waiting room of admitted control connections of one reverse server.
//
// Every pooled connection is watched: one whose peer ended it (a FIN or a
// reset, also after its target's first bytes arrived) leaves the pool at
// once, one older than the age limit is dropped when the pool is next looked
// at, and the freshest live one is handed out first.
// A dead entry therefore never holds a slot, and an idle tunnel whose
// clients keep renewing their connections does not wedge.
//
// Those who wait for a connection are served in the order they came. One
// who waits for an outside client may name the client's socket: the client
// is watched the same way (its end, never its bytes, which stay for the
// target side), its end ends the wait at once, and a connection is never
// handed over for a client that has gone while it waited. A client served at
// once, with no wait, is not looked at: one that sent its request and shut
// down its sending side is then served.
//
// Not thread-safe: every use runs on the server's one executor.

#include "core/cancel.hpp"
#include "core/stream.hpp"
#include "core/worker_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace corvane::protocol::reverse {

struct ControlConnection {
  core::BoxedStream stream;
  boost::asio::ip::tcp::endpoint peer;
  int fd = -1;                         // the TCP socket under the stream, watched while pooled
  core::IoWorkerPool::Served counted;  // on the worker it lives on, until its relay ends
};

// Why a wait for a control connection ended without one.
enum class WaitEnd {
  Stopped,       // the token fired or the pool closed
  TimedOut,      // the deadline passed
  ClientEnded,   // the waiting client's peer ended its side (FIN)
  ClientFailed,  // the waiting client's connection failed (a reset)
};

class ControlPool : public std::enable_shared_from_this<ControlPool> {
public:
  // `on_drop` runs for each connection the pool closes by itself (dead or
  // too old), not for those handed out or left in it at the end.
  ControlPool(boost::asio::any_io_executor ex, std::size_t capacity, std::optional<std::chrono::milliseconds> max_age,
              std::function<void(const ControlConnection&, std::string_view why)> on_drop);
  ~ControlPool();

  // False when the pool is full of live entries or closed.
  bool try_push(ControlConnection conn);
  // Waits for room (or the token); false when the token fired or the pool closed.
  core::awaitable<bool> push_waiting(ControlConnection& conn, core::CancellationToken token);
  // The freshest live connection; none when the token fired or the pool closed.
  core::awaitable<std::optional<ControlConnection>> take(core::CancellationToken token);
  // The same for the outside client on `client_fd` (watched while it
  // waits), waiting at most until `deadline`.
  core::awaitable<std::expected<ControlConnection, WaitEnd>> take_for(core::CancellationToken token, int client_fd,
                                                                      std::chrono::steady_clock::time_point deadline);
  // Refuses further connections, closes those pooled (without on_drop) and
  // ends every wait.
  void close();
  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t waiting() const noexcept { return waiters_.size(); }

private:
  struct Entry;
  struct Waiter;
  void serve_waiters();
  void end_wait(Waiter& w, WaitEnd why);
  void leave_queue(Waiter& w);
  void unwatch(Waiter& w);
  void reinstate(Entry e);
  void purge_aged();
  void drop(std::list<Entry>::iterator it, std::string_view why);
  void unwatch(Entry& e);
  bool watch_end(int fd, std::uint64_t id);
  void unwatch_end(bool& watched, int fd);
  void watch_hangups();
  void collect_hangups();
  void wake(boost::asio::steady_timer& t);

  boost::asio::any_io_executor ex_;
  std::size_t capacity_;
  std::optional<std::chrono::milliseconds> max_age_;
  std::function<void(const ControlConnection&, std::string_view)> on_drop_;
  std::list<Entry> entries_;    // oldest first
  std::list<Waiter*> waiters_;  // first come first; each lives in its wait's frame
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  // An epoll set of the pooled sockets and of the waiting clients' ones,
  // asking for their peers' ends only.
  std::unique_ptr<boost::asio::posix::stream_descriptor> hangups_;
  bool watching_ = false;
  boost::asio::steady_timer freed_;  // wakes push_waiting()
};

}  // namespace corvane::protocol::reverse
