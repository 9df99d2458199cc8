#pragma once
// Whether an execution context may still be touched by a thread that does
// not run it.
//
// A wake-up from another thread (a waiter's channel sent to, a handler
// posted) reaches into the woken task's context, and so does the release of
// some objects bound to it (a channel, a strand's last executor). The thread
// that destroys a context closes its life first: from then on only that
// thread touches it, and every other one skips its wake-up (the tasks there
// are being destroyed and need none) and keeps what it would have released.
// A touch holds the life's mutex for its whole length, so closing waits for
// the touches in flight; they only post or send and never block, so closing
// takes microseconds and no thread ever waits on another's stop.
//
// A life is taken where its context is known to exist: on a thread that
// runs it, or by its owner. A thread that runs the context needs no lock: a
// context is destroyed only after every run of it has returned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::core {

class ContextLife {
public:
  static std::shared_ptr<ContextLife> of(boost::asio::execution_context& context);
  static std::shared_ptr<ContextLife> of(const boost::asio::any_io_executor& ex);

  explicit ContextLife(boost::asio::execution_context& context) noexcept;
  ContextLife(const ContextLife&) = delete;
  ContextLife& operator=(const ContextLife&) = delete;

  // Runs `touch` when the calling thread may touch the context now; true
  // when it ran. `touch` must not block or take a lock of ours.
  template <class F>
  bool touch(F&& touch) {
    // A life gone before this thread's context was made may carry the same
    // run key: only a live one is checked for it.
    if (alive() && runs_here()) {
      std::forward<F>(touch)();
      return true;
    }
    std::lock_guard lock(mutex_);
    if (!touchable_locked()) return false;
    std::forward<F>(touch)();
    return true;
  }

  // Destroys `what` (whose destruction touches the context) when the calling
  // thread may touch the context now, else keeps it for the process's life.
  template <class T>
  void release(T&& what) {
    auto drop = [&] { [[maybe_unused]] std::decay_t<T> dropped(std::move(what)); };
    if (!touch(drop)) keep(std::make_unique<Kept<std::decay_t<T>>>(std::move(what)));
  }

  // By the thread that is about to destroy the context (and by the context
  // itself as its destruction begins, for owners that do not).
  void close() noexcept;
  // Once the context is destroyed: nothing touches it any more.
  void gone() noexcept;

  bool alive() const noexcept { return state_.load(std::memory_order_acquire) == State::Alive; }

private:
  enum class State : unsigned char { Alive, Closing, Gone };

  struct Held {
    virtual ~Held() = default;
  };
  template <class T>
  struct Kept final : Held {
    explicit Kept(T v) : value(std::move(v)) {}
    T value;
  };
  static void keep(std::unique_ptr<Held> held) noexcept;

  bool runs_here() const noexcept;
  bool touchable_locked() const noexcept {
    const auto s = state_.load(std::memory_order_relaxed);
    return s == State::Alive || (s == State::Closing && closer_ == std::this_thread::get_id());
  }

  // The key Asio marks its run loop with on the threads that run an
  // io_context (null for other contexts); only ever compared.
  const void* run_key_ = nullptr;
  std::mutex mutex_;
  std::atomic<State> state_{State::Alive};  // written under mutex_
  std::thread::id closer_;
};

// An executor that threads which do not run it may post to: each post is a
// touch of its context, and the last copy of a strand (which unlinks itself
// from its context) is released only while the context may be touched.
class GuardedExecutor {
public:
  GuardedExecutor() = default;
  // Made where the executor's context is known to exist (see ContextLife).
  explicit GuardedExecutor(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), life_(ContextLife::of(ex_)), plain_(ex_.target<plain_type>() != nullptr) {}
  GuardedExecutor(const GuardedExecutor&) = default;
  GuardedExecutor(GuardedExecutor&&) noexcept = default;
  GuardedExecutor& operator=(const GuardedExecutor&) = delete;
  GuardedExecutor& operator=(GuardedExecutor&&) = delete;
  ~GuardedExecutor() {
    if (life_ && !plain_ && ex_) life_->release(std::move(ex_));
  }

  // Posts `f` unless the context has gone or is being destroyed by another
  // thread (then `f` is dropped here); true when posted.
  template <class F>
  bool post(F&& f) const {
    return life_->touch([&] { boost::asio::post(ex_, std::forward<F>(f)); });
  }

  // For use on the executor's own context.
  const boost::asio::any_io_executor& get() const noexcept { return ex_; }
  const std::shared_ptr<ContextLife>& life() const noexcept { return life_; }

private:
  using plain_type = boost::asio::io_context::executor_type;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<ContextLife> life_;
  bool plain_ = true;  // an io_context's own executor: releasing it touches nothing
};

// For a context that is a local of its owner, declared right after it: it
// closes the context's life as the scope ends, just before the context is
// destroyed (the context's service marks it gone).
class ClosesLife {
public:
  explicit ClosesLife(boost::asio::execution_context& context) : life_(ContextLife::of(context)) {}
  ~ClosesLife() { life_->close(); }
  ClosesLife(const ClosesLife&) = delete;
  ClosesLife& operator=(const ClosesLife&) = delete;

private:
  std::shared_ptr<ContextLife> life_;
};

// Closes the life of `context` on the calling thread, destroys the context
// through `destroy`, then marks it gone. For owners of contexts.
template <class Destroy>
void destroy_context(const std::shared_ptr<ContextLife>& life, Destroy&& destroy) {
  life->close();
  std::forward<Destroy>(destroy)();
  life->gone();
}

}  // namespace corvane::core
