#pragma once
// Destination of a request: an IP address or a domain name, and a port.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::core {

using IpAddr = boost::asio::ip::address;

// `Ip` or `Domain`; a domain is kept exactly as received.
struct TargetHost {
  std::variant<IpAddr, std::string> value;

  bool is_ip() const noexcept { return value.index() == 0; }
  bool is_domain() const noexcept { return value.index() == 1; }
  const IpAddr& ip() const { return std::get<0>(value); }
  const std::string& domain() const { return std::get<1>(value); }
  friend bool operator==(const TargetHost&, const TargetHost&) = default;
};

struct TargetAddr {
  TargetHost host;
  std::uint16_t port = 0;

  static TargetAddr from_ip(IpAddr ip, std::uint16_t port) { return {TargetHost{ip}, port}; }
  friend bool operator==(const TargetAddr&, const TargetAddr&) = default;
};

struct TargetAddrError {
  std::string message;  // display text
};

// "host:port"; an IPv6 host stands in square brackets. Resolves nothing.
// A domain containing control characters is refused: such a name would later
// be written into upstream request lines.
std::expected<TargetAddr, TargetAddrError> parse_target_addr(std::string_view text);

// A host text and a port: an IP literal gives an IP host, anything else a
// domain. Refuses domains with control characters, like parse_target_addr.
std::expected<TargetAddr, TargetAddrError> target_addr_from_host_port(std::string_view host, std::uint16_t port);

// A name that is an IPv4 or IPv6 literal ("127.0.0.1" sent as a SOCKS5 or
// SOCKS4a name, for one) is that address: no resolver is asked, and the
// rules for literal addresses apply to it. Every other target is returned
// unchanged.
TargetAddr literal_target(TargetAddr t);

// Whether a domain name is fit to carry: no control characters (0x00-0x1f,
// 0x7f) and not empty.
bool is_acceptable_domain(std::string_view name) noexcept;

// "host:port", IPv6 in brackets, a domain exactly as held.
std::string fmt_target_addr(const TargetAddr& t);
// "ip:port", IPv6 in brackets; the same text for a socket's endpoint.
std::string fmt_socket_addr(const boost::asio::ip::address& ip, std::uint16_t port);
template <class Endpoint>
std::string fmt_endpoint(const Endpoint& ep) {
  return fmt_socket_addr(ep.address(), ep.port());
}
// The host alone: IPv6 without brackets.
std::string fmt_target_host(const TargetAddr& t);
// Debug form: TargetAddr { host: Ip(1.2.3.4), port: 80 } / Domain("x").
std::string debug_target_addr(const TargetAddr& t);

// Parses an IPv4 or IPv6 literal (no brackets, no zone); nothing else.
std::optional<IpAddr> parse_ip_literal(std::string_view text) noexcept;

}  // namespace corvane::core
