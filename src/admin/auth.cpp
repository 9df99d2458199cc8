/*
 * Checks admin requests against one configured credential and keeps a table of failed attempts per
 * client address. The check functions find the Authorization header, split off its scheme and
 * compare the rest with the configured secret; they never touch the table. Linking the two is left
 * to the caller: auth_block_remaining tells whether an address is blocked, record_auth_failure
 * counts a miss and clear_auth_failures forgets the address. Table access goes through
 * AuthFailureTable::Lock, which holds the mutex for its whole lifetime.
 */
#include "admin/auth.hpp"

#include "protocol/http/basic_auth.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace corvane::admin {

namespace {

constexpr std::string_view kServerTarget = "corvane_admin::server";

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Fields of the other form stay unset; check_admin_auth picks the form by which fields are
// present.
AdminAuthSettings auth_settings_from(const config::AdminAuth& auth) {
  AdminAuthSettings s;
  if (const auto* bearer = std::get_if<config::AdminBearerAuth>(&auth)) {
    s.bearer_token = bearer->token;
  } else if (const auto* basic = std::get_if<config::AdminBasicAuth>(&auth)) {
    s.basic_user = basic->user;
    s.basic_password = basic->password;
  }
  return s;
}

// The leading 4 or 6 keeps the families apart, and only the bytes filled in are hashed: 5 for
// IPv4, 17 for IPv6. An IPv6 scope id is left out, which costs at most a collision, since equal
// addresses still hash alike.
std::size_t AuthFailureTable::SeededHash::operator()(const boost::asio::ip::address& a) const noexcept {
  std::array<std::uint8_t, 1 + 16> buf{};
  std::size_t n = 1;
  if (a.is_v4()) {
    buf[0] = 4;
    const auto b = a.to_v4().to_bytes();
    std::memcpy(buf.data() + 1, b.data(), b.size());
    n += b.size();
  } else {
    buf[0] = 6;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(buf.data() + 1, b.data(), b.size());
    n += b.size();
  }
  return static_cast<std::size_t>(core::seeded_hash(seed, std::span(buf).first(n)));
}

AuthFailureTable::AuthFailureTable() : entries_(0, SeededHash{core::random_hash_seed()}) {}

// Exceptions already in flight are counted on entry, so a Lock taken during unwinding does not
// mistake an older exception for one of its own.
AuthFailureTable::Lock::Lock(AuthFailureTable& table)
    : table_(table), lock_(table.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (table_.poisoned_) {
    CORVANE_EVENT(log::Level::Warn, kServerTarget,
                  "auth failure limiter was poisoned; clearing it: poisoned lock: another task failed inside");
    table_.entries_.clear();
    table_.poisoned_ = false;
  }
}

// This body runs before lock_ is released, so the mark is written under the mutex and the next
// holder sees it.
AuthFailureTable::Lock::~Lock() {
  // Left by an exception: the entries may be half-updated.
  if (std::uncaught_exceptions() > exceptions_) table_.poisoned_ = true;
}

std::size_t AuthFailureTable::size() {
  Lock lock(*this);
  return lock.entries().size();
}

std::optional<AuthFailureEntry> AuthFailureTable::entry(const boost::asio::ip::address& ip) {
  Lock lock(*this);
  const auto it = lock.entries().find(ip);
  if (it == lock.entries().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> authorization_param(const Headers& headers, std::string_view scheme) {
  const std::string* value = nullptr;
  // Only the first Authorization header counts; a later one is not tried even if the first is
  // unusable.
  for (const auto& [name, v] : headers) {
    if (ascii_iequal(name, "authorization")) {
      value = &v;
      break;
    }
  }
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return std::nullopt;
  }
  const auto space = value->find(' ');
  if (space == std::string::npos) return std::nullopt;
  if (!ascii_iequal(std::string_view(*value).substr(0, space), scheme)) return std::nullopt;
  // With scheme "Bearer", the value "bearer abc" has its space at index 6 and gives "abc". A
  // second space would stay in the result, and a value that ends at the space gives an empty
  // string, not nullopt.
  return value->substr(space + 1);
}

namespace {

bool bearer_matches(const Headers& headers, std::string_view token) {
  const auto value = authorization_param(headers, "Bearer");
  if (!value) return false;
  return core::constant_time_equal(*value, token);
}

bool basic_matches(const Headers& headers, std::string_view user, std::string_view password) {
  const auto value = authorization_param(headers, "Basic");
  if (!value) return false;
  auto decoded = protocol::http::base64_decode_strict(*value);
  if (!decoded) return false;
  // Declared after decoded, so it is destroyed first, while the string it refers to still exists.
  core::WipeOnExit wipe(*decoded);
  const std::string_view text = *decoded;
  // The first colon splits, so a password may hold colons: "bob:a:b" is user "bob" with password
  // "a:b".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const bool user_ok = core::constant_time_equal(text.substr(0, colon), user);
  const bool password_ok = core::constant_time_equal(text.substr(colon + 1), password);
  // Both comparisons have already run, and & joins them without a short circuit, so a wrong user
  // name does not skip the password check.
  return user_ok & password_ok;
}

}  // namespace

bool check_admin_auth(const Headers& headers, const AdminAuthSettings& settings) {
  if (settings.bearer_token) return bearer_matches(headers, settings.bearer_token->expose());
  if (settings.basic_user && settings.basic_password)
    return basic_matches(headers, *settings.basic_user, settings.basic_password->expose());
  // Settings with no credential, or with only half of the basic pair, refuse every request.
  return false;
}

bool check_admin_auth(const Headers& headers, const config::AdminAuth& auth) {
  if (const auto* bearer = std::get_if<config::AdminBearerAuth>(&auth))
    return bearer_matches(headers, bearer->token.expose());
  const auto& basic = std::get<config::AdminBasicAuth>(auth);
  return basic_matches(headers, basic.user, basic.password.expose());
}

std::optional<Clock::duration> auth_block_remaining(AuthFailureTable& table, const boost::asio::ip::address& ip,
                                                    Clock::time_point now) {
  AuthFailureTable::Lock lock(table);
  const auto it = lock.entries().find(ip);
  if (it == lock.entries().end() || !it->second.blocked_until || *it->second.blocked_until < now) return std::nullopt;
  return *it->second.blocked_until - now;
}

void record_auth_failure(AuthFailureTable& table, const boost::asio::ip::address& ip, Clock::time_point now) {
  AuthFailureTable::Lock lock(table);
  auto& map = lock.entries();
  auto expired = [&](const AuthFailureEntry& e) {
    return !e.window_start || now - *e.window_start >= kAuthFailureWindow;
  };
  // Only a new address can grow the table, so a known one skips this. Expired entries go first; if
  // none were expired, the entry with the oldest window makes room.
  if (map.size() >= kMaxAuthFailureEntries && !map.contains(ip)) {
    std::erase_if(map, [&](const auto& kv) { return expired(kv.second); });
    if (map.size() >= kMaxAuthFailureEntries) {
      auto oldest = map.begin();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second.window_start.value_or(now) < oldest->second.window_start.value_or(now)) oldest = it;
      }
      map.erase(oldest);
    }
  }
  // A new entry has no window start, so it counts as expired and opens its window here. The window
  // is fixed, not sliding: failures at 0, 10, 20, 30 and 40 s block until 70 s, a sixth at 45 s
  // moves that to 75 s, and one at 60 s starts again at a count of 1.
  auto& e = map[ip];
  if (expired(e)) {
    e.window_start = now;
    e.failures = 0;
  }
  // The count stops at its maximum, because wrapping to 0 would drop it below the threshold.
  if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  if (e.failures >= kAuthFailureThreshold) e.blocked_until = now + kAuthBlockDuration;
}

void clear_auth_failures(AuthFailureTable& table, const boost::asio::ip::address& ip) {
  AuthFailureTable::Lock lock(table);
  lock.entries().erase(ip);
}

std::uint64_t retry_after_seconds(Clock::duration remaining) noexcept {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  const auto secs = static_cast<std::uint64_t>(whole < 0 ? 0 : whole);
  // The cast above truncates, so adding one keeps a client from coming back early: 29.4 s gives
  // 30, and 0 s gives 1.
  return secs == std::numeric_limits<std::uint64_t>::max() ? secs : secs + 1;
}

}  // namespace corvane::admin
