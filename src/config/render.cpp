#include "config/read_error.hpp"

#include <algorithm>
#include <optional>

namespace corvane::config {
namespace {

constexpr std::string_view kMask = "****";

// Characters, not bytes: UTF-8 continuation bytes do not start a character.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t digits(std::size_t v) {
  std::size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

struct Place {
  std::size_t line = 0;        // 0-based
  std::size_t column = 0;      // 0-based, in characters
  std::size_t line_start = 0;  // byte offset
  std::size_t line_end = 0;    // byte offset of the line feed, or the end of the text
};

// A position at or past the end of the text belongs to the last line, after
// its last character; a text ending with a line feed has no empty line after it.
Place locate(std::string_view text, std::size_t index) {
  Place p;
  if (text.empty()) {
    p.column = index;
    return p;
  }
  const std::size_t safe = std::min(index, text.size() - 1);
  const std::size_t beyond = index - safe;
  const std::size_t nl = text.substr(0, safe).rfind('\n');
  p.line_start = nl == std::string_view::npos ? 0 : nl + 1;
  p.line = static_cast<std::size_t>(
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(p.line_start), '\n'));
  p.column = count_chars(text.substr(p.line_start, safe - p.line_start)) + beyond;
  const std::size_t end = text.find('\n', p.line_start);
  p.line_end = end == std::string_view::npos ? text.size() : end;
  return p;
}

// The line with every secret value on it replaced by the mask, and where the
// highlighted range lands in that shorter line.
struct Excerpt {
  std::string line;
  std::size_t column = 0;     // characters before the first caret
  std::size_t highlight = 0;  // carets
};

Excerpt masked_excerpt(std::string_view text, const Place& p, const SourceSpan& span,
                       std::span<const SourceSpan> secrets) {
  struct Cut {
    std::size_t begin, end;  // byte offsets in the text, within the line
  };
  std::vector<Cut> cuts;
  for (const auto& s : secrets) {
    const std::size_t b = std::max(s.begin, p.line_start);
    const std::size_t e = std::min(s.end, p.line_end);
    if (b < e) cuts.push_back({b, e});
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.begin < b.begin; });
  std::vector<Cut> merged;
  for (const auto& c : cuts) {
    if (!merged.empty() && c.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, c.end);
    } else {
      merged.push_back(c);
    }
  }

  Excerpt x;
  std::size_t pos = p.line_start;
  for (const auto& c : merged) {
    x.line.append(text.substr(pos, c.begin - pos));
    x.line.append(kMask);
    pos = c.end;
  }
  x.line.append(text.substr(pos, p.line_end - pos));

  // Offset in the text to offset in the masked line; an offset inside a
  // masked value lands on the mask's start (or its end, for a range's end).
  auto map = [&](std::size_t off, bool range_end) {
    std::ptrdiff_t delta = 0;
    for (const auto& c : merged) {
      if (off >= c.end) {
        delta += static_cast<std::ptrdiff_t>(c.end - c.begin) - static_cast<std::ptrdiff_t>(kMask.size());
        continue;
      }
      if (off > c.begin) {
        const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.begin - p.line_start) - delta);
        return range_end ? at + kMask.size() : at;
      }
      break;
    }
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(off - p.line_start) - delta);
  };
  const std::size_t from = std::min(span.begin, p.line_end);
  const std::size_t to = std::clamp(span.end, from, p.line_end);
  const std::size_t begin_at = map(from, false);
  const std::size_t end_at = std::max(map(to, true), begin_at);
  const std::size_t beyond = p.column - count_chars(text.substr(p.line_start, from - p.line_start));
  x.column = count_chars(std::string_view(x.line).substr(0, begin_at)) + beyond;
  // One caret per byte, up to the end of the (masked) line.
  const std::size_t room = x.line.size() > begin_at ? x.line.size() - begin_at : 0;
  x.highlight = std::min(end_at - begin_at, room);
  return x;
}

bool ends_uri_token(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

}  // namespace

std::vector<SourceSpan> uri_userinfo_spans(std::string_view text) {
  std::vector<SourceSpan> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) return out;
    const std::size_t start = sep + 3;
    std::size_t j = start;
    std::optional<std::size_t> at;
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t fragment = kNone;  // its first byte, while inside one
    std::vector<SourceSpan> token;
    int depth = 0;
    while (j < text.size() && !ends_uri_token(static_cast<unsigned char>(text[j])) && text.compare(j, 3, "://") != 0) {
      const char c = text[j];
      if (c == '\\') {  // an escape inside a TOML string: the next character belongs to the token
        j = std::min(j + 2, text.size());
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c == '@' && depth == 0) at = j;
      // A fragment (a ShadowsocksR prefix, kestal credentials) runs to the
      // end of its hop.
      if (c == '#' && depth == 0 && fragment == kNone) fragment = j + 1;
      if (c == '_' && depth == 0 && fragment != kNone && text.compare(j, 2, "__") == 0) {
        if (j > fragment) token.push_back(SourceSpan{fragment, j});
        fragment = kNone;
      }
      ++j;
    }
    if (fragment != kNone && j > fragment) token.push_back(SourceSpan{fragment, j});
    if (at && *at > start) token.push_back(SourceSpan{start, *at});
    // In order and apart, as the masking walks them.
    std::sort(token.begin(), token.end(), [](const SourceSpan& a, const SourceSpan& b) { return a.begin < b.begin; });
    for (const auto& t : token) {
      if (!out.empty() && t.begin <= out.back().end && out.back().end > start) {
        out.back().end = std::max(out.back().end, t.end);
      } else {
        out.push_back(t);
      }
    }
    from = start;
  }
}

std::string mask_uri_userinfo(std::string_view text) {
  const auto spans = uri_userinfo_spans(text);
  if (spans.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (const auto& s : spans) {
    out.append(text.substr(pos, s.begin - pos));
    out.append(kMask);
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string render_read_error(const ReadError& error, const SourceText* source) {
  std::string out;
  if (error.span && source) {
    const std::string_view text = source->text;
    const Place p = locate(text, error.span->begin);
    const std::size_t line_no = p.line + 1;
    const std::string gutter(digits(line_no) + 1, ' ');

    std::string line;
    std::size_t caret_column = p.column;
    std::size_t highlight = 0;
    bool masked = false;
    for (const auto& s : source->secrets) {
      if (s.begin < p.line_end && s.end > p.line_start) masked = true;
    }
    if (masked) {
      Excerpt x = masked_excerpt(text, p, *error.span, source->secrets);
      line = std::move(x.line);
      caret_column = x.column;
      highlight = x.highlight;
    } else {
      line = std::string(text.substr(p.line_start, p.line_end - p.line_start));
      // One caret per byte of the range, cut at the line's end: the room
      // is counted in bytes too, whatever characters stand before it.
      const std::size_t len = error.span->end > error.span->begin ? error.span->end - error.span->begin : 0;
      const std::size_t room = p.line_end > error.span->begin ? p.line_end - error.span->begin : 0;
      highlight = std::min(len, room);
    }

    out += "TOML parse error at line " + std::to_string(line_no) + ", column " + std::to_string(p.column + 1) + "\n";
    out += gutter + "|\n";
    out += std::to_string(line_no) + " | " + line + "\n";
    out += gutter + "|" + std::string(caret_column + 1, ' ');
    out += std::string(std::max<std::size_t>(highlight, 1), '^');
    out += "\n";
    out += error.message + "\n";
    if (!error.hint.empty()) out += error.hint + "\n";
    return out;
  }
  out += error.message + "\n";
  if (!error.key_path.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < error.key_path.size(); ++i) {
      if (i) out += '.';
      out += error.key_path[i];
    }
    out += "`\n";
  }
  if (!error.hint.empty()) out += error.hint + "\n";
  return out;
}

}  // namespace corvane::config
