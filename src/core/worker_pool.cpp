#include "core/worker_pool.hpp"

#include "core/context_life.hpp"
#include "core/relay.hpp"
#include "core/runtime_marker.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
  const std::shared_ptr<ContextLife> life = ContextLife::of(io);
  std::thread thread;
};

struct IoWorkerPool::Loads {
  explicit Loads(std::size_t n)
      : count(std::make_unique<std::atomic<int>[]>(n)), ending(std::make_unique<std::atomic<int>[]>(n)), size(n) {}
  // What place() weighs: the connections served, less those ending.
  int weight(std::size_t i) const noexcept {
    return std::max(0, count[i].load(std::memory_order_relaxed) - ending[i].load(std::memory_order_relaxed));
  }
  std::unique_ptr<std::atomic<int>[]> count;
  std::unique_ptr<std::atomic<int>[]> ending;
  std::size_t size;
  TaskTracker left_behind;
};

namespace {
// The pool and index of the worker the calling thread runs, if any.
thread_local std::shared_ptr<IoWorkerPool::Loads> t_loads;
thread_local std::size_t t_index = 0;
}  // namespace

IoWorkerPool::Ending::Ending() noexcept : loads_(t_loads), index_(t_index) {
  if (loads_) loads_->ending[index_].fetch_add(1, std::memory_order_relaxed);
}

IoWorkerPool::Ending::~Ending() {
  if (loads_) loads_->ending[index_].fetch_sub(1, std::memory_order_relaxed);
}

IoWorkerPool::Served::Served(std::shared_ptr<Loads> loads, std::size_t index) noexcept
    : loads_(std::move(loads)), index_(index) {
  loads_->count[index_].fetch_add(1, std::memory_order_relaxed);
}

IoWorkerPool::Served& IoWorkerPool::Served::operator=(Served&& other) noexcept {
  if (this != &other) {
    if (loads_) loads_->count[index_].fetch_sub(1, std::memory_order_relaxed);
    loads_ = std::move(other.loads_);
    index_ = other.index_;
  }
  return *this;
}

IoWorkerPool::Served::~Served() {
  if (loads_) loads_->count[index_].fetch_sub(1, std::memory_order_relaxed);
}

IoWorkerPool::IoWorkerPool(unsigned count, std::string thread_name) {
  count = std::max(count, 1u);
  loads_ = std::make_shared<Loads>(count);
  contexts_.reserve(count);
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Worker>());
  // Linux keeps at most 15 bytes of a thread name.
  if (thread_name.size() > 15) thread_name.resize(15);
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    auto& w = contexts_[i];
    w->thread = std::thread([io = &w->io, thread_name, loads = loads_, i] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      t_loads = loads;
      t_index = i;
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

std::size_t IoWorkerPool::place(std::size_t here, Served& served) noexcept {
  // An imbalance this small is left alone: moving a connection costs a
  // wake-up of the other thread, and counts under steady load wander.
  // Connections opened one after another that stay open (the streams of one
  // transfer) must still spread, so an idle worker takes the next one.
  constexpr int kSlack = 2;
  const auto& loads = *loads_;
  const int mine = loads.weight(here);
  std::size_t at = here;
  if (mine > 0) {
    std::size_t least = here;
    int least_load = mine;
    for (std::size_t i = 0; i < loads.size && least_load > 0; ++i) {
      const int n = loads.weight(i);
      if (n < least_load) {
        least = i;
        least_load = n;
      }
    }
    if (least_load == 0 || mine > least_load + kSlack) at = least;
  }
  if (at != here) moved_.fetch_add(1, std::memory_order_relaxed);
  served = count_on(at);
  return at;
}

std::size_t IoWorkerPool::place_apart(std::size_t avoid, Served& served) noexcept {
  const auto& loads = *loads_;
  const std::size_t n = loads.size;
  const std::size_t start = turn_.fetch_add(1, std::memory_order_relaxed);
  std::size_t least = n;
  int least_load = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (i == avoid && n > 1) continue;
    const int load = loads.weight(i);
    if (least == n || load < least_load) {
      least = i;
      least_load = load;
    }
  }
  served = count_on(least);
  return least;
}

int IoWorkerPool::load(std::size_t i) const noexcept { return loads_->weight(i); }

int IoWorkerPool::served(std::size_t i) const noexcept { return loads_->count[i].load(std::memory_order_relaxed); }

void IoWorkerPool::spawn_left_behind(asio::any_io_executor ex, asio::awaitable<void> task) {
  if (t_loads) {
    t_loads->left_behind.spawn(std::move(ex), std::move(task));
  } else {
    asio::co_spawn(std::move(ex), std::move(task), asio::detached);
  }
}

const TaskTracker& IoWorkerPool::left_behind() const noexcept { return loads_->left_behind; }

// The count is a parameter: it lives in the frame until the task has ended.
asio::awaitable<void> run_counted(asio::awaitable<void> task, [[maybe_unused]] IoWorkerPool::Served served) {
  co_await std::move(task);
}

std::size_t IoWorkerPool::index_of(const asio::any_io_executor& ex) const noexcept {
  for (std::size_t i = 0; i < contexts_.size(); ++i)
    if (ex == asio::any_io_executor(contexts_[i]->io.get_executor())) return i;
  return contexts_.size();
}

asio::any_io_executor IoWorkerPool::executor(std::size_t i) const noexcept { return contexts_[i]->io.get_executor(); }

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
  // into a context that still exists. Each is closed first: a wake-up into
  // it from another thread (the process-wide pool's) then does nothing.
  for (auto& w : contexts_) {
    const auto life = w->life;
    destroy_context(life, [&w] { w.reset(); });
  }
  contexts_.clear();
}

}  // namespace corvane::core
