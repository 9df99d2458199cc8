/*
 * Keeps the last published status of each reverse server and copies them all out on request.
 * Registration takes the shared mutex exclusively, snapshots take it shared, both through Guard. A
 * writer that leaves by an exception sets a mark that is never cleared: the entries are kept and
 * each later Guard logs a warning.
 */
#include "admin/reverse.hpp"

#include "log/log.hpp"

#include <exception>

namespace corvane::admin {

namespace {
constexpr std::string_view kReverseTarget = "corvane_admin::reverse";
constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";
}  // namespace

ReverseRegistry::Guard::Guard(const ReverseRegistry& r, bool write)
    : registry_(r), write_(write), exceptions_(std::uncaught_exceptions()) {
  if (write_)
    registry_.mutex_.lock();
  else
    registry_.mutex_.lock_shared();
  // Read after locking, so the mark left by an earlier writer is visible even with relaxed order.
  if (registry_.poisoned_.load(std::memory_order_relaxed)) {
    CORVANE_EVENT(log::Level::Warn, kReverseTarget,
                  write_ ? "reverse registry write lock was poisoned; recovering: {}"
                         : "reverse registry read lock was poisoned; recovering: {}",
                  log::field("message", kPoisonText));
  }
}

ReverseRegistry::Guard::~Guard() {
  // Readers do not set the mark, as they change nothing. It is stored before the unlock so that
  // the next holder sees it.
  if (write_ && std::uncaught_exceptions() > exceptions_) registry_.poisoned_.store(true);
  if (write_)
    registry_.mutex_.unlock();
  else
    registry_.mutex_.unlock_shared();
}

void ReverseRegistry::register_status(ReverseServerStatus status) {
  Guard guard(*this, true);
  // A status without a name is stored under the empty string, so two such servers replace each
  // other.
  const std::string key = status.name ? *status.name : std::string();
  entries_.insert_or_assign(key, std::move(status));
}

std::vector<ReverseServerSnapshot> ReverseRegistry::snapshot() const {
  Guard guard(*this, false);
  std::vector<ReverseServerSnapshot> out;
  out.reserve(entries_.size());
  // The map is unordered, so the order of the result is unspecified.
  for (const auto& [name, s] : entries_) {
    ReverseServerSnapshot snap;
    snap.name = name;
    snap.control_bind = s.control_bind;
    // Without counters the numbers stay 0. The lock covers the map, not the counters: each is
    // loaded on its own, so one snapshot can mix values from before and after an update.
    if (s.counters) {
      const auto& c = *s.counters;
      snap.active_control = c.active_control.load(std::memory_order_relaxed);
      snap.active_streams = c.active_streams.load(std::memory_order_relaxed);
      snap.pending_external = c.pending_external.load(std::memory_order_relaxed);
      snap.denied_bind = c.denied_bind.load(std::memory_order_relaxed);
      snap.dropped_stream_limit = c.dropped_stream_limit.load(std::memory_order_relaxed);
      snap.dropped_pending_limit = c.dropped_pending_limit.load(std::memory_order_relaxed);
    }
    out.push_back(std::move(snap));
  }
  return out;
}

}  // namespace corvane::admin
