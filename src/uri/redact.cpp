#include "uri/redact.hpp"

#include "uri/uri.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::uri {

namespace {

constexpr std::string_view kMaskedUserinfo = "****:****@";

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

}  // namespace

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

}  // namespace corvane::uri
