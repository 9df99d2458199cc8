#pragma once
// Text helpers shared by the wire protocols: UTF-8 checks and lossy decoding,
// Unicode white space, and unsigned integer parsing with the standard error
// texts ("cannot parse integer from empty string", ...).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol {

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
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max,
                                                         unsigned radix = 10);
inline std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
  auto v = parse_unsigned(text, 0xFFFF);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
std::string to_lower_ascii(std::string_view text);

}  // namespace corvane::protocol
