#include "core/memory_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>

namespace corvane::core {

bool TrimTrigger::look(std::uint64_t ended, std::uint64_t open) noexcept {
  // A counter that went back (a new owner) starts the count again.
  if (ended < at_look_ || ended < at_trim_) at_trim_ = at_look_ = ended;
  const std::uint64_t since_trim = ended - at_trim_;
  const std::uint64_t since_look = ended - at_look_;
  at_look_ = ended;
  peak_open_ = std::max(peak_open_, open);
  // A burst shorter than one look is not seen at its peak: as many were
  // open at once as ended since, at most.
  const std::uint64_t peak = std::max(peak_open_, since_trim);
  const bool due =
      since_trim >= min_ended_ && since_look < std::max<std::uint64_t>(min_ended_ / 4, 1) && open <= peak / 2;
  if (due) {
    at_trim_ = ended;
    peak_open_ = open;
  }
  return due;
}

void give_back_freed_memory() noexcept {
#if defined(__GLIBC__)
  static std::atomic<unsigned> wanted{0};
  if (wanted.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  for (unsigned seen = 1;;) {
    ::malloc_trim(0);
    if (wanted.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return;
    seen = 1;
    wanted.store(1, std::memory_order_release);
  }
#endif
}

}  // namespace corvane::core
