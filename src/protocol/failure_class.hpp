#pragma once
// Class of a failed outbound attempt, as the protocol replies need it. The
// order is fixed: SOCKS5 reply codes are indexed by it.

#include <cstdint>
#include <memory>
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
  // Handshake only: the zero-based index of the failing hop and the class
  // of that hop's own failure.
  std::uint64_t hop = 0;
  std::shared_ptr<const FailureClass> source;

  static FailureClass of(FailureKind k) { return {k, {}, 0, nullptr}; }
  static FailureClass io(std::string detail) { return {FailureKind::Io, std::move(detail), 0, nullptr}; }
  static FailureClass handshake(std::uint64_t hop, FailureClass source) {
    return {FailureKind::Handshake, {}, hop, std::make_shared<const FailureClass>(std::move(source))};
  }
};

}  // namespace corvane::protocol
