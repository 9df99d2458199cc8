#pragma once
// The SOCKS5 UDP request header (RFC 1928, section 7) around a datagram's
// payload. Pure functions: no I/O, no state.

#include "protocol/socks/socks5.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvane::protocol::socks {

inline constexpr std::size_t kMaxUdpDatagram = 65535;

enum class Socks5UdpErrorKind : std::uint8_t {
  TooShort,
  BadReserved,
  FragmentationUnsupported,
  UnknownAddressType,
  BadDomainLength,
  MalformedDomain,
  MissingPort,
  PacketTooLarge,
};

struct Socks5UdpError {
  Socks5UdpErrorKind kind = Socks5UdpErrorKind::TooShort;
  std::uint8_t atyp = 0;    // UnknownAddressType
  std::size_t size = 0;     // PacketTooLarge
  std::size_t maximum = 0;  // PacketTooLarge

  static Socks5UdpError of(Socks5UdpErrorKind k) { return {k, 0, 0, 0}; }
  friend bool operator==(const Socks5UdpError&, const Socks5UdpError&) = default;
};

// "packet too short", ..., "packet too large: {} > {}".
std::string fmt_socks5_udp_error(const Socks5UdpError& e);
// Variant name; UnknownAddressType(5), PacketTooLarge(65536, 65535).
std::string debug_socks5_udp_error(const Socks5UdpError& e);
inline std::string display(const Socks5UdpError& e) { return fmt_socks5_udp_error(e); }

struct Socks5UdpDatagram {
  Socks5Addr address;
  std::span<const std::uint8_t> payload;  // borrowed from the input
};

// Never reads outside `datagram`; allocates only for a name.
std::expected<Socks5UdpDatagram, Socks5UdpError> decode_socks5_udp_header(std::span<const std::uint8_t> datagram);

// Empties `out` (its capacity is kept) and fills it with the header and the
// payload. A name over 255 bytes: MalformedDomain, and `out` must not be sent.
std::expected<void, Socks5UdpError> encode_socks5_udp_header(const Socks5Addr& target,
                                                             std::span<const std::uint8_t> payload,
                                                             std::vector<std::uint8_t>& out);

// The host part alone: 192.0.2.10; IPv6 as "[" eight 4-digit lower-case
// groups "]" (uncompressed); a name unchanged.
std::string format_socks5_host(const Socks5Addr& a);

}  // namespace corvane::protocol::socks
