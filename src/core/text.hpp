#pragma once
// Small text helpers shared by the address, URI, configuration and protocol
// readers: UTF-8, Unicode white space, integer parsing.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One step of a strict UTF-8 decoder (no overlongs, no surrogates, at most
// U+10FFFF). An invalid step names the maximal prefix of a valid sequence,
// so a scan that advances by `len` always moves on.
struct Utf8Step {
  bool ok;
  std::size_t len;  // valid: code point length; invalid: bytes to skip
  bool incomplete;  // invalid because the input ended inside a sequence
  char32_t cp;
};
Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept;
// The Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept;

// nullopt when `bytes` is valid UTF-8; otherwise the decoder's description:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes); }

// Decodes `bytes`, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Splits at runs of Unicode white space (the text is valid UTF-8); no empty
// pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// Unsigned parse in `radix` (10 or 16), one optional leading "+", digits only.
// Errors: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max, unsigned radix = 10);

bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
std::string to_lower_ascii(std::string_view text);

}  // namespace corvane::core
