#include "config/values.hpp"

#include "core/target_addr.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

namespace corvane::config {

namespace {

struct Range {
  char32_t lo, hi;
};

// The Unicode Alphabetic property, folded to the blocks that matter for a
// unit split: a letter anywhere in these ranges starts the unit part.
constexpr std::array<Range, 40> kAlphabetic{{
    {0x41, 0x5A},     {0x61, 0x7A},     {0xAA, 0xAA},     {0xB5, 0xB5},     {0xBA, 0xBA},     {0xC0, 0xD6},
    {0xD8, 0xF6},     {0xF8, 0x2C1},    {0x2C6, 0x2D1},   {0x2E0, 0x2E4},   {0x2EC, 0x2EC},   {0x2EE, 0x2EE},
    {0x345, 0x345},   {0x370, 0x374},   {0x376, 0x377},   {0x37A, 0x37D},   {0x37F, 0x37F},   {0x386, 0x386},
    {0x388, 0x3FF},   {0x400, 0x481},   {0x48A, 0x52F},   {0x531, 0x556},   {0x560, 0x588},   {0x5D0, 0x5EA},
    {0x620, 0x64A},   {0x671, 0x6D3},   {0x900, 0x963},   {0xE01, 0xE3A},   {0x10A0, 0x10FF}, {0x1100, 0x11FF},
    {0x1E00, 0x1FFF}, {0x2C00, 0x2DFF}, {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A},
}};

bool is_alphabetic(char32_t c) {
  if (c == 0x3F6) return false;  // GREEK REVERSED LUNATE EPSILON SYMBOL is a symbol
  for (const auto& r : kAlphabetic) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  auto v = core::parse_unsigned(s, std::numeric_limits<std::uint64_t>::max());
  if (!v) return std::nullopt;
  return *v;
}

bool is_loopback_ip(const core::IpAddr& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  auto v6 = ip.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) {
    auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return (v4.to_uint() >> 24) == 127;
  }
  return false;
}

bool valid_port(std::string_view s) { return core::parse_u16(s).has_value(); }

// Strict socket-address form: IPv4 ":" port, or "[" IPv6 "]" ":" port.
std::optional<core::IpAddr> socket_address_ip(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto host = text.substr(1, close - 1);
    if (!valid_port(text.substr(close + 2))) return std::nullopt;
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec || host.find('%') != std::string_view::npos) return std::nullopt;
    return core::IpAddr(v6);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !valid_port(text.substr(colon + 1))) return std::nullopt;
  boost::system::error_code ec;
  auto v4 = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return core::IpAddr(v4);
}

}  // namespace

std::chrono::nanoseconds to_nanos(const Duration& d) noexcept {
  constexpr std::uint64_t max_secs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (d.secs >= max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(d.secs)) + std::chrono::nanoseconds(d.nanos);
}

std::expected<Duration, std::string> parse_duration(std::string_view text) {
  const auto trimmed = core::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("empty duration"));

  std::size_t split = std::string_view::npos;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto step = core::utf8_step(trimmed, i);
    if (step.ok && is_alphabetic(step.cp)) {
      split = i;
      break;
    }
    i += step.len;
  }
  if (split == std::string_view::npos) {
    return std::unexpected(fmt::format("missing unit in duration: {}", trimmed));
  }
  const auto number = trimmed.substr(0, split);
  const auto unit = trimmed.substr(split);
  const auto n = parse_u64(number);
  if (!n) return std::unexpected(fmt::format("invalid duration value: {}", number));

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto scaled = [&](std::uint64_t factor, std::string_view u) -> std::expected<Duration, std::string> {
    if (*n > kMax / factor) return std::unexpected(fmt::format("duration overflow: {}{}", *n, u));
    return Duration{*n * factor, 0};
  };
  if (unit == "ns") return Duration{*n / 1'000'000'000, static_cast<std::uint32_t>(*n % 1'000'000'000)};
  if (unit == "us" || unit == "\u03bcs") {
    return Duration{*n / 1'000'000, static_cast<std::uint32_t>((*n % 1'000'000) * 1'000)};
  }
  if (unit == "ms") return Duration{*n / 1'000, static_cast<std::uint32_t>((*n % 1'000) * 1'000'000)};
  if (unit == "s") return Duration{*n, 0};
  if (unit == "m") return scaled(60, "m");
  if (unit == "h") return scaled(3'600, "h");
  if (unit == "d") return scaled(86'400, "d");
  return std::unexpected(fmt::format("unknown duration unit: {}", unit));
}

bool is_loopback_bind(std::string_view text) {
  if (auto ip = socket_address_ip(text)) return is_loopback_ip(*ip);
  if (auto ip = core::parse_ip_literal(text)) return is_loopback_ip(*ip);

  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string_view::npos) {
      if (close + 1 == text.size()) {
        host = text.substr(1, close - 1);
      } else if (text[close + 1] == ':' && valid_port(text.substr(close + 2))) {
        host = text.substr(1, close - 1);
      }
    }
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && colon != 0 && valid_port(text.substr(colon + 1))) {
      host = text.substr(0, colon);
    }
  }
  if (core::iequals_ascii(host, "localhost")) return true;
  if (auto ip = core::parse_ip_literal(host)) return is_loopback_ip(*ip);
  return false;
}

}  // namespace corvane::config
