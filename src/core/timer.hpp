#pragma once
// Deadline waits that never throw.
//
// A timer raced against an operation is cancelled whenever the operation
// wins, which is nearly always; with use_awaitable that cancellation is an
// exception, and unwinding takes a process-wide lock in the C++ run time.
// These waits report it as a value instead.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

namespace corvane::core {

// Waits for `timer`'s expiry: true when it expired, false when the wait was
// cancelled first.
boost::asio::awaitable<bool> timer_expired(boost::asio::steady_timer& timer);

// The steady_clock time `timeout` from now, or nullopt when that is too far
// off to represent (no deadline).
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout >= (std::chrono::steady_clock::time_point::max() - now)) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

}  // namespace corvane::core
