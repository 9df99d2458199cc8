#include "core/semaphore.hpp"

#include "core/detail/waiter.hpp"

#include <boost/asio/this_coro.hpp>

#include <list>
#include <mutex>
#include <vector>

namespace corvane::core {

namespace {

struct QueuedWaiter {
  std::shared_ptr<detail::Waiter> waiter;
  enum class Outcome { Waiting, Granted, Closed } outcome = Outcome::Waiting;
};

}  // namespace

struct AsyncSemaphore::State {
  mutable std::mutex mutex;
  std::size_t permits = 0;
  bool closed = false;
  std::list<std::shared_ptr<QueuedWaiter>> queue;
};

std::string_view fmt_acquire_error(AcquireError e) noexcept {
  switch (e) {
    case AcquireError::Closed: return "semaphore closed";
    case AcquireError::Cancelled: return "semaphore acquire cancelled";
    case AcquireError::NoPermits: return "no permits available";
  }
  return "semaphore closed";
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::move(other.sem_);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (auto sem = std::move(sem_)) sem->release_one();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_unique<State>()) { state_->permits = permits; }

AsyncSemaphore::~AsyncSemaphore() = default;

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::size_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

// Waiters are woken and let go under the lock (see detail/waiter.hpp): a
// queued entry's frame holds it until its Settle has run, under this lock.
void AsyncSemaphore::release_one() noexcept {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) {
      ++state_->permits;
      return;
    }
    auto& entry = state_->queue.front();
    entry->outcome = QueuedWaiter::Outcome::Granted;
    entry->waiter->wake();
    state_->queue.pop_front();
  }
  detail::pause_after_wake_for_tests();
}

std::expected<SemaphorePermit, AcquireError> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(AcquireError::Closed);
  if (!state_->queue.empty() || state_->permits == 0) return std::unexpected(AcquireError::NoPermits);
  --state_->permits;
  return SemaphorePermit(shared_from_this());
}

boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> AsyncSemaphore::acquire() {
  auto self = shared_from_this();
  auto entry = std::make_shared<QueuedWaiter>();
  std::list<std::shared_ptr<QueuedWaiter>>::iterator pos;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return std::unexpected(AcquireError::Closed);
    if (state_->queue.empty() && state_->permits > 0) {
      --state_->permits;
      co_return SemaphorePermit(self);
    }
  }
  entry->waiter = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(state_->mutex);
    // Re-checked: the state may have changed while the waiter was made.
    if (state_->closed) co_return std::unexpected(AcquireError::Closed);
    if (state_->queue.empty() && state_->permits > 0) {
      --state_->permits;
      co_return SemaphorePermit(self);
    }
    state_->queue.push_back(entry);
    pos = std::prev(state_->queue.end());
  }

  // Runs however the wait ends, also when the frame is destroyed while
  // suspended: a queued entry leaves the queue, a permit granted to nobody
  // in particular goes back.
  struct Settle {
    AsyncSemaphore* sem;
    std::shared_ptr<QueuedWaiter> entry;
    std::list<std::shared_ptr<QueuedWaiter>>::iterator pos;
    bool taken = false;
    ~Settle() {
      bool give_back = false;
      {
        std::lock_guard lock(sem->state_->mutex);
        if (entry->outcome == QueuedWaiter::Outcome::Waiting) {
          sem->state_->queue.erase(pos);
        } else if (entry->outcome == QueuedWaiter::Outcome::Granted && !taken) {
          give_back = true;
        }
      }
      if (give_back) sem->release_one();
    }
  } settle{this, entry, pos};

  co_await entry->waiter->wait();

  std::lock_guard lock(state_->mutex);
  switch (entry->outcome) {
    case QueuedWaiter::Outcome::Granted: settle.taken = true; co_return SemaphorePermit(self);
    case QueuedWaiter::Outcome::Closed: co_return std::unexpected(AcquireError::Closed);
    case QueuedWaiter::Outcome::Waiting: break;
  }
  co_return std::unexpected(AcquireError::Cancelled);
}

void AsyncSemaphore::close() {
  bool woke = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& e : state_->queue) {
      e->outcome = QueuedWaiter::Outcome::Closed;
      e->waiter->wake();
    }
    woke = !state_->queue.empty();
    state_->queue.clear();
  }
  if (woke) detail::pause_after_wake_for_tests();
}

bool AsyncSemaphore::is_closed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t AsyncSemaphore::available_permits() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::expected<std::size_t, AcquireError> AsyncSemaphore::free_permits() const noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(AcquireError::Closed);
  return state_->permits;
}

}  // namespace corvane::core
