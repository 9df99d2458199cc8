#pragma once
// Upstream schedulers: how a group chooses one member among candidates.

#include "routing/matcher.hpp"
#include "routing/types.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace corvane::routing {

struct RouterGroup;

// Every operation takes the group, the candidates (shared members in group
// order) and the request's context, and returns a member or null. `pick` and
// `preview` re-check each candidate's eligibility as they look at it, since
// probes change health concurrently; `pick_enabled` only asks for enabled.
class UpstreamScheduler {
public:
  virtual ~UpstreamScheduler() = default;
  virtual SharedMember pick(const RouterGroup& group, std::span<const SharedMember> candidates,
                            const RouteContext& ctx) = 0;
  virtual SharedMember pick_enabled(const RouterGroup& group, std::span<const SharedMember> candidates,
                                    const RouteContext& ctx) = 0;
  // The member shown in an explanation. Round-robin shows the member at its
  // cursor and leaves the cursor alone; the others choose as `pick` does (a
  // random group draws, least-connections moves its tie cursor), so an
  // explanation shows what a request at that moment could really get.
  virtual SharedMember preview(const RouterGroup& group, std::span<const SharedMember> candidates,
                               const RouteContext& ctx) = 0;
};

// Uniform integers in [0, n); none for n = 0.
class RandomSource {
public:
  virtual ~RandomSource() = default;
  virtual std::optional<std::size_t> next_index(std::size_t n) = 0;
};

// A fast per-thread generator seeded once per thread; draws are unbiased.
class ThreadRandomSource final : public RandomSource {
public:
  std::optional<std::size_t> next_index(std::size_t n) override;
};

// Per-thread non-cryptographic generator shared with the probe jitter.
std::uint64_t thread_random_u64() noexcept;
// Unbiased draw in [0, n), n > 0 (rejection of the short final interval).
std::uint64_t bounded_random(std::uint64_t n) noexcept;

class FirstAvailableScheduler final : public UpstreamScheduler {
public:
  SharedMember pick(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  SharedMember pick_enabled(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  SharedMember preview(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
};

class RoundRobinScheduler final : public UpstreamScheduler {
public:
  SharedMember pick(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  SharedMember pick_enabled(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  // Starts at the cursor's position and leaves the cursor where it is.
  SharedMember preview(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  std::uint64_t cursor() const noexcept { return cursor_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> cursor_{0};
};

class RandomScheduler final : public UpstreamScheduler {
public:
  explicit RandomScheduler(std::shared_ptr<RandomSource> source = std::make_shared<ThreadRandomSource>())
      : source_(std::move(source)) {}
  SharedMember pick(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  SharedMember pick_enabled(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  SharedMember preview(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;

private:
  std::shared_ptr<RandomSource> source_;
};

// Least `active` + `in_flight`; ties rotate by a cursor.
class LeastConnectionsScheduler final : public UpstreamScheduler {
public:
  SharedMember pick(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  SharedMember pick_enabled(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  SharedMember preview(const RouterGroup&, std::span<const SharedMember>, const RouteContext&) override;
  std::uint64_t tie_cursor() const noexcept { return tie_cursor_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> tie_cursor_{0};
};

// A new scheduler of the kind, with zeroed cursors or a fresh random source.
std::shared_ptr<UpstreamScheduler> make_scheduler(SchedulerKind kind);

}  // namespace corvane::routing
