#include "server/auth.hpp"

#include "log/log.hpp"

#include <exception>
#include <limits>
#include <random>

namespace corvane::server {

namespace {

// Process-wide reference point of the sweep times, fixed the first time a
// table is found full.
std::uint64_t nanos_since_reference(AuthReuseCache::Clock::time_point now) {
  static const AuthReuseCache::Clock::time_point reference = now;
  if (now <= reference) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - reference).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::size_t AuthReuseCache::KeyHash::operator()(const core::IpAddr& a) const noexcept {
  std::uint64_t h = seed;
  if (a.is_v4()) {
    for (auto b : a.to_v4().to_bytes()) h = mix(h ^ b);
    h = mix(h ^ 4);
  } else {
    for (auto b : a.to_v6().to_bytes()) h = mix(h ^ b);
    h = mix(h ^ 6);
  }
  return static_cast<std::size_t>(h);
}

// Holds the lock; recovers a table left by a failed operation, and marks
// the table when this operation itself unwinds.
class AuthReuseCache::Locked {
public:
  Locked(AuthReuseCache& c, const log::Context* context)
      : cache_(c), guard_(c.lock_), exceptions_(std::uncaught_exceptions()) {
    if (cache_.poisoned_) {
      CORVANE_EVENT_IN(context, log::Level::Warn, "corvane_server::accept",
                       "auth reuse cache was poisoned; clearing it: poisoned lock: another task failed inside");
      cache_.table_.clear();
      cache_.poisoned_ = false;
    }
  }
  ~Locked() {
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned_ = true;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

private:
  AuthReuseCache& cache_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

AuthReuseCache::AuthReuseCache(std::chrono::seconds reuse_timeout, NowFn now, std::size_t max_entries)
    : table_(0, KeyHash{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)}),
      max_entries_(max_entries),
      reuse_timeout_(reuse_timeout),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

std::optional<protocol::AuthReuseHit> AuthReuseCache::lookup(const core::IpAddr& client, const log::Context* log) {
  Locked locked(*this, log);
  auto it = table_.find(client);
  if (it == table_.end()) return std::nullopt;
  if (age(now_(), it->second.last_success) > reuse_timeout_) {
    table_.erase(it);
    return std::nullopt;
  }
  return protocol::AuthReuseHit{it->second.identity};
}

void AuthReuseCache::record(const core::IpAddr& client, const protocol::Identity& identity, const log::Context* log) {
  if (identity && identity->kind == protocol::ClientIdentity::Kind::Socks4UserId) return;
  insert(client, identity, log);
}

void AuthReuseCache::insert(const core::IpAddr& client, protocol::Identity identity, const log::Context* log) {
  Locked locked(*this, log);
  const auto now = now_();
  if (table_.size() >= max_entries_) {
    const std::uint64_t now_ns = nanos_since_reference(now);
    const std::uint64_t since = now_ns > last_sweep_ ? now_ns - last_sweep_ : 0;
    if (since >= static_cast<std::uint64_t>(AUTH_REUSE_SWEEP_INTERVAL.count())) {
      last_sweep_ = now_ns;
      std::erase_if(table_, [&](const auto& kv) { return age(now, kv.second.last_success) > reuse_timeout_; });
    }
  }
  if (table_.size() >= max_entries_ && !table_.contains(client)) {
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.last_success < oldest->second.last_success) oldest = it;
    }
    if (oldest != table_.end()) table_.erase(oldest);
  }
  table_.insert_or_assign(client, Entry{std::move(identity), now});
}

std::size_t AuthReuseCache::size() {
  Locked locked(*this, nullptr);
  return table_.size();
}

void AuthReuseCache::mark_poisoned() noexcept {
  std::lock_guard<std::mutex> g(lock_);
  poisoned_ = true;
}

std::shared_ptr<AuthReuseCache> new_auth_reuse_cache(std::uint64_t timeout_seconds) {
  const auto max_s = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  return std::make_shared<AuthReuseCache>(
      std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_seconds, max_s))));
}

}  // namespace corvane::server
