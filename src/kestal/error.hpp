#pragma once
// The one error type of kestal input handling: every parser, check and
// translation step gives its whole result or one CompatError.

#include <cstdint>
#include <string>

namespace corvane::kestal {

// An unsupported feature: what the user wrote and the feature id it needs.
struct UnsupportedFeature {
  std::string message;
  std::string feature;
  friend bool operator==(const UnsupportedFeature&, const UnsupportedFeature&) = default;
};

enum class CompatErrorKind : std::uint8_t {
  UnsupportedProtocol,
  UnsupportedFeature,
  InvalidUri,
  InvalidArgs,
  ConfigValidation,
  MissingArgument,
};

struct CompatError {
  CompatErrorKind kind = CompatErrorKind::InvalidUri;
  // The refused protocol word, the message, or the feature's message.
  std::string text;
  // UnsupportedFeature only: the feature id.
  std::string feature;

  static CompatError unsupported_protocol(std::string word) {
    return {CompatErrorKind::UnsupportedProtocol, std::move(word), {}};
  }
  static CompatError unsupported_feature(std::string message, std::string feature) {
    return {CompatErrorKind::UnsupportedFeature, std::move(message), std::move(feature)};
  }
  static CompatError invalid_uri(std::string text) { return {CompatErrorKind::InvalidUri, std::move(text), {}}; }
  static CompatError invalid_args(std::string text) { return {CompatErrorKind::InvalidArgs, std::move(text), {}}; }
  static CompatError config_validation(std::string text) {
    return {CompatErrorKind::ConfigValidation, std::move(text), {}};
  }
  static CompatError missing_argument(std::string text) {
    return {CompatErrorKind::MissingArgument, std::move(text), {}};
  }
  friend bool operator==(const CompatError&, const CompatError&) = default;
};

// "unsupported protocol: {word}", "unsupported feature: {feature id}" (the
// message is not shown), "invalid URI: {}", "invalid kestal arguments: {}",
// "config validation failed: {}", "missing required argument: {}".
std::string format_compat_error(const CompatError& error);

}  // namespace corvane::kestal
