#pragma once
// One suspended task waiting for a wake-up that may come from any thread.
//
// The async primitives keep lists of these under their own mutex, and wake
// and let go of them under that mutex, while the waiting frame still holds
// its own reference (it takes its waiter out of the list under the same
// mutex as it ends). The last reference to a waiter, whose release touches
// its context's channel service, then always goes with its frame: on its
// own context, or with that context as it is destroyed.

#include "core/context_life.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>

namespace corvane::core::detail {

// Tests only: when set, runs on the waking thread right after it woke the
// waiters of one wake-up (before the callbacks of a cancel), the window in
// which the woken task may run to its end and its context may go.
inline std::atomic<void (*)()> after_wake_for_tests{nullptr};

inline void pause_after_wake_for_tests() noexcept {
  if (auto hook = after_wake_for_tests.load(std::memory_order_relaxed)) hook();
}

class Waiter {
public:
  // Made by the waiting task, on its context.
  explicit Waiter(boost::asio::any_io_executor ex) : life_(ContextLife::of(ex)), channel_(std::move(ex), 1) {}

  // Safe from any thread; a second wake is a no-op. Does nothing once the
  // waiting task's context is being destroyed by another thread (the
  // waiting frame goes with it) or is gone.
  void wake() noexcept {
    life_->touch([this] { channel_.try_send(boost::system::error_code{}); });
  }

  // True once woken; false when the wait itself was cancelled through the
  // awaiting operation's cancellation slot.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

private:
  std::shared_ptr<ContextLife> life_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace corvane::core::detail
