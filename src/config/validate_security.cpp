#include "config/validate.hpp"
#include "config/validate_check.hpp"
#include "config/values.hpp"
#include "core/target_addr.hpp"
#include "uri/uri.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::config {
namespace {

constexpr std::size_t kMaxAliasDepth = 9;

std::string exposed_listener_message(std::string_view name, std::string_view bind) {
  return fmt::format(
      "listener '{}' binds to {} without authentication \u2014 this may "
      "expose the proxy to untrusted networks",
      name, bind);
}

// The compatible reverse server binds any external address, unlike the
// native one; whoever reaches it is carried to the reverse clients' targets.
std::string wide_kestal_external_message(std::string_view id, std::string_view bind) {
  return fmt::format(
      "reverse server '{}' (kestal_compat) binds its external side to {} \u2014 every client that reaches it is "
      "relayed to the reverse clients' targets",
      id, bind);
}

// Whether the listener's own traffic may be routed to the upstream. Rules
// are read in order: the first that takes all of that traffic (a rule
// matching everything, or a listener match naming it, alone or as one
// choice of an any_of) decides; before it, any rule sending to a group
// that holds the upstream may take some of it, unless its match is plainly
// confined to another listener. Without a deciding rule the default route
// decides.
bool may_route_to(const CompiledConfig& c, const std::string& listener, const std::string& upstream) {
  using routing::MatchKind;
  const auto names = [&](const routing::MatchExpr& m) {
    return m.kind() == MatchKind::Listener && m.text() == listener;
  };
  const auto names_other = [&](const routing::MatchExpr& m) {
    const auto other = [&](const routing::MatchExpr& n) {
      return n.kind() == MatchKind::Listener && n.text() != listener;
    };
    return other(m) || (m.kind() == MatchKind::All && std::ranges::any_of(m.children(), other));
  };
  const auto to_upstream = [&](const routing::RouteAction& a) {
    if (a.kind != routing::RouteActionKind::UpstreamGroup) return false;
    const auto group = std::ranges::find(c.upstream_groups, a.group, &CompiledUpstreamGroup::id);
    return group != c.upstream_groups.end() && std::ranges::find(group->members, upstream) != group->members.end();
  };
  for (const auto& rule : c.rules) {
    const auto& m = rule.matcher;
    const bool takes_all = m.kind() == MatchKind::Always || names(m) ||
                           (m.kind() == MatchKind::AnyOf && std::ranges::any_of(m.children(), names));
    if (takes_all) return to_upstream(rule.action);
    if (to_upstream(rule.action) && !names_other(m)) return true;
  }
  return to_upstream(c.default_action);
}

}  // namespace

void collect_alias_warnings(const MatchExprConfig& expr, const std::string& path, std::vector<ConfigWarning>& warnings,
                            std::size_t depth) {
  // Deeper trees are refused by validation; nothing to remark on.
  if (depth > kMaxAliasDepth) return;
  if (!expr.is_composite()) {
    const auto& protocol = expr.leaf().protocol;
    if (protocol && *protocol == "httponly") {
      warnings.push_back({path + ".protocol",
                          "'httponly' is a kestal compatibility alias for 'http' and does not "
                          "select distinct protocol semantics"});
    }
    return;
  }
  const auto& c = expr.composite();
  if (c.all) {
    for (std::size_t k = 0; k < c.all->size(); ++k) {
      collect_alias_warnings((*c.all)[k], fmt::format("{}.all[{}]", path, k), warnings, depth + 1);
    }
  }
  if (c.any_of) {
    for (std::size_t k = 0; k < c.any_of->size(); ++k) {
      collect_alias_warnings((*c.any_of)[k], fmt::format("{}.any_of[{}]", path, k), warnings, depth + 1);
    }
  }
  if (c.not_) collect_alias_warnings(*c.not_, path + ".not", warnings, depth + 1);
}

std::vector<ConfigWarning> collect_security_warnings(const ConfigFile& f) {
  std::vector<ConfigWarning> out;
  if (f.listeners) {
    for (std::size_t i = 0; i < f.listeners->size(); ++i) {
      const auto& l = (*f.listeners)[i];
      // The ShadowsocksR mode has no cipher and its prefix travels in the
      // clear: it authenticates nobody.
      const bool serves_ssr = std::find(l.protocols.begin(), l.protocols.end(), "ssr") != l.protocols.end();
      const bool authenticated = l.auth || (l.shadowsocks && !serves_ssr) || l.trojan;
      if (authenticated || is_loopback_bind(l.bind)) continue;
      out.push_back({fmt::format("listeners[{}].bind", i), exposed_listener_message(l.name, l.bind)});
    }
  }
  if (f.admin && f.admin->bind && !f.admin->auth && !is_loopback_bind(*f.admin->bind)) {
    out.push_back({"admin.bind", fmt::format("admin server binds to {} without authentication \u2014 this may "
                                             "expose admin endpoints to untrusted networks",
                                             *f.admin->bind)});
  }
  if (f.reverse_servers) {
    for (std::size_t i = 0; i < f.reverse_servers->size(); ++i) {
      const auto& s = (*f.reverse_servers)[i];
      if (s.kestal_compat && !is_loopback_bind(s.external_bind)) {
        out.push_back(
            {fmt::format("reverse_servers[{}].external_bind", i), wide_kestal_external_message(s.id, s.external_bind)});
      }
      const bool authenticated = s.auth_username && (s.auth_password || s.auth_password_env);
      if (authenticated || is_loopback_bind(s.control_bind)) continue;
      out.push_back({fmt::format("reverse_servers[{}].control_bind", i),
                     fmt::format("reverse server '{}' control channel binds to {} without "
                                 "authentication \u2014 any client can connect and request proxying",
                                 s.id, s.control_bind)});
    }
  }
  if (f.rules) {
    for (std::size_t i = 0; i < f.rules->size(); ++i) {
      const auto& r = (*f.rules)[i];
      if (r.match) collect_alias_warnings(*r.match, fmt::format("rules[{}].match", i), out, 0);
    }
  }
  return out;
}

std::vector<ConfigWarning> collect_exposure_warnings(const CompiledConfig& c) {
  std::vector<ConfigWarning> out;
  for (std::size_t i = 0; i < c.listeners.size(); ++i) {
    const auto& l = c.listeners[i];
    // A unix socket is reached through the file system only.
    if (l.unix) continue;
    const bool serves_ssr =
        std::find(l.protocols.begin(), l.protocols.end(), core::ListenerProtocol::Ssr) != l.protocols.end();
    const bool ssr_mode = l.shadowsocks && (serves_ssr || l.shadowsocks->method == "ssr");
    const bool authenticated = l.auth || (l.shadowsocks && !ssr_mode) || l.trojan;
    if (authenticated || is_loopback_bind(l.bind)) continue;
    out.push_back({fmt::format("listeners[{}].bind", i), exposed_listener_message(l.name, l.bind)});
  }
  // An upstream whose first hop is one of these listeners brings the
  // connections it carries back in; when the listener's own traffic can be
  // routed to it, they go round until descriptors run out.
  for (std::size_t u = 0; u < c.upstreams.size(); ++u) {
    const auto& up = c.upstreams[u];
    if (up.chain.empty() || up.chain.front().has(core::ProtocolKind::Unix)) continue;
    const auto& hop = up.chain.front();
    const std::string target = uri::hop_endpoint(hop);
    for (const auto& l : c.listeners) {
      if (l.unix || !detail::targets_own_bind(l.bind, target)) continue;
      if (!may_route_to(c, l.name, up.id)) continue;
      out.push_back({fmt::format("upstreams[{}].uri", u),
                     fmt::format("upstream '{}' connects first to listener '{}' at {}, and that listener's own "
                                 "traffic may be routed to it: a connection through the upstream can come back "
                                 "through the listener and go round in a loop",
                                 up.id, l.name, target)});
    }
  }
  for (std::size_t i = 0; i < c.reverse_servers.size(); ++i) {
    const auto& s = c.reverse_servers[i];
    if (s.kestal_compat && !s.external_bind.address().is_loopback()) {
      out.push_back({fmt::format("reverse_servers[{}].external_bind", i),
                     wide_kestal_external_message(s.id, core::fmt_endpoint(s.external_bind))});
    }
    if ((s.auth_username && s.auth_password) || s.control_bind.address().is_loopback()) continue;
    out.push_back({fmt::format("reverse_servers[{}].control_bind", i),
                   fmt::format("reverse server '{}' control channel binds to {} without "
                               "authentication \u2014 any client can connect and request proxying",
                               s.id, core::fmt_endpoint(s.control_bind))});
  }
  return out;
}

}  // namespace corvane::config
