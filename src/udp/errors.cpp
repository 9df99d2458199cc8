#include "udp/errors.hpp"

#include <fmt/format.h>

namespace corvane::udp {

namespace asio = boost::asio;

std::string fmt_udp_relay_error(const UdpRelayError& e) {
  switch (e.kind) {
    case UdpRelayErrorKind::AssociationLimit: return "association limit exceeded";
    case UdpRelayErrorKind::ListenerAssociationLimit: return "per-listener association limit exceeded";
    case UdpRelayErrorKind::TargetFlowLimit: return "target flow limit exceeded";
    case UdpRelayErrorKind::DatagramTooLarge: return fmt::format("datagram too large: {} > {}", e.size, e.max);
    case UdpRelayErrorKind::Codec: return "codec error: " + e.detail;
    case UdpRelayErrorKind::Io: return "IO error: " + e.detail;
    case UdpRelayErrorKind::AssociationClosed: return "association closed";
    case UdpRelayErrorKind::ClientAddressMismatch: return "client address mismatch";
    case UdpRelayErrorKind::UnresolvedTarget: return "unresolved target";
    case UdpRelayErrorKind::MulticastTarget: return "multicast target not allowed";
    case UdpRelayErrorKind::BroadcastTarget: return "broadcast target not allowed";
    case UdpRelayErrorKind::UnspecifiedTarget: return "unspecified target not allowed";
    case UdpRelayErrorKind::PortZero: return "port zero not allowed";
    case UdpRelayErrorKind::Other: return e.detail;
  }
  return e.detail;
}

std::string fmt_udp_hop_error(const UdpHopError& e) {
  switch (e.kind) {
    case UdpHopErrorKind::MultipleProtocols: return "UDP hop must contain exactly one protocol";
    case UdpHopErrorKind::UnsupportedProtocol:
      return fmt::format("protocol {} has no UDP implementation", core::protocol_kind_name(e.protocol));
    case UdpHopErrorKind::InvalidShadowsocksCredentials:
      return "Shadowsocks UDP hop is missing credentials or has an invalid method";
    case UdpHopErrorKind::Codec: return "UDP hop codec failed: " + e.codec;
  }
  return e.codec;
}

std::string fmt_upstream_socks5_udp_error(const UpstreamSocks5UdpError& e) {
  using K = UpstreamSocks5UdpErrorKind;
  switch (e.kind) {
    case K::UnsupportedProtocol: return "unsupported protocol";
    case K::UnsupportedMultiHop: return "unsupported multi-hop chain";
    case K::TcpConnectFailed: return "TCP connect failed: " + e.io;
    case K::MethodNegotiationRejected: return "SOCKS5 method negotiation rejected";
    case K::AuthenticationFailed: return "SOCKS5 authentication failed";
    case K::AssociateRejected: return fmt::format("SOCKS5 UDP ASSOCIATE rejected: {}", e.reply);
    case K::MalformedReply: return "malformed SOCKS5 reply";
    case K::InvalidRelayAddress: return "UDP relay address invalid";
    case K::HandshakeTimeout: return "handshake timed out";
    case K::CredentialTooLong: return "credential too long for SOCKS5 encoding";
    case K::DomainTooLong: return "domain too long for SOCKS5 encoding";
    case K::Io: return "I/O error: " + e.io;
  }
  return e.io;
}

namespace {

bool private_v4(std::uint32_t v) {
  const auto a = v >> 24, b = (v >> 16) & 0xff;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

std::expected<void, UdpRelayError> check_v4(std::uint32_t v, bool allow_private) {
  const auto a = v >> 24;
  if (a >= 224 && a <= 239) return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::MulticastTarget));
  if (v == 0xffffffffu) return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::BroadcastTarget));
  if (v == 0) return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::UnspecifiedTarget));
  if (a == 127 && !allow_private) return std::unexpected(UdpRelayError::other("loopback target not allowed"));
  if (allow_private) return {};
  if (private_v4(v)) return std::unexpected(UdpRelayError::other("private network egress not allowed"));
  return {};
}

std::expected<void, UdpRelayError> check_v6(const std::array<std::uint8_t, 16>& b, bool allow_private) {
  const auto v6 = asio::ip::address_v6(b);
  if (b[0] == 0xff) return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::MulticastTarget));
  if (v6.is_unspecified()) return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::UnspecifiedTarget));
  if (v6.is_loopback() && !allow_private) return std::unexpected(UdpRelayError::other("loopback target not allowed"));
  if (allow_private) return {};
  if (v6.is_v4_mapped()) {
    const auto v = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint();
    if (private_v4(v) || (v >> 24) == 127)
      return std::unexpected(UdpRelayError::other("private network egress not allowed"));
    return {};
  }
  if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80))
    return std::unexpected(UdpRelayError::other("private network egress not allowed"));
  return {};
}

std::optional<asio::ip::address> literal(const std::string& name) {
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(name, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(name, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

std::optional<asio::ip::address> ip_of(const Socks5Addr& a) {
  if (auto* v4 = std::get_if<Socks5Addr::IPv4>(&a.value)) return asio::ip::address(asio::ip::address_v4(v4->addr));
  if (auto* v6 = std::get_if<Socks5Addr::IPv6>(&a.value)) return asio::ip::address(asio::ip::address_v6(v6->addr));
  return literal(std::get<Socks5Addr::Domain>(a.value).name);
}

}  // namespace

std::expected<void, UdpRelayError> check_udp_target_policy(const Socks5Addr& target, bool allow_private_egress) {
  if (target.port() == 0) return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::PortZero));
  if (auto* v4 = std::get_if<Socks5Addr::IPv4>(&target.value))
    return check_v4(asio::ip::address_v4(v4->addr).to_uint(), allow_private_egress);
  if (auto* v6 = std::get_if<Socks5Addr::IPv6>(&target.value)) return check_v6(v6->addr, allow_private_egress);
  return {};
}

std::expected<void, UdpRelayError> check_udp_address_policy(const asio::ip::address& ip, std::uint16_t port,
                                                            bool allow_private_egress) {
  return check_udp_target_policy(Socks5Addr::from_ip(ip, port), allow_private_egress);
}

bool same_ip(const asio::ip::address& a, const asio::ip::address& b) {
  auto unmap = [](const asio::ip::address& x) {
    if (x.is_v6() && x.to_v6().is_v4_mapped())
      return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, x.to_v6()));
    return x;
  };
  return unmap(a) == unmap(b);
}

bool is_loopback_ip(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
}

bool same_udp_target(const Socks5Addr& a, const Socks5Addr& b) {
  if (a.port() != b.port()) return false;
  const auto* da = std::get_if<Socks5Addr::Domain>(&a.value);
  const auto* db = std::get_if<Socks5Addr::Domain>(&b.value);
  if (da && db) return da->name == db->name;
  const auto ia = ip_of(a), ib = ip_of(b);
  if (!ia || !ib) return false;
  if (ia->is_v4() == ib->is_v4()) return *ia == *ib;
  return same_ip(*ia, *ib);
}

std::expected<void, UpstreamSocks5UdpError> encode_socks5_request_address(const Socks5Addr& a,
                                                                          std::vector<std::uint8_t>& out) {
  if (auto* v4 = std::get_if<Socks5Addr::IPv4>(&a.value)) {
    out.push_back(0x01);
    out.insert(out.end(), v4->addr.begin(), v4->addr.end());
  } else if (auto* v6 = std::get_if<Socks5Addr::IPv6>(&a.value)) {
    out.push_back(0x04);
    out.insert(out.end(), v6->addr.begin(), v6->addr.end());
  } else {
    const auto& name = std::get<Socks5Addr::Domain>(a.value).name;
    out.push_back(0x03);
    if (name.size() > 255)
      return std::unexpected(UpstreamSocks5UdpError::of(UpstreamSocks5UdpErrorKind::DomainTooLong));
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port() & 0xff));
  return {};
}

}  // namespace corvane::udp
