#include "admin/auth.hpp"

#include "log/log.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>

namespace corvane::admin {

namespace {

constexpr std::string_view kServerTarget = "corvane_admin::server";

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    std::random_device rd;
    seed = (std::uint64_t{rd()} << 32) ^ rd();
  }
  return seed;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The decoded bytes of a Basic credential, wiped (spare room included)
// whatever the outcome.
class WipedBytes {
public:
  explicit WipedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~WipedBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.capacity()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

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

std::size_t AuthFailureTable::SeededHash::operator()(const boost::asio::ip::address& a) const noexcept {
  std::array<unsigned char, 8 + 1 + 16> buf{};
  std::memcpy(buf.data(), &seed, 8);
  std::size_t n = 9;
  if (a.is_v4()) {
    buf[8] = 4;
    const auto b = a.to_v4().to_bytes();
    std::memcpy(buf.data() + 9, b.data(), b.size());
    n += b.size();
  } else {
    buf[8] = 6;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(buf.data() + 9, b.data(), b.size());
    n += b.size();
  }
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

AuthFailureTable::AuthFailureTable() : entries_(0, SeededHash{random_seed()}) {}

AuthFailureTable::Lock::Lock(AuthFailureTable& table)
    : table_(table), lock_(table.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (table_.poisoned_) {
    CORVANE_EVENT(log::Level::Warn, kServerTarget,
                  "auth failure limiter was poisoned; clearing it: poisoned lock: another task failed inside");
    table_.entries_.clear();
    table_.poisoned_ = false;
  }
}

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
  return value->substr(space + 1);
}

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) {
        OPENSSL_cleanse(out.data(), out.capacity());
        return std::nullopt;  // data after padding
      }
      v[k] = base64_value(c);
      if (v[k] < 0) {
        OPENSSL_cleanse(out.data(), out.capacity());
        return std::nullopt;
      }
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that padding leaves over must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      OPENSSL_cleanse(out.data(), out.capacity());
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

bool check_admin_auth(const Headers& headers, const AdminAuthSettings& settings) {
  if (settings.bearer_token) {
    const auto value = authorization_param(headers, "Bearer");
    if (!value) return false;
    return core::constant_time_equal(*value, settings.bearer_token->expose());
  }
  if (settings.basic_user && settings.basic_password) {
    const auto value = authorization_param(headers, "Basic");
    if (!value) return false;
    auto decoded = decode_base64_strict(*value);
    if (!decoded) return false;
    const WipedBytes bytes(std::move(*decoded));
    const auto text = bytes.view();
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const bool user_ok = core::constant_time_equal(text.substr(0, colon), *settings.basic_user);
    const bool password_ok = core::constant_time_equal(text.substr(colon + 1), settings.basic_password->expose());
    return user_ok & password_ok;
  }
  return false;
}

std::optional<Clock::duration> auth_block_remaining(AuthFailureTable& table, const boost::asio::ip::address& ip,
                                                    Clock::time_point now) {
  AuthFailureTable::Lock lock(table);
  const auto it = lock.entries().find(ip);
  if (it == lock.entries().end() || !it->second.blocked_until || *it->second.blocked_until < now)
    return std::nullopt;
  return *it->second.blocked_until - now;
}

void record_auth_failure(AuthFailureTable& table, const boost::asio::ip::address& ip, Clock::time_point now) {
  AuthFailureTable::Lock lock(table);
  auto& map = lock.entries();
  auto expired = [&](const AuthFailureEntry& e) {
    return !e.window_start || now - *e.window_start >= kAuthFailureWindow;
  };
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
  auto& e = map[ip];
  if (expired(e)) {
    e.window_start = now;
    e.failures = 0;
  }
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
  return secs == std::numeric_limits<std::uint64_t>::max() ? secs : secs + 1;
}

}  // namespace corvane::admin
