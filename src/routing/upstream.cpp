#include "routing/upstream.hpp"

#include <random>

namespace corvane::routing {

namespace {

bool usable(const UpstreamMember& m) { return m.eligible(); }
bool enabled(const UpstreamMember& m) { return m.enabled; }

template <class Pred>
std::size_t count_if_members(std::span<const SharedMember> c, Pred pred) {
  std::size_t k = 0;
  for (const auto& m : c) {
    if (pred(*m)) ++k;
  }
  return k;
}

// The `index`-th candidate (from 0) that satisfies `pred`, or null.
template <class Pred>
SharedMember nth_member(std::span<const SharedMember> c, std::size_t index, Pred pred) {
  for (const auto& m : c) {
    if (!pred(*m)) continue;
    if (index == 0) return m;
    --index;
  }
  return nullptr;
}

template <class Pred>
SharedMember first_member(std::span<const SharedMember> c, Pred pred) {
  return nth_member(c, 0, pred);
}

template <class Pred>
SharedMember rotate_pick(std::atomic<std::uint64_t>& cursor, std::span<const SharedMember> c, Pred pred) {
  const std::size_t k = count_if_members(c, pred);
  if (k == 0) return nullptr;
  const std::uint64_t at = cursor.fetch_add(1, std::memory_order_relaxed);
  return nth_member(c, static_cast<std::size_t>(at % k), pred);
}

template <class Pred>
SharedMember random_pick(RandomSource& source, std::span<const SharedMember> c, Pred pred) {
  const std::size_t k = count_if_members(c, pred);
  auto i = source.next_index(k);
  if (!i) return nullptr;
  return nth_member(c, *i, pred);
}

std::uint64_t load_of(const UpstreamMember& m) {
  return m.active.load(std::memory_order_relaxed) + m.in_flight.load(std::memory_order_relaxed);
}

template <class Pred>
SharedMember least_pick(std::atomic<std::uint64_t>& tie_cursor, std::span<const SharedMember> c, Pred pred) {
  std::optional<std::uint64_t> least;
  for (const auto& m : c) {
    if (!pred(*m)) continue;
    const auto load = load_of(*m);
    if (!least || load < *least) least = load;
  }
  if (!least) return nullptr;
  auto tied = [&](const UpstreamMember& m) { return pred(m) && load_of(m) == *least; };
  const std::size_t t = count_if_members(c, tied);
  if (t == 0) return nullptr;
  const std::uint64_t at = tie_cursor.fetch_add(1, std::memory_order_relaxed);
  return nth_member(c, static_cast<std::size_t>(at % t), tied);
}

// xoshiro256**, seeded by splitmix64.
struct Xoshiro {
  std::uint64_t s[4];

  explicit Xoshiro(std::uint64_t seed) noexcept {
    for (auto& word : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

std::uint64_t fresh_seed() noexcept {
  try {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  } catch (...) {
    return 0x636f7276616e6521ULL;  // no entropy source: a fixed seed
  }
}

}  // namespace

std::uint64_t thread_random_u64() noexcept {
  thread_local Xoshiro gen(fresh_seed());
  return gen.next();
}

std::uint64_t bounded_random(std::uint64_t n) noexcept {
  // Reject the top partial interval so every residue is equally likely.
  const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % n + 1) % n;
  for (;;) {
    const std::uint64_t x = thread_random_u64();
    if (x <= limit) return x % n;
  }
}

std::optional<std::size_t> ThreadRandomSource::next_index(std::size_t n) {
  if (n == 0) return std::nullopt;
  return static_cast<std::size_t>(bounded_random(n));
}

SharedMember FirstAvailableScheduler::pick(const RouterGroup&, std::span<const SharedMember> c, const RouteContext&) {
  return first_member(c, usable);
}
SharedMember FirstAvailableScheduler::pick_enabled(const RouterGroup&, std::span<const SharedMember> c,
                                                   const RouteContext&) {
  return first_member(c, enabled);
}
SharedMember FirstAvailableScheduler::preview(const RouterGroup&, std::span<const SharedMember> c,
                                              const RouteContext&) {
  return first_member(c, usable);
}

SharedMember RoundRobinScheduler::pick(const RouterGroup&, std::span<const SharedMember> c, const RouteContext&) {
  return rotate_pick(cursor_, c, usable);
}
SharedMember RoundRobinScheduler::pick_enabled(const RouterGroup&, std::span<const SharedMember> c,
                                               const RouteContext&) {
  return rotate_pick(cursor_, c, enabled);
}
SharedMember RoundRobinScheduler::preview(const RouterGroup&, std::span<const SharedMember> c, const RouteContext&) {
  if (c.empty()) return nullptr;
  const std::uint64_t at = cursor_.load(std::memory_order_relaxed);
  for (std::size_t j = 0; j < c.size(); ++j) {
    const auto& m = c[static_cast<std::size_t>((at + j) % c.size())];
    if (usable(*m)) return m;
  }
  return nullptr;
}

SharedMember RandomScheduler::pick(const RouterGroup&, std::span<const SharedMember> c, const RouteContext&) {
  return random_pick(*source_, c, usable);
}
SharedMember RandomScheduler::pick_enabled(const RouterGroup&, std::span<const SharedMember> c, const RouteContext&) {
  return random_pick(*source_, c, enabled);
}
SharedMember RandomScheduler::preview(const RouterGroup&, std::span<const SharedMember> c, const RouteContext&) {
  return random_pick(*source_, c, usable);
}

SharedMember LeastConnectionsScheduler::pick(const RouterGroup&, std::span<const SharedMember> c, const RouteContext&) {
  return least_pick(tie_cursor_, c, usable);
}
SharedMember LeastConnectionsScheduler::pick_enabled(const RouterGroup&, std::span<const SharedMember> c,
                                                     const RouteContext&) {
  return least_pick(tie_cursor_, c, enabled);
}
SharedMember LeastConnectionsScheduler::preview(const RouterGroup&, std::span<const SharedMember> c,
                                                const RouteContext&) {
  return least_pick(tie_cursor_, c, usable);
}

std::shared_ptr<UpstreamScheduler> make_scheduler(SchedulerKind kind) {
  switch (kind) {
    case SchedulerKind::FirstAvailable: return std::make_shared<FirstAvailableScheduler>();
    case SchedulerKind::RoundRobin: return std::make_shared<RoundRobinScheduler>();
    case SchedulerKind::Random: return std::make_shared<RandomScheduler>();
    case SchedulerKind::LeastConnections: return std::make_shared<LeastConnectionsScheduler>();
  }
  return std::make_shared<RoundRobinScheduler>();
}

}  // namespace corvane::routing
