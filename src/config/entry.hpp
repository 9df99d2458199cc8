#pragma once
// Reading configuration text into `ConfigFile`. One reader serves every
// caller; the callers differ only in the options below.

#include "config/read_error.hpp"
#include "config/schema.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane::config {

struct ReadOptions {
  // Drop a UTF-8 byte-order mark (EF BB BF) at the very start before parsing;
  // positions then count from after it.
  bool skip_bom = false;
  // Put in front of the rendered error.
  std::string_view error_prefix;
  // Whether the caller validates the records before compiling them. The
  // reader itself never validates; the flag travels with the caller's options.
  bool validate = false;
};

// The native loader: "failed to parse TOML: " and the rendering; validates next.
inline constexpr ReadOptions kLoaderReadOptions{true, "failed to parse TOML: ", true};
// The embedding layer's loader: the rendering alone; validates next.
inline constexpr ReadOptions kEmbeddingReadOptions{true, "", true};
// The route explainer: "failed to parse TOML: " and the rendering; compiles
// without validating.
inline constexpr ReadOptions kRouteExplainReadOptions{false, "failed to parse TOML: ", false};

struct ReadFailure {
  ReadError error;
  std::string text;  // the prefix, then the error rendered against the text
};

// Parses the text as TOML and reads the root table into a `ConfigFile`. A
// syntax error and a refusal of the record readers come back alike, as one
// error with its position in the text (after a skipped byte-order mark).
std::expected<ConfigFile, ReadFailure> read_config(std::string_view text, const ReadOptions& options);

std::expected<ConfigFile, ReadFailure> read_config_for_loader(std::string_view text);
std::expected<ConfigFile, ReadFailure> read_config_for_embedding(std::string_view text);
std::expected<ConfigFile, ReadFailure> read_config_for_route_explain(std::string_view text);

}  // namespace corvane::config
