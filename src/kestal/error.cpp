#include "kestal/error.hpp"

namespace corvane::kestal {

std::string format_compat_error(const CompatError& error) {
  switch (error.kind) {
    case CompatErrorKind::UnsupportedProtocol: return "unsupported protocol: " + error.text;
    case CompatErrorKind::UnsupportedFeature: return "unsupported feature: " + error.feature;
    case CompatErrorKind::InvalidUri: return "invalid URI: " + error.text;
    case CompatErrorKind::InvalidArgs: return "invalid kestal arguments: " + error.text;
    case CompatErrorKind::ConfigValidation: return "config validation failed: " + error.text;
    case CompatErrorKind::MissingArgument: return "missing required argument: " + error.text;
  }
  return "invalid URI: " + error.text;
}

}  // namespace corvane::kestal
