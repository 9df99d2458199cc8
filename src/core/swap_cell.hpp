#pragma once
// A shared immutable value that readers load without blocking and writers
// replace whole. Readers keep what they loaded for as long as they need it;
// a replaced value is released with its last reader.

#include <atomic>
#include <memory>
#include <utility>

namespace corvane::core {

template <class T>
class SwapCell {
public:
  explicit SwapCell(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  std::shared_ptr<const T> load() const noexcept { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> next) noexcept {
    value_.store(std::move(next), std::memory_order_release);
  }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) noexcept {
    return value_.exchange(std::move(next), std::memory_order_acq_rel);
  }

private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace corvane::core
