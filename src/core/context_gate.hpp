#pragma once
// The way into the process's services for threads that run none of their
// contexts (the embedding program's threads).
//
// Wake-ups from any thread are covered by each context's life
// (core/context_life.hpp). Such a call does more than wake: a reload spawns
// health probes onto the service's context and lets go of their strands
// there. So it holds a pass for as long as it may touch a service's
// contexts, and a service destroys its contexts only while it holds the
// gate closed: closing waits for every pass given out and holds off new ones
// until the contexts are gone. One gate serves the whole process because one
// service's call may reach another's contexts.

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
