#include "server/transparent.hpp"

namespace corvane::server {

std::string_view platform_capability_name(PlatformCapability c) noexcept {
  switch (c) {
    case PlatformCapability::LinuxOriginalDstIpv4: return "LinuxOriginalDstIpv4";
    case PlatformCapability::LinuxOriginalDstIpv6: return "LinuxOriginalDstIpv6";
    case PlatformCapability::LinuxTransparentBind: return "LinuxTransparentBind";
    case PlatformCapability::MacosPfOriginalDst: return "MacosPfOriginalDst";
    case PlatformCapability::UnixDomainSockets: return "UnixDomainSockets";
  }
  return "LinuxOriginalDstIpv4";
}

std::string_view fmt_capability_status(CapabilityStatus s) noexcept {
  switch (s) {
    case CapabilityStatus::Available: return "available";
    case CapabilityStatus::MissingPrivilege: return "missing privilege";
    case CapabilityStatus::UnsupportedPlatform: return "unsupported platform";
    case CapabilityStatus::KernelUnsupported: return "kernel unsupported";
    case CapabilityStatus::DisabledAtCompileTime: return "disabled at compile time";
  }
  return "available";
}

std::string fmt_transparent_error(const TransparentError& e) {
  switch (e.kind) {
    case TransparentError::Kind::Io: return "I/O error: " + (e.io ? e.io->message() : std::string());
    case TransparentError::Kind::Unsupported: return "transparent proxy is not supported on this platform";
    case TransparentError::Kind::NoOriginalDestination: return "no original destination found for this connection";
    case TransparentError::Kind::PrivilegeRequired: return "privilege required for transparent proxy";
  }
  return {};
}

}  // namespace corvane::server
