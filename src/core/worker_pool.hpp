#pragma once
// A set of single-threaded run-time contexts for accepted connections.
//
// A connection placed on one of these lives on one thread from accept to
// close: its reads, writes, timers and relay directions never wait for a
// hand-off to another thread, as they would on a context shared by many
// threads (where every completion is queued and picked up by whichever
// thread wakes). A context run by one thread is also serial, so a
// connection needs no strand there.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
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

  // The next context's executor, in turn. Not after stop().
  boost::asio::any_io_executor next() noexcept;
  // Every context's executor, in order; empty after stop().
  std::vector<boost::asio::any_io_executor> executors() const;
  std::size_t size() const noexcept { return contexts_.size(); }

  // Stops every context, joins the threads and destroys the contexts with
  // whatever work they still hold. Runs once; later calls do nothing.
  void stop() noexcept;

private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> contexts_;
  std::atomic<std::size_t> turn_{0};
  bool stopped_ = false;
};

}  // namespace corvane::core
