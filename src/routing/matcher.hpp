#pragma once
// Rule conditions: the facts one request is matched on, the condition tree
// that rule compilation builds, and its evaluation.

#include "core/protocol.hpp"
#include "core/target_addr.hpp"
#include "routing/types.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::routing {

// Borrowed facts of one route decision; owns nothing.
struct RouteContext {
  const core::TargetAddr& target;
  std::optional<boost::asio::ip::tcp::endpoint> source;  // absent when the caller has none
  std::string_view listener;
  std::optional<std::string_view> identity;
  RouteTransport transport = RouteTransport::Tcp;
  core::ListenerProtocol protocol = core::ListenerProtocol::Socks5;
};

using SharedRegex = std::shared_ptr<const re2::RE2>;

// Compiles a pattern with the engine's default options, for unanchored
// search. The error is the engine's own text.
std::expected<SharedRegex, std::string> compile_regex(std::string_view pattern);

// An address prefix: family, 16 address bytes (IPv4 in the first four) and
// the prefix length. Host bits may be set; tests ignore them.
struct IpNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t prefix = 0;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// "address/prefix" with IPv4 prefix 0..32 or IPv6 prefix 0..128; the whole
// text must parse.
std::optional<IpNetwork> parse_ip_network(std::string_view text);
// Whether `addr` lies in `net`. An IPv4-mapped IPv6 address is also tested
// as its IPv4 address against IPv4 networks.
bool network_contains(const IpNetwork& net, const core::IpAddr& addr) noexcept;

class PortMatcher {
public:
  enum class Kind : std::uint8_t { Single = 0, Range = 1, Set = 2 };

  static PortMatcher single(std::uint16_t port) { return PortMatcher(Kind::Single, port, port, {}); }
  // Both ends inclusive; an inverted range matches nothing.
  static PortMatcher range(std::uint16_t start, std::uint16_t end) { return PortMatcher(Kind::Range, start, end, {}); }

  Kind kind() const noexcept { return kind_; }
  std::uint16_t port() const noexcept { return first_; }   // Single
  std::uint16_t start() const noexcept { return first_; }  // Range
  std::uint16_t end() const noexcept { return last_; }     // Range
  std::span<const std::uint16_t> set() const noexcept;     // Set: sorted, distinct

private:
  friend PortMatcher build_port_set(std::vector<std::uint16_t> ports);
  PortMatcher(Kind kind, std::uint16_t first, std::uint16_t last, std::shared_ptr<const std::vector<std::uint16_t>> set)
      : kind_(kind), first_(first), last_(last), set_(std::move(set)) {}

  Kind kind_;
  std::uint16_t first_;
  std::uint16_t last_;
  std::shared_ptr<const std::vector<std::uint16_t>> set_;
};

// The Set variant: the ports sorted ascending, duplicates removed, in one
// shared immutable list.
PortMatcher build_port_set(std::vector<std::uint16_t> ports);
bool port_matches(const PortMatcher& m, std::uint16_t port);

enum class MatchKind : std::uint8_t {
  Always = 0,
  All = 1,
  AnyOf = 2,
  Not = 3,
  HostExact = 4,
  HostSuffix = 5,
  HostRegex = 6,
  DestinationCidr = 7,
  DestinationPort = 8,
  DestinationPortRegex = 9,
  SourceCidr = 10,
  SourcePort = 11,
  Listener = 12,
  Protocol = 13,
  Identity = 14,
  Transport = 15,
  ReverseListener = 16,
};

// Immutable condition tree. Copies share every node payload (child lists,
// texts, compiled patterns, port sets) by reference count.
class MatchExpr {
public:
  using Children = std::shared_ptr<const std::vector<MatchExpr>>;

  static MatchExpr always() { return MatchExpr(MatchKind::Always, std::monostate{}); }
  static MatchExpr all(std::vector<MatchExpr> children);
  static MatchExpr any_of(std::vector<MatchExpr> children);
  static MatchExpr negate(MatchExpr child);
  // Host texts are stored as given: rule compilation passes them through
  // normalize_host first.
  static MatchExpr host_exact(std::string_view normalized);
  static MatchExpr host_suffix(std::string_view normalized);
  static MatchExpr host_regex(SharedRegex re);
  static MatchExpr destination_cidr(IpNetwork net) { return MatchExpr(MatchKind::DestinationCidr, net); }
  static MatchExpr destination_port(PortMatcher m) { return MatchExpr(MatchKind::DestinationPort, std::move(m)); }
  static MatchExpr destination_port_regex(SharedRegex re);
  static MatchExpr source_cidr(IpNetwork net) { return MatchExpr(MatchKind::SourceCidr, net); }
  static MatchExpr source_port(PortMatcher m) { return MatchExpr(MatchKind::SourcePort, std::move(m)); }
  static MatchExpr listener(std::string_view name);
  static MatchExpr protocol(core::ListenerProtocol p) { return MatchExpr(MatchKind::Protocol, p); }
  static MatchExpr identity(std::string_view name);
  static MatchExpr transport(RouteTransport t) { return MatchExpr(MatchKind::Transport, t); }
  static MatchExpr reverse_listener(std::string_view name);

  MatchKind kind() const noexcept { return kind_; }
  // All, AnyOf: the children; Not: its one child.
  std::span<const MatchExpr> children() const noexcept;
  const MatchExpr& child() const { return (*std::get<Children>(payload_))[0]; }
  const std::string& text() const { return *std::get<SharedText>(payload_); }
  const re2::RE2& regex() const { return *std::get<SharedRegex>(payload_); }
  const IpNetwork& network() const { return std::get<IpNetwork>(payload_); }
  const PortMatcher& ports() const { return std::get<PortMatcher>(payload_); }
  core::ListenerProtocol protocol_value() const { return std::get<core::ListenerProtocol>(payload_); }
  RouteTransport transport_value() const { return std::get<RouteTransport>(payload_); }

private:
  using Payload = std::variant<std::monostate, Children, SharedText, SharedRegex, IpNetwork, PortMatcher,
                               core::ListenerProtocol, RouteTransport>;
  MatchExpr(MatchKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  MatchKind kind_;
  Payload payload_;
};

// Whether the tree holds for the context. Pure: no I/O, no name resolution.
bool evaluate_match(const MatchExpr& node, const RouteContext& ctx);

// Canonical host for matching: one trailing "." dropped, IP literals in
// their standard text (IPv4-mapped IPv6 as dotted IPv4), anything else with
// ASCII letters lower-cased.
std::string normalize_host(std::string_view host);
// `host` equals `suffix` or ends with "." + `suffix`, ASCII case-insensitive,
// one trailing "." of either ignored.
bool host_matches_suffix(std::string_view host, std::string_view suffix) noexcept;

// IPv4 dotted decimal; IPv6 compressed (RFC 5952) lower-case hex, IPv4-mapped
// addresses as "::ffff:a.b.c.d". No brackets, no zone.
std::string fmt_ip_standard(const core::IpAddr& addr);

// One compiled rule as the router holds it.
struct CompiledRule {
  SharedText id;
  MatchExpr matcher = MatchExpr::always();
  RouteAction action;
};

}  // namespace corvane::routing
