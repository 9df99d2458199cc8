#pragma once
// The module's exception classes and which of them an engine failure becomes.
// Free of Python on purpose, so the table can be checked without an
// interpreter; errors.hpp turns these values into Python exceptions.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::python {

// In registration order; CorvaneError is the base of all the others.
enum class ModuleError : unsigned char {
  CorvaneError,
  ConfigError,
  StartupError,
  ReloadError,
  ShutdownError,
  UnsupportedFeatureError,
  InternalError,
  ConnectionError,
  ConnectionClosedError,
  TimeoutError,
  DnsError,
  AuthError,
  TlsError,
  LoopMismatchError,
  ConnectionCancelledError,
  UseAfterCloseError,
  UdpAssociationError,
  UnsupportedCompositionError,
};

inline constexpr std::size_t kModuleErrorCount = 18;

inline constexpr std::array<std::string_view, kModuleErrorCount> kModuleErrorNames = {
    "CorvaneError",        "ConfigError",       "StartupError",
    "ReloadError",         "ShutdownError",     "UnsupportedFeatureError",
    "InternalError",       "ConnectionError",   "ConnectionClosedError",
    "TimeoutError",        "DnsError",          "AuthError",
    "TlsError",            "LoopMismatchError", "ConnectionCancelledError",
    "UseAfterCloseError",  "UdpAssociationError", "UnsupportedCompositionError",
};

constexpr std::string_view module_error_name(ModuleError e) noexcept {
  return kModuleErrorNames[static_cast<std::size_t>(e)];
}

// The kinds of failure the embedding layer reports to Python.
enum class EngineErrorKind : unsigned char {
  Config,
  Runtime,
  Startup,
  Reload,
  Shutdown,
  UnsupportedFeature,
  Internal,
};

struct EngineErrorMapping {
  EngineErrorKind kind;
  ModuleError raised_as;
  std::string_view prefix;  // starts the message the exception carries
};

inline constexpr std::array<EngineErrorMapping, 7> kEngineErrorMappings = {{
    {EngineErrorKind::Config, ModuleError::ConfigError, "config error: "},
    {EngineErrorKind::Runtime, ModuleError::InternalError, "runtime error: "},
    {EngineErrorKind::Startup, ModuleError::StartupError, "startup error: "},
    {EngineErrorKind::Reload, ModuleError::ReloadError, "reload error: "},
    {EngineErrorKind::Shutdown, ModuleError::ShutdownError, "shutdown error: "},
    {EngineErrorKind::UnsupportedFeature, ModuleError::UnsupportedFeatureError,
     "unsupported feature: "},
    {EngineErrorKind::Internal, ModuleError::InternalError, "internal error: "},
}};

constexpr const EngineErrorMapping& engine_error_mapping(EngineErrorKind kind) noexcept {
  return kEngineErrorMappings[static_cast<std::size_t>(kind)];
}

// One failure of the embedding layer as Python sees it. `feature` is used by
// the UnsupportedFeature kind only.
struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Internal;
  std::string detail;
  std::string feature;

  // The whole message, kind prefix included: "config error: ...", or
  // "unsupported feature: {feature}: {detail}".
  std::string text() const {
    std::string out(engine_error_mapping(kind).prefix);
    if (kind == EngineErrorKind::UnsupportedFeature) {
      out += feature;
      out += ": ";
    }
    out += detail;
    return out;
  }
};

}  // namespace corvane::python
