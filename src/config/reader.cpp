#include "config/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace corvane::config::detail {
namespace {

struct CodeRange {
  char32_t lo, hi;
};

constexpr CodeRange kEscaped[] = {
#include "config/escape_ranges.inc"
};

bool is_escaped(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                    [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(kEscaped) && cp <= (it - 1)->hi;
}

// Decodes one UTF-8 sequence at s[i]; a malformed byte decodes as itself.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

template <class T>
Status read_unsigned(Ctx& c, const toml::node& item, T& out, std::string_view expected) {
  const auto* v = item.as_integer();
  if (!v) return std::unexpected(c.fail(invalid_type(item, expected)));
  const std::int64_t n = v->get();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
    return std::unexpected(
        c.fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected)));
  }
  out = static_cast<T>(n);
  return {};
}

// ---- match expressions
//
// Both shapes are tried on the item in place; nothing inside is reported, so
// these readers only say whether the shape fits. The kinds of value follow
// the plain value readers exactly.

bool match_expr(const toml::node& item, MatchExprConfig& out);

bool match_string(const toml::node& item, std::optional<std::string>& out) {
  const auto* s = item.as_string();
  if (!s) return false;
  out = s->get();
  return true;
}

bool match_port(const toml::node& item, std::uint16_t& out) {
  const auto* v = item.as_integer();
  if (!v || v->get() < 0 || v->get() > 65535) return false;
  out = static_cast<std::uint16_t>(v->get());
  return true;
}

bool match_port(const toml::node& item, std::optional<std::uint16_t>& out) {
  std::uint16_t p = 0;
  if (!match_port(item, p)) return false;
  out = p;
  return true;
}

bool match_ports(const toml::node& item, std::optional<std::vector<std::uint16_t>>& out) {
  const auto* a = item.as_array();
  if (!a) return false;
  std::vector<std::uint16_t> ports;
  ports.reserve(a->size());
  for (const auto& e : *a) {
    std::uint16_t p = 0;
    if (!match_port(e, p)) return false;
    ports.push_back(p);
  }
  out = std::move(ports);
  return true;
}

bool match_list(const toml::node& item, std::optional<std::vector<MatchExprConfig>>& out) {
  const auto* a = item.as_array();
  if (!a) return false;
  std::vector<MatchExprConfig> list;
  list.reserve(a->size());
  for (const auto& e : *a) {
    MatchExprConfig m;
    if (!match_expr(e, m)) return false;
    list.push_back(std::move(m));
  }
  out = std::move(list);
  return true;
}

bool match_not(const toml::node& item, Box<MatchExprConfig>& out) {
  MatchExprConfig m;
  if (!match_expr(item, m)) return false;
  out = Box<MatchExprConfig>(std::move(m));
  return true;
}

constexpr std::string_view kCompositeKeys[] = {"all", "any_of", "not"};
constexpr std::string_view kLeafKeys[] = {"host_exact",
                                          "host_suffix",
                                          "host_regex",
                                          "destination_port_regex",
                                          "destination_port",
                                          "destination_port_range",
                                          "destination_port_set",
                                          "destination_cidr",
                                          "source_cidr",
                                          "source_port",
                                          "listener",
                                          "protocol",
                                          "identity",
                                          "transport",
                                          "reverse_listener"};

bool composite_key(std::size_t i, const toml::node& v, CompositeMatcher& m) {
  switch (i) {
    case 0: return match_list(v, m.all);
    case 1: return match_list(v, m.any_of);
    default: return match_not(v, m.not_);
  }
}

bool leaf_key(std::size_t i, const toml::node& v, LeafMatcher& m) {
  switch (i) {
    case 0: return match_string(v, m.host_exact);
    case 1: return match_string(v, m.host_suffix);
    case 2: return match_string(v, m.host_regex);
    case 3: return match_string(v, m.destination_port_regex);
    case 4: return match_port(v, m.destination_port);
    case 5: return match_ports(v, m.destination_port_range);
    case 6: return match_ports(v, m.destination_port_set);
    case 7: return match_string(v, m.destination_cidr);
    case 8: return match_string(v, m.source_cidr);
    case 9: return match_port(v, m.source_port);
    case 10: return match_string(v, m.listener);
    case 11: return match_string(v, m.protocol);
    case 12: return match_string(v, m.identity);
    case 13: return match_string(v, m.transport);
    default: return match_string(v, m.reverse_listener);
  }
}

// Table form: every key must be one of `keys`; array form: `min_len` to
// `max_len` elements read by place. A date-time is a table with a key no
// shape has, so it fits neither.
template <class M, std::size_t N>
bool match_shape(const toml::node& item, const std::string_view (&keys)[N], std::size_t min_len,
                 bool (*read_key)(std::size_t, const toml::node&, M&), M& out) {
  if (const auto* t = item.as_table()) {
    for (const auto& [k, v] : *t) {
      const auto* it = std::find(std::begin(keys), std::end(keys), k.str());
      if (it == std::end(keys)) return false;
      if (!read_key(static_cast<std::size_t>(it - std::begin(keys)), v, out)) return false;
    }
    return true;
  }
  if (const auto* a = item.as_array()) {
    if (a->size() < min_len || a->size() > N) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!read_key(i, *a->get(i), out)) return false;
    }
    return true;
  }
  return false;
}

bool match_expr(const toml::node& item, MatchExprConfig& out) {
  CompositeMatcher composite;
  if (match_shape(item, kCompositeKeys, 0, composite_key, composite)) {
    out.node = std::move(composite);
    return true;
  }
  LeafMatcher leaf;
  if (match_shape(item, kLeafKeys, std::size(kLeafKeys), leaf_key, leaf)) {
    out.node = Box<LeafMatcher>(std::move(leaf));
    return true;
  }
  return false;
}

void describe_opt_string(std::string_view name, const std::optional<std::string>& v, std::string& out, bool& first) {
  if (!v) return;
  if (!first) out += ", ";
  first = false;
  out.append(name);
  out += ": ";
  out += quoted(*v);
}

}  // namespace

// ---- positions

SourceIndex::SourceIndex(std::string_view text) : text_(text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") first_line_start_ = 3;
  line_starts_.push_back(first_line_start_);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts_.push_back(i + 1);
  }
}

std::size_t SourceIndex::offset(const toml::source_position& pos) const {
  if (pos.line == 0) return 0;
  if (pos.line > line_starts_.size()) return text_.size();
  std::size_t i = line_starts_[pos.line - 1];
  for (std::size_t col = 1; col < pos.column && i < text_.size(); ++col) {
    // One code point: a lead byte and its continuation bytes.
    ++i;
    while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

toml::source_position SourceIndex::position(std::size_t offset) const {
  offset = std::clamp(offset, first_line_start_, text_.size());
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const std::size_t line = static_cast<std::size_t>(after - line_starts_.begin());
  std::size_t column = 1;
  for (std::size_t i = line_starts_[line - 1]; i < offset; ++i) {
    column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
  }
  return {static_cast<toml::source_index>(line), static_cast<toml::source_index>(column)};
}

SourceSpan SourceIndex::span(const toml::source_region& region) const {
  const std::size_t b = offset(region.begin);
  return {b, std::max(b, offset(region.end))};
}

ReadError Ctx::fail(std::string message) const {
  ReadError e;
  e.message = std::move(message);
  e.key_path.reserve(path_.size());
  for (const auto* k : path_) e.key_path.emplace_back(k->str());
  return e;
}

std::optional<SourceSpan> Ctx::own_span(const toml::node& item) const {
  const SourceSpan s = index_.span(item.source());
  const bool is_table = item.is_table();
  if (is_table && item.as_table()->is_inline()) return s;
  if (!is_table && !item.is_array()) return s;
  // A table or array whose text starts at a header: the header is its own
  // text when it names this very table (or this array-of-tables entry); an
  // array of tables as a whole, and a table the header only passes through,
  // have none.
  const auto it = std::lower_bound(scan_.headers.begin(), scan_.headers.end(), s.begin,
                                   [](const ScannedHeader& h, std::size_t b) { return h.span.begin < b; });
  const bool at_header = it != scan_.headers.end() && it->span.begin == s.begin;
  if (!is_table) return at_header ? std::nullopt : std::optional<SourceSpan>(s);
  if (!at_header || it->path.size() != path_.size()) return std::nullopt;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (it->path[i] != path_[i]->str()) return std::nullopt;
  }
  return it->span;
}

SourceWhere Ctx::where(const toml::node& item) const {
  if (auto s = own_span(item)) return s;
  if (!path_.empty()) return key_span(*path_.back());
  return std::nullopt;
}

// ---- texts

std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode_utf8(s, i);
    switch (cp) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x80 || is_escaped(cp)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in exponent form, then written out in full.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The value is 0.d1d2d3... times 10^(exp + 1).
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string found_text(const toml::node& item) {
  switch (item.type()) {
    case toml::node_type::string: return "string " + quoted(item.as_string()->get());
    case toml::node_type::integer: return "integer `" + std::to_string(item.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point `" + float_text(item.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return item.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables and date-times
  }
}

std::string key_list_text(std::span<const std::string_view> keys) {
  auto tick = [](std::string_view k) { return "`" + std::string(k) + "`"; };
  if (keys.size() == 1) return tick(keys[0]);
  if (keys.size() == 2) return tick(keys[0]) + " or " + tick(keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += tick(keys[i]);
  }
  return out;
}

std::string invalid_type(const toml::node& item, std::string_view expected) {
  return "invalid type: " + found_text(item) + ", expected " + std::string(expected);
}

bool is_datetime(const toml::node& item) { return item.is_date() || item.is_time() || item.is_date_time(); }

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> v;
  v.reserve(t.size());
  for (const auto& [k, n] : t) v.emplace_back(&k, &n);
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return v;
}

// ---- value readers

Status read_value(Ctx& c, const toml::node& item, std::string& out) {
  const auto* s = item.as_string();
  if (!s) return std::unexpected(c.fail(invalid_type(item, "a string")));
  out = s->get();
  return {};
}

Status read_value(Ctx& c, const toml::node& item, SecretString& out) {
  std::string v;
  if (auto st = read_value(c, item, v); !st) return st;
  out = SecretString(std::move(v));
  return {};
}

Status read_value(Ctx& c, const toml::node& item, bool& out) {
  const auto* b = item.as_boolean();
  if (!b) return std::unexpected(c.fail(invalid_type(item, "a boolean")));
  out = b->get();
  return {};
}

Status read_value(Ctx& c, const toml::node& item, std::uint16_t& out) { return read_unsigned(c, item, out, "u16"); }
Status read_value(Ctx& c, const toml::node& item, std::uint32_t& out) { return read_unsigned(c, item, out, "u32"); }
Status read_value(Ctx& c, const toml::node& item, std::uint64_t& out) { return read_unsigned(c, item, out, "usize"); }

Status read_value(Ctx& c, const toml::node& item, std::vector<std::string>& out) {
  const auto* a = item.as_array();
  if (!a) return std::unexpected(c.fail(invalid_type(item, "a sequence")));
  out.reserve(a->size());
  for (const auto& e : *a) {
    std::string s;
    if (auto st = read_value(c, e, s); !st) {
      st.error().span = c.own_span(e);
      return st;
    }
    out.push_back(std::move(s));
  }
  return {};
}

Status read_value(Ctx& c, const toml::node& item, MatchExprConfig& out) {
  if (match_expr(item, out)) return {};
  return std::unexpected(c.fail("data did not match any variant of untagged enum MatchExprConfig"));
}

// ---- describing

void describe_value(const std::string& v, std::string& out) { out += quoted(v); }
void describe_value(const SecretString&, std::string& out) { out += "****"; }
void describe_value(bool v, std::string& out) { out += v ? "true" : "false"; }
void describe_value(std::uint16_t v, std::string& out) { out += std::to_string(v); }
void describe_value(std::uint32_t v, std::string& out) { out += std::to_string(v); }
void describe_value(std::uint64_t v, std::string& out) { out += std::to_string(v); }

void describe_value(const MatchExprConfig& v, std::string& out) {
  bool first = true;
  auto sep = [&](std::string_view name) {
    if (!first) out += ", ";
    first = false;
    out.append(name);
    out += ": ";
  };
  if (v.is_composite()) {
    const auto& m = v.composite();
    out += "composite{";
    if (m.all) {
      sep("all");
      describe_value(*m.all, out);
    }
    if (m.any_of) {
      sep("any_of");
      describe_value(*m.any_of, out);
    }
    if (m.not_) {
      sep("not");
      describe_value(*m.not_, out);
    }
    out += '}';
    return;
  }
  const auto& m = v.leaf();
  auto ports = [&](std::string_view name, const std::optional<std::vector<std::uint16_t>>& p) {
    if (!p) return;
    sep(name);
    describe_value(*p, out);
  };
  auto port = [&](std::string_view name, const std::optional<std::uint16_t>& p) {
    if (!p) return;
    sep(name);
    out += std::to_string(*p);
  };
  out += "leaf{";
  describe_opt_string("host_exact", m.host_exact, out, first);
  describe_opt_string("host_suffix", m.host_suffix, out, first);
  describe_opt_string("host_regex", m.host_regex, out, first);
  describe_opt_string("destination_port_regex", m.destination_port_regex, out, first);
  port("destination_port", m.destination_port);
  ports("destination_port_range", m.destination_port_range);
  ports("destination_port_set", m.destination_port_set);
  describe_opt_string("destination_cidr", m.destination_cidr, out, first);
  describe_opt_string("source_cidr", m.source_cidr, out, first);
  port("source_port", m.source_port);
  describe_opt_string("listener", m.listener, out, first);
  describe_opt_string("protocol", m.protocol, out, first);
  describe_opt_string("identity", m.identity, out, first);
  describe_opt_string("transport", m.transport, out, first);
  describe_opt_string("reverse_listener", m.reverse_listener, out, first);
  out += '}';
}

}  // namespace corvane::config::detail
