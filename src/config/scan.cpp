#include "config/scan.hpp"

#include <algorithm>
#include <array>

namespace corvane::config::detail {
namespace {

constexpr std::array<std::string_view, 13> kSecretKeys = {
    "token",       "secret",       "bearer",       "apikey",           "api_key",       "password",    "secret_ref",
    "credentials", "password_env", "bearer_token", "bearer_token_env", "auth_password", "auth_prefix",
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, unsigned long cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
public:
  explicit Scanner(std::string_view text) : s_(text) {}

  ScanResult run() {
    while (i_ < s_.size() && !r_.too_deep) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        header();
        skip_line();
      } else if (is_key_start(c)) {
        key_value(table_, table_depth_);
        skip_line();
      } else {
        skip_line();
      }
    }
    return std::move(r_);
  }

private:
  static bool is_key_start(char c) { return is_bare_key_char(c) || c == '"' || c == '\''; }

  bool at(std::string_view lit) const { return s_.substr(i_, lit.size()) == lit; }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // Blanks, line ends and comments, as they may stand between array elements.
  void skip_blanks_and_lines() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        skip_comment();
      } else {
        break;
      }
    }
  }

  void skip_comment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) ++i_;
  }

  // Counts one more level of nesting at `where`; false once past the limit.
  bool enter(std::size_t depth, std::size_t where) {
    if (depth > kMaxNesting) {
      if (!r_.too_deep) r_.too_deep = where;
      return false;
    }
    return true;
  }

  // One part of a key: bare, "basic" or 'literal'. Empty name and no
  // progress when nothing key-like stands here.
  bool simple_key(ScannedKey& out) {
    const std::size_t b = i_;
    if (i_ < s_.size() && s_[i_] == '"') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\n') {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          decode_escape(out.name);
        } else {
          out.name += s_[i_++];
        }
      }
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      ++i_;
    } else if (i_ < s_.size() && s_[i_] == '\'') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') out.name += s_[i_++];
      if (i_ >= s_.size() || s_[i_] != '\'') return false;
      ++i_;
    } else {
      while (i_ < s_.size() && is_bare_key_char(s_[i_])) out.name += s_[i_++];
      if (i_ == b) return false;
    }
    out.span = {b, i_};
    return true;
  }

  void decode_escape(std::string& out) {
    const char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        const std::size_t len = e == 'u' ? 4 : 8;
        unsigned long cp = 0;
        for (std::size_t k = 0; k < len; ++k) {
          if (i_ >= s_.size()) return;
          const int v = hex_value(s_[i_]);
          if (v < 0) return;
          cp = cp * 16 + static_cast<unsigned long>(v);
          ++i_;
        }
        append_utf8(out, cp);
        return;
      }
      default: out += e;
    }
  }

  // A dotted key; each part but the last opens a table one level deeper.
  bool key(std::vector<ScannedKey>& parts, std::size_t depth) {
    for (;;) {
      ScannedKey k;
      if (!simple_key(k)) return false;
      parts.push_back(std::move(k));
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == '.') {
        if (!enter(depth + parts.size(), i_)) return false;
        ++i_;
        skip_blanks();
        continue;
      }
      return true;
    }
  }

  void header() {
    const std::size_t b = i_;
    ++i_;
    const bool array = i_ < s_.size() && s_[i_] == '[';
    if (array) ++i_;
    skip_blanks();
    std::vector<ScannedKey> parts;
    const bool ok = key(parts, 0);
    std::vector<std::string> path;
    for (auto& p : parts) path.push_back(std::move(p.name));
    // Each part is a table; an array-of-tables entry is one level below its array.
    if (!enter(path.size() + (array ? 1 : 0), b)) return;
    table_ = path;
    table_depth_ = path.size() + (array ? 1 : 0);
    if (!ok) return;
    skip_blanks();
    if (!at(array ? "]]" : "]")) return;
    i_ += array ? 2 : 1;
    r_.headers.push_back({{b, i_}, array, std::move(path)});
  }

  void key_value(const std::vector<std::string>& table, std::size_t depth) {
    ScannedKeyValue kv;
    kv.table = table;
    if (!key(kv.key, depth)) return;
    skip_blanks();
    if (i_ >= s_.size() || s_[i_] != '=') return;
    ++i_;
    skip_blanks();
    const std::size_t vb = i_;
    std::vector<std::string> inner = table;
    for (const auto& k : kv.key) inner.push_back(k.name);
    value(inner, depth + kv.key.size());
    kv.value = {vb, i_};
    const std::string& name = kv.key.back().name;
    if ((is_secret_key(name) || looks_like_secret_key(name)) && i_ > vb) r_.secrets.push_back(kv.value);
    r_.pairs.push_back(std::move(kv));
  }

  // `depth` is the level of the value itself; an array or inline table
  // holds its elements one level further down.
  void value(const std::vector<std::string>& path, std::size_t depth) {
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    if (c == '"') {
      at("\"\"\"") ? multi_line_string('"') : single_line_string('"');
    } else if (c == '\'') {
      at("'''") ? multi_line_string('\'') : single_line_string('\'');
    } else if (c == '[') {
      array(path, depth);
    } else if (c == '{') {
      inline_table(path, depth);
    } else {
      scalar();
    }
  }

  void single_line_string(char q) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (q == '"' && s_[i_] == '\\') {
        i_ = std::min(i_ + 2, s_.size());
        continue;
      }
      if (s_[i_++] == q) return;
    }
  }

  void multi_line_string(char q) {
    i_ += 3;
    while (i_ < s_.size()) {
      if (q == '"' && s_[i_] == '\\') {
        i_ = std::min(i_ + 2, s_.size());
        continue;
      }
      if (at(q == '"' ? "\"\"\"" : "'''")) {
        // Up to two quotes may stand right before the closing three.
        std::size_t run = 0;
        while (i_ + run < s_.size() && s_[i_ + run] == q) ++run;
        i_ += run;
        return;
      }
      ++i_;
    }
  }

  void array(const std::vector<std::string>& path, std::size_t depth) {
    if (!enter(depth + 1, i_)) return;
    ++i_;
    while (i_ < s_.size() && !r_.too_deep) {
      skip_blanks_and_lines();
      if (i_ >= s_.size()) return;
      const char c = s_[i_];
      if (c == ']') {
        ++i_;
        return;
      }
      if (c == ',') {
        ++i_;
        continue;
      }
      const std::size_t before = i_;
      value(path, depth + 1);
      if (i_ == before) return;  // not a value: leave the rest to the parser
    }
  }

  void inline_table(const std::vector<std::string>& path, std::size_t depth) {
    if (!enter(depth + 1, i_)) return;
    ++i_;
    while (i_ < s_.size() && !r_.too_deep) {
      skip_blanks_and_lines();
      if (i_ >= s_.size()) return;
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        return;
      }
      if (c == ',') {
        ++i_;
        continue;
      }
      if (!is_key_start(c)) return;
      const std::size_t before = i_;
      key_value(path, depth);
      if (i_ == before) return;
    }
  }

  // Numbers, booleans and date-times. A local date-time may be written with a
  // space between date and time.
  void scalar() {
    auto stop = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#' ||
             c == '[' || c == '{' || c == '=' || c == '"' || c == '\'';
    };
    const std::size_t b = i_;
    while (i_ < s_.size() && !stop(s_[i_])) ++i_;
    const std::string_view tok = s_.substr(b, i_ - b);
    const bool date = tok.size() == 10 && is_digit(tok[0]) && tok[4] == '-' && tok[7] == '-';
    if (date && i_ + 1 < s_.size() && s_[i_] == ' ' && is_digit(s_[i_ + 1])) {
      ++i_;
      while (i_ < s_.size() && !stop(s_[i_])) ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  ScanResult r_;
  std::vector<std::string> table_;
  std::size_t table_depth_ = 0;
};

}  // namespace

namespace {

std::string lower_ascii(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

}  // namespace

bool is_secret_key(std::string_view name) {
  const std::string lower = lower_ascii(name);
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), lower) != kSecretKeys.end();
}

namespace {

// Edit distance, cut off above `limit`: enough to tell a slip of the
// finger from another word.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

bool looks_like_secret_key(std::string_view name) {
  if (is_known_config_key(name)) return false;
  const std::string lower = lower_ascii(name);
  constexpr std::string_view kParts[] = {"pass", "secret", "token", "key"};
  if (std::any_of(std::begin(kParts), std::end(kParts),
                  [&](std::string_view p) { return lower.find(p) != std::string::npos; })) {
    return true;
  }
  // A misspelt secret key that lost the telling part: `pasword`, `secert`.
  return std::any_of(kSecretKeys.begin(), kSecretKeys.end(),
                     [&](std::string_view k) { return edit_distance(lower, k, 2) <= 2; });
}

ScanResult scan_toml(std::string_view text) { return Scanner(text).run(); }

}  // namespace corvane::config::detail
