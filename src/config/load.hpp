#pragma once
// Loading configuration text: read the records, apply the version rule,
// validate the whole file, collect the warnings, compile. A compilation
// error is returned unchanged and the warnings are dropped; the records
// themselves never leave the loader.

#include "config/compiled.hpp"
#include "config/errors.hpp"
#include "config/schema.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

// Records that passed validation, with their warnings in order: the
// security and alias warnings, then the version warning when `version` is
// omitted.
struct ValidatedConfig {
  ConfigFile file;
  std::vector<ConfigWarning> warnings;
};

// Every stage of `load_config_from_str` but compilation.
std::expected<ValidatedConfig, ConfigLoadError> check_config_from_str(std::string_view text);

// A loaded configuration with its warnings in order: the security and alias
// warnings, then the version warning when `version` is omitted.
struct LoadedConfig {
  CompiledConfig compiled;
  std::vector<ConfigWarning> warnings;
};

// The native loader. A UTF-8 byte-order mark at the start is skipped. Errors:
// `Parse` (syntax or record reader), `UnsupportedVersion` (a `version` other
// than 1, before any validation), or one `Validation` at "config" whose
// message joins the display form of every problem with "; ".
std::expected<LoadedConfig, ConfigLoadError> load_config_from_str(std::string_view text);

// The embedding layer's loader: the same stages, every error as plain text
// (the reader's text without the "failed to parse TOML: " prefix,
// "unsupported config version: N", or the problems' display forms joined
// with "; ", or the compilation error's display form), and no warnings.
std::expected<CompiledConfig, std::string> load_config_toml(std::string_view text);

}  // namespace corvane::config
