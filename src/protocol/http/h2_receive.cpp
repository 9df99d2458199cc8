#include "protocol/http/h2_receive.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace corvane::protocol::http {

std::shared_ptr<std::byte[]> h2_page_buffer(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return std::shared_ptr<std::byte[]>(static_cast<std::byte*>(p), [n](std::byte* b) { ::munmap(b, n); });
}

std::span<std::byte> H2ReceiveAccount::next_read() {
  buf_.reset();
  copy_all_ = false;
  if (bulk_) {
    for (auto& b : pool_) {
      if (b.use_count() == 1) {
        buf_ = b;
        break;
      }
    }
    if (!buf_ && pool_.size() < kPoolBuffers) buf_ = pool_.emplace_back(h2_page_buffer(kLargeRead));
    size_ = kLargeRead;
  } else {
    pool_.clear();
    if (!small_) small_ = std::make_shared_for_overwrite<std::byte[]>(kSmallRead);
    if (small_.use_count() == 1) buf_ = small_;
    size_ = kSmallRead;
  }
  if (!buf_) {
    // Every buffer that may be viewed is pinned by unread bytes: this read
    // goes into the spare and its payloads are all copied out, so the
    // spare is never pinned and the read buffers a connection holds stay
    // bounded, however its readers stall. (From the allocator: unmapping
    // costs every thread a TLB flush.)
    if (!spare_ || spare_.use_count() > 1) spare_ = std::make_shared_for_overwrite<std::byte[]>(kLargeRead);
    buf_ = spare_;
    copy_all_ = true;
  }
  return {buf_.get(), size_};
}

void H2ReceiveAccount::read_done(std::size_t n) {
  if (n >= size_ / 2) {
    bulk_ = true;
    short_reads_ = 0;
  } else if (bulk_ && ++short_reads_ >= 16) {
    bulk_ = false;
  }
}

void H2ReceiveAccount::trim() {
  std::erase_if(pool_, [this](const auto& b) { return b.use_count() == 1 || (b == buf_ && b.use_count() == 2); });
  if (spare_ != buf_) spare_.reset();
  bulk_ = false;
  short_reads_ = 0;
  // The pending read's buffer holds nothing yet (no slice points into a
  // buffer before its read completes): its pages go back; touched again,
  // they come back zeroed.
  if (buf_) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buf_.get());
    const std::uintptr_t from = (begin + page - 1) / page * page;
    const std::uintptr_t to = (begin + size_) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

bool H2ReceiveAccount::keep(std::shared_ptr<std::deque<H2InSlice>> in, const std::byte* data, std::size_t len,
                            bool in_buffer) {
  held_ += len;
  peak_held_ = std::max(peak_held_, held_);
  if (in_buffer) {
    auto it = std::find_if(touched_.begin(), touched_.end(), [&](const Touched& t) { return t.in == in; });
    if (it == touched_.end()) it = touched_.insert(touched_.end(), Touched{in, in->size(), 0});
    it->bytes += len;
    in->push_back(H2InSlice{buf_, data, len, 0});
  } else {
    append_copy(*in, data, len);
  }
  if (held_ > budget_) {
    withheld_ += len;
    return false;
  }
  return true;
}

void H2ReceiveAccount::end_read() {
  for (auto& t : touched_) {
    if (!copy_all_ && t.bytes * kPinShare >= size_) continue;
    // A small share: copied out, so this buffer is not held by it.
    auto& in = *t.in;
    std::vector<H2InSlice> viewed(in.begin() + static_cast<std::ptrdiff_t>(t.first), in.end());
    in.erase(in.begin() + static_cast<std::ptrdiff_t>(t.first), in.end());
    for (const auto& v : viewed) append_copy(in, v.data, v.size);
  }
  touched_.clear();
}

void H2ReceiveAccount::append_copy(std::deque<H2InSlice>& in, const std::byte* data, std::size_t len) {
  while (len > 0) {
    if (in.empty() || in.back().room == 0) {
      const std::size_t cap = std::max(kCopyChunk, len);
      auto chunk = std::make_shared_for_overwrite<std::byte[]>(cap);
      const std::byte* at = chunk.get();
      in.push_back(H2InSlice{std::move(chunk), at, 0, cap});
    }
    auto& s = in.back();
    const std::size_t k = std::min(len, s.room);
    std::memcpy(const_cast<std::byte*>(s.data) + s.size, data, k);
    s.size += k;
    s.room -= k;
    data += k;
    len -= k;
  }
}

std::size_t H2ReceiveAccount::taken(std::size_t n) {
  held_ -= std::min(held_, n);
  const std::size_t back = std::min(withheld_, n);
  withheld_ -= back;
  return back;
}

std::size_t H2ReceiveAccount::drop(std::deque<H2InSlice>& in) {
  std::size_t n = 0;
  for (const auto& s : in) n += s.size;
  in.clear();
  return taken(n);
}

}  // namespace corvane::protocol::http
