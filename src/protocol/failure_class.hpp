#pragma once
// Class of a failed outbound attempt, as the protocol replies need it. The
// order is fixed: SOCKS5 reply codes are indexed by it.

#include <cstdint>
#include <string>

namespace corvane::protocol {

enum class FailureKind : std::uint8_t {
  Timeout,
  ConnectionRefused,
  NetworkUnreachable,
  HostUnreachable,
  Dns,
  AuthFailed,
  PolicyDenied,
  UpstreamUnavailable,
  Handshake,
  Io,
};

struct FailureClass {
  FailureKind kind = FailureKind::Io;
  std::string detail;  // Io only

  static FailureClass of(FailureKind k) { return {k, {}}; }
  static FailureClass io(std::string detail) { return {FailureKind::Io, std::move(detail)}; }
};

}  // namespace corvane::protocol
