#pragma once
// Names of the platform features transparent and unix-socket listeners
// depend on, their availability, and why a transparent connection could
// not be served.

#include "core/io_error.hpp"
#include "core/stream.hpp"

#include <expected>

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

struct CapabilityCheck {
  PlatformCapability capability = PlatformCapability::LinuxOriginalDstIpv4;
  CapabilityStatus status = CapabilityStatus::UnsupportedPlatform;
};

// Whether a transparent listener on `bind` can work here. `protocol` is the
// listener's redirection word ("redir" or "pf"). On Linux "redir" needs the
// kernel's original-destination lookup for the address family (connection
// tracking) and the right to bind transparently (IP_TRANSPARENT, which takes
// CAP_NET_ADMIN); "pf" names the macOS packet filter, absent here.
CapabilityCheck check_transparent_capability(const core::tcp::endpoint& bind, std::string_view protocol);

// The address a redirected connection was sent to before the kernel turned
// it to this listener (SO_ORIGINAL_DST, IP6T_SO_ORIGINAL_DST for IPv6). A
// connection that reached the listener directly has none: the kernel reports
// no entry, or an entry naming this very socket, which would loop.
std::expected<core::tcp::endpoint, TransparentError> original_destination(core::tcp::socket& socket);

}  // namespace corvane::server
