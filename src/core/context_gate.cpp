#include "core/context_gate.hpp"

namespace corvane::core {

namespace {

// The innermost pass this thread holds, linked to the ones it held before.
thread_local ContextGate::Pass* t_innermost = nullptr;

}  // namespace

ContextGate::Pass::Pass(ContextGate& gate) : gate_(gate), outer_(t_innermost) {
  bool holds_one = false;
  for (const Pass* p = outer_; p && !holds_one; p = p->outer_) holds_one = &p->gate_ == &gate_;
  std::unique_lock lock(gate_.mutex_);
  // Waiting here for a closer would wait for ourselves: it waits for the pass
  // this thread already holds.
  if (!holds_one) gate_.changed_.wait(lock, [this] { return gate_.closers_ == 0; });
  ++gate_.passes_;
  t_innermost = this;
}

ContextGate::Pass::~Pass() {
  t_innermost = outer_;
  std::lock_guard lock(gate_.mutex_);
  if (--gate_.passes_ == 0 && gate_.closers_ > 0) gate_.changed_.notify_all();
}

ContextGate::Closed::Closed(ContextGate& gate) : gate_(gate) {
  std::unique_lock lock(gate_.mutex_);
  ++gate_.closers_;
  gate_.changed_.wait(lock, [this] { return gate_.passes_ == 0 && !gate_.closed_; });
  gate_.closed_ = true;
}

ContextGate::Closed::~Closed() {
  std::lock_guard lock(gate_.mutex_);
  gate_.closed_ = false;
  --gate_.closers_;
  gate_.changed_.notify_all();
}

}  // namespace corvane::core
