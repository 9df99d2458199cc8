#pragma once
// Admin credentials (a bearer token or a basic user and password) and the
// limiter that blocks a client address after repeated failed checks.

#include "config/compiled.hpp"
#include "core/keyed_hash.hpp"
#include "core/secret.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::admin {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Exactly one form is set: a bearer token, or a user with a password.
struct AdminAuthSettings {
  std::optional<core::SecretString> bearer_token;
  std::optional<std::string> basic_user;
  std::optional<core::SecretString> basic_password;
};

AdminAuthSettings auth_settings_from(const config::AdminAuth& auth);

inline constexpr auto kAuthFailureWindow = std::chrono::seconds(60);
inline constexpr std::uint32_t kAuthFailureThreshold = 5;
inline constexpr auto kAuthBlockDuration = std::chrono::seconds(30);
inline constexpr std::size_t kMaxAuthFailureEntries = 4096;

struct AuthFailureEntry {
  std::optional<Clock::time_point> window_start;
  std::uint32_t failures = 0;
  std::optional<Clock::time_point> blocked_until;
};

// Failed checks per client IP address (the TCP peer's, port ignored; an
// IPv4 address and its IPv4-mapped IPv6 form are different keys).
class AuthFailureTable {
public:
  struct SeededHash {
    core::HashSeed seed;
    std::size_t operator()(const boost::asio::ip::address& a) const noexcept;
  };
  using Map = std::unordered_map<boost::asio::ip::address, AuthFailureEntry, SeededHash>;

  // The hash seed is drawn at random, so no client can predict collisions.
  AuthFailureTable();

  // The held lock. A previous holder that left by an exception leaves the
  // table suspect: it is then emptied (with a warning) before use.
  class Lock {
  public:
    explicit Lock(AuthFailureTable& table);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Map& entries() noexcept { return table_.entries_; }

  private:
    AuthFailureTable& table_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Entries, for tests and diagnostics.
  std::size_t size();
  std::optional<AuthFailureEntry> entry(const boost::asio::ip::address& ip);

private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Map entries_;
};

// The credentials text of the first Authorization header when its scheme
// word equals `scheme` (any letter case); nothing for a value with a byte
// outside visible ASCII and tab, or without a space.
std::optional<std::string> authorization_param(const Headers& headers, std::string_view scheme);

bool check_admin_auth(const Headers& headers, const AdminAuthSettings& settings);
bool check_admin_auth(const Headers& headers, const config::AdminAuth& auth);

// Time left of the address's block.
std::optional<Clock::duration> auth_block_remaining(AuthFailureTable& table, const boost::asio::ip::address& ip,
                                                    Clock::time_point now = Clock::now());
// Counts one failed check; the fifth within a window starts a block.
void record_auth_failure(AuthFailureTable& table, const boost::asio::ip::address& ip,
                         Clock::time_point now = Clock::now());
// A passing check forgets the address.
void clear_auth_failures(AuthFailureTable& table, const boost::asio::ip::address& ip);

// Retry-After for a block with `remaining` left: whole seconds plus one.
std::uint64_t retry_after_seconds(Clock::duration remaining) noexcept;

}  // namespace corvane::admin
