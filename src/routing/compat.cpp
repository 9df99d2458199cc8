#include "routing/compat.hpp"

#include <fmt/format.h>

namespace corvane::routing {

namespace {

// Length of the Unicode white-space character starting at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  const std::size_t left = s.size() - i;
  if (c == 0xc2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  const unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) && c2 >= 0x80) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t space_before_end(std::string_view s) noexcept {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::size_t i = s.size() - n;
    if (space_at(s, i) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty()) {
    auto n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto n = space_before_end(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::string fmt_compat_rule_error(const CompatRuleError& e) {
  return fmt::format("invalid regex at line {}: {}", e.line, e.error);
}

std::expected<std::vector<SharedRegex>, CompatRuleError> parse_compat_rule_lines(std::string_view text) {
  std::vector<SharedRegex> out;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto re = compile_regex(line);
    if (!re) return std::unexpected(CompatRuleError{line_no, std::move(re.error())});
    out.push_back(std::move(*re));
  }
  return out;
}

}  // namespace corvane::routing
