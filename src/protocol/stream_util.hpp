#pragma once
// Small stream steps shared by the handshakes.
//
// Included by the protocol sources only. GCC 12 reports
// -Wmismatched-new-delete for long Asio coroutines once their frame
// allocation is inlined; the frame's own operator new and delete are a
// matching pair, so the report is false and is silenced for these sources.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/stream.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::protocol {

// One byte; end of stream is "early eof" (unexpected end of file).
core::awaitable<core::IoResult<std::uint8_t>> read_u8(core::ProxyStream& s);
// One byte, or nullopt at end of stream.
core::awaitable<core::IoResult<std::optional<std::uint8_t>>> read_u8_or_eof(core::ProxyStream& s);
// Writes all of `bytes`, then flushes.
core::awaitable<core::IoResult<void>> write_all_flush(core::ProxyStream& s, core::ConstByteSpan bytes);

inline core::ConstByteSpan out_bytes(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}
inline core::ByteSpan in_bytes(std::span<std::uint8_t> v) { return {reinterpret_cast<std::byte*>(v.data()), v.size()}; }
inline std::string_view text_of(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace corvane::protocol
