/*
 * Keeps a locked count, a closed mark and a list of suspended waiters in one State, which the
 * tracker, its tokens and waiting coroutines share through shared_ptr. Tracking raises the count
 * and releasing a token lowers it. Either the last release or close() can complete the tracker, so
 * both test for that under the mutex and wake the waiters. A woken coroutine tests the state again
 * before it finishes.
 */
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
  // Wakes and lets go of the waiters when the tracker has just become done
  // (see detail/waiter.hpp); true when it woke any.
  bool wake_if_done_locked() {
    // The caller holds the mutex. Emptying the list below means a later call does not wake the
    // same waiter again.
    if (!done_locked() || waiters.empty()) return false;
    for (const auto& w : waiters) w->wake();
    waiters.clear();
    return true;
  }
};

namespace {

// The token is a coroutine parameter and so lives in the frame: the count falls when the frame is
// destroyed, even if the task threw or never ran.
boost::asio::awaitable<void> run_tracked(TaskTracker::Token token, boost::asio::awaitable<void> task) {
  (void)token;  // held for the frame's life
  co_await std::move(task);
}

// Taking the pointer by value lets the frame keep the State alive after the tracker itself is
// gone.
boost::asio::awaitable<void> wait_done(std::shared_ptr<TaskTracker::State> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A wake does not settle the matter: a task tracked after close() can raise the count from 0 to
  // 1 before this coroutine resumes, and then it must queue a fresh waiter.
  for (;;) {
    auto waiter = std::make_shared<detail::Waiter>(ex);
    {
      std::lock_guard lock(state->mutex);
      // Test and enqueue share one lock, so no release or close() can fall between them and leave
      // this waiter unwoken.
      if (state->done_locked()) co_return;
      state->waiters.push_back(waiter);
    }
    // Out of the list however the wait ends, also when the frame is
    // destroyed while it waits: the list never holds a waiter's last
    // reference.
    struct Listed {
      TaskTracker::State& state;
      const std::shared_ptr<detail::Waiter>& waiter;
      ~Listed() {
        std::lock_guard lock(state.mutex);
        auto& ws = state.waiters;
        ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
      }
    } listed{*state, waiter};
    if (!co_await waiter->wait()) co_return;  // abandoned by asio cancellation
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
  // Moving the pointer out makes a second reset, or one on a moved-from token, stop at the null
  // test, so a token is subtracted once.
  auto state = std::move(state_);
  if (!state) return;
  bool woke = false;
  {
    std::lock_guard lock(state->mutex);
    --state->count;
    woke = state->wake_if_done_locked();
  }
  if (woke) detail::pause_after_wake_for_tests();
}

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token TaskTracker::track() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  return Token(state_);
}

void TaskTracker::spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) const {
  // track() runs in the caller, before the task is scheduled, so a wait() begun right after spawn
  // already counts it.
  boost::asio::co_spawn(ex, run_tracked(track(), std::move(task)), boost::asio::detached);
}

void TaskTracker::spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                        std::shared_ptr<CancelScope> scope) const {
  // Taken before the handler's capture below moves scope away and leaves it null.
  auto slot = scope->slot();
  boost::asio::co_spawn(ex, run_tracked(track(), std::move(task)),
                        boost::asio::bind_cancellation_slot(slot, [scope = std::move(scope)](std::exception_ptr) {}));
}

void TaskTracker::close() const {
  bool woke = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    woke = state_->wake_if_done_locked();
  }
  if (woke) detail::pause_after_wake_for_tests();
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
