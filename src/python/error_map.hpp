#pragma once
// The module's exception classes and which of them an engine failure becomes.
// Free of Python on purpose, so the table can be checked without an
// interpreter; errors.hpp turns these values into Python exceptions.

#include "embed/error.hpp"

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
    "CorvaneError",
    "ConfigError",
    "StartupError",
    "ReloadError",
    "ShutdownError",
    "UnsupportedFeatureError",
    "InternalError",
    "ConnectionError",
    "ConnectionClosedError",
    "TimeoutError",
    "DnsError",
    "AuthError",
    "TlsError",
    "LoopMismatchError",
    "ConnectionCancelledError",
    "UseAfterCloseError",
    "UdpAssociationError",
    "UnsupportedCompositionError",
};

constexpr std::string_view module_error_name(ModuleError e) noexcept {
  return kModuleErrorNames[static_cast<std::size_t>(e)];
}

// The kinds of failure the embedding layer reports to Python, and the
// failure itself (its text carries the kind's prefix).
using EngineErrorKind = embed::EmbedErrorKind;
using EngineError = embed::EmbedError;

struct EngineErrorMapping {
  EngineErrorKind kind;
  ModuleError raised_as;
};

inline constexpr std::array<EngineErrorMapping, 7> kEngineErrorMappings = {{
    {EngineErrorKind::Config, ModuleError::ConfigError},
    {EngineErrorKind::Runtime, ModuleError::InternalError},
    {EngineErrorKind::Startup, ModuleError::StartupError},
    {EngineErrorKind::Reload, ModuleError::ReloadError},
    {EngineErrorKind::Shutdown, ModuleError::ShutdownError},
    {EngineErrorKind::UnsupportedFeature, ModuleError::UnsupportedFeatureError},
    {EngineErrorKind::Internal, ModuleError::InternalError},
}};

constexpr const EngineErrorMapping& engine_error_mapping(EngineErrorKind kind) noexcept {
  return kEngineErrorMappings[static_cast<std::size_t>(kind)];
}

}  // namespace corvane::python
