#include "config/validate_check.hpp"
#include "config/values.hpp"
#include "config/vocabulary.hpp"
#include "core/target_addr.hpp"

#include <fmt/format.h>

namespace corvane::config::detail {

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
      c.push(p + ".bind", fmt::format("listener '{}' has invalid bind address '{}' (expected ip:port or [ipv6]:port)",
                                      l.name, l.bind));
    }
    if (l.shadowsocks && !is_shadowsocks_method(l.shadowsocks->method)) {
      // The ShadowsocksR mode names itself in the method field.
      const bool ssr_mode = l.shadowsocks->method == "ssr" &&
                            std::find(l.protocols.begin(), l.protocols.end(), "ssr") != l.protocols.end();
      if (!ssr_mode) c.push(p + ".shadowsocks.method", unknown_shadowsocks_method(l.shadowsocks->method));
    }
  }
}

}  // namespace corvane::config::detail
