#pragma once
// A periodic timer: the first tick completes at once, then one tick per
// period. A tick that comes late is not made up: the next one is a full
// period after the late one, so a stalled task never sees a burst of ticks.

#include "core/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace corvane::core {

class IntervalTimer {
public:
  using clock = std::chrono::steady_clock;

  // A zero or negative period is refused (kind InvalidInput).
  static IoResult<IntervalTimer> create(boost::asio::any_io_executor ex, clock::duration period);

  // Waits for the next tick and returns the time it was due. Abandoned
  // through asio cancellation it fails with kind Cancelled and the schedule
  // stays as it was.
  boost::asio::awaitable<IoResult<clock::time_point>> tick();

  clock::duration period() const noexcept { return period_; }

private:
  IntervalTimer(boost::asio::any_io_executor ex, clock::duration period);
  boost::asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace corvane::core
