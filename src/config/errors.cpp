#include "config/errors.hpp"

#include <fmt/format.h>

namespace corvane::config {

std::string format_config_error(const ConfigLoadError& e) {
  switch (e.kind) {
    case ConfigLoadErrorKind::Io: return fmt::format("failed to read config file: {}", e.text);
    case ConfigLoadErrorKind::Parse: return fmt::format("failed to parse TOML: {}", e.text);
    case ConfigLoadErrorKind::Validation: return fmt::format("configuration error at {}: {}", e.path, e.message);
    case ConfigLoadErrorKind::UnsupportedVersion: return fmt::format("unsupported config version: {}", e.version);
  }
  return "configuration error";
}

ConfigLoadError config_error_at(std::string path, std::string message) {
  ConfigLoadError e;
  e.kind = ConfigLoadErrorKind::Validation;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

ConfigLoadError config_io_error(std::string text) {
  ConfigLoadError e;
  e.kind = ConfigLoadErrorKind::Io;
  e.text = std::move(text);
  return e;
}

ConfigLoadError config_parse_error(std::string text, std::optional<SourcePosition> position) {
  ConfigLoadError e;
  e.kind = ConfigLoadErrorKind::Parse;
  e.text = std::move(text);
  e.position = position;
  return e;
}

ConfigLoadError config_unsupported_version(std::uint32_t version) {
  ConfigLoadError e;
  e.kind = ConfigLoadErrorKind::UnsupportedVersion;
  e.version = version;
  return e;
}

std::expected<Duration, ConfigLoadError> parse_duration_field(std::string_view text) {
  auto d = parse_duration(text);
  if (!d) return std::unexpected(config_error_at("duration", std::move(d.error())));
  return *d;
}

}  // namespace corvane::config
