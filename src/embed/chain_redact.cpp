#include "embed/chain_redact.hpp"

#include "uri/uri.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::embed {

namespace {

constexpr std::string_view kMaskedUserinfo = "****:****@";

// Segments at every "__" outside square brackets and curly braces.
std::vector<std::string_view> chain_segments(std::string_view text) {
  std::vector<std::string_view> out;
  int square = 0;
  int curly = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '[') {
      ++square;
    } else if (c == ']') {
      square = std::max(0, square - 1);
    } else if (c == '{') {
      ++curly;
    } else if (c == '}') {
      curly = std::max(0, curly - 1);
    } else if (c == '_' && square == 0 && curly == 0 && i + 1 < text.size() && text[i + 1] == '_') {
      out.push_back(text.substr(start, i - start));
      i += 2;
      start = i;
      continue;
    }
    ++i;
  }
  out.push_back(text.substr(start));
  return out;
}

std::string show_segment(std::string_view segment, const SegmentDisplay& display) {
  if (segment.empty()) return {};
  if (display) {
    if (auto shown = display(segment)) return std::move(*shown);
  }
  return redact_segment_text(segment);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

// The length of the Unicode White_Space character at `i` (UTF-8), 0 when
// none stands there.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  const std::uint32_t cp = (static_cast<std::uint32_t>(c) << 16) | (b(i + 1) << 8) | b(i + 2);
  switch (cp) {
    case 0xE19A80:  // U+1680
    case 0xE280A8:  // U+2028
    case 0xE280A9:  // U+2029
    case 0xE280AF:  // U+202F
    case 0xE2819F:  // U+205F
    case 0xE38080:  // U+3000
      return 3;
    default: break;
  }
  if (c == 0xE2 && b(i + 1) == 0x80 && b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) return 3;  // U+2000..U+200A
  return 0;
}

bool ends_token(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case '<':
    case '>':
    case '`': return true;
    default: return white_space_at(s, i) > 0;
  }
}

// The last '@' outside square brackets. Only a bracket that closes shields
// what it holds: an '[' left open (one inside a password) must not hide the
// '@' that ends the user information.
std::optional<std::size_t> last_userinfo_at(std::string_view text) {
  std::vector<std::size_t> open;
  std::vector<std::pair<std::size_t, std::size_t>> closed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') {
      open.push_back(i);
    } else if (text[i] == ']' && !open.empty()) {
      closed.emplace_back(open.back(), i);
      open.pop_back();
    }
  }
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] != '@') continue;
    const bool shielded =
        std::any_of(closed.begin(), closed.end(), [i](const auto& pair) { return pair.first < i && i < pair.second; });
    if (!shielded) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string redact_segment_text(std::string_view segment) {
  std::string_view suffix;
  if (const auto hash = segment.find('#'); hash != std::string_view::npos) {
    segment = segment.substr(0, hash);
    suffix = "#****";
  }
  if (segment.size() >= 7 && segment.starts_with("unix://")) return "unix://****" + std::string(suffix);

  std::string out;
  if (const auto sep = segment.find("://"); sep != std::string_view::npos) {
    const std::string_view after = segment.substr(sep + 3);
    if (const auto at = last_userinfo_at(after)) {
      out = std::string(segment.substr(0, sep)) + "://" + std::string(kMaskedUserinfo);
      out += after.substr(*at + 1);
    } else {
      out = std::string(segment);
    }
  } else if (const auto at = last_userinfo_at(segment)) {
    out = std::string(kMaskedUserinfo) + std::string(segment.substr(*at + 1));
  } else {
    out = std::string(segment);
  }
  out += suffix;
  return out;
}

std::string redact_chain_text(std::string_view text, const SegmentDisplay& display) {
  std::string out;
  bool first = true;
  for (std::string_view segment : chain_segments(text)) {
    if (!first) out += "__";
    first = false;
    out += show_segment(segment, display);
  }
  return out;
}

std::string redact_uris_in_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, sep + 3 - pos);
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_token(text, end)) ++end;
    const std::string_view token = text.substr(sep + 3, end - sep - 3);

    std::string_view front = token;
    std::string_view fragment;
    if (const auto hash = token.find('#'); hash != std::string_view::npos) {
      front = token.substr(0, hash);
      fragment = token.substr(hash);
    }
    if (const auto at = last_userinfo_at(front)) {
      out += kMaskedUserinfo;
      out += front.substr(*at + 1);
    } else {
      out += front;
    }
    if (!fragment.empty()) {
      if (fragment.find_first_of(":@") != std::string_view::npos) {
        out += "#****";
      } else {
        out += fragment;
      }
    }
    pos = end;
  }
}

std::string scrub_chain_credentials(std::string_view message, std::span<const ChainCredentials> chain) {
  std::vector<std::string> secrets;
  const auto add = [&](std::string_view s) {
    if (!s.empty()) secrets.emplace_back(s);
  };
  for (const auto& c : chain) {
    if (c.user) add(*c.user);
    if (c.password) add(*c.password);
    if (c.credential_text) {
      const std::string_view whole = *c.credential_text;
      add(whole);
      if (const auto colon = whole.find(':'); colon != std::string_view::npos) {
        add(whole.substr(0, colon));
        add(whole.substr(colon + 1));
      }
    }
  }
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string out(message);
  for (const auto& secret : secrets) {
    replace_all(out, secret, "****");
    const std::string encoded = uri::percent_encode_userinfo(secret);
    if (encoded != secret) replace_all(out, encoded, "****");
  }
  return out;
}

std::string redact_chain_message(std::string_view message, std::string_view raw, const SegmentDisplay& display) {
  std::string out(message);
  replace_all(out, raw, redact_chain_text(raw, display));
  // A message may quote one segment alone; longest first, so a segment that
  // holds another is replaced whole.
  std::vector<std::string_view> segments = chain_segments(raw);
  std::stable_sort(segments.begin(), segments.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view segment : segments) {
    if (segment.empty()) continue;
    const std::string shown = show_segment(segment, display);
    if (shown != segment) replace_all(out, segment, shown);
  }
  return redact_uris_in_text(out);
}

}  // namespace corvane::embed
