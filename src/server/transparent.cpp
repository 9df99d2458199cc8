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

#if defined(__linux__)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// From <linux/netfilter_ipv4.h> and <linux/netfilter_ipv6/ip6_tables.h>,
// whose kernel headers clash with the C library's.
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif
#endif

namespace corvane::server {

#if defined(__linux__)

namespace {

// Closes a probe socket on every way out.
struct ProbeSocket {
  int fd;
  explicit ProbeSocket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)) {}
  ~ProbeSocket() {
    if (fd >= 0) ::close(fd);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
};

TransparentError from_errno(int err) {
  switch (err) {
    case ENOENT: return {TransparentError::Kind::NoOriginalDestination, std::nullopt};
    case EPERM:
    case EACCES: return {TransparentError::Kind::PrivilegeRequired, std::nullopt};
    case ENOPROTOOPT:
    case EOPNOTSUPP: return {TransparentError::Kind::Unsupported, std::nullopt};
    default:
      return {TransparentError::Kind::Io,
              core::IoError::from_error_code(boost::system::error_code(err, boost::system::system_category()))};
  }
}

bool is_v4_mapped(const core::tcp::endpoint& ep) { return ep.address().is_v6() && ep.address().to_v6().is_v4_mapped(); }

}  // namespace

CapabilityCheck check_transparent_capability(const core::tcp::endpoint& bind, std::string_view protocol) {
  const bool v6 = bind.address().is_v6();
  if (protocol == "pf") return {PlatformCapability::MacosPfOriginalDst, CapabilityStatus::UnsupportedPlatform};
  const auto capability = v6 ? PlatformCapability::LinuxOriginalDstIpv6 : PlatformCapability::LinuxOriginalDstIpv4;
  ProbeSocket probe(v6 ? AF_INET6 : AF_INET);
  if (probe.fd < 0) return {capability, CapabilityStatus::KernelUnsupported};
  // An unconnected socket has no tracked connection: a kernel with the
  // lookup answers "no entry"; without it the option is unknown.
  if (v6) {
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    if (::getsockopt(probe.fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &addr, &len) != 0 &&
        (errno == ENOPROTOOPT || errno == EOPNOTSUPP))
      return {capability, CapabilityStatus::KernelUnsupported};
  } else {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockopt(probe.fd, SOL_IP, SO_ORIGINAL_DST, &addr, &len) != 0 &&
        (errno == ENOPROTOOPT || errno == EOPNOTSUPP))
      return {capability, CapabilityStatus::KernelUnsupported};
  }
  const int one = 1;
  const int rc = v6 ? ::setsockopt(probe.fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
                    : ::setsockopt(probe.fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  if (rc != 0) {
    if (errno == EPERM || errno == EACCES) return {capability, CapabilityStatus::MissingPrivilege};
    return {capability, CapabilityStatus::KernelUnsupported};
  }
  return {capability, CapabilityStatus::Available};
}

std::expected<core::tcp::endpoint, TransparentError> original_destination(core::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(TransparentError{TransparentError::Kind::Io, core::IoError::from_error_code(ec)});
  const int fd = socket.native_handle();
  auto lookup_v4 = [fd]() -> std::expected<core::tcp::endpoint, TransparentError> {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &addr, &len) != 0) return std::unexpected(from_errno(errno));
    return core::tcp::endpoint(boost::asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
  };
  auto lookup_v6 = [fd]() -> std::expected<core::tcp::endpoint, TransparentError> {
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &addr, &len) != 0) return std::unexpected(from_errno(errno));
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &addr.sin6_addr, bytes.size());
    return core::tcp::endpoint(boost::asio::ip::address_v6(bytes, addr.sin6_scope_id), ntohs(addr.sin6_port));
  };
  auto found = local.address().is_v4() ? lookup_v4() : lookup_v6();
  // An IPv4 client of a dual-stack listener is tracked as IPv4.
  if (!found && is_v4_mapped(local)) {
    found = lookup_v4();
    if (found)
      found = core::tcp::endpoint(
          boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, found->address().to_v4()), found->port());
  }
  if (!found) return found;
  const auto original = *found;
  if (original == local) return std::unexpected(TransparentError{TransparentError::Kind::NoOriginalDestination, {}});
  return original;
}

#else

CapabilityCheck check_transparent_capability(const core::tcp::endpoint&, std::string_view) {
  return {PlatformCapability::LinuxOriginalDstIpv4, CapabilityStatus::UnsupportedPlatform};
}

std::expected<core::tcp::endpoint, TransparentError> original_destination(core::tcp::socket&) {
  return std::unexpected(TransparentError{TransparentError::Kind::Unsupported, std::nullopt});
}

#endif

}  // namespace corvane::server
