#pragma once
// The way into the process's services for threads that run none of their
// contexts (the embedding program's threads).
//
// A wake-up from such a thread (a token cancelled, a permit released, a
// pooled connection aborted) posts into the woken task's context and is
// still inside that context when the post returns: it holds work on it, and
// it holds the woken waiter, whose last release touches the context's
// services. So such a call holds a pass for as long as it may wake anything,
// and a service destroys its contexts only while it holds the gate closed:
// closing waits for every pass given out and holds off new ones until the
// contexts are gone. One gate serves the whole process because one service's
// call may reach another's contexts (any reload empties the process-wide
// HTTP/2 pool).

#include <mutex>
#include <shared_mutex>

namespace corvane::core {

class ContextGate {
public:
  static ContextGate& process() noexcept {
    static ContextGate gate;
    return gate;
  }

  // Held by an outside call while it may wake a service's tasks.
  [[nodiscard]] std::shared_lock<std::shared_mutex> enter() { return std::shared_lock(mutex_); }

  // Held by a service while it destroys its contexts. The holder must hold
  // no pass, and must not wait for an outside thread meanwhile.
  [[nodiscard]] std::unique_lock<std::shared_mutex> close() { return std::unique_lock(mutex_); }

private:
  std::shared_mutex mutex_;
};

}  // namespace corvane::core
