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
// service's call may reach another's contexts. A long call takes a pass per
// short step (a reload: per few probes spawned), so that a stop waits for a
// step, not for the whole call; with each new pass it looks again whether
// the service it works on is still there, and nothing it made on a context
// is kept from one pass to the next.
//
// A closer goes first: from the moment it asks, new passes wait, so a stop
// waits only for the passes already given out, however many other threads
// keep asking (services reloading in loops). A thread that already holds a
// pass of the gate is let in again at once, since the closer waits for it
// anyway.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvane::core {

class ContextGate {
public:
  // Never destroyed: threads that nobody stopped may still pass while the
  // process exits.
  static ContextGate& process() noexcept {
    static ContextGate* const gate = new ContextGate;
    return *gate;
  }

  ContextGate() = default;
  ContextGate(const ContextGate&) = delete;
  ContextGate& operator=(const ContextGate&) = delete;

  // Held by an outside call while it may wake a service's tasks; ends on the
  // thread that took it, inner passes before outer ones.
  class Pass {
  public:
    explicit Pass(ContextGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

  private:
    ContextGate& gate_;
    Pass* outer_;  // the pass this thread held before, of any gate
  };

  // Held by a service while it destroys its contexts.
  class Closed {
  public:
    explicit Closed(ContextGate& gate);
    ~Closed();
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;

  private:
    ContextGate& gate_;
  };

  [[nodiscard]] Pass enter() { return Pass(*this); }
  // The holder must hold no pass, and must not wait for an outside thread
  // meanwhile.
  [[nodiscard]] Closed close() { return Closed(*this); }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t passes_ = 0;
  std::size_t closers_ = 0;  // waiting or holding
  bool closed_ = false;
};

}  // namespace corvane::core
