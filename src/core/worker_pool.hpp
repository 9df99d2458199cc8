#pragma once
// A set of single-threaded run-time contexts for accepted connections.
//
// A connection placed on one of these lives on one thread from accept to
// close: its reads, writes, timers and relay directions never wait for a
// hand-off to another thread, as they would on a context shared by many
// threads (where every completion is queued and picked up by whichever
// thread wakes). A context run by one thread is also serial, so a
// connection needs no strand there.
#include "core/task_tracker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace corvane::core {

class IoWorkerPool {
public:
  // Starts `count` (at least 1) contexts, each run by one thread named
  // `thread_name`.
  explicit IoWorkerPool(unsigned count, std::string thread_name = "corvane-worker");
  ~IoWorkerPool();
  IoWorkerPool(const IoWorkerPool&) = delete;
  IoWorkerPool& operator=(const IoWorkerPool&) = delete;

  // The per-context counts, shared with what is counted on them.
  struct Loads;

  // One connection counted on a context while this lives: what place()
  // weighs. Movable; an empty one counts nothing.
  class Served {
  public:
    Served() noexcept = default;
    Served(Served&& other) noexcept : loads_(std::move(other.loads_)), index_(other.index_) {}
    Served& operator=(Served&& other) noexcept;
    ~Served();

  private:
    friend class IoWorkerPool;
    Served(std::shared_ptr<Loads> loads, std::size_t index) noexcept;
    std::shared_ptr<Loads> loads_;
    std::size_t index_ = 0;
  };

  // Marks, while it lives, one connection of the calling worker thread as
  // ending (its relay has met an end of stream or a failure): it still
  // counts as served, but no longer weighs in place(). A connection that a
  // client closes just before it opens the next one is then no reason to
  // hand the next one to another thread. Off the pool's threads it marks
  // nothing. Movable; made on the thread whose connection it marks.
  class Ending {
  public:
    Ending() noexcept;
    Ending(Ending&& other) noexcept : loads_(std::move(other.loads_)), index_(other.index_) {}
    Ending& operator=(Ending&&) = delete;
    ~Ending();

  private:
    std::shared_ptr<Loads> loads_;
    std::size_t index_ = 0;
  };

  // The next context's executor, in turn, counting nothing. Not after stop().
  boost::asio::any_io_executor next() noexcept;
  // The context for a connection that context `here` accepted: `here`,
  // unless `here` is serving connections while another serves none, or
  // serves clearly more than the least busy one (so that connections that
  // come one after another stay on one warm thread, while long ones that
  // pile up there spread out). The connection is counted on the returned
  // context for as long as `served` lives. Not after stop().
  std::size_t place(std::size_t here, Served& served) noexcept;
  // The least busy context other than `avoid` (any context when there is
  // no other, or when `avoid` is none of them), equal ones taken in turn;
  // counted like place(). For work that starts elsewhere and runs on a
  // worker: a tunnel beside its framing connection, a reverse connection.
  std::size_t place_apart(std::size_t avoid, Served& served) noexcept;
  // Counts one connection on context `i` for as long as the result lives.
  Served count_on(std::size_t i) noexcept { return Served(loads_, i); }
  // What context `i` counts now, less its connections marked ending: the
  // weight place() gives it.
  int load(std::size_t i) const noexcept;
  // What context `i` counts now, its connections marked ending included.
  int served(std::size_t i) const noexcept;
  // How many connections place() has handed to a context other than the
  // one that accepted them.
  std::uint64_t moved() const noexcept { return moved_.load(std::memory_order_relaxed); }
  // The index of `ex` among executors(), or size() when it is none of them.
  std::size_t index_of(const boost::asio::any_io_executor& ex) const noexcept;
  boost::asio::any_io_executor executor(std::size_t i) const noexcept;
  // Every context's executor, in order; empty after stop().
  std::vector<boost::asio::any_io_executor> executors() const;
  std::size_t size() const noexcept { return contexts_.size(); }

  // Runs `task` on `ex`, counted in left_behind() of the pool whose worker
  // thread calls this: for what a connection leaves running when it ends
  // (a closing handshake that waits for the peer). Off the pool's threads
  // the task is only spawned.
  static void spawn_left_behind(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
  // What spawn_left_behind() started from this pool's threads, while it
  // runs: the owner waits for it once its connections have ended, before
  // it stops the pool.
  const TaskTracker& left_behind() const noexcept;

  // Stops every context, joins the threads and destroys the contexts with
  // whatever work they still hold. Runs once; later calls do nothing.
  void stop() noexcept;

private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> contexts_;
  std::shared_ptr<Loads> loads_;
  std::atomic<std::size_t> turn_{0};
  std::atomic<std::uint64_t> moved_{0};
  bool stopped_ = false;
};

// Runs `task` with `served` held until it has ended.
boost::asio::awaitable<void> run_counted(boost::asio::awaitable<void> task, IoWorkerPool::Served served);

}  // namespace corvane::core
