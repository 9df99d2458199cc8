#include "core/cancel_scope.hpp"

#include <boost/asio/post.hpp>

namespace corvane::core {

std::shared_ptr<CancelScope> CancelScope::create(boost::asio::any_io_executor serial) {
  return std::make_shared<CancelScope>(std::move(serial));
}

CancelScope::CancelScope(boost::asio::any_io_executor serial) : ex_(serial), timer_(std::move(serial)) {}

void CancelScope::watch(const CancellationToken& token) {
  watching_ = true;
  watch_ = token.on_cancel([weak = weak_from_this(), ex = ex_] {
    boost::asio::post(ex, [weak] {
      auto self = weak.lock();
      if (!self || !self->watching_ || self->token_) return;
      self->token_ = true;
      self->trip();
    });
  });
}

CancelScope::Deadline CancelScope::arm(TimePoint at) {
  const std::uint64_t phase = ++next_phase_;
  phase_ = phase;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), phase](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    // A wake-up already queued when its phase ended finds another phase.
    if (!self || self->phase_ != phase) return;
    self->phase_ = 0;
    self->expired_phase_ = phase;
    self->trip();
  });
  return Deadline(this, phase);
}

void CancelScope::Deadline::disarm() noexcept {
  if (!scope_) return;
  if (scope_->phase_ == phase_) {
    scope_->phase_ = 0;
    scope_->timer_.cancel();
  }
  scope_ = nullptr;
}

bool CancelScope::Deadline::expired() const noexcept { return scope_ && scope_->expired_phase_ == phase_; }

}  // namespace corvane::core
