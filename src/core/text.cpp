/*
 * Builds validation, lossy decoding, splitting and trimming on one strict decoder step, so they
 * agree on where each sequence starts and ends. Scans advance by the step's length, which is at
 * least 1 even for bad bytes, so they terminate. Splitting and trimming return views into the
 * caller's text, which must outlive them. Number parsing and the case helpers work on single ASCII
 * bytes and ignore the locale.
 */
#include "core/text.hpp"

#include <fmt/format.h>

namespace corvane::core {

// The index must be below s.size(), since the lead byte is read unchecked. The lead byte gives the
// number of continuation bytes and the first payload bits; each continuation adds six more. For E2
// 82 AC the value goes 0x02, 0x82, 0x20AC, with length 3.
Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {true, 1, false, c};
  std::size_t need = 0;
  // Bounds for the first continuation byte only; the lead bytes E0, ED, F0 and F4 narrow them to
  // shut out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF.
    return {false, 1, false, 0};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The bytes before k were good, so they form the skipped prefix: E2 82 at the end of the text
    // gives length 2, incomplete.
    if (i + k >= s.size()) return {false, k, true, 0};
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    // The offending byte is left out of the length, so the next step reads it afresh: in E2 41 one
    // byte is skipped and the "A" survives.
    if (d < l || d > h) return {false, k, false, 0};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {true, need + 1, false, cp};
}

bool is_unicode_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the white-space code point at i, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto st = utf8_step(s, i);
  if (!st.ok) return 0;
  return is_unicode_space(st.cp) ? st.len : 0;
}

// Length of the white-space code point that ends at `end`, 0 when none.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Three bytes are enough, because the highest space accepted is U+3000, encoded as E3 80 80.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    auto c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    auto st = utf8_step(s, start);
    // The length must match exactly: a space followed by a stray 0x80 decodes to length 1, not 2,
    // so it does not count as ending here.
    if (st.ok && st.len == len && is_unicode_space(st.cp)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto st = utf8_step(bytes, i);
    if (!st.ok) {
      if (st.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.len, i);
    }
    i += st.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto st = utf8_step(bytes, i);
    if (st.ok) {
      out.append(bytes.substr(i, st.len));
    } else {
      // U+FFFD in UTF-8. It takes three bytes, so the result can outgrow the reserved size when
      // short invalid sequences are replaced.
      out.append("\xEF\xBF\xBD");
    }
    i += st.len;
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means no piece is open; otherwise this is where the current piece began.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t sp = space_at(text, i);
    if (sp > 0) {
      if (start != std::string_view::npos) {
        out.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += sp;
    } else {
      if (start == std::string_view::npos) start = i;
      auto st = utf8_step(text, i);
      i += st.len;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t sp = space_at(text, b);
    if (sp == 0) break;
    b += sp;
  }
  std::size_t e = text.size();
  // Stopping at b keeps the ends from crossing: text that is all white space gives an empty view.
  while (e > b) {
    std::size_t sp = space_before(text, e);
    if (sp == 0) break;
    e -= sp;
  }
  return text.substr(b, e - b);
}

std::string_view trim_start(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t sp = space_at(text, b);
    if (sp == 0) break;
    b += sp;
  }
  return text.substr(b);
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max, unsigned radix) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" is a bad digit, while empty text has its own error above.
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char ch : digits) {
    unsigned d = 0;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (radix == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::unexpected(std::string("invalid digit found in string"));
    }
    // Tested before multiplying, so value never passes max. With max 255 and radix 10, "256"
    // reaches value 25 and digit 6: 25 > 249 / 10 = 24, refused. For "255" the limit is 250 / 10 =
    // 25, accepted.
    if (value > (max - d) / radix) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * radix + d;
  }
  return value;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace corvane::core
