#pragma once
// The received-bytes accounting of one HTTP/2 connection: the buffers its
// reads land in, how a stream keeps the DATA payloads it has not read yet,
// and how many bytes the connection holds for its streams.
//
// A payload is kept as a view of the read buffer (no copy) only when its
// stream's share of that read is large; smaller shares are copied into a
// chunk of the stream's own, so a buffer is never pinned by a few bytes.
// The pooled large read buffers come from the system's page allocator and
// go back to it when the connection is idle, so memory an idle connection
// no longer needs is returned, not kept by the allocator.
//
// Not synchronised: its owner calls it under the lock its streams' readers
// hold, apart from the read buffer choice, which only the reading
// coroutine makes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace corvane::protocol::http {

// Received payload bytes of one stream: a view into a read buffer of the
// driver (alive and not reused while a slice points into it), or into a
// chunk the bytes were copied to (`room` bytes free past the view).
struct H2InSlice {
  std::shared_ptr<std::byte[]> owner;
  const std::byte* data = nullptr;
  std::size_t size = 0;
  std::size_t room = 0;  // a copy chunk's free tail, right after the view
};

// A page-allocated buffer: freed, its memory goes back to the system.
std::shared_ptr<std::byte[]> h2_page_buffer(std::size_t n);

class H2ReceiveAccount {
public:
  // Read sizes: large while reads come full, small otherwise.
  static constexpr std::size_t kLargeRead = 256 * 1024;
  static constexpr std::size_t kSmallRead = 32 * 1024;
  // Large read buffers kept for reuse while none is pinned.
  static constexpr std::size_t kPoolBuffers = 16;
  // A stream's bytes of one read below this share of the read buffer are
  // copied out rather than viewed.
  static constexpr std::size_t kPinShare = 8;
  // The smallest chunk small payloads are copied into.
  static constexpr std::size_t kCopyChunk = 16 * 1024;

  // `budget`: the bytes held beyond which the connection-level window is
  // returned only as streams' bytes are taken.
  explicit H2ReceiveAccount(std::size_t budget) : budget_(budget) {}

  // ---- reading (the driver's read coroutine) ----
  // The buffer for the next read: a free pooled one (at most kPoolBuffers,
  // or the one small buffer), else the spare, whose payloads are all
  // copied out at end_read().
  std::span<std::byte> next_read();
  const std::shared_ptr<std::byte[]>& read_buffer() const noexcept { return buf_; }
  std::size_t read_size() const noexcept { return size_; }
  bool bulk() const noexcept { return bulk_; }
  // How much the read took: full reads keep large buffers in use, a run of
  // short ones goes back to small reads.
  void read_done(std::size_t n);
  // Gives back what an idle connection holds: free pooled buffers, and the
  // pages of the free buffer the pending read waits with. Reads go small.
  void trim();
  // Pooled buffers (with the pending read's) held now.
  std::size_t pooled() const noexcept { return pool_.size() + (small_ ? 1 : 0); }

  // ---- received payloads (under the owner's lock) ----
  // Keeps `len` payload bytes for a stream's queue. `in_buffer`: they lie
  // inside the current read buffer. Returns whether the connection-level
  // window for them may be returned now.
  // `in` is kept alive until end_read().
  bool keep(std::shared_ptr<std::deque<H2InSlice>> in, const std::byte* data, std::size_t len, bool in_buffer);
  // After the read's payloads: the streams' small shares of the read
  // buffer are copied out of it, and the next read's payloads begin.
  void end_read();
  // `n` bytes a reader took (or that were dropped): the connection-level
  // window that can be returned now.
  std::size_t taken(std::size_t n);
  // A stream's queue dropped whole.
  std::size_t drop(std::deque<H2InSlice>& in);

  std::size_t held() const noexcept { return held_; }
  // The most bytes held at once.
  std::size_t peak_held() const noexcept { return peak_held_; }
  std::size_t withheld() const noexcept { return withheld_; }

private:
  struct Touched {
    std::shared_ptr<std::deque<H2InSlice>> in;
    std::size_t first;  // index of the first slice of this read
    std::size_t bytes;
  };
  static void append_copy(std::deque<H2InSlice>& in, const std::byte* data, std::size_t len);

  std::size_t budget_;
  std::size_t held_ = 0;  // payload bytes kept for readers
  std::size_t peak_held_ = 0;
  std::size_t withheld_ = 0;  // connection window not returned yet

  std::vector<std::shared_ptr<std::byte[]>> pool_;
  std::shared_ptr<std::byte[]> small_;
  std::shared_ptr<std::byte[]> spare_;  // never left pinned (see next_read)
  std::shared_ptr<std::byte[]> buf_;    // the current read's
  bool copy_all_ = false;               // the current read is into the spare
  std::size_t size_ = 0;
  bool bulk_ = false;
  unsigned short_reads_ = 0;
  std::vector<Touched> touched_;
};

}  // namespace corvane::protocol::http
