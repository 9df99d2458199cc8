#include "core/worker_pool.hpp"

#include "core/relay.hpp"
#include "core/runtime_marker.hpp"
#include "log/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <optional>

namespace corvane::core {

namespace asio = boost::asio;

struct IoWorkerPool::Worker {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread thread;
};

IoWorkerPool::IoWorkerPool(unsigned count, std::string thread_name) {
  count = std::max(count, 1u);
  contexts_.reserve(count);
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Worker>());
  // Linux keeps at most 15 bytes of a thread name.
  if (thread_name.size() > 15) thread_name.resize(15);
  for (auto& w : contexts_) {
    w->thread = std::thread([io = &w->io, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      block_sigpipe_in_this_thread();
      for (;;) {
        try {
          run_marked(*io);
          return;
        } catch (const std::exception& e) {
          // A task that throws must not take the other connections of this
          // thread down with it.
          CORVANE_EVENT(log::Level::Error, "corvane_runtime::supervisor", fmt::format("task failed: {}", e.what()));
        }
      }
    });
  }
}

IoWorkerPool::~IoWorkerPool() { stop(); }

asio::any_io_executor IoWorkerPool::next() noexcept {
  const auto i = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->io.get_executor();
}

std::vector<asio::any_io_executor> IoWorkerPool::executors() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& w : contexts_) out.push_back(w->io.get_executor());
  return out;
}

void IoWorkerPool::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : contexts_) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : contexts_)
    if (w->thread.joinable()) w->thread.join();
  // Destroying the contexts here, while the caller's own context is still
  // alive, lets frames left on them release what they hold (permits, counts)
  // into a context that still exists.
  contexts_.clear();
}

}  // namespace corvane::core
