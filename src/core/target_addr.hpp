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

// What was wrong with a host, for decoders that word the fault in their
// own protocol's terms.
enum class HostFault : std::uint8_t {
  None,                 // not a fault of the host (syntax, port)
  Empty,                // no host at all
  ControlCharacters,    // a byte 0x00-0x1f or 0x7f
  ForbiddenCharacters,  // a byte no host name holds: space # % / : < > ? @ [ \ ] ^ |
  InvalidIpv4,          // ends in a number but is no IPv4 address
};

// Where a "host:port" text is malformed outside its host, for readers that
// word these faults in their own protocol's terms.
enum class TargetSyntax : std::uint8_t {
  None,                   // the host's fault (host_fault), or no fault
  UnclosedBracket,        // "[" without "]"
  BracketedNotAnAddress,  // the text in brackets is no IP literal
  NothingAfterBracket,    // "]" ends the text
  NoColonAfterBracket,    // "]" is followed by something else than ":"
  MissingPort,            // no ":" at all
  UnbracketedIpv6,        // a host with ":" that is no IPv6 literal
  InvalidPort,            // detail: the number parser's text
};

struct TargetAddrError {
  std::string message;  // display text
  HostFault host_fault = HostFault::None;
  std::string detail = {};  // the host's fault alone: "control characters not allowed", ...
  std::string reason = {};  // the host's fault with the host shown, escaped: "host 'a\x00b' contains ..."
  TargetSyntax syntax = TargetSyntax::None;
};

// The one reading of a host that every decoder and explainer goes through,
// so that what a rule judges is what a resolver would connect, and so that
// nothing a hop writes for a name can be read as an address or another name:
// - an IP literal (no zone), bare or in square brackets ("[::1]",
//   "[11.0.0.2]"), is that address;
// - a host with a control byte, or with a byte no host name holds (the URL
//   standard's forbidden domain code points), is refused: a resolver stops
//   at a NUL, request lines would carry the rest, and a next hop reads
//   brackets, "%" or ":" as an address;
// - a host whose last dot-separated part is a number (decimal, 0x hex or
//   0-octal, one trailing dot aside) is an IPv4 address in any form the
//   platform resolver reads ("0x7f.1", "2130706433", "0177.0.0.01"), kept
//   as that address; when it is no valid one ("1.2.3.256", "0x") it is
//   refused, never handed to a resolver;
// - a non-ASCII name is read as UTS-46 maps it (what browsers and IDN
//   resolvers do): when the mapped form is an IPv4 address as above
//   (fullwidth digits and dots) it is that address, when it holds a
//   forbidden byte (fullwidth brackets) it is refused;
// - anything else is a name, kept exactly as received.
std::expected<TargetHost, TargetAddrError> read_host(std::string_view host);

// "host:port"; an IPv6 host stands in square brackets (no zone). Resolves
// nothing. The host is read by read_host.
std::expected<TargetAddr, TargetAddrError> parse_target_addr(std::string_view text);

// What a listener takes as a request's "host:port": an HTTP CONNECT
// authority, and the explainers' target, so both read a target alike:
// parse_target_addr's forms, an IPv4 address in brackets, and an IPv6
// literal without brackets whose port follows its last colon.
std::expected<TargetAddr, TargetAddrError> parse_request_target(std::string_view text);

// A host text and a port, the host read by read_host; an empty host is
// refused.
std::expected<TargetAddr, TargetAddrError> target_addr_from_host_port(std::string_view host, std::uint16_t port);

// A target a decoder built from a name, read as read_host reads it: a name
// that is an address becomes that address (no resolver is asked, and the
// rules for addresses apply to it); a refused name, and an empty one, is an
// error. An address is returned unchanged.
std::expected<TargetAddr, TargetAddrError> read_target(TargetAddr t);

// Whether a domain name is fit to carry: not empty, no control characters
// (0x00-0x1f, 0x7f) and none of the bytes read_host refuses in a name.
bool is_acceptable_domain(std::string_view name) noexcept;

// The URL standard's forbidden host code points other than the control
// bytes: space # / : < > ? @ [ \ ] ^ |. A name refuses these and `%` too.
bool is_forbidden_host_char(unsigned char c) noexcept;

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

// Parses an IPv4 (dotted quad) or IPv6 literal (no brackets, no zone), the
// whole text; nothing else. For settings; a request's host goes through
// read_host.
std::optional<IpAddr> parse_ip_literal(std::string_view text) noexcept;

}  // namespace corvane::core
