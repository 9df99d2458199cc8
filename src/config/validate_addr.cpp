// Strict address literals. The platform's parsers take forms a configuration
// must not (short dotted forms, octal parts, names through resolvers), so the
// accepted grammar is written out here.

#include "config/validate.hpp"

#include <cstdint>

namespace corvane::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decimal digits only, value at most `max`.
bool decimal_at_most(std::string_view text, unsigned max) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return false;
  }
  return true;
}

// Four decimal parts 0..255, no leading zeros.
bool is_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    if (!decimal_at_most(part, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Groups of one to four hex digits, at most one "::", an optional dotted
// quad in the last 32 bits.
bool is_ipv6(std::string_view text) {
  if (text.size() < 2) return false;
  bool compressed = false;
  int groups = 0;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == text.size()) return true;
  } else if (text.front() == ':') {
    return false;
  }
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && text[end] != ':') ++end;
    const auto group = text.substr(i, end - i);
    if (group.find('.') != std::string_view::npos) {
      // The dotted quad ends the address.
      if (end != text.size() || !is_ipv4(group)) return false;
      groups += 2;
      i = end;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!is_hex(c)) return false;
    }
    ++groups;
    if (end == text.size()) {
      i = end;
      break;
    }
    // `end` is a colon.
    if (end + 1 < text.size() && text[end + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i = end + 2;
      if (i == text.size()) break;
    } else {
      i = end + 1;
      if (i == text.size()) return false;  // trailing single colon
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

}  // namespace

bool is_ip_addr_literal(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

std::optional<SocketAddrParts> split_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return SocketAddrParts{text.substr(1, close - 1), text.substr(close + 2), true};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return SocketAddrParts{host, text.substr(colon + 1), false};
}

bool is_socket_addr_literal(std::string_view text) {
  const auto parts = split_socket_addr(text);
  if (!parts || !decimal_at_most(parts->port, 65535)) return false;
  if (!parts->bracketed) return is_ipv4(parts->host);
  auto host = parts->host;
  if (const auto pct = host.find('%'); pct != std::string_view::npos) {
    if (!decimal_at_most(host.substr(pct + 1), UINT32_MAX)) return false;
    host = host.substr(0, pct);
  }
  return is_ipv6(host);
}

bool is_cidr_literal(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto addr = text.substr(0, slash);
  const auto len = text.substr(slash + 1);
  if (len.size() > 3) return false;
  if (is_ipv4(addr)) return decimal_at_most(len, 32);
  if (is_ipv6(addr)) return decimal_at_most(len, 128);
  return false;
}

}  // namespace corvane::config
