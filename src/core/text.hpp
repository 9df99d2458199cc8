#pragma once
// Small text parsers shared by the address and URI readers.

#include <cstdint>
#include <expected>
#include <string_view>

namespace corvane::core {

inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";

// Decimal unsigned 16-bit number, a leading "+" allowed; the error is the
// standard reason text of the failure.
constexpr std::expected<std::uint16_t, std::string_view> parse_u16(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(kIntEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(kIntInvalidDigit);
  // Left to right: an overflow is reported before a later bad digit.
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kIntInvalidDigit);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xffff) return std::unexpected(kIntTooLarge);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace corvane::core
