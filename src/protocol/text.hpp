#pragma once
// The wire protocols use the shared text helpers under their own namespace.

#include "core/text.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::protocol {

using core::iequals_ascii;
using core::is_valid_utf8;
using core::parse_unsigned;
using core::split_whitespace;
using core::to_lower_ascii;
using core::trim;
using core::trim_start;
using core::utf8_error;
using core::utf8_lossy;

// A 16-bit parse whose error is an owned text, as the protocol errors keep it.
inline std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
  auto v = core::parse_unsigned(text, 0xFFFF);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}

}  // namespace corvane::protocol
