#pragma once
// Counts running tasks so that shutdown can wait for them.
//
// A tracker is a count with a closed mark. wait() finishes once the tracker
// is closed and the count is zero; waiting on an open tracker never
// finishes, so tasks may keep being added until close(). Closing does not
// refuse new tasks: a task spawned after close() is counted like any other.
// Copies share one tracker. Safe from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace corvane::core {

class CancelScope;

class TaskTracker {
public:
  struct State;

  // Counts one task for as long as it lives.
  class Token {
  public:
    Token(Token&&) noexcept = default;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { reset(); }
    void reset() noexcept;

  private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  TaskTracker();

  Token track() const;
  // Runs `task` on `ex`, counted until its frame is gone (finished, or
  // destroyed with its run time). Exceptions escaping the task end it.
  void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) const;
  // The same, with `scope`'s slot bound to the task; the scope lives until
  // the task has finished.
  void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
             std::shared_ptr<CancelScope> scope) const;

  void close() const;
  bool is_closed() const noexcept;
  std::size_t len() const noexcept;
  bool is_empty() const noexcept { return len() == 0; }

  // Completes once closed and empty. Abandoned through asio cancellation it
  // returns early; callers racing it against a timer need nothing else.
  boost::asio::awaitable<void> wait() const;

private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::core
