#pragma once
// The native reverse servers as the admin views see them: each server's
// name, configured control address and live counters, published by the
// supervisor before the server starts.

#include "protocol/reverse/wire.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::admin {

// The per-server counters a native reverse server keeps.
using ReverseServerCounters = protocol::reverse::ReverseServerCounters;

struct ReverseServerStatus {
  std::shared_ptr<const std::string> name;
  std::string control_bind;  // as configured: a port 0 stays 0
  std::shared_ptr<const ReverseServerCounters> counters;
};

// One server's status copied at one moment.
struct ReverseServerSnapshot {
  std::string name;
  std::string control_bind;
  std::uint64_t active_control = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t pending_external = 0;
  std::uint64_t denied_bind = 0;
  std::uint64_t dropped_stream_limit = 0;
  std::uint64_t dropped_pending_limit = 0;
};

class ReverseRegistry {
public:
  // Stores the status under its name, replacing an earlier one.
  void register_status(ReverseServerStatus status);
  std::vector<ReverseServerSnapshot> snapshot() const;

  // Runs `f` under the write lock; an exception leaving it marks the lock
  // poisoned for good (tests use this to leave the mark).
  template <class F>
  void with_write_lock(F&& f) {
    Guard guard(*this, true);
    f();
  }

private:
  class Guard {
  public:
    Guard(const ReverseRegistry& r, bool write);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    const ReverseRegistry& registry_;
    bool write_;
    int exceptions_;
  };

  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  std::unordered_map<std::string, ReverseServerStatus> entries_;
};

inline void register_reverse_status(ReverseRegistry& registry, ReverseServerStatus status) {
  registry.register_status(std::move(status));
}
inline std::vector<ReverseServerSnapshot> snapshot_reverse_registry(const ReverseRegistry& registry) {
  return registry.snapshot();
}

}  // namespace corvane::admin
