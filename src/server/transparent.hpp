#pragma once
// Names of the platform features transparent and unix-socket listeners
// depend on, their availability, and why a transparent connection could
// not be served.

#include "core/io_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

enum class PlatformCapability : std::uint8_t {
  LinuxOriginalDstIpv4,
  LinuxOriginalDstIpv6,
  LinuxTransparentBind,
  MacosPfOriginalDst,
  UnixDomainSockets,
};
// The value's name.
std::string_view platform_capability_name(PlatformCapability c) noexcept;

enum class CapabilityStatus : std::uint8_t {
  Available,
  MissingPrivilege,
  UnsupportedPlatform,
  KernelUnsupported,
  DisabledAtCompileTime,
};
// "available", "missing privilege", ...
std::string_view fmt_capability_status(CapabilityStatus s) noexcept;

struct TransparentError {
  enum class Kind : std::uint8_t { Io, Unsupported, NoOriginalDestination, PrivilegeRequired };
  Kind kind = Kind::Unsupported;
  std::optional<core::IoError> io;  // Io only
};
// "I/O error: {}", "transparent proxy is not supported on this platform", ...
std::string fmt_transparent_error(const TransparentError& e);

}  // namespace corvane::server
