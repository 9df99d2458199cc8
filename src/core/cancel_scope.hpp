#pragma once
// Ends the wait of one serially run coroutine from outside it.
//
// A task spawned with its scope's slot bound can be cut short by the
// scope: by a deadline armed for one phase of its work, or by a token it
// watches. Either one cancels whatever the task waits on at that moment,
// the same way a lost `||` race would, but with no second coroutine, timer
// coroutine or parallel group per wait: one timer and one signal serve the
// task's whole life.
//
// Everything but the token's callback runs on the task's own serial
// executor; the callback only posts there.

#include "core/cancel.hpp"
#include "core/timer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace corvane::core {

class CancelScope : public std::enable_shared_from_this<CancelScope> {
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `serial` is the executor the task runs on: a single-threaded context or
  // a strand.
  static std::shared_ptr<CancelScope> create(boost::asio::any_io_executor serial);

  // The slot to bind to the task's spawn. The scope must outlive the task.
  boost::asio::cancellation_slot slot() noexcept { return signal_.slot(); }

  // Cancels the task's current wait once `token` is cancelled, until
  // unwatch(). One token at a time.
  void watch(const CancellationToken& token);
  void unwatch() noexcept {
    watching_ = false;
    watch_.reset();
  }
  // True once a watched token has cut the task short; stays true.
  bool token_cancelled() const noexcept { return token_; }

  // Ends the task's current wait now, as a deadline would; the caller
  // resets the task's cancellation state once that wait has ended.
  void cut() { signal_.emit(boost::asio::cancellation_type::terminal); }

  // One armed deadline; ends the phase's wait when it passes. Disarmed when
  // destroyed.
  class Deadline {
  public:
    Deadline(Deadline&& other) noexcept : scope_(std::exchange(other.scope_, nullptr)), phase_(other.phase_) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    Deadline& operator=(Deadline&&) = delete;
    ~Deadline() { disarm(); }
    void disarm() noexcept;
    // True once this deadline has passed and cut the phase short.
    bool expired() const noexcept;

  private:
    friend class CancelScope;
    Deadline(CancelScope* scope, std::uint64_t phase) : scope_(scope), phase_(phase) {}
    CancelScope* scope_;
    std::uint64_t phase_;
  };
  Deadline arm(TimePoint at);

  explicit CancelScope(boost::asio::any_io_executor serial);

private:
  void wait_until(TimePoint at);
  void on_timer();

  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_signal signal_;
  boost::asio::steady_timer timer_;
  CancellationToken::Registration watch_;
  std::uint64_t phase_ = 0;          // the armed deadline's number; 0 when none is armed
  std::uint64_t expired_phase_ = 0;  // the last deadline that passed
  std::uint64_t next_phase_ = 0;
  TimePoint deadline_{};  // the armed deadline
  // The timer is left running when a phase ends and only moved earlier:
  // most connections end long before their first deadline, and each move
  // of the earliest timer is a system call.
  std::optional<TimePoint> timer_at_;
  bool watching_ = false;  // a callback posted before unwatch() finds it false
  bool token_ = false;
};

// How a bounded phase ended.
enum class PhaseEnd : std::uint8_t { Done, TimedOut, Cancelled };

template <class T>
struct Bounded {
  std::optional<T> value;  // set when Done
  PhaseEnd end = PhaseEnd::Done;
};

// Runs `op` until it finishes or `deadline` passes. With the task's own
// scope (null when the caller runs on some other coroutine thread, such as
// a parallel group's branch) the deadline and any watched token cancel the
// current wait directly; without one, the operation is raced against a
// timer. Cancelled means the caller's own cancellation came first: the
// operation's result is not the task's to report.
template <class T>
boost::asio::awaitable<Bounded<T>> run_bounded(CancelScope* scope, std::optional<CancelScope::TimePoint> deadline,
                                               boost::asio::awaitable<T> op) {
  if (!scope) {
    if (!deadline) {
      // Not folded into one braced expression: GCC 12 mishandles a
      // co_await inside an aggregate's initialiser.
      Bounded<T> done;
      done.value.emplace(co_await std::move(op));
      co_return done;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
    auto raced = co_await (std::move(op) || timer_expired(timer));
    if (raced.index() == 0) co_return Bounded<T>{std::move(std::get<0>(raced)), PhaseEnd::Done};
    co_return Bounded<T>{std::nullopt, std::get<1>(raced) ? PhaseEnd::TimedOut : PhaseEnd::Cancelled};
  }
  std::optional<CancelScope::Deadline> armed;
  if (deadline) armed.emplace(scope->arm(*deadline));
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(op));
  } catch (const boost::system::system_error&) {
    // A wait begun after the cut: the cut ends the phase either way.
    if (!scope->token_cancelled() && !(armed && armed->expired())) throw;
  }
  const bool timed_out = armed && armed->expired();
  armed.reset();
  // The task's cancellation stays set: everything after it ends at once.
  if (scope->token_cancelled()) co_return Bounded<T>{std::nullopt, PhaseEnd::Cancelled};
  if (timed_out) {
    // Only this phase was cut; the task goes on (to tell its client).
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_return Bounded<T>{std::nullopt, PhaseEnd::TimedOut};
  }
  co_return Bounded<T>{std::move(value), PhaseEnd::Done};
}

}  // namespace corvane::core
