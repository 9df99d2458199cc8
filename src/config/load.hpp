#pragma once
// Loading configuration text: read the records, apply the version rule,
// validate the whole file, collect the warnings.
//
// Compilation is not wired yet. When it is, `load_config_from_str` calls
// `compile_config` on `ValidatedConfig::file` after the warnings are
// computed (see load.cpp) and returns the compiled configuration with the
// same warnings; a compilation error is returned unchanged and the warnings
// are dropped. `load_config_toml` does the same with the error's display form.

#include "config/errors.hpp"
#include "config/schema.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

// A configuration that passed validation, with its warnings in order: the
// security and alias warnings, then the version warning when `version` is
// omitted.
struct ValidatedConfig {
  ConfigFile file;
  std::vector<ConfigWarning> warnings;
};

// The native loader. A UTF-8 byte-order mark at the start is skipped. Errors:
// `Parse` (syntax or record reader), `UnsupportedVersion` (a `version` other
// than 1, before any validation), or one `Validation` at "config" whose
// message joins the display form of every problem with "; ".
std::expected<ValidatedConfig, ConfigLoadError> load_config_from_str(std::string_view text);

// The embedding layer's loader: the same stages, every error as plain text
// (the reader's text without the "failed to parse TOML: " prefix,
// "unsupported config version: N", or the problems' display forms joined
// with "; "), and no warnings at all.
std::expected<ConfigFile, std::string> load_config_toml(std::string_view text);

}  // namespace corvane::config
