#pragma once
// The way into a service for threads that run none of its contexts (the
// embedding program's threads).
//
// A wake-up from such a thread (a token cancelled, a permit released, a task
// spawned) posts into the woken task's context and is still inside that
// context when the post returns: it holds work on it, and it holds the woken
// waiter, whose last release touches the context's services. So such a call
// passes this gate for as long as it may wake anything, and the service
// closes the gate once its contexts have stopped running and before it
// destroys them: close() waits for every call inside, and a call that comes
// later is refused and must leave the service alone.

#include <mutex>
#include <shared_mutex>

namespace corvane::core {

class ContextGate {
public:
  class Pass {
  public:
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&&) noexcept = default;
    // False when the gate was closed: the contexts are going or gone.
    explicit operator bool() const noexcept { return lock_.owns_lock(); }

  private:
    friend class ContextGate;
    explicit Pass(std::shared_mutex& m) : lock_(m) {}
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Holds the gate open until the pass is dropped; an empty pass once closed.
  Pass enter() {
    Pass pass(mutex_);
    if (closed_) pass.lock_.unlock();
    return pass;
  }

  // Waits for every pass given out, then refuses all later ones. The caller
  // must hold no pass itself.
  void close() noexcept {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }

  bool is_closed() const noexcept {
    std::shared_lock lock(mutex_);
    return closed_;
  }

private:
  mutable std::shared_mutex mutex_;
  bool closed_ = false;
};

}  // namespace corvane::core
