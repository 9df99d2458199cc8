#include "config/compile.hpp"
#include "config/validate.hpp"
#include "config/validate_check.hpp"
#include "config/values.hpp"
#include "core/target_addr.hpp"
#include "uri/uri.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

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

// How long start or reload waits for the first hops' host names.
constexpr std::chrono::milliseconds kNameLookupBudget{2000};

// An upstream whose first hop is one of the listeners brings the
// connections it carries back in; when the listener's own traffic can be
// routed to it, they go round until descriptors run out. `binds` holds each
// listener's address as judged, one per listener. A first hop named by a host name is judged
// by the addresses the name resolves to.
void append_loop_warnings(const CompiledConfig& c, const std::vector<std::string>& binds,
                          std::vector<ConfigWarning>& out) {
  struct Hop {
    std::size_t upstream;
    std::string text;
    core::TargetAddr target;
  };
  std::vector<Hop> hops;
  std::vector<std::string> names;
  for (std::size_t u = 0; u < c.upstreams.size(); ++u) {
    const auto& up = c.upstreams[u];
    if (up.chain.empty() || up.chain.front().has(core::ProtocolKind::Unix)) continue;
    std::string text = uri::hop_endpoint(up.chain.front());
    auto target = core::parse_target_addr(text);
    if (!target) continue;
    if (target->host.is_domain() && std::ranges::find(names, target->host.domain()) == names.end()) {
      // Only a name that could lead into a listener is looked up: one on a
      // listener's port, where that listener's traffic may take the upstream.
      bool could_loop = false;
      for (std::size_t i = 0; i < c.listeners.size() && !could_loop; ++i) {
        const auto bind = parse_socket_address(binds[i]);
        could_loop = !c.listeners[i].unix && bind && bind->port() != 0 && bind->port() == target->port &&
                     may_route_to(c, c.listeners[i].name, up.id);
      }
      if (could_loop) names.push_back(target->host.domain());
    }
    hops.push_back({u, std::move(text), std::move(*target)});
  }
  const auto resolved = detail::resolve_host_names(names, kNameLookupBudget);
  for (const auto& hop : hops) {
    const auto& up = c.upstreams[hop.upstream];
    for (std::size_t i = 0; i < c.listeners.size(); ++i) {
      const auto& l = c.listeners[i];
      if (l.unix) continue;
      bool reaches = false;
      if (hop.target.host.is_ip()) {
        reaches = detail::address_reaches_bind(binds[i], hop.target.host.ip(), hop.target.port);
      } else if (const auto found = resolved.find(hop.target.host.domain()); found != resolved.end()) {
        reaches = std::ranges::any_of(found->second, [&](const core::IpAddr& a) {
          return detail::address_reaches_bind(binds[i], a, hop.target.port);
        });
      }
      if (!reaches || !may_route_to(c, l.name, up.id)) continue;
      out.push_back({fmt::format("upstreams[{}].uri", hop.upstream),
                     fmt::format("upstream '{}' connects first to listener '{}' at {}, and that listener's own "
                                 "traffic may be routed to it: a connection through the upstream can come back "
                                 "through the listener and go round in a loop",
                                 up.id, l.name, hop.text)});
    }
  }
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
  std::vector<std::string> binds;
  for (const auto& l : c.listeners) binds.push_back(l.bind);
  append_loop_warnings(c, binds, out);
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

std::vector<ConfigWarning> collect_loop_warnings(const CompiledConfig& c, const BoundListenerAddresses& bound) {
  std::vector<std::string> binds;
  for (std::size_t i = 0; i < c.listeners.size(); ++i) {
    const bool known = i < bound.size() && bound[i];
    binds.push_back(known ? core::fmt_endpoint(*bound[i]) : c.listeners[i].bind);
  }
  std::vector<ConfigWarning> out;
  append_loop_warnings(c, binds, out);
  return out;
}

}  // namespace corvane::config
