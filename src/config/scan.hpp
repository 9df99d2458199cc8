#pragma once
// A quick structural pass over TOML text, run before the TOML parser. It
// follows strings, comments, headers, keys and brackets without building
// anything, and gives what the parser does not: the nesting depth (the parser
// builds, and tears down, arbitrarily deep trees recursively, so a hostile
// text could exhaust the stack), the headers with their key paths (to tell a
// table written with a header from one made implicitly), the key-value pairs
// (to name a duplicate key in the parser's refusal) and the ranges of secret
// values (which an error excerpt must not show).
//
// On text that is not valid TOML it does its best and never fails; the parser
// then reports the syntax error.

#include "config/schema.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config::detail {

// Deepest nesting accepted: tables, arrays and inline tables inside one another.
inline constexpr std::size_t kMaxNesting = 128;

struct ScannedKey {
  std::string name;  // quotes removed, escapes resolved
  SourceSpan span;
};

struct ScannedHeader {
  SourceSpan span;  // from the opening bracket to the closing one
  bool array = false;
  std::vector<std::string> path;
};

struct ScannedKeyValue {
  std::vector<std::string> table;  // path of the table the pair stands in
  std::vector<ScannedKey> key;     // the dotted key, one entry per part
  SourceSpan value;
};

struct ScanResult {
  std::vector<ScannedHeader> headers;   // in text order
  std::vector<ScannedKeyValue> pairs;   // in text order; an inline table's pairs before its own
  std::vector<SourceSpan> secrets;      // values of secret keys
  std::optional<std::size_t> too_deep;  // where nesting first passed kMaxNesting
};

// Whether a key names a secret whose value an excerpt must hide (compared
// without regard to case, so a misspelt `Password` is hidden too).
bool is_secret_key(std::string_view name);

// Whether some record of the configuration has a key of this name.
bool is_known_config_key(std::string_view name);

// A key that is no key of the configuration but whose name contains "pass",
// "secret", "token" or "key" (in any case): most likely a mistyped secret
// (`pasword`), so its value is hidden as well.
bool looks_like_secret_key(std::string_view name);

ScanResult scan_toml(std::string_view text);

}  // namespace corvane::config::detail
