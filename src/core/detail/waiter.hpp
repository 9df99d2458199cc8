#pragma once
// One suspended task waiting for a wake-up that may come from any thread.
// The async primitives keep lists of these under their own mutex and wake
// them after releasing it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::core::detail {

class Waiter {
public:
  explicit Waiter(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  // Safe from any thread; a second wake is a no-op.
  void wake() noexcept { channel_.try_send(boost::system::error_code{}); }

  // True once woken; false when the wait itself was cancelled through the
  // awaiting operation's cancellation slot.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace corvane::core::detail
