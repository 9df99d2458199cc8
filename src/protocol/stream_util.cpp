#include "protocol/stream_util.hpp"

namespace corvane::protocol {

core::awaitable<core::IoResult<std::uint8_t>> read_u8(core::ProxyStream& s) {
  std::byte b{};
  auto r = co_await core::read_exact(s, core::ByteSpan(&b, 1));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return static_cast<std::uint8_t>(b);
}

core::awaitable<core::IoResult<std::optional<std::uint8_t>>> read_u8_or_eof(core::ProxyStream& s) {
  std::byte b{};
  auto n = co_await s.read_some(core::ByteSpan(&b, 1));
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return std::optional<std::uint8_t>{};
  co_return std::optional<std::uint8_t>{static_cast<std::uint8_t>(b)};
}

core::awaitable<core::IoResult<void>> write_all_flush(core::ProxyStream& s, core::ConstByteSpan bytes) {
  auto w = co_await core::write_all(s, bytes);
  if (!w) co_return w;
  co_return co_await s.flush();
}

}  // namespace corvane::protocol
