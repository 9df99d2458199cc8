#pragma once
// The access flag every module object carries. Methods hold it while the
// interpreter lock is released, so a second thread that touches the same
// object meanwhile is refused at once instead of racing the first one.
// Free of Python on purpose: the frame maps a refusal to RuntimeError.

#include <atomic>
#include <optional>
#include <utility>

namespace corvane::python {

class BorrowFlag {
public:
  // 0 free, n > 0 shared accesses in progress, -1 one exclusive access.
  bool try_share() noexcept {
    int n = state_.load(std::memory_order_relaxed);
    do {
      if (n < 0) return false;
    } while (!state_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void unshare() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() noexcept {
    int expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unexclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
  std::atomic<int> state_{0};
};

enum class BorrowKind { Shared, Exclusive };

// Holds one access for its lifetime; empty after a move.
class Borrow {
public:
  static std::optional<Borrow> take(BorrowFlag& flag, BorrowKind kind) noexcept {
    bool ok = kind == BorrowKind::Shared ? flag.try_share() : flag.try_exclusive();
    if (!ok) return std::nullopt;
    return Borrow(flag, kind);
  }

  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), kind_(other.kind_) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if (kind_ == BorrowKind::Shared) {
      flag_->unshare();
    } else {
      flag_->unexclusive();
    }
  }

private:
  Borrow(BorrowFlag& flag, BorrowKind kind) noexcept : flag_(&flag), kind_(kind) {}
  BorrowFlag* flag_;
  BorrowKind kind_;
};

// The refusal texts: what the caller wanted decides the wording.
constexpr const char* borrow_refusal_text(BorrowKind wanted) noexcept {
  return wanted == BorrowKind::Exclusive ? "Already borrowed" : "Already mutably borrowed";
}

}  // namespace corvane::python
