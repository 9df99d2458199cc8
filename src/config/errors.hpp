#pragma once
// The one error type of loading, validating and compiling a configuration,
// and the non-fatal warning beside a loaded one.

#include "config/values.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvane::config {

enum class ConfigLoadErrorKind { Io, Parse, Validation, UnsupportedVersion };

struct SourcePosition {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in characters
  friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

struct ConfigLoadError {
  ConfigLoadErrorKind kind = ConfigLoadErrorKind::Validation;
  std::string text;                        // Io: the read error; Parse: the reader's text
  std::string path;                        // Validation
  std::string message;                     // Validation
  std::uint32_t version = 0;               // UnsupportedVersion
  std::optional<SourcePosition> position;  // Parse, where the reader knows it

  friend bool operator==(const ConfigLoadError&, const ConfigLoadError&) = default;
};

struct ConfigWarning {
  std::string key;
  std::string message;
  friend bool operator==(const ConfigWarning&, const ConfigWarning&) = default;
};

// "failed to read config file: {}", "failed to parse TOML: {}",
// "configuration error at {path}: {message}", "unsupported config version: {}".
std::string format_config_error(const ConfigLoadError& e);

ConfigLoadError config_error_at(std::string path, std::string message);
ConfigLoadError config_io_error(std::string text);
ConfigLoadError config_parse_error(std::string text, std::optional<SourcePosition> position = {});
ConfigLoadError config_unsupported_version(std::uint32_t version);

// parse_duration for compilation: a refusal is a Validation error at the
// path "duration", whatever key the value came from.
std::expected<Duration, ConfigLoadError> parse_duration_field(std::string_view text);

}  // namespace corvane::config
