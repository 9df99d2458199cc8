#pragma once
// Giving freed memory back to the system after a burst.
//
// The allocator keeps the pages of what a connection freed: each worker
// thread's arena only shrinks from its top, so after many connections end
// the service stays as large as at their peak. A trim (glibc's
// malloc_trim) gives back every free page, but walks and locks each arena:
// it runs from the service context about once a second, and only when a
// burst has ended, never while connections keep coming and going.

#include <cstdint>

namespace corvane::core {

// When to trim: many connections ended since the last trim, few ended in
// the last look (the burst is over, not still churning), and what is open
// now is well below what was open since the last trim. Pure bookkeeping;
// its owner looks about once a second.
class TrimTrigger {
public:
  // Connections ended since the last trim before another is worth its walk.
  static constexpr std::uint64_t kMinEnded = 256;

  explicit TrimTrigger(std::uint64_t min_ended = kMinEnded) noexcept : min_ended_(min_ended) {}

  // One look: `ended` counts every connection that ended so far, `open`
  // those open now. True when a trim is due; counting then starts afresh.
  bool look(std::uint64_t ended, std::uint64_t open) noexcept;

private:
  std::uint64_t min_ended_;
  std::uint64_t at_trim_ = 0;    // `ended` at the last trim
  std::uint64_t at_look_ = 0;    // `ended` at the last look
  std::uint64_t peak_open_ = 0;  // the most open at a look since the last trim
};

// Gives the allocator's free memory back to the system; safe from any
// thread. Calls that come while one runs make it run once more, so what was
// freed meanwhile goes back too, and never two at once.
void give_back_freed_memory() noexcept;

}  // namespace corvane::core
