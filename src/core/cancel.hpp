#pragma once
// Cancellation tokens arranged in a tree.
//
// Copies of a token share one state: cancelling any copy cancels them all.
// A child token is cancelled with its parent (and with every ancestor) but
// can also be cancelled on its own without touching the parent. A child
// whose last copy is destroyed takes itself out of its parent's list, so a
// long-lived parent (the service's connection token) does not accumulate
// the children of finished connections. Grandchildren keep their ancestors
// alive and stay reachable from them.
//
// All operations are safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace corvane::core {

class CancellationToken {
public:
  // A new root token, not cancelled.
  CancellationToken();

  // A new token cancelled together with this one; already cancelled when
  // this one is.
  CancellationToken child_token() const;

  // Cancels this token and every descendant and wakes every waiter. Cancelling
  // twice is harmless.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once when it already is). When
  // the wait is abandoned through asio cancellation (a lost race in `||`), it
  // returns early; the caller tells the two apart with is_cancelled().
  boost::asio::awaitable<void> cancelled() const;

  // The shared state's address: equal for copies of one token, different
  // for different tokens.
  const void* identity() const noexcept { return node_.get(); }

  // Live children registered with this token (diagnostics and tests).
  std::size_t child_count() const noexcept;

  struct Node;

private:
  explicit CancellationToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace corvane::core
