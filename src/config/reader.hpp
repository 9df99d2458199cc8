#pragma once
// The record reader engine. Every record has one descriptor (records.cpp):
// its name and its keys in declared order, each with a presence rule and a
// value reader. One front end chooses the table form or the array form by the
// kind of the TOML item, and the same rules decide messages, positions and
// key paths for every record. Items are read in place from the parsed tree.

#include "config/read_error.hpp"
#include "config/scan.hpp"
#include "config/schema.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::config::detail {

using Status = std::expected<void, ReadError>;

// Byte offsets of the parser's positions (lines, and columns in code points).
class SourceIndex {
public:
  explicit SourceIndex(std::string_view text);
  std::size_t offset(const toml::source_position& pos) const;
  // The parser's position of a byte offset (the reverse of `offset`).
  toml::source_position position(std::size_t offset) const;
  SourceSpan span(const toml::source_region& region) const;

private:
  std::string_view text_;
  std::size_t first_line_start_ = 0;  // past a byte-order mark, which the parser skips
  std::vector<std::size_t> line_starts_;
};

class Ctx {
public:
  Ctx(const SourceIndex& index, const ScanResult& scan) : index_(index), scan_(scan) {}

  // An error at the current key path, without a position yet.
  ReadError fail(std::string message) const;

  // The item's own text: a value, an inline table or array, or the header of
  // a table or array-of-tables entry. None for the array of tables as a
  // whole and for tables made by dotted keys or deeper headers.
  std::optional<SourceSpan> own_span(const toml::node& item) const;
  SourceSpan key_span(const toml::key& key) const { return index_.span(key.source()); }
  // The item's own span, else the span of the key it stands under.
  SourceWhere where(const toml::node& item) const;

  void push(const toml::key& key) { path_.push_back(&key); }
  void pop() { path_.pop_back(); }

  // Values of secret keys found through the records (array forms give them by
  // place, which the text alone does not tell), for hiding in excerpts.
  void add_secret(const toml::node& value) { secrets_.push_back(index_.span(value.source())); }
  const std::vector<SourceSpan>& secrets() const { return secrets_; }

private:
  const SourceIndex& index_;
  const ScanResult& scan_;
  std::vector<const toml::key*> path_;  // keys from the root to the item being read
  std::vector<SourceSpan> secrets_;
};

// ---- texts of the messages

// {found}: `string "x"`, "integer `5`", "floating point `1.0`", "boolean `true`",
// "sequence" or "map".
std::string found_text(const toml::node& item);
// A string as found values write it: in double quotes, escaped.
std::string quoted(std::string_view s);
// Shortest decimal that reads back to the same double, never in exponent form.
std::string float_text(double v);
std::string key_list_text(std::span<const std::string_view> keys);
std::string invalid_type(const toml::node& item, std::string_view expected);

inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

bool is_datetime(const toml::node& item);

// Table entries in the order of the text (the parser keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(const toml::table& t);

// ---- value readers of the plain kinds

Status read_value(Ctx& c, const toml::node& item, std::string& out);
Status read_value(Ctx& c, const toml::node& item, SecretString& out);
Status read_value(Ctx& c, const toml::node& item, bool& out);
Status read_value(Ctx& c, const toml::node& item, std::uint16_t& out);
Status read_value(Ctx& c, const toml::node& item, std::uint32_t& out);
Status read_value(Ctx& c, const toml::node& item, std::uint64_t& out);
Status read_value(Ctx& c, const toml::node& item, std::vector<std::string>& out);
// Composite first, then leaf; any failure inside is the one untagged-enum message.
Status read_value(Ctx& c, const toml::node& item, MatchExprConfig& out);

// ---- record descriptors

enum class Presence : std::uint8_t {
  required,   // missing: an error in the table form and the array form
  optional,   // missing from a table: not given; still needs its array element
  defaulted,  // missing from a table or at the end of an array: its default
};

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(Ctx&, const toml::node&, R&);
  // Appends the value's text when the field holds one; false when not given.
  bool (*describe)(const R&, std::string&);
  // Notes the secret values inside a nested record's item.
  void (*secrets)(Ctx&, const toml::node&);
};

template <class R>
struct RecordDesc {
  std::string_view name;  // "TimeoutConfig"
  std::span<const Field<R>> fields;
};

// Defined for every record in records.cpp.
template <class R>
const RecordDesc<R>& record_desc();

template <class R>
concept NestedRecord = requires(R r) {
  r.where;
};

template <class R>
Status read_record(Ctx& c, const toml::node& item, R& out);

template <NestedRecord R>
Status read_value(Ctx& c, const toml::node& item, R& out) {
  return read_record(c, item, out);
}

template <class T>
Status read_value(Ctx& c, const toml::node& item, std::optional<T>& out) {
  T v{};
  auto st = read_value(c, item, v);
  if (st) out = std::move(v);
  return st;
}

// A list of records: each element through the record's front end.
template <NestedRecord R>
Status read_value(Ctx& c, const toml::node& item, std::vector<R>& out) {
  const toml::array* a = item.as_array();
  if (!a) return std::unexpected(c.fail(invalid_type(item, "a sequence")));
  out.reserve(a->size());
  for (const toml::node& e : *a) {
    R r{};
    if (auto st = read_record(c, e, r); !st) {
      if (!st.error().span) st.error().span = c.own_span(e);
      return st;
    }
    out.push_back(std::move(r));
  }
  return {};
}

template <class R>
std::string unknown_field(std::string_view key) {
  const auto& d = record_desc<R>();
  std::vector<std::string_view> names;
  for (const auto& f : d.fields) names.push_back(f.name);
  return "unknown field `" + std::string(key) + "`, expected " + key_list_text(names);
}

template <class R>
Status read_table_form(Ctx& c, const toml::table& t, R& out) {
  const auto& d = record_desc<R>();
  std::uint32_t seen = 0;
  for (const auto& [key, value] : entries_in_order(t)) {
    const std::string_view name = key->str();
    std::size_t i = 0;
    while (i < d.fields.size() && d.fields[i].name != name) ++i;
    if (i == d.fields.size()) {
      ReadError e = c.fail(unknown_field<R>(name));
      e.span = c.key_span(*key);
      return std::unexpected(std::move(e));
    }
    // The parser refuses a key written twice in one table; kept for records
    // built from other trees.
    if (seen & (1u << i)) return std::unexpected(c.fail("duplicate field `" + std::string(name) + "`"));
    seen |= 1u << i;
    c.push(*key);
    auto st = d.fields[i].read(c, *value, out);
    if (!st && !st.error().span) {
      st.error().span = c.own_span(*value);
      if (!st.error().span) st.error().span = c.key_span(*key);
    }
    c.pop();
    if (!st) return st;
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (!(seen & (1u << i)) && d.fields[i].presence == Presence::required) {
      return std::unexpected(c.fail("missing field `" + std::string(d.fields[i].name) + "`"));
    }
  }
  return {};
}

template <class R>
Status read_array_form(Ctx& c, const toml::array& a, R& out) {
  const auto& d = record_desc<R>();
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (i < a.size()) {
      const toml::node& e = *a.get(i);
      if (auto st = d.fields[i].read(c, e, out); !st) {
        if (!st.error().span) st.error().span = c.own_span(e);
        return st;
      }
    } else if (d.fields[i].presence != Presence::defaulted) {
      const std::size_t n = d.fields.size();
      return std::unexpected(c.fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(d.name) +
                                    " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
  }
  return {};
}

template <class R>
Status read_record(Ctx& c, const toml::node& item, R& out) {
  Status st;
  if (const toml::table* t = item.as_table()) {
    st = read_table_form(c, *t, out);
  } else if (const toml::array* a = item.as_array()) {
    st = read_array_form(c, *a, out);
  } else if (is_datetime(item)) {
    st = std::unexpected(c.fail(unknown_field<R>(kDatetimeKey)));
  } else {
    st = std::unexpected(c.fail(invalid_type(item, "struct " + std::string(record_desc<R>().name))));
  }
  if (!st) {
    if (!st.error().span) st.error().span = c.own_span(item);
    return st;
  }
  if constexpr (NestedRecord<R>) out.where = c.where(item);
  return st;
}

// ---- secret values, wherever a record holds them

template <class R>
void collect_secrets(Ctx& c, const toml::node& item);

template <class T>
struct SecretWalk {
  static void run(Ctx&, const toml::node&) {}
};
template <class T>
struct SecretWalk<std::optional<T>> : SecretWalk<T> {};
template <NestedRecord R>
struct SecretWalk<R> {
  static void run(Ctx& c, const toml::node& item) { collect_secrets<R>(c, item); }
};
template <NestedRecord R>
struct SecretWalk<std::vector<R>> {
  static void run(Ctx& c, const toml::node& item) {
    if (const auto* a = item.as_array()) {
      for (const auto& e : *a) collect_secrets<R>(c, e);
    }
  }
};

// A key named like a secret holds one, in the table form or at its place in
// the array form; other keys are searched when they hold records.
template <class R>
void collect_secrets(Ctx& c, const toml::node& item) {
  const auto& d = record_desc<R>();
  auto visit = [&](const Field<R>& f, const toml::node& v) {
    if (is_secret_key(f.name)) {
      if (!v.is_table() && !v.is_array()) c.add_secret(v);
    } else {
      f.secrets(c, v);
    }
  };
  if (const auto* t = item.as_table()) {
    for (const auto& [k, v] : *t) {
      for (const auto& f : d.fields) {
        if (f.name != k.str()) continue;
        c.push(k);
        visit(f, v);
        c.pop();
        break;
      }
    }
  } else if (const auto* a = item.as_array()) {
    for (std::size_t i = 0; i < a->size() && i < d.fields.size(); ++i) visit(d.fields[i], *a->get(i));
  }
}

// ---- describing values (for `describe`)

void describe_value(const std::string& v, std::string& out);
void describe_value(const SecretString& v, std::string& out);
void describe_value(bool v, std::string& out);
void describe_value(std::uint16_t v, std::string& out);
void describe_value(std::uint32_t v, std::string& out);
void describe_value(std::uint64_t v, std::string& out);
void describe_value(const MatchExprConfig& v, std::string& out);

template <class R>
void describe_record(const R& r, std::string& out);

template <NestedRecord R>
void describe_value(const R& r, std::string& out) {
  describe_record(r, out);
}

template <class T>
void describe_value(const std::vector<T>& v, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    describe_value(v[i], out);
  }
  out += ']';
}

template <class T>
bool describe_field(const T& v, std::string& out) {
  describe_value(v, out);
  return true;
}

template <class T>
bool describe_field(const std::optional<T>& v, std::string& out) {
  if (!v) return false;
  describe_value(*v, out);
  return true;
}

template <class R>
void describe_record(const R& r, std::string& out) {
  out += '{';
  bool first = true;
  std::string v;
  for (const auto& f : record_desc<R>().fields) {
    v.clear();
    if (!f.describe(r, v)) continue;
    if (!first) out += ", ";
    first = false;
    out.append(f.name);
    out += ": ";
    out += v;
  }
  out += '}';
}

// ---- building descriptors from member pointers

template <auto M>
struct member_of;
template <class R, class T, T R::*M>
struct member_of<M> {
  using record = R;
};

template <auto M>
constexpr Field<typename member_of<M>::record> field(std::string_view name, Presence presence) {
  using R = typename member_of<M>::record;
  return Field<R>{
      name,
      presence,
      [](Ctx& c, const toml::node& item, R& r) -> Status { return read_value(c, item, r.*M); },
      [](const R& r, std::string& out) -> bool { return describe_field(r.*M, out); },
      &SecretWalk<std::remove_cvref_t<decltype(std::declval<R&>().*M)>>::run,
  };
}

// The root record from one item, in practice the document's root table (the
// array form exists too, though no text can reach it).
Status deserialize_config_file(Ctx& c, const toml::node& item, ConfigFile& out);
// Notes every secret value of the document in `c`, before reading it.
void collect_config_secrets(Ctx& c, const toml::node& root);

}  // namespace corvane::config::detail
