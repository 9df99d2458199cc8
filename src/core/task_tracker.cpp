#include "core/task_tracker.hpp"

#include "core/cancel_scope.hpp"
#include "core/detail/waiter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvane::core {

struct TaskTracker::State {
  mutable std::mutex mutex;
  std::size_t count = 0;
  bool closed = false;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;

  bool done_locked() const { return closed && count == 0; }
  // Takes the waiters when the tracker has just become done.
  std::vector<std::shared_ptr<detail::Waiter>> take_if_done_locked() {
    std::vector<std::shared_ptr<detail::Waiter>> out;
    if (done_locked()) out.swap(waiters);
    return out;
  }
};

namespace {

void wake_all(const std::vector<std::shared_ptr<detail::Waiter>>& ws) {
  for (const auto& w : ws) w->wake();
}

boost::asio::awaitable<void> run_tracked(TaskTracker::Token token, boost::asio::awaitable<void> task) {
  (void)token;  // held for the frame's life
  co_await std::move(task);
}

boost::asio::awaitable<void> wait_done(std::shared_ptr<TaskTracker::State> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<detail::Waiter>(ex);
    {
      std::lock_guard lock(state->mutex);
      if (state->done_locked()) co_return;
      state->waiters.push_back(waiter);
    }
    bool woken = co_await waiter->wait();
    {
      std::lock_guard lock(state->mutex);
      auto& ws = state->waiters;
      ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
    }
    if (!woken) co_return;  // abandoned by asio cancellation
  }
}

}  // namespace

TaskTracker::Token& TaskTracker::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TaskTracker::Token::reset() noexcept {
  auto state = std::move(state_);
  if (!state) return;
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(state->mutex);
    --state->count;
    woken = state->take_if_done_locked();
  }
  wake_all(woken);
}

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token TaskTracker::track() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  return Token(state_);
}

void TaskTracker::spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) const {
  boost::asio::co_spawn(ex, run_tracked(track(), std::move(task)), boost::asio::detached);
}

void TaskTracker::spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                        std::shared_ptr<CancelScope> scope) const {
  auto slot = scope->slot();
  boost::asio::co_spawn(ex, run_tracked(track(), std::move(task)),
                        boost::asio::bind_cancellation_slot(slot, [scope = std::move(scope)](std::exception_ptr) {}));
}

void TaskTracker::close() const {
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    woken = state_->take_if_done_locked();
  }
  wake_all(woken);
}

bool TaskTracker::is_closed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::len() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

boost::asio::awaitable<void> TaskTracker::wait() const { return wait_done(state_); }

}  // namespace corvane::core
