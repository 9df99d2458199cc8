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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

// Whether a phase's result is a success (an expected or optional with a
// value, a true flag); results with no such test always are. A success that
// comes back after the deadline's cut finished before the cut could stop it.
template <class T>
bool finished_well(const T& value) {
  if constexpr (requires { static_cast<bool>(value); }) {
    return static_cast<bool>(value);
  } else {
    return true;
  }
}

// Runs `op` until it finishes or `deadline` passes. An operation that
// succeeded in the deadline's own turn is Done, not TimedOut: its work is
// there and dropping it would throw that away. With the task's own
// scope (null when the caller runs on some other coroutine thread, such as
// a parallel group's branch) the deadline and any watched token cancel the
// current wait directly; without one, the operation is raced against a
// timer. Cancelled means the caller's own cancellation came first: the
// operation's result is not the task's to report.
// GCC 12 pairs the inlined frame allocation of the raced branch with the
// frame's sized delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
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
    // Both branches are awaited to their end, so an operation that
    // finished in the timer's turn (its cancel then came too late) still
    // counts as done, whichever of the two completed first.
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, *deadline);
    Bounded<T> out;
    auto keep = [](boost::asio::awaitable<T> op, std::optional<T>& value) -> boost::asio::awaitable<void> {
      value.emplace(co_await std::move(op));
    };
    [[maybe_unused]] auto [order, op_failure, timer_failure, expired] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, keep(std::move(op), out.value), boost::asio::deferred),
            boost::asio::co_spawn(ex, timer_expired(timer), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one_success(), boost::asio::deferred);
    if (out.value && (!expired || finished_well(*out.value))) co_return out;
    out.value.reset();
    out.end = expired ? PhaseEnd::TimedOut : PhaseEnd::Cancelled;
    co_return out;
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
    // Only this phase was cut; the task goes on (to tell its client, or
    // with the result when the operation finished in the deadline's turn:
    // its work is done and wins).
    co_await boost::asio::this_coro::reset_cancellation_state();
    if (!value || !finished_well(*value)) co_return Bounded<T>{std::nullopt, PhaseEnd::TimedOut};
  }
  co_return Bounded<T>{std::move(value), PhaseEnd::Done};
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace corvane::core
