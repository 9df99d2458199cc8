#pragma once
// Opening one TCP connection to a target, directly.

#include "core/stream.hpp"
#include "core/target_addr.hpp"

#include <expected>
#include <optional>
#include <string>

namespace corvane::core {

// Addresses that are not globally reachable: loopback, private, link-local,
// CGNAT, documentation, benchmarking, multicast, broadcast, unspecified,
// unique-local and the IPv4-mapped forms of the IPv4 ones.
bool is_reserved_or_private_ip(const IpAddr& addr) noexcept;

struct ConnectOptions {
  std::optional<tcp::endpoint> local_bind;  // bound before connecting
  bool refuse_reserved_resolved = false;    // test addresses a name resolved to
  bool refuse_reserved_literal = false;     // test a literal target address
};

enum class ConnectErrorKind { ConnectionRefused, TimedOut, Dns, Tls, ReservedTarget, Io };

struct ConnectError {
  ConnectErrorKind kind = ConnectErrorKind::Io;
  std::string message;            // Dns, Tls
  std::optional<IpAddr> address;  // ReservedTarget
  std::optional<IoError> io;      // Io

  static ConnectError from_io(IoError e);
};

// "connection refused", "connection timed out", "DNS resolution failed: {}",
// "TLS handshake failed: {}", "reserved or private target IP: {}", "IO error: {}".
std::string fmt_connect_error(const ConnectError& e);

// A literal target is connected directly; a name is resolved with the system
// resolver and its addresses are tried in turn (the last error is returned).
// With refuse_reserved_resolved, the first reserved or private address among
// the results fails the whole connect before any attempt. Sets no time limit.
awaitable<std::expected<BoxedStream, ConnectError>> connect_target(const TargetAddr& target,
                                                                   const ConnectOptions& options);

// Parses a local bind text: an IP literal (port 0) or a socket address
// ("1.2.3.4:0", "[::1]:0").
std::optional<tcp::endpoint> parse_local_bind(std::string_view text) noexcept;

}  // namespace corvane::core
