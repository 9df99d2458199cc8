#pragma once
// SOCKS5 over TCP (RFC 1928 with the RFC 1929 username/password
// sub-negotiation): the address value, the error type, the listening-side
// handshake and reply writers, and the client side used by upstream hops.

#include "core/chain.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/failure_class.hpp"
#include "protocol/inbound_auth.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::protocol::socks {

template <class T>
using awaitable = core::awaitable<T>;

inline constexpr std::uint8_t kSocks5Version = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t kAtypIpv4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypIpv6 = 0x04;
inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepNotAllowed = 0x02;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;

// An address as SOCKS5 messages carry it; compared and hashed over all of
// its contents. A name is kept exactly as received (an IP-looking name stays
// a name).
struct Socks5Ipv4 {
  std::array<std::uint8_t, 4> addr{};
  std::uint16_t port = 0;
  friend bool operator==(const Socks5Ipv4&, const Socks5Ipv4&) = default;
};
struct Socks5Domain {
  std::string name;
  std::uint16_t port = 0;
  friend bool operator==(const Socks5Domain&, const Socks5Domain&) = default;
};
struct Socks5Ipv6 {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  friend bool operator==(const Socks5Ipv6&, const Socks5Ipv6&) = default;
};

struct Socks5Addr {
  using IPv4 = Socks5Ipv4;
  using Domain = Socks5Domain;
  using IPv6 = Socks5Ipv6;
  std::variant<IPv4, Domain, IPv6> value;

  static Socks5Addr ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port) { return {IPv4{a, port}}; }
  static Socks5Addr domain(std::string name, std::uint16_t port) { return {Domain{std::move(name), port}}; }
  static Socks5Addr ipv6(std::array<std::uint8_t, 16> a, std::uint16_t port) { return {IPv6{a, port}}; }
  static Socks5Addr from_ip(const core::IpAddr& ip, std::uint16_t port);

  std::uint16_t port() const noexcept;
  friend bool operator==(const Socks5Addr&, const Socks5Addr&) = default;
};

// Variant by variant; the name copied unchanged, the port unchanged.
core::TargetAddr to_target_addr(const Socks5Addr& a);
Socks5Addr to_socks5_addr(const core::TargetAddr& t);
// IPv4(192.0.2.1, 80), Domain("example.com", 443), IPv6(::1, 53).
std::string debug_socks5_addr(const Socks5Addr& a);

enum class Socks5ErrorKind : std::uint8_t {
  Io,
  UnsupportedVersion,
  UnsupportedCommand,
  UnsupportedAddressType,
  UnsupportedAuthMethod,
  AuthFailed,
  CredentialsTooLong,
  ConnectionRefused,
  ConnectionFailed,
  MalformedMessage,
  MethodNegotiationFailed,
  UnexpectedEof,
  AddressTooLong,
  InvalidReservedByte,
  DomainTooLong,
};

struct Socks5Error {
  Socks5ErrorKind kind = Socks5ErrorKind::Io;
  std::uint8_t code = 0;   // the byte of UnsupportedVersion/Command/AddressType/AuthMethod, InvalidReservedByte;
                           // ConnectionFailed: the server's reply code, 0 when the failure is not a reply
  std::size_t length = 0;  // DomainTooLong
  std::string detail;      // ConnectionFailed, MalformedMessage; Io on the listening side: the message being
                           // read ("greeting", "request")
  std::optional<core::IoError> io;  // Io

  static Socks5Error of(Socks5ErrorKind k) { return {k, 0, 0, {}, {}}; }
  static Socks5Error with_code(Socks5ErrorKind k, std::uint8_t c) { return {k, c, 0, {}, {}}; }
  static Socks5Error with_detail(Socks5ErrorKind k, std::string d) { return {k, 0, 0, std::move(d), {}}; }
  static Socks5Error from_io(core::IoError e) { return {Socks5ErrorKind::Io, 0, 0, {}, std::move(e)}; }
  static Socks5Error from_io_in(core::IoError e, std::string message) {
    return {Socks5ErrorKind::Io, 0, 0, std::move(message), std::move(e)};
  }
  static Socks5Error domain_too_long(std::size_t n) { return {Socks5ErrorKind::DomainTooLong, 0, n, {}, {}}; }
};

// "IO error: {}", "unsupported SOCKS version: {}", ... (decimal payloads).
std::string fmt_socks5_error(const Socks5Error& e);
// Variant name, then the payload in parentheses when there is one.
std::string debug_socks5_error(const Socks5Error& e);
inline std::string display(const Socks5Error& e) { return fmt_socks5_error(e); }

// ATYP, address, big-endian port. A name over 255 bytes: DomainTooLong.
std::expected<std::vector<std::uint8_t>, Socks5Error> encode_socks5_address(const Socks5Addr& a);
// The same appended to `out`; false (nothing appended) for a name over 255
// bytes. Lets per-datagram encoders reuse one buffer.
bool append_socks5_address(const Socks5Addr& a, std::vector<std::uint8_t>& out);

// The bound name of a reply as text, or MalformedMessage
// "invalid domain in reply: {utf-8 error}".
std::expected<std::string, Socks5Error> parse_socks5_reply_address(std::string_view name_bytes);

// ---- listening side ----

enum class Socks5Command : std::uint8_t { Connect = 0x01, Bind = 0x02, UdpAssociate = 0x03 };

// An accepted request; the stream is positioned right behind it and waits
// for the reply the connection server writes after its outbound attempt.
struct Socks5Request {
  Socks5Command command = Socks5Command::Connect;  // Connect or UdpAssociate
  Socks5Addr address;                              // DST.ADDR and DST.PORT as sent (echoed in failure replies)
  core::TargetAddr target;                         // the same, converted
  Identity identity;
  core::BoxedStream stream;
};

// The handshake up to and including the request. Writes only the method
// selection, the sub-negotiation status and the BIND refusal (REP 0x07).
// A failed sub-negotiation, whatever went wrong, ends as AuthRejected.
// Target names with control characters are refused (MalformedMessage).
awaitable<std::expected<Socks5Request, AcceptError<Socks5Error>>> accept_socks5(core::BoxedStream client,
                                                                                InboundAuth auth);

// 0x01 then 0x00 (success) or 0x01, flushed.
awaitable<std::expected<void, Socks5Error>> write_socks5_auth_reply(core::ProxyStream& s, bool success);
// VER, REP, RSV, encoded address in one write, flushed. Nothing is written
// when the address does not encode.
awaitable<std::expected<void, Socks5Error>> write_socks5_reply(core::ProxyStream& s, std::uint8_t rep,
                                                               const Socks5Addr& bound);
// REP for a failed outbound attempt: 06 05 03 04 04 01 02, then 01.
std::uint8_t socks5_reply_code(const FailureClass& failure) noexcept;
// Bound address of the CONNECT replies: IPv4 0.0.0.0 port 0.
inline Socks5Addr socks5_unspecified_bound() { return Socks5Addr::ipv4({0, 0, 0, 0}, 0); }

// ---- client side ----

// The Socks5 hop: greeting (methods 00, plus 02 with credentials),
// sub-negotiation when the server picks 02, CONNECT to `target`, reply.
// Each message goes out in one write. On success the same stream, now a
// tunnel; nothing past the reply has been read.
awaitable<std::expected<core::BoxedStream, Socks5Error>> connect_socks5_hop(
    core::BoxedStream previous, core::TargetAddr target, std::optional<core::HopCredentials> credentials);

}  // namespace corvane::protocol::socks

template <>
struct std::hash<corvane::protocol::socks::Socks5Addr> {
  std::size_t operator()(const corvane::protocol::socks::Socks5Addr& a) const noexcept;
};
