#include "routing/health.hpp"

#include "core/io_error.hpp"
#include "core/semaphore.hpp"
#include "log/log.hpp"
#include "routing/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace corvane::routing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr char kHealthTarget[] = "corvane_routing::health";
constexpr std::size_t kProbePermits = 10;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::uint32_t saturating_inc(std::uint32_t v) noexcept {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

std::chrono::nanoseconds bounded_wait(std::chrono::nanoseconds d) noexcept {
  const auto cap = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxProbeWait);
  if (d < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return d > cap ? cap : d;
}

double unit_random() noexcept { return static_cast<double>(thread_random_u64() >> 11) * 0x1.0p-53; }

}  // namespace

// ---- state machine ------------------------------------------------------

HealthState next_health_state(HealthState current, bool success, std::uint32_t successes, std::uint32_t failures,
                              const HealthSettings& s) noexcept {
  const bool enough_successes = successes >= s.successes_to_healthy;
  const bool enough_failures = failures >= s.failures_to_unhealthy;
  switch (current) {
    case HealthState::Unknown:
      if (success) return enough_successes ? HealthState::Healthy : HealthState::Unknown;
      return enough_failures ? HealthState::Unhealthy : HealthState::Suspect;
    case HealthState::Healthy:
      if (success) return HealthState::Healthy;
      return enough_failures ? HealthState::Unhealthy : HealthState::Suspect;
    case HealthState::Suspect:
      if (success) return enough_successes ? HealthState::Healthy : HealthState::Suspect;
      return enough_failures ? HealthState::Unhealthy : HealthState::Suspect;
    case HealthState::Unhealthy:
      // Always through Recovering, whatever S is.
      return success ? HealthState::Recovering : HealthState::Unhealthy;
    case HealthState::Recovering:
      if (success) return enough_successes ? HealthState::Healthy : HealthState::Recovering;
      return HealthState::Unhealthy;
    case HealthState::Disabled: return HealthState::Disabled;
  }
  return current;
}

void record_probe_success(UpstreamMember& member, std::chrono::nanoseconds latency, const HealthSettings& settings) {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(member.health_lock());
  auto& h = member.health_unlocked();
  h.consecutive_successes = saturating_inc(h.consecutive_successes);
  h.consecutive_failures = 0;
  h.last_probe_at = now;
  h.last_success_at = now;
  h.latency = latency;
  h.last_error.reset();
  h.state = next_health_state(h.state, true, h.consecutive_successes, h.consecutive_failures, settings);
}

void record_probe_failure(UpstreamMember& member, std::string error, const HealthSettings& settings) {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(member.health_lock());
  auto& h = member.health_unlocked();
  h.consecutive_failures = saturating_inc(h.consecutive_failures);
  h.consecutive_successes = 0;
  h.last_probe_at = now;
  h.last_failure_at = now;
  h.latency.reset();
  h.last_error = std::move(error);
  h.state = next_health_state(h.state, false, h.consecutive_successes, h.consecutive_failures, settings);
}

// ---- probe --------------------------------------------------------------

namespace {

std::string system_error_text(int err) {
  return core::IoError::from_error_code(boost::system::error_code(err, boost::system::system_category())).message();
}

// Where a non-blocking connect stands, asked again: 0 once it is made (or
// EISCONN), EALREADY while it is on its way, else the error it ended with.
int connect_again(int fd, const asio::ip::tcp::endpoint& ep) noexcept {
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return 0;
  return errno == EISCONN ? 0 : errno;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A connect to a near target (loopback, the local network) is mostly made or
// refused by the time the connect call returns, so the probe asks once more
// at once: then it is four system calls, with no reactor registration, no
// wait and no timer. Only a connect still on its way is waited for.
asio::awaitable<ProbeOutcome> probe_tcp(const ProbeTarget& target) {
  const auto& ep = target.address;
  FdCloser owned{::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (owned.fd < 0) co_return std::unexpected(system_error_text(errno));
  const auto started = std::chrono::steady_clock::now();
  int err = ::connect(owned.fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) err = connect_again(owned.fd, ep);
  auto ex = co_await asio::this_coro::executor;
  if (err != EALREADY && err != EINPROGRESS) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ::close(std::exchange(owned.fd, -1));  // at once, nothing sent
    // Done through the executor all the same, as a wait would be: a task
    // that never suspends would run the next permit holder's probe inside
    // its own, and so on down the queue, while nothing else on the thread
    // (a stop, the timers) got its turn.
    co_await asio::post(ex, asio::use_awaitable);
    if (err) co_return std::unexpected(system_error_text(err));
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  }

  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(ep.protocol(), owned.fd, ec);
  if (ec) co_return std::unexpected(core::IoError::from_error_code(ec).message());
  owned.fd = -1;  // the socket's now
  asio::steady_timer timer(ex);
  timer.expires_after(bounded_wait(target.timeout - (std::chrono::steady_clock::now() - started)));
  auto outcome = co_await (socket.async_wait(asio::socket_base::wait_write, use_tuple) || timer.async_wait(use_tuple));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (outcome.index() == 1) co_return std::unexpected(std::string("timeout"));
  if (auto [waited] = std::get<0>(outcome); waited)
    co_return std::unexpected(core::IoError::from_error_code(waited).message());
  err = connect_again(socket.native_handle(), ep);
  if (err == EALREADY || err == EINPROGRESS) err = ETIMEDOUT;  // writable yet not connected: not seen on Linux
  socket.close(ec);
  if (err) co_return std::unexpected(system_error_text(err));
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

std::chrono::nanoseconds probe_pause(std::chrono::nanoseconds interval, double r) noexcept {
  const double seconds = std::chrono::duration<double>(interval).count() * (1.0 + (2.0 * r - 1.0) * 0.2);
  const double cap = std::chrono::duration<double>(kMaxProbeWait).count();
  if (!(seconds > 0.0)) return std::chrono::nanoseconds::zero();
  if (seconds >= cap) return std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxProbeWait);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// ---- probe tasks --------------------------------------------------------

namespace {

// What cancelling the set needs to reach one task: the executor it runs on
// (its own strand, or a context that one thread runs) and the signal bound to
// its cancellation slot.
struct ProbeTaskControl {
  ProbeTaskControl(asio::any_io_executor ex, std::shared_ptr<HealthProbeSet::State> set);
  ~ProbeTaskControl();
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::shared_ptr<HealthProbeSet::State> set;
};

}  // namespace

struct HealthProbeSet::State {
  explicit State(core::TaskTracker t) : tracker(std::move(t)) {}
  core::TaskTracker tracker;
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> running{0};
  std::mutex mutex;
  std::vector<std::weak_ptr<ProbeTaskControl>> tasks;
  // The permits of the set's spawners, closed by the cancel: every task
  // waiting for one wakes in the same pass, however many there are.
  std::vector<std::weak_ptr<core::AsyncSemaphore>> permits;
  // The ended tasks' entries are swept out only once the list has doubled
  // since the last sweep, so that registering a task costs O(1) amortised.
  std::size_t sweep_at = kFirstSweep;
  static constexpr std::size_t kFirstSweep = 64;
};

namespace {

ProbeTaskControl::ProbeTaskControl(asio::any_io_executor ex, std::shared_ptr<HealthProbeSet::State> st)
    : executor(std::move(ex)), set(std::move(st)) {
  set->running.fetch_add(1, std::memory_order_relaxed);
}

ProbeTaskControl::~ProbeTaskControl() { set->running.fetch_sub(1, std::memory_order_relaxed); }

// A signal is only touched where its task runs.
void emit_on_strand(std::shared_ptr<ProbeTaskControl> task) {
  auto ex = task->executor;
  asio::post(ex, [task = std::move(task)] { task->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> run_health_probe(SharedMember member, HealthSettings settings,
                                       std::shared_ptr<HealthProbeSet::State> set,
                                       std::shared_ptr<core::AsyncSemaphore> permits, ProbeFunction probe,
                                       [[maybe_unused]] core::TaskTracker::Token counted) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!member->probe_target) co_return;
  const ProbeTarget target = *member->probe_target;
  auto stopped = [&] { return set->cancelled.load(std::memory_order_acquire); };

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (stopped()) co_return;
    pause.expires_after(probe_pause(settings.interval, unit_random()));
    co_await pause.async_wait(use_tuple);
    if (stopped()) co_return;

    // Held until the probe is done, also when the task ends early.
    auto permit = co_await permits->acquire();
    if (!permit) {
      // The set's cancel closes the permits, or cuts the wait itself.
      if (stopped() || permit.error() == core::AcquireError::Cancelled) co_return;
      CORVANE_EVENT(log::Level::Warn, kHealthTarget, "health probe semaphore closed",
                    log::field("error", core::fmt_acquire_error(permit.error())));
      co_return;
    }
    if (stopped()) co_return;

    ProbeOutcome outcome = co_await probe(target);
    if (stopped()) co_return;  // abandoned: nothing is recorded
    if (outcome) {
      record_probe_success(*member, *outcome, settings);
    } else {
      record_probe_failure(*member, std::move(outcome.error()), settings);
    }
  }
}

}  // namespace

HealthProbeSet::HealthProbeSet(core::TaskTracker tasks) : state_(std::make_shared<State>(std::move(tasks))) {}

void HealthProbeSet::cancel() {
  std::vector<std::shared_ptr<ProbeTaskControl>> live;
  std::vector<std::shared_ptr<core::AsyncSemaphore>> permits;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
    for (auto& weak : state_->tasks) {
      if (auto task = weak.lock()) live.push_back(std::move(task));
    }
    state_->tasks.clear();
    for (auto& weak : state_->permits) {
      if (auto sem = weak.lock()) permits.push_back(std::move(sem));
    }
    state_->permits.clear();
  }
  // The waiters for a permit first, all at once; then the pauses and
  // connects, one signal each.
  for (auto& sem : permits) sem->close();
  for (auto& task : live) emit_on_strand(std::move(task));
}

bool HealthProbeSet::cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

std::size_t HealthProbeSet::running() const noexcept { return state_->running.load(std::memory_order_relaxed); }

HealthProbeSpawner::HealthProbeSpawner(HealthProbeSet& set, ProbeFunction probe, ProbeThreads threads)
    : set_(set.state()),
      probe_(std::move(probe)),
      permits_(core::AsyncSemaphore::create(kProbePermits)),
      threads_(threads) {
  auto& state = *set_;
  bool late = false;
  {
    std::lock_guard lock(state.mutex);
    late = state.cancelled.load(std::memory_order_relaxed);
    if (!late) {
      std::erase_if(state.permits, [](const auto& w) { return w.expired(); });
      state.permits.push_back(permits_);
    }
  }
  if (late) permits_->close();
}

HealthProbeSpawner::~HealthProbeSpawner() = default;

void HealthProbeSpawner::spawn(const asio::any_io_executor& executor, std::span<const SharedMember> members) {
  const auto& permits = permits_;
  const auto& state = set_;
  // Cancelled before this step ran (a reload's steps may run after a stop
  // began): every task would only end at once.
  if (state->cancelled.load(std::memory_order_acquire)) return;
  for (const auto& member : members) {
    if (!member) continue;
    auto control = std::make_shared<ProbeTaskControl>(
        threads_ == ProbeThreads::One ? executor : asio::any_io_executor(asio::make_strand(executor)), state);
    auto slot = control->signal.slot();
    // Counted in the frame, so the count lasts until the task has ended.
    auto counted = state->tracker.track();
    asio::co_spawn(control->executor,
                   run_health_probe(member, member->health_settings, state, permits, probe_, std::move(counted)),
                   asio::bind_cancellation_slot(slot, [control](std::exception_ptr) {
                     // Nothing escapes a probe task; its end is its only result.
                   }));
    // Registered only once the slot is bound, so a concurrent cancel never
    // touches a signal that co_spawn is still connecting.
    bool late = false;
    {
      std::lock_guard lock(state->mutex);
      late = state->cancelled.load(std::memory_order_relaxed);
      if (!late) {
        if (state->tasks.size() >= state->sweep_at) {
          std::erase_if(state->tasks, [](const auto& w) { return w.expired(); });
          state->sweep_at = std::max(2 * state->tasks.size(), HealthProbeSet::State::kFirstSweep);
        }
        state->tasks.push_back(control);
      }
    }
    if (late) emit_on_strand(std::move(control));
  }
}

void spawn_health_probes(const asio::any_io_executor& executor, HealthProbeSet& set,
                         std::span<const SharedMember> members, ProbeFunction probe, ProbeThreads threads) {
  HealthProbeSpawner(set, std::move(probe), threads).spawn(executor, members);
}

}  // namespace corvane::routing
