#include "core/target_addr.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace corvane::core {

namespace {

std::unexpected<TargetAddrError> fail(std::string message) {
  return std::unexpected(TargetAddrError{std::move(message)});
}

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
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool is_acceptable_domain(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

TargetAddr literal_target(TargetAddr t) {
  if (t.host.is_domain()) {
    if (auto ip = parse_ip_literal(t.host.domain())) return TargetAddr::from_ip(*ip, t.port);
  }
  return t;
}

std::expected<TargetAddr, TargetAddrError> target_addr_from_host_port(std::string_view host, std::uint16_t port) {
  if (auto ip = parse_ip_literal(host)) return TargetAddr::from_ip(*ip, port);
  if (host.empty()) return fail("invalid target format: empty host");
  if (!is_acceptable_domain(host)) {
    return fail(fmt::format("invalid target format: host '{}' contains control characters", escape_for_message(host)));
  }
  return TargetAddr{TargetHost{std::string(host)}, port};
}

std::expected<TargetAddr, TargetAddrError> parse_target_addr(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) {
      return fail(fmt::format("invalid target format: missing closing ']' in '{}'", escape_for_message(text)));
    }
    auto rest = text.substr(close + 1);
    if (rest.size() < 2 || rest.front() != ':') {
      return fail(fmt::format("invalid target format: missing ':port' after ']' in '{}'", escape_for_message(text)));
    }
    host = text.substr(1, close - 1);
    port_text = rest.substr(1);
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) {
      return fail(
          fmt::format("invalid IPv6 address '{}': {}", escape_for_message(host), "invalid IPv6 address syntax"));
    }
    auto port = parse_u16(port_text);
    if (!port) {
      return fail(fmt::format("invalid port '{}': {}", escape_for_message(port_text), port.error()));
    }
    return TargetAddr::from_ip(IpAddr(v6), *port);
  }

  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(fmt::format("invalid target format: missing ':port' in '{}'", escape_for_message(text)));
  }
  host = text.substr(0, colon);
  port_text = text.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) {
    return fail(fmt::format("invalid target format: unbracketed IPv6 literal in '{}' (use [addr]:port)",
                            escape_for_message(text)));
  }
  auto port = parse_u16(port_text);
  if (!port) {
    return fail(fmt::format("invalid port '{}': {}", escape_for_message(port_text), port.error()));
  }
  return target_addr_from_host_port(host, *port);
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
