#pragma once
// A shared immutable value that readers load and writers replace whole.
// Readers keep what they loaded for as long as they need it; a replaced
// value is released with its last reader. A load never sees a half-written
// value and holds the cell only for a reference-count increment.
//
// The cell is a mutex around a shared_ptr rather than
// std::atomic<std::shared_ptr>: libstdc++ 12's load() releases its internal
// lock with relaxed ordering, so on weakly ordered machines a load racing a
// store can pair the new pointer with the old control block.

#include <memory>
#include <mutex>
#include <utility>

namespace corvane::core {

template <class T>
class SwapCell {
public:
  explicit SwapCell(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  std::shared_ptr<const T> load() const noexcept {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) noexcept { exchange(std::move(next)); }
  // The old value is released outside the lock (its destructor may be long).
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) noexcept {
    {
      std::lock_guard lock(mutex_);
      value_.swap(next);
    }
    return next;
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace corvane::core
