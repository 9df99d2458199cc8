#pragma once
// The source-address reuse table of a listener with credentials: a client
// address that authenticated recently is let in again without credentials
// until the reuse time-out passes.

#include "core/target_addr.hpp"
#include "protocol/inbound_auth.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace corvane::server {

inline constexpr std::size_t AUTH_REUSE_MAX_ENTRIES = 4096;
inline constexpr std::chrono::nanoseconds AUTH_REUSE_SWEEP_INTERVAL = std::chrono::seconds(30);

class AuthReuseCache final : public protocol::AuthReuseStore {
public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `now` replaces the monotonic clock (tests).
  explicit AuthReuseCache(std::chrono::seconds reuse_timeout, NowFn now = {},
                          std::size_t max_entries = AUTH_REUSE_MAX_ENTRIES);

  // The entry's identity while it is fresh (an entry exactly reuse_timeout
  // old still is); an expired entry is removed. A lookup never extends an
  // entry's life.
  std::optional<protocol::AuthReuseHit> lookup(const core::IpAddr& client, const log::Context* log = nullptr) override;
  // Stores or replaces the entry with the current time. A SOCKS4 user ID is
  // never recorded: it was checked without a password, and an entry lets
  // the address in through every protocol of the listener.
  void record(const core::IpAddr& client, const protocol::Identity& identity,
              const log::Context* log = nullptr) override;

  std::size_t size();
  // Marks the lock as abandoned by a failed operation; the next operation
  // clears the table (tests, and the unwinding guard).
  void mark_poisoned() noexcept;

private:
  struct Entry {
    protocol::Identity identity;
    Clock::time_point last_success;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const core::IpAddr& a) const noexcept;
  };
  class Locked;

  void insert(const core::IpAddr& client, protocol::Identity identity, const log::Context* log);
  Clock::duration age(Clock::time_point now, Clock::time_point then) const noexcept {
    return now > then ? now - then : Clock::duration::zero();
  }

  std::mutex lock_;
  bool poisoned_ = false;
  std::unordered_map<core::IpAddr, Entry, KeyHash> table_;
  std::size_t max_entries_;
  std::uint64_t last_sweep_ = 0;
  Clock::duration reuse_timeout_;
  NowFn now_;
};

std::shared_ptr<AuthReuseCache> new_auth_reuse_cache(std::uint64_t timeout_seconds);

}  // namespace corvane::server
