#pragma once
// Each thread keeps a few freed byte buffers of the sizes it hands out most,
// so that a stream or relay direction that gives its buffer back whenever it
// waits (and so holds none while idle) takes one again without malloc, page
// faults or, for large buffers, mmap. Bounded per thread, not per user.

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace corvane::core {

template <class T>
class BufferCache {
public:
  static constexpr std::size_t kSizes = 4;
  static constexpr std::size_t kPerSize = 4;

  // A buffer of `size` elements, uninitialised; null when it cannot be had.
  static std::unique_ptr<T[]> take(std::size_t size) noexcept {
    for (auto& slot : local().slots) {
      if (slot.size == size && slot.count > 0) return std::move(slot.kept[--slot.count]);
    }
    try {
      return std::make_unique_for_overwrite<T[]>(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Keeps `buf` (of `size` elements) for the next take() on this thread, or
  // frees it.
  static void give(std::unique_ptr<T[]> buf, std::size_t size) noexcept {
    if (!buf) return;
    auto& cache = local();
    Slot* free_slot = nullptr;
    for (auto& slot : cache.slots) {
      if (slot.size == size) {
        if (slot.count < kPerSize) slot.kept[slot.count++] = std::move(buf);
        return;
      }
      if (slot.count == 0 && !free_slot) free_slot = &slot;
    }
    if (free_slot) {
      free_slot->size = size;
      free_slot->kept[free_slot->count++] = std::move(buf);
    }
  }

private:
  struct Slot {
    std::size_t size = 0;
    std::size_t count = 0;
    std::array<std::unique_ptr<T[]>, kPerSize> kept;
  };
  struct Local {
    std::array<Slot, kSizes> slots;
  };
  static Local& local() noexcept {
    thread_local Local cache;
    return cache;
  }
};

}  // namespace corvane::core
