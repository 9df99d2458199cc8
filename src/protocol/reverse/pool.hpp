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
  // Refuses further connections and closes those waiting (without on_drop).
  void close();
  std::size_t size() const noexcept { return entries_.size(); }

private:
  struct Entry;
  void purge_aged();
  void drop(std::list<Entry>::iterator it, std::string_view why);
  void unwatch(Entry& e);
  void watch_hangups();
  void collect_hangups();
  void wake(boost::asio::steady_timer& t);

  boost::asio::any_io_executor ex_;
  std::size_t capacity_;
  std::optional<std::chrono::milliseconds> max_age_;
  std::function<void(const ControlConnection&, std::string_view)> on_drop_;
  std::list<Entry> entries_;  // oldest first
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  // An epoll set of the pooled sockets, asking for their peers' ends only.
  std::unique_ptr<boost::asio::posix::stream_descriptor> hangups_;
  bool watching_ = false;
  boost::asio::steady_timer arrived_;  // wakes take()
  boost::asio::steady_timer freed_;    // wakes push_waiting()
};

}  // namespace corvane::protocol::reverse
