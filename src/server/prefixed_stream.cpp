#include "server/prefixed_stream.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstring>

namespace corvane::server {

core::awaitable<core::IoResult<std::size_t>> PrefixedStream::read_some(core::ByteSpan buf) {
  if (pos_ < prefix_.size()) {
    const std::size_t n = std::min(prefix_.size() - pos_, buf.size());
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->read_some(buf);
}

core::awaitable<core::IoResult<std::size_t>> PrefixedStream::write_some(core::ConstByteSpan buf) {
  co_return co_await inner_->write_some(buf);
}

core::awaitable<core::IoResult<void>> PrefixedStream::flush() { co_return co_await inner_->flush(); }

core::awaitable<core::IoResult<void>> PrefixedStream::shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace corvane::server
