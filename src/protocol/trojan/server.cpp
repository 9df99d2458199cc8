#include "protocol/trojan/server.hpp"

#include "protocol/stream_util.hpp"

namespace corvane::protocol::trojan {

namespace {

std::span<const std::uint8_t> view(core::ConstByteSpan b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

TrojanMismatch mismatch(std::span<const std::uint8_t> b) {
  TrojanMismatch m;
  if (b.size() >= kHashLineLen) m.delimiter = std::array<std::uint8_t, 2>{b[kHashLen], b[kHashLen + 1]};
  return m;
}

}  // namespace

core::awaitable<std::expected<TrojanAcceptOutcome, TrojanError>> accept_trojan(core::BufferedStream& in,
                                                                               std::string_view expected_hash) {
  for (;;) {
    const auto b = view(in.buffered());
    const TrojanPrefix prefix = classify_trojan_prefix(b);
    if (prefix == TrojanPrefix::NotTrojan) co_return mismatch(b);
    if (prefix == TrojanPrefix::HashCandidate) {
      if (!verify_trojan_hash(b.first(kHashLen), expected_hash)) co_return mismatch(b);
      break;
    }
    auto got = co_await in.fill_more();
    if (!got) co_return std::unexpected(TrojanError::from_io(std::move(got.error())));
    if (*got == 0) co_return std::unexpected(TrojanError::from_io(core::IoError::early_eof()));
  }

  for (;;) {
    auto decoded = read_trojan_request(view(in.buffered()), expected_hash);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    if (auto* request = std::get_if<TrojanRequest>(&*decoded)) {
      in.consume(request->length);
      co_return TrojanMatched{std::move(request->target)};
    }
    // The request is short, far below the buffer's capacity.
    auto filled = co_await in.fill_to(std::get<TrojanNeedMore>(*decoded).total);
    if (!filled) co_return std::unexpected(TrojanError::from_io(std::move(filled.error())));
  }
}

}  // namespace corvane::protocol::trojan
