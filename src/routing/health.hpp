#pragma once
// Upstream health: the state machine fed by probe outcomes, the TCP-connect
// probe, and one probe task per member.

#include "core/task_tracker.hpp"
#include "routing/types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace corvane::core {
class AsyncSemaphore;
}

namespace corvane::routing {

// State after one probe outcome, the record's counters already updated.
// S = successes_to_healthy, F = failures_to_unhealthy.
HealthState next_health_state(HealthState current, bool success, std::uint32_t consecutive_successes,
                              std::uint32_t consecutive_failures, const HealthSettings& settings) noexcept;

// One transition each, under the member's write lock.
void record_probe_success(UpstreamMember& member, std::chrono::nanoseconds latency, const HealthSettings& settings);
void record_probe_failure(UpstreamMember& member, std::string error, const HealthSettings& settings);

// Connect latency, or the failure text ("timeout", or the system's text).
using ProbeOutcome = std::expected<std::chrono::nanoseconds, std::string>;
using ProbeFunction = std::function<boost::asio::awaitable<ProbeOutcome>(const ProbeTarget&)>;

// Opens a TCP connection to the target within its timeout and closes it at
// once without sending anything.
boost::asio::awaitable<ProbeOutcome> probe_tcp(const ProbeTarget& target);

// Longest pause or connect timeout a probe task waits for; longer intervals
// are cut to it so that the timer arithmetic cannot overflow.
inline constexpr std::chrono::hours kMaxProbeWait{24 * 365 * 100};

// interval x (1 + (2r - 1) x 0.2) for r in [0, 1), bounded by kMaxProbeWait.
std::chrono::nanoseconds probe_pause(std::chrono::nanoseconds interval, double r) noexcept;

// The probes of one generation: cancelling the set stops every task spawned
// into it, in its pause, waiting for a permit or in its connect, without a
// further record, in time linear in the tasks.
class HealthProbeSet {
public:
  // Its tasks are counted in `tasks` while they run, so that whoever stops
  // the set can wait for them; by default in a tracker of the set's own.
  explicit HealthProbeSet(core::TaskTracker tasks = {});
  void cancel();
  bool cancelled() const noexcept;
  // Tasks spawned into the set that have not ended yet.
  std::size_t running() const noexcept;

  struct State;  // shared with the tasks of the set
  const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
  std::shared_ptr<State> state_;
};

// How many threads run the executor's context: with one, the tasks need no
// strand of their own (and every completion of theirs one scheduler pass
// less); with more, or when unknown, each task gets its own strand.
enum class ProbeThreads : bool { Many, One };

// Spawns the probe tasks of one set a few members at a time, so that a caller
// who must hold something around each spawn (the context gate) can let go of
// it in between. One task per member, each on its own strand of the
// executor (unless one thread runs it all); the tasks of all of a spawner's calls share one semaphore of 10
// permits, which the set's cancel closes. A member without a probe target is
// never probed (its task ends at once) and keeps its initial state.
//
// Between calls the spawner holds nothing on the executor's context: what
// it made there goes with the tasks, or within the call that made it (the
// semaphore belongs to no context; its waiters go with their tasks). It
// may outlive the set object, whose shared state it holds; a call after the
// set's cancel spawns nothing.
class HealthProbeSpawner {
public:
  explicit HealthProbeSpawner(HealthProbeSet& set, ProbeFunction probe = probe_tcp,
                              ProbeThreads threads = ProbeThreads::Many);
  ~HealthProbeSpawner();
  HealthProbeSpawner(const HealthProbeSpawner&) = delete;
  HealthProbeSpawner& operator=(const HealthProbeSpawner&) = delete;
  void spawn(const boost::asio::any_io_executor& executor, std::span<const SharedMember> members);

private:
  std::shared_ptr<HealthProbeSet::State> set_;
  ProbeFunction probe_;
  std::shared_ptr<core::AsyncSemaphore> permits_;
  ProbeThreads threads_;
};

// All the members in one call.
void spawn_health_probes(const boost::asio::any_io_executor& executor, HealthProbeSet& set,
                         std::span<const SharedMember> members, ProbeFunction probe = probe_tcp,
                         ProbeThreads threads = ProbeThreads::Many);

}  // namespace corvane::routing
