#include "core/target_addr.hpp"

#include "core/text.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvane::core {

namespace {

// Shows a refused name with its control characters escaped, so the error
// text itself stays one clean line.
std::string escape_for_message(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::optional<IpAddr> parse_ip_literal(std::string_view text) noexcept {
  // The address parser stops at a NUL and takes a zone: only the bytes of
  // an address's text may be there, so the whole text is what is read.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

namespace {

bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// The URL standard's forbidden domain code points besides the control
// bytes: a next hop (an HTTP request line, a URL parser, a resolver) reads
// each of them as something else than a part of a name.
bool is_forbidden_in_name(unsigned char c) noexcept { return c == '%' || is_forbidden_host_char(c); }

bool has_control(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

std::size_t find_forbidden(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_forbidden_in_name(static_cast<unsigned char>(text[i]))) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_forbidden_host_char(unsigned char c) noexcept {
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_acceptable_domain(std::string_view name) noexcept {
  if (name.empty() || has_control(name)) return false;
  return find_forbidden(name) == std::string_view::npos;
}

namespace {

// One part of a numeric IPv4 host: decimal, 0x hexadecimal or octal with
// a leading 0, as inet_aton reads it ("0x" without digits is no number).
// Values past 2^32 are clamped there: any of them is out of range.
std::optional<std::uint64_t> ipv4_number(std::string_view part) noexcept {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// The host without one trailing dot (a lone "." keeps it).
std::string_view without_trailing_dot(std::string_view host) noexcept {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

// Whether the host is meant as a number: its last dot-separated part is all
// digits, "0x" or a number in one of the forms above.
bool ends_in_number(std::string_view host) noexcept {
  host = without_trailing_dot(host);
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last == "0x" || last == "0X") return true;
  return ipv4_number(last).has_value();
}

std::optional<boost::asio::ip::address_v4> numeric_ipv4(std::string_view host) noexcept {
  host = without_trailing_dot(host);
  const std::size_t parts = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.')) + 1;
  if (parts > 4) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    const auto dot = host.find('.');
    auto n = ipv4_number(host.substr(0, dot));
    if (!n) return std::nullopt;
    host.remove_prefix(dot == std::string_view::npos ? host.size() : dot + 1);
    const bool last = i + 1 == parts;
    // Every part but the last is one byte; the last fills the bytes left.
    const std::uint64_t limit = last ? std::uint64_t{1} << (8 * (5 - parts)) : 256;
    if (*n >= limit) return std::nullopt;
    value = last ? value + *n : value + (*n << (8 * (3 - i)));
  }
  return boost::asio::ip::address_v4(static_cast<std::uint32_t>(value));
}

std::unexpected<TargetAddrError> host_fault(HostFault fault, std::string reason, std::string detail) {
  std::string message = fmt::format("invalid target format: {}", reason);
  return std::unexpected(TargetAddrError{std::move(message), fault, std::move(detail), std::move(reason)});
}

std::unexpected<TargetAddrError> control_fault(std::string_view host) {
  return host_fault(HostFault::ControlCharacters,
                    fmt::format("host '{}' contains control characters", escape_for_message(host)),
                    "control characters not allowed");
}

std::unexpected<TargetAddrError> forbidden_fault(std::string_view host, char c) {
  return host_fault(HostFault::ForbiddenCharacters, fmt::format("host '{}' contains forbidden character '{}'", host, c),
                    fmt::format("forbidden character '{}' not allowed", c));
}

std::unexpected<TargetAddrError> invalid_ipv4_fault(std::string_view host) {
  return host_fault(HostFault::InvalidIpv4, fmt::format("host '{}' is not a valid IPv4 address", host),
                    fmt::format("'{}' is not a valid IPv4 address", host));
}

// A name the resolver would read as a number: the address, or refused.
std::expected<std::optional<IpAddr>, TargetAddrError> numeric_host(std::string_view host, std::string_view shown) {
  if (!ends_in_number(host)) return std::nullopt;
  if (auto v4 = numeric_ipv4(host)) return IpAddr(*v4);
  return invalid_ipv4_fault(shown);
}

// The name as UTS-46 maps it for a lookup (ASCII, a non-ASCII label in its
// xn-- form), in the non-transitional and the transitional processing: the
// two differ in the joiners they drop, and a hop may apply either. A name
// the mapping refuses yields nothing.
std::vector<std::string> uts46_forms(std::string_view name) {
  std::vector<std::string> forms;
  const std::string text(name);
  for (const int flags : {IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, IDN2_NFC_INPUT | IDN2_TRANSITIONAL}) {
    char* out = nullptr;
    if (idn2_to_ascii_8z(text.c_str(), &out, flags) == IDN2_OK && out) {
      if (std::find(forms.begin(), forms.end(), out) == forms.end()) forms.emplace_back(out);
    }
    idn2_free(out);
  }
  return forms;
}

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What a host is: an address, a name (nullopt), or refused.
std::expected<std::optional<IpAddr>, TargetAddrError> classify_host(std::string_view host) {
  if (host.empty()) return host_fault(HostFault::Empty, "empty host", "empty host");
  if (has_control(host)) return control_fault(host);
  if (auto ip = parse_ip_literal(host)) return ip;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (auto ip = parse_ip_literal(host.substr(1, host.size() - 2))) return ip;
  }
  if (const auto at = find_forbidden(host); at != std::string_view::npos) return forbidden_fault(host, host[at]);
  if (is_ascii(host)) return numeric_host(host, host);
  // What a hop that maps the name before resolving it would see.
  for (const std::string& mapped : uts46_forms(host)) {
    if (const auto at = find_forbidden(mapped); at != std::string_view::npos) return forbidden_fault(host, mapped[at]);
    auto number = numeric_host(mapped, host);
    if (!number || *number) return number;
  }
  return std::nullopt;
}

}  // namespace

std::expected<TargetHost, TargetAddrError> read_host(std::string_view host) {
  auto kind = classify_host(host);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind) return TargetHost{**kind};
  return TargetHost{std::string(host)};
}

std::expected<TargetAddr, TargetAddrError> read_target(TargetAddr t) {
  if (t.host.is_ip()) return t;
  auto kind = classify_host(t.host.domain());
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind) return TargetAddr::from_ip(**kind, t.port);
  return t;  // a name, kept as received
}

std::expected<TargetAddr, TargetAddrError> target_addr_from_host_port(std::string_view host, std::uint16_t port) {
  auto h = read_host(host);
  if (!h) return std::unexpected(std::move(h.error()));
  return TargetAddr{std::move(*h), port};
}

namespace {

std::unexpected<TargetAddrError> syntax_fault(TargetSyntax syntax, std::string message, std::string detail = {}) {
  TargetAddrError e{std::move(message)};
  e.syntax = syntax;
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

std::expected<std::uint16_t, TargetAddrError> read_port(std::string_view text) {
  auto port = parse_u16(text);
  if (!port) {
    return syntax_fault(TargetSyntax::InvalidPort,
                        fmt::format("invalid port '{}': {}", escape_for_message(text), port.error()),
                        std::string(port.error()));
  }
  return *port;
}

// `request`: an IPv4 address in brackets and an unbracketed IPv6 literal
// are taken too (what an HTTP CONNECT authority may hold).
std::expected<TargetAddr, TargetAddrError> parse_host_port(std::string_view text, bool request) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) {
      return syntax_fault(TargetSyntax::UnclosedBracket,
                          fmt::format("invalid target format: missing closing ']' in '{}'", escape_for_message(text)));
    }
    const std::string_view host = text.substr(1, close - 1);
    // Every byte in the brackets is read: an address parser stops at a NUL.
    if (has_control(host)) return control_fault(text.substr(0, close + 1));
    auto ip = parse_ip_literal(host);
    if (!ip || (!request && !ip->is_v6())) {
      return syntax_fault(TargetSyntax::BracketedNotAnAddress,
                          fmt::format("invalid IPv6 address '{}': {}", host, "invalid IPv6 address syntax"));
    }
    const auto rest = text.substr(close + 1);
    if (rest.size() < 2 || rest.front() != ':') {
      const auto syntax = rest.empty()          ? TargetSyntax::NothingAfterBracket
                          : rest.front() != ':' ? TargetSyntax::NoColonAfterBracket
                                                : TargetSyntax::InvalidPort;
      return syntax_fault(
          syntax, fmt::format("invalid target format: missing ':port' after ']' in '{}'", escape_for_message(text)),
          syntax == TargetSyntax::InvalidPort ? std::string(kIntEmpty) : std::string());
    }
    auto port = read_port(rest.substr(1));
    if (!port) return std::unexpected(std::move(port.error()));
    return TargetAddr::from_ip(*ip, *port);
  }

  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return syntax_fault(TargetSyntax::MissingPort,
                        fmt::format("invalid target format: missing ':port' in '{}'", escape_for_message(text)));
  }
  const std::string_view host = text.substr(0, colon);
  auto port = read_port(text.substr(colon + 1));
  if (!port) return std::unexpected(std::move(port.error()));
  if (host.find(':') != std::string_view::npos && !has_control(host)) {
    std::optional<IpAddr> v6;
    if (request) v6 = parse_ip_literal(host);
    if (!v6 || !v6->is_v6()) {
      return syntax_fault(TargetSyntax::UnbracketedIpv6,
                          fmt::format("invalid target format: unbracketed IPv6 literal in '{}' (use [addr]:port)",
                                      escape_for_message(text)));
    }
    return TargetAddr::from_ip(*v6, *port);
  }
  return target_addr_from_host_port(host, *port);
}

}  // namespace

std::expected<TargetAddr, TargetAddrError> parse_target_addr(std::string_view text) {
  return parse_host_port(text, false);
}

std::expected<TargetAddr, TargetAddrError> parse_request_target(std::string_view text) {
  return parse_host_port(text, true);
}

namespace {

// The dotted quad without inet_ntop, whose sprintf is most of the cost of
// naming every connection's peer and target.
std::string v4_text(const boost::asio::ip::address_v4& ip) {
  const auto b = ip.to_bytes();
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

std::string fmt_target_host(const TargetAddr& t) {
  if (t.host.is_ip()) return t.host.ip().is_v4() ? v4_text(t.host.ip().to_v4()) : t.host.ip().to_string();
  return t.host.domain();
}

std::string fmt_socket_addr(const boost::asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", v4_text(ip.to_v4()), port);
}

std::string fmt_target_addr(const TargetAddr& t) {
  if (t.host.is_ip()) return fmt_socket_addr(t.host.ip(), t.port);
  return fmt::format("{}:{}", t.host.domain(), t.port);
}

std::string debug_target_addr(const TargetAddr& t) {
  if (t.host.is_ip()) {
    return fmt::format("TargetAddr {{ host: Ip({}), port: {} }}", t.host.ip().to_string(), t.port);
  }
  std::string quoted;
  for (char c : t.host.domain()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("TargetAddr {{ host: Domain(\"{}\"), port: {} }}", quoted, t.port);
}

}  // namespace corvane::core
