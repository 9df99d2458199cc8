#pragma once
// What the UDP relay shares about targets and failures: its error values
// with their display texts, the target policy applied to every client
// datagram, and the address comparison the response pumps check with.

#include "core/io_error.hpp"
#include "core/protocol.hpp"
#include "protocol/socks/socks5.hpp"
#include "protocol/socks/socks5_udp.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace corvane::udp {

using protocol::socks::Socks5Addr;

enum class UdpRelayErrorKind : std::uint8_t {
  AssociationLimit,
  ListenerAssociationLimit,
  TargetFlowLimit,
  DatagramTooLarge,
  Codec,
  Io,
  AssociationClosed,
  ClientAddressMismatch,
  UnresolvedTarget,
  MulticastTarget,
  BroadcastTarget,
  UnspecifiedTarget,
  PortZero,
  Other,
};

struct UdpRelayError {
  UdpRelayErrorKind kind = UdpRelayErrorKind::Other;
  std::string detail;               // Codec, Io and Other: the inner text
  std::uint64_t size = 0, max = 0;  // DatagramTooLarge

  static UdpRelayError of(UdpRelayErrorKind k) { return {k, {}, 0, 0}; }
  static UdpRelayError other(std::string text) { return {UdpRelayErrorKind::Other, std::move(text), 0, 0}; }
  static UdpRelayError io(const core::IoError& e) { return {UdpRelayErrorKind::Io, e.message(), 0, 0}; }
};
std::string fmt_udp_relay_error(const UdpRelayError& e);

enum class UdpHopErrorKind : std::uint8_t {
  MultipleProtocols,
  UnsupportedProtocol,
  InvalidShadowsocksCredentials,
  Codec
};
struct UdpHopError {
  UdpHopErrorKind kind = UdpHopErrorKind::Codec;
  core::ProtocolKind protocol = core::ProtocolKind::Http;  // UnsupportedProtocol
  std::string codec;                                       // Codec
};
std::string fmt_udp_hop_error(const UdpHopError& e);

enum class UpstreamSocks5UdpErrorKind : std::uint8_t {
  UnsupportedProtocol,
  UnsupportedMultiHop,
  TcpConnectFailed,
  MethodNegotiationRejected,
  AuthenticationFailed,
  AssociateRejected,
  MalformedReply,
  InvalidRelayAddress,
  HandshakeTimeout,
  CredentialTooLong,
  DomainTooLong,
  Io,
};
struct UpstreamSocks5UdpError {
  UpstreamSocks5UdpErrorKind kind = UpstreamSocks5UdpErrorKind::Io;
  std::uint8_t reply = 0;  // AssociateRejected
  std::string io;          // TcpConnectFailed, Io
  static UpstreamSocks5UdpError of(UpstreamSocks5UdpErrorKind k) { return {k, 0, {}}; }
};
std::string fmt_upstream_socks5_udp_error(const UpstreamSocks5UdpError& e);

// Refuses port 0, multicast, broadcast and unspecified targets, and, unless
// `allow_private_egress`, loopback and private networks. Names are checked
// for port 0 only; callers check what a name resolves to.
std::expected<void, UdpRelayError> check_udp_target_policy(const Socks5Addr& target, bool allow_private_egress);
// The same for an address a name resolved to.
std::expected<void, UdpRelayError> check_udp_address_policy(const boost::asio::ip::address& ip, std::uint16_t port,
                                                            bool allow_private_egress);

// Whether an answer's address names the target: IPv4 equals its IPv4-mapped
// IPv6 form, and a name that is an IP literal equals that address.
bool same_udp_target(const Socks5Addr& a, const Socks5Addr& b);

// Appends ATYP, address and port; DomainTooLong for a name over 255 bytes.
std::expected<void, UpstreamSocks5UdpError> encode_socks5_request_address(const Socks5Addr& a,
                                                                          std::vector<std::uint8_t>& out);

// Where a datagram may come from: same IP, an IPv4 address also as its
// IPv4-mapped IPv6 form.
bool same_ip(const boost::asio::ip::address& a, const boost::asio::ip::address& b);
bool is_loopback_ip(const boost::asio::ip::address& a);

}  // namespace corvane::udp
