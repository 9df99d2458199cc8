#include "config/compile.hpp"
#include "config/validate_check.hpp"
#include "config/values.hpp"
#include "config/vocabulary.hpp"
#include "core/target_addr.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace corvane::config::detail {

namespace {

// The port of an IP address and port whose port is digits past 65535
// ("127.0.0.1:70000"); nullopt for any other text.
std::optional<std::string_view> out_of_range_port(std::string_view text) {
  const auto parts = split_socket_addr(text);
  if (!parts) return std::nullopt;
  auto host = parts->host;
  if (parts->bracketed) {
    host = host.substr(0, host.find('%'));
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  }
  const auto port = parts->port;
  if (!is_ip_addr_literal(host) || port.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (digits.size() < 5 || (digits.size() == 5 && digits <= "65535")) return std::nullopt;
  return port;
}

core::IpAddr unmapped(const core::IpAddr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Whether `a` names this machine: loopback, unspecified (a connection to it
// reaches the loopback) or an address of one of its interfaces.
bool is_local_address(const core::IpAddr& a) {
  if (a.is_loopback() || a.is_unspecified()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)) == a.to_v4()) return true;
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      if (boost::asio::ip::address_v6(bytes) == a.to_v6()) return true;
    }
  }
  return false;
}

// The source-address form that direct connections bind: an address
// literal and a port of at most five digits, without a zone index.
bool is_local_bind_literal(std::string_view text) {
  if (!is_socket_addr_literal(text) || text.find('%') != std::string_view::npos) return false;
  return text.size() - text.rfind(':') - 1 <= 5;
}

}  // namespace

// Whether a connection to `target` would reach a listener bound at `bind`:
// the same address and port, a wildcard bind's port on an address of this
// machine, or the unspecified address (which reaches the loopback) for a
// loopback bind. Names and port 0 (chosen when binding) are never judged.
bool targets_own_bind(const std::string& bind_text, const std::string& target_text) {
  const auto target = core::parse_target_addr(target_text);
  if (!target || !target->host.is_ip()) return false;
  return address_reaches_bind(bind_text, target->host.ip(), target->port);
}

bool address_reaches_bind(const std::string& bind_text, const core::IpAddr& address, std::uint16_t port) {
  // A bind is a socket address, which may carry a zone a target never does.
  const auto bind = parse_socket_address(bind_text);
  if (!bind) return false;
  if (bind->port() == 0 || bind->port() != port) return false;
  const auto b = unmapped(bind->address());
  const auto t = unmapped(address);
  if (b.is_unspecified()) return (b.is_v6() || t.is_v4()) && is_local_address(t);
  if (t == b) return true;
  return t.is_unspecified() && t.is_v4() == b.is_v4() && b.is_loopback();
}

namespace {

// Whether the listener relays every connection to its fixed target.
bool forwards_fixed(const ListenerConfig& l) {
  const bool lists_raw = std::find(l.protocols.begin(), l.protocols.end(), "raw") != l.protocols.end() ||
                         std::find(l.protocols.begin(), l.protocols.end(), "tunnel") != l.protocols.end();
  return lists_raw && l.fixed_target && !l.unix;
}

// Raw listeners whose fixed targets lead from one to the next and back
// would pass one client connection round until every limit is full. Each
// loop is reported once, at its listener placed first in the file; a
// listener aimed at itself is reported by the caller.
void check_fixed_target_loops(const std::vector<ListenerConfig>& listeners, Checker& c) {
  const std::size_t n = listeners.size();
  std::vector<std::vector<std::size_t>> next(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!forwards_fixed(listeners[i])) continue;
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i && forwards_fixed(listeners[j]) && targets_own_bind(listeners[j].bind, *listeners[i].fixed_target)) {
        next[i].push_back(j);
      }
    }
  }
  for (std::size_t start = 0; start < n; ++start) {
    // A path from `start` back to it through later listeners only.
    std::vector<std::size_t> path{start};
    std::vector<std::size_t> edge{0};
    std::vector<bool> seen(n, false);
    seen[start] = true;
    bool found = false;
    while (!path.empty() && !found) {
      const std::size_t at = path.back();
      if (edge.back() == next[at].size()) {
        path.pop_back();
        edge.pop_back();
        continue;
      }
      const std::size_t to = next[at][edge.back()++];
      if (to == start && path.size() > 1) {
        found = true;
      } else if (to > start && !seen[to]) {
        seen[to] = true;
        path.push_back(to);
        edge.push_back(0);
      }
    }
    if (!found) continue;
    std::string loop;
    for (std::size_t k : path) loop += fmt::format("'{}' -> ", listeners[k].name);
    loop += fmt::format("'{}'", listeners[start].name);
    c.push(fmt::format("listeners[{}].fixed_target", start),
           fmt::format("fixed_target {} leads round a loop of fixed targets through listeners {}: every connection "
                       "would go round it until the connection limits are full",
                       *listeners[start].fixed_target, loop));
  }
}

}  // namespace

void validate_listeners(const std::vector<ListenerConfig>& listeners, Checker& c) {
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& l = listeners[i];
    const std::string p = fmt::format("listeners[{}]", i);
    if (!names.insert(l.name).second) c.push(p, "duplicate listener name: " + l.name);
    if (l.protocols.empty()) c.push(p, "protocols must not be empty");
    for (const auto& word : l.protocols) {
      if (is_unbuilt_protocol_word(word)) continue;  // refused by compilation
      if (auto r = lookup_protocol_word(word); !r) c.push(p, r.error());
    }
    if (l.auth) {
      const auto& a = *l.auth;
      if (a.type != "password") c.push(p, "unknown auth type: " + a.type);
      if (!a.username || a.username->empty()) c.push(p, "auth requires a non-empty username");
      if (a.password) {
        if (a.password->empty()) c.push(p, "auth password must not be empty");
      } else if (!a.password_env) {
        c.push(p, "auth requires at least one of password or password_env");
      }
    }
    if (l.connection_limit && *l.connection_limit == 0) {
      c.push(p, "connection_limit must be greater than 0");
    }
    if (l.udp) {
      const auto& u = *l.udp;
      const std::string up = p + ".udp";
      if (u.bind && !is_socket_addr_literal(*u.bind)) {
        c.push(up + ".bind", "invalid socket address: " + *u.bind);
      }
      if (u.advertise && !is_ip_addr_literal(*u.advertise)) {
        c.push(up + ".advertise", "invalid IP address: " + *u.advertise);
      }
      // Both are idle-timer periods: zero would expire every flow at once.
      c.positive_duration(u.idle_timeout, up + ".idle_timeout");
      c.positive_duration(u.target_idle_timeout, up + ".target_idle_timeout");
      c.nonzero_count(u.max_associations, up + ".max_associations");
      c.nonzero_count(u.max_targets_per_association, up + ".max_targets_per_association");
      if (u.max_datagram_size && (*u.max_datagram_size < 257 || *u.max_datagram_size > 65535)) {
        c.push(up + ".max_datagram_size", fmt::format("must be between 257 and 65535, got {}", *u.max_datagram_size));
      }
    }
    if (forwards_fixed(l) && targets_own_bind(l.bind, *l.fixed_target)) {
      c.push(p + ".fixed_target",
             fmt::format("fixed_target {} is the listener's own address {}: every connection would connect back to "
                         "the listener",
                         *l.fixed_target, l.bind));
    }
    const bool lists_trojan = std::find(l.protocols.begin(), l.protocols.end(), "trojan") != l.protocols.end();
    if (lists_trojan && !l.tls) {
      c.push(p, "trojan protocol requires TLS configuration ([listeners.tls])");
    }
    if (lists_trojan && !l.trojan) {
      c.push(p, "trojan protocol requires [listeners.trojan] section with password");
    } else if (l.trojan) {
      if (l.trojan->password.empty()) c.push(p + ".trojan.password", "trojan password must not be empty");
      if (l.trojan->fallback && !core::parse_target_addr(*l.trojan->fallback)) {
        c.push(p + ".trojan.fallback",
               fmt::format("invalid fallback address format: '{}' (expected host:port)", *l.trojan->fallback));
      }
    }
    // Beyond the checks above: what would only fail at start, or on every
    // connection, is refused here with the key that holds it.
    if (!l.unix && !is_socket_addr_literal(l.bind)) {
      if (const auto port = out_of_range_port(l.bind)) {
        c.push(p + ".bind", fmt::format("listener '{}' has invalid bind address '{}' (port {} is out of range 0-65535)",
                                        l.name, l.bind, *port));
      } else {
        c.push(p + ".bind", fmt::format("listener '{}' has invalid bind address '{}' (expected ip:port or [ipv6]:port)",
                                        l.name, l.bind));
      }
    }
    // Read on every direct connection, where a bad text would fail each one.
    if (l.local_bind && !is_local_bind_literal(*l.local_bind)) {
      c.push(p + ".local_bind",
             fmt::format("listener '{}' has invalid local_bind '{}' (expected ip:port or [ipv6]:port, port 0 for any)",
                         l.name, *l.local_bind));
    }
    if (l.shadowsocks && !is_shadowsocks_method(l.shadowsocks->method)) {
      // The ShadowsocksR mode names itself in the method field.
      const bool ssr_mode = l.shadowsocks->method == "ssr" &&
                            std::find(l.protocols.begin(), l.protocols.end(), "ssr") != l.protocols.end();
      if (!ssr_mode) c.push(p + ".shadowsocks.method", unknown_shadowsocks_method(l.shadowsocks->method));
    }
  }
  check_fixed_target_loops(listeners, c);
}

}  // namespace corvane::config::detail
