#include "core/interval.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace corvane::core {

namespace {
// How far behind its due time a tick may complete and still count as on
// time; covers ordinary timer wake-up latency. Never more than half a
// period, so an on-time tick can never be followed by an overdue one.
constexpr std::chrono::milliseconds kLateTolerance{5};

using clock = IntervalTimer::clock;

// Very long periods must not wrap the clock round.
clock::time_point saturating_add(clock::time_point t, clock::duration d) {
  if (t.time_since_epoch() > clock::duration::max() - d) return clock::time_point::max();
  return t + d;
}
}  // namespace

IntervalTimer::IntervalTimer(boost::asio::any_io_executor ex, clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(clock::now()) {}

IoResult<IntervalTimer> IntervalTimer::create(boost::asio::any_io_executor ex, clock::duration period) {
  if (period <= clock::duration::zero()) {
    return io_fail(IoErrorKind::InvalidInput, "interval period must be greater than zero");
  }
  return IntervalTimer(std::move(ex), period);
}

boost::asio::awaitable<IoResult<IntervalTimer::clock::time_point>> IntervalTimer::tick() {
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return io_fail(ec);
  const auto due = next_;
  const auto now = clock::now();
  const auto tolerance = std::min<clock::duration>(kLateTolerance, period_ / 2);
  next_ = now > saturating_add(due, tolerance) ? saturating_add(now, period_) : saturating_add(due, period_);
  co_return due;
}

}  // namespace corvane::core
