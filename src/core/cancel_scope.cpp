#include "core/cancel_scope.hpp"

#include "core/context_life.hpp"

namespace corvane::core {

std::shared_ptr<CancelScope> CancelScope::create(boost::asio::any_io_executor serial) {
  return std::make_shared<CancelScope>(std::move(serial));
}

CancelScope::CancelScope(boost::asio::any_io_executor serial) : ex_(serial), timer_(std::move(serial)) {}

void CancelScope::watch(const CancellationToken& token) {
  watching_ = true;
  // The cancel may come from any thread, also while this scope's context
  // goes; watch() runs on that context.
  watch_ = token.on_cancel([weak = weak_from_this(), ex = GuardedExecutor(ex_)] {
    ex.post([weak] {
      auto self = weak.lock();
      if (!self || !self->watching_ || self->token_) return;
      self->token_ = true;
      self->cut();
    });
  });
}

CancelScope::Deadline CancelScope::arm(TimePoint at) {
  const std::uint64_t phase = ++next_phase_;
  phase_ = phase;
  deadline_ = at;
  if (!timer_at_ || at < *timer_at_) wait_until(at);
  return Deadline(this, phase);
}

void CancelScope::wait_until(TimePoint at) {
  timer_at_ = at;
  timer_.expires_at(at);  // a wait already pending ends with an error and is ignored
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void CancelScope::on_timer() {
  timer_at_.reset();
  if (phase_ == 0) return;  // the phase it was set for has ended
  if (TimePoint::clock::now() < deadline_) {
    wait_until(deadline_);  // set for an earlier phase; this one ends later
    return;
  }
  expired_phase_ = phase_;
  phase_ = 0;
  cut();
}

void CancelScope::Deadline::disarm() noexcept {
  if (!scope_) return;
  if (scope_->phase_ == phase_) scope_->phase_ = 0;
  scope_ = nullptr;
}

bool CancelScope::Deadline::expired() const noexcept { return scope_ && scope_->expired_phase_ == phase_; }

}  // namespace corvane::core
