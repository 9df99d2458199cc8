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
#include <functional>
#include <memory>

namespace corvane::core {

class CancellationToken {
public:
  struct Node;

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

  // Runs `fn` once when the token is cancelled, on the cancelling thread
  // (at once, on this thread, when it already is), unless the registration
  // is gone by then. `fn` must be cheap and must not block: it runs outside
  // the token's lock, and may still run while the registration is being
  // destroyed on another thread, so it holds nothing the registration frees.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset() noexcept;
    struct Entry;

  private:
    friend class CancellationToken;
    std::shared_ptr<Node> node_;
    std::shared_ptr<Entry> entry_;
  };
  Registration on_cancel(std::function<void()> fn) const;

  // The shared state's address: equal for copies of one token, different
  // for different tokens.
  const void* identity() const noexcept { return node_.get(); }

  // Live children registered with this token (diagnostics and tests).
  std::size_t child_count() const noexcept;

private:
  explicit CancellationToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace corvane::core
