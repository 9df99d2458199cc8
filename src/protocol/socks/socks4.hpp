#pragma once
// SOCKS4 with the SOCKS4a extension for names, CONNECT only: the error type,
// the listening-side handshake and reply writer, and the client side used by
// upstream hops.

#include "core/chain.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/inbound_auth.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvane::protocol::socks {

inline constexpr std::uint8_t kSocks4Granted = 90;
inline constexpr std::uint8_t kSocks4Rejected = 91;

enum class Socks4ErrorKind : std::uint8_t {
  Io,
  InvalidVersion,
  UnsupportedCommand,
  ConnectionRefused,
  ConnectionFailed,
  FailedNoIdent,
  FailedDifferentUser,
  UnknownStatus,
  UserIdTooLong,
  MalformedRequest,
  DomainTooLong,
  UnsupportedAddressType,
};

struct Socks4Error {
  Socks4ErrorKind kind = Socks4ErrorKind::Io;
  std::uint8_t code = 0;  // InvalidVersion, UnsupportedCommand, UnknownStatus
  std::string detail;     // MalformedRequest; Io while a request is read: the part it was in ("request header")
  std::optional<core::IoError> io;

  static Socks4Error of(Socks4ErrorKind k) { return {k, 0, {}, {}}; }
  static Socks4Error with_code(Socks4ErrorKind k, std::uint8_t c) { return {k, c, {}, {}}; }
  static Socks4Error malformed(std::string d) { return {Socks4ErrorKind::MalformedRequest, 0, std::move(d), {}}; }
  static Socks4Error from_io(core::IoError e) { return {Socks4ErrorKind::Io, 0, {}, std::move(e)}; }
  static Socks4Error from_io_in(core::IoError e, std::string part) {
    return {Socks4ErrorKind::Io, 0, std::move(part), std::move(e)};
  }
};

// "invalid SOCKS version: expected 0x04, got 0x05", "unknown reply status: 94", ...
std::string fmt_socks4_error(const Socks4Error& e);
std::string debug_socks4_error(const Socks4Error& e);
inline std::string display(const Socks4Error& e) { return fmt_socks4_error(e); }

struct Socks4Request {
  core::TargetAddr target;  // an IPv4 host, or the SOCKS4a name
  Identity identity;
  core::BoxedStream stream;  // positioned right behind the request
};

// Reads the request (never past its last 0x00). On a listener with
// credentials the request is refused (status 91 written, then AuthRejected)
// unless a reuse entry lets the address in: SOCKS4 has no way to send the
// password. Otherwise writes nothing: the one
// reply comes from the connection server after its outbound attempt. SOCKS4a
// names with control characters are refused.
core::awaitable<std::expected<Socks4Request, AcceptError<Socks4Error>>> accept_socks4(core::BoxedStream client,
                                                                                      InboundAuth auth);

// 00, status, port, IPv4 address (0.0.0.0 for an IPv6 endpoint), flushed.
core::awaitable<std::expected<void, Socks4Error>> write_socks4_reply(core::ProxyStream& s, std::uint8_t status,
                                                                     const core::tcp::endpoint& bound);

// The Socks4 hop: one CONNECT request in one write (SOCKS4a for a name
// target; the user name of the credentials as user ID, the password unused),
// then the 8-byte reply. On success the same stream.
core::awaitable<std::expected<core::BoxedStream, Socks4Error>> connect_socks4_hop(
    core::BoxedStream previous, core::TargetAddr target, std::optional<core::HopCredentials> credentials);

}  // namespace corvane::protocol::socks
