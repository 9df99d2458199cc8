#include "config/validate.hpp"

#include "config/values.hpp"
#include "config/vocabulary.hpp"
#include "core/chain_connect.hpp"
#include "core/target_addr.hpp"
#include "routing/matcher.hpp"
#include "uri/uri.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace corvane::config {
namespace {

// Nodes at depth 0..9 are examined; deeper ones are refused.
constexpr std::size_t kMaxMatchDepth = 9;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

template <std::size_t N>
std::string join_words(const std::array<std::string_view, N>& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

constexpr std::array<std::string_view, 1> kHealthModes{"tcp_connect"};
constexpr std::array<std::string_view, 4> kHealthStates{"unknown", "healthy", "unhealthy",
                                                        "disabled"};
constexpr std::array<std::string_view, 4> kSchedulers{"first-available", "round-robin", "random",
                                                      "least-connections"};
constexpr std::array<std::string_view, 3> kFallbacks{"reject", "direct", "use-unhealthy"};
constexpr std::array<std::string_view, 5> kRejectReasons{
    "blocked", "auth-required", "access-denied", "internal-error", "unsupported-protocol"};
constexpr std::array<std::string_view, 5> kLogLevels{"trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 9> kReservedAdminPaths{
    "/pac",      "/metrics",    "/-/ready",     "/-/health",        "/-/status",
    "/-/routes", "/-/config",   "/-/upstreams", "/-/route-explain"};

class Checker {
public:
  explicit Checker(ConfigProblems& out) : out_(out) {}

  void push(std::string path, std::string message) {
    out_.push_back(config_error_at(std::move(path), std::move(message)));
  }

  // "invalid duration: {value}" when unparsable.
  void duration(const std::optional<std::string>& value, const std::string& path) {
    if (value && !parse_duration(*value)) push(path, "invalid duration: " + *value);
  }

  // As `duration`, and zero refused with "must be greater than 0, got: {value}".
  void positive_duration(const std::optional<std::string>& value, const std::string& path) {
    if (!value) return;
    auto d = parse_duration(*value);
    if (!d) {
      push(path, "invalid duration: " + *value);
    } else if (d->is_zero()) {
      push(path, "must be greater than 0, got: " + *value);
    }
  }

  // Zero refused; an unparsable value is left to compilation.
  void nonzero_duration(const std::optional<std::string>& value, const std::string& path) {
    if (!value) return;
    if (auto d = parse_duration(*value); d && d->is_zero()) {
      push(path, "must be greater than 0, got: " + *value);
    }
  }

  template <class N>
  void nonzero_count(const std::optional<N>& value, const std::string& path) {
    if (value && *value == 0) push(path, "must be greater than 0");
  }

private:
  ConfigProblems& out_;
};

void validate_listeners(const std::vector<ListenerConfig>& listeners, Checker& c) {
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& l = listeners[i];
    const std::string p = fmt::format("listeners[{}]", i);
    if (!names.insert(l.name).second) c.push(p, "duplicate listener name: " + l.name);
    if (l.protocols.empty()) c.push(p, "protocols must not be empty");
    for (const auto& word : l.protocols) {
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
        c.push(up + ".max_datagram_size",
               fmt::format("must be between 257 and 65535, got {}", *u.max_datagram_size));
      }
    }
    const bool lists_trojan =
        std::find(l.protocols.begin(), l.protocols.end(), "trojan") != l.protocols.end();
    if (lists_trojan && !l.tls) {
      c.push(p, "trojan protocol requires TLS configuration ([listeners.tls])");
    }
    if (lists_trojan && !l.trojan) {
      c.push(p, "trojan protocol requires [listeners.trojan] section with password");
    } else if (l.trojan) {
      if (l.trojan->password.empty()) c.push(p + ".trojan.password", "trojan password must not be empty");
      if (l.trojan->fallback && !core::parse_target_addr(*l.trojan->fallback)) {
        c.push(p + ".trojan.fallback",
               fmt::format("invalid fallback address format: '{}' (expected host:port)",
                           *l.trojan->fallback));
      }
    }
  }
}

void validate_upstreams(const std::vector<UpstreamConfig>& upstreams, Checker& c) {
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    const auto& u = upstreams[i];
    const std::string p = fmt::format("upstreams[{}]", i);
    if (!ids.insert(u.id).second) c.push(p, "duplicate upstream ID: " + u.id);
    if (!uri::parse_proxy_uri(u.uri)) c.push(p, "invalid upstream URI");
    if (u.health) {
      const auto& h = *u.health;
      const std::string hp = p + ".health";
      if (h.mode && !one_of(kHealthModes, *h.mode)) {
        c.push(hp + ".mode", fmt::format("unknown health mode '{}', must be one of: {}", *h.mode,
                                         join_words(kHealthModes)));
      }
      c.positive_duration(h.interval, hp + ".interval");
      c.positive_duration(h.timeout, hp + ".timeout");
      c.nonzero_count(h.failures_to_unhealthy, hp + ".failures_to_unhealthy");
      c.nonzero_count(h.successes_to_healthy, hp + ".successes_to_healthy");
      if (h.initial_state && !one_of(kHealthStates, *h.initial_state)) {
        c.push(hp + ".initial_state", fmt::format("unknown state '{}', must be one of: {}",
                                                  *h.initial_state, join_words(kHealthStates)));
      }
    }
    if (u.h2) {
      const auto& h = *u.h2;
      const std::string hp = p + ".h2";
      c.nonzero_count(h.max_concurrent_streams, hp + ".max_concurrent_streams");
      c.nonzero_count(h.pool_size, hp + ".pool_size");
      // The idle timeout and the keep-alive interval drive timers; zero
      // would spin them. The keep-alive timeout is a plain limit.
      c.positive_duration(h.idle_timeout, hp + ".idle_timeout");
      c.positive_duration(h.keepalive_interval, hp + ".keepalive_interval");
      c.duration(h.keepalive_timeout, hp + ".keepalive_timeout");
      c.nonzero_count(h.stream_receive_window, hp + ".stream_receive_window");
      c.nonzero_count(h.connection_receive_window, hp + ".connection_receive_window");
      c.nonzero_count(h.max_frame_size, hp + ".max_frame_size");
      c.nonzero_count(h.max_header_list_size, hp + ".max_header_list_size");
    }
  }
}

void validate_groups(const std::vector<UpstreamGroupConfig>& groups,
                     const std::unordered_set<std::string>& upstream_ids, Checker& c) {
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    const std::string p = fmt::format("upstream_groups[{}]", i);
    if (!ids.insert(g.id).second) c.push(p, "duplicate group ID: " + g.id);
    if (g.scheduler && !one_of(kSchedulers, *g.scheduler)) {
      c.push(p, "unknown scheduler: " + *g.scheduler);
    }
    if (g.fallback && !one_of(kFallbacks, *g.fallback)) c.push(p, "unknown fallback: " + *g.fallback);
    if (g.members.empty()) c.push(p, "upstream group must have at least one member");
    std::unordered_set<std::string> seen;
    for (std::size_t j = 0; j < g.members.size(); ++j) {
      const auto& m = g.members[j];
      if (!seen.insert(m).second) c.push(p, fmt::format("duplicate member '{}' at index {}", m, j));
      if (!upstream_ids.contains(m)) {
        c.push(p, fmt::format("member {} references unknown upstream: {}", j, m));
      }
    }
  }
}

void validate_rules(const std::vector<RuleConfig>& rules,
                    const std::unordered_set<std::string>& group_ids, ConfigProblems& out,
                    Checker& c) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const std::string p = fmt::format("rules[{}]", i);
    const int legacy = int{r.host_exact.has_value()} + int{r.host_suffix.has_value()} +
                       int{r.host_regex.has_value()} + int{r.destination_port_regex.has_value()} +
                       int{r.destination_port.has_value()} + int{r.any.value_or(false)};
    if (r.match) {
      if (legacy > 0) c.push(p, "rule must not combine match with legacy matcher fields");
      validate_match_expr(*r.match, p, out, 0);
    } else {
      if (legacy >= 2) c.push(p, "rule must have exactly one matcher field");
      if (r.host_regex && !routing::compile_regex(*r.host_regex)) {
        c.push(p, "invalid host regex: " + *r.host_regex);
      }
      if (r.destination_port_regex && !routing::compile_regex(*r.destination_port_regex)) {
        c.push(p, "invalid destination port regex: " + *r.destination_port_regex);
      }
    }
    const int actions = int{r.direct.has_value()} + int{r.upstream_group.has_value()} +
                        int{r.reject.has_value()};
    if (actions != 1) c.push(p, "rule must have exactly one action field");
    if (r.upstream_group && !group_ids.contains(*r.upstream_group)) {
      c.push(p, "action references unknown upstream group: " + *r.upstream_group);
    }
    if (r.reject && !one_of(kRejectReasons, *r.reject)) c.push(p, "unknown reject reason: " + *r.reject);
  }
}

void validate_timeouts(const TimeoutConfig& t, Checker& c) {
  c.positive_duration(t.handshake, "timeouts.handshake");
  c.positive_duration(t.connect, "timeouts.connect");
}

void validate_process(const ProcessConfig& p, Checker& c) {
  if (p.log_level && !one_of(kLogLevels, *p.log_level)) {
    c.push("process.log_level", "unknown log level: " + *p.log_level);
  }
  c.duration(p.shutdown_grace, "process.shutdown_grace");
}

void validate_admin(const AdminConfig& a, Checker& c) {
  if (a.bind) {
    if (!is_socket_addr_literal(*a.bind)) c.push("admin.bind", "invalid bind address: " + *a.bind);
    if (a.enabled.value_or(true) && !a.auth && !is_loopback_bind(*a.bind)) {
      c.push("admin.auth", "non-loopback admin binds require authentication");
    }
  }
  if (a.auth) {
    const auto& au = *a.auth;
    if (au.bearer_token && au.bearer_token->empty()) {
      c.push("admin.auth.bearer_token", "bearer token must not be empty");
    }
    if (au.bearer_token && au.bearer_token_env) {
      c.push("admin.auth", "configure either bearer_token or bearer_token_env, not both");
    }
    if (au.basic_auth) {
      const auto& b = *au.basic_auth;
      if (b.user.empty()) c.push("admin.auth.basic_auth.user", "basic auth username must not be empty");
      if (b.password && b.password->empty()) {
        c.push("admin.auth.basic_auth.password", "basic auth password must not be empty");
      }
      if (b.password && b.password_env) {
        c.push("admin.auth.basic_auth", "configure either password or password_env, not both");
      }
      if (au.bearer_token) c.push("admin.auth", "configure either bearer_token or basic_auth, not both");
    }
  }
  if (a.pac && a.pac->path && !a.pac->path->starts_with('/')) {
    c.push("admin.pac.path", "PAC path must start with '/': " + *a.pac->path);
  }
  if (a.static_content) {
    std::unordered_set<std::string> paths;
    for (std::size_t i = 0; i < a.static_content->size(); ++i) {
      const auto& s = (*a.static_content)[i];
      const std::string p = fmt::format("admin.static_content[{}]", i);
      if (!s.path.starts_with('/')) c.push(p, "static path must start with '/': " + s.path);
      if (!paths.insert(s.path).second) c.push(p, "duplicate static path: " + s.path);
      if (one_of(kReservedAdminPaths, s.path)) {
        c.push(p, "static path collides with reserved admin endpoint: " + s.path);
      }
      if (s.body && s.body->empty()) c.push(p, "static body must be non-empty if provided");
    }
  }
}

bool is_udp_listener(const ListenerConfig& l) {
  if (l.udp_enabled.value_or(false)) return true;
  return l.udp && l.udp->enabled.value_or(true);
}

void validate_udp_capability(const ConfigFile& f, Checker& c) {
  std::unordered_map<std::string, bool> chain_capable;  // upstream id -> UDP-capable chain
  for (const auto& u : *f.upstreams) {
    auto parsed = uri::parse_proxy_uri(u.uri);
    if (!parsed) continue;
    chain_capable[u.id] =
        core::classify_chain_udp_support(parsed->hops).udp.kind == core::UdpChainKind::Native;
  }
  std::unordered_map<std::string, bool> group_capable;
  for (const auto& g : *f.upstream_groups) {
    group_capable[g.id] = std::any_of(g.members.begin(), g.members.end(), [&](const auto& m) {
      auto it = chain_capable.find(m);
      return it != chain_capable.end() && it->second;
    });
  }
  const bool udp_listeners =
      f.listeners && std::any_of(f.listeners->begin(), f.listeners->end(), is_udp_listener);
  auto capable = [&](const std::string& group) {
    auto it = group_capable.find(group);
    return it != group_capable.end() && it->second;
  };
  if (f.rules) {
    for (const auto& r : *f.rules) {
      if (!r.upstream_group || capable(*r.upstream_group)) continue;
      const bool may_udp = !r.match || match_expr_may_match_udp(*r.match, 0);
      if (udp_listeners && may_udp) {
        c.push(fmt::format("rules[{}].upstream_group", r.id),
               fmt::format("upstream group '{}' contains no UDP-capable upstreams but is "
                           "referenced by a rule that could match UDP traffic",
                           *r.upstream_group));
      }
    }
  }
  if (f.routing && f.routing->default_) {
    const auto& d = *f.routing->default_;
    if (d != "direct" && d != "reject" && !capable(d) && udp_listeners) {
      c.push("routing.default", fmt::format("upstream group '{}' contains no UDP-capable upstreams "
                                            "but is the default route while UDP listeners exist",
                                            d));
    }
  }
}

// Heartbeats and reconnect back-off are timer periods; zero would spin them.
// Anything else about the reverse tables is judged by compilation.
void validate_reverse_timers(const ConfigFile& f, Checker& c) {
  if (f.reverse_servers) {
    for (std::size_t i = 0; i < f.reverse_servers->size(); ++i) {
      const auto& s = (*f.reverse_servers)[i];
      c.nonzero_duration(s.heartbeat_interval,
                         fmt::format("reverse_servers[{}].heartbeat_interval", i));
    }
  }
  if (f.reverse_clients) {
    for (std::size_t i = 0; i < f.reverse_clients->size(); ++i) {
      const auto& r = (*f.reverse_clients)[i];
      const std::string p = fmt::format("reverse_clients[{}]", i);
      c.nonzero_duration(r.reconnect_initial, p + ".reconnect_initial");
      c.nonzero_duration(r.reconnect_max, p + ".reconnect_max");
      c.nonzero_duration(r.heartbeat_interval, p + ".heartbeat_interval");
    }
  }
}

// Under negation a leaf holds for UDP traffic when some key of it can fail
// for UDP: a non-UDP transport always fails, any other key may.
bool leaf_may_match_udp(const LeafMatcher& leaf, bool negated) {
  const bool udp_transport = !leaf.transport || *leaf.transport == "udp";
  if (!negated) return udp_transport;
  if (!udp_transport) return true;
  return leaf.host_exact || leaf.host_suffix || leaf.host_regex || leaf.destination_port_regex ||
         leaf.destination_port || leaf.destination_port_range || leaf.destination_port_set ||
         leaf.destination_cidr || leaf.source_cidr || leaf.source_port || leaf.listener ||
         leaf.protocol || leaf.identity || leaf.reverse_listener;
}

bool may_match_udp(const MatchExprConfig& expr, std::size_t depth, bool negated) {
  if (depth > kMaxMatchDepth) return true;
  if (!expr.is_composite()) return leaf_may_match_udp(expr.leaf(), negated);
  const auto& c = expr.composite();
  auto child = [&](const MatchExprConfig& e) { return may_match_udp(e, depth + 1, negated); };
  // Negation swaps "every child" and "some child" (De Morgan).
  auto every = [&](const std::vector<MatchExprConfig>& v) { return std::all_of(v.begin(), v.end(), child); };
  auto some = [&](const std::vector<MatchExprConfig>& v) { return std::any_of(v.begin(), v.end(), child); };
  if (c.all) return negated ? some(*c.all) : every(*c.all);
  if (c.any_of) return negated ? every(*c.any_of) : some(*c.any_of);
  if (c.not_) return may_match_udp(*c.not_, depth + 1, !negated);
  return true;
}

}  // namespace

bool match_expr_may_match_udp(const MatchExprConfig& expr, std::size_t depth) {
  return may_match_udp(expr, depth, false);
}

void validate_match_expr(const MatchExprConfig& expr, const std::string& prefix,
                         ConfigProblems& problems, std::size_t depth) {
  Checker c(problems);
  if (depth > kMaxMatchDepth) {
    c.push(prefix, "expression exceeds maximum depth (10)");
    return;
  }
  if (!expr.is_composite()) {
    const auto& l = expr.leaf();
    if (l.host_regex) {
      if (auto re = routing::compile_regex(*l.host_regex); !re) {
        c.push(prefix + ".host_regex", "invalid regex: " + *l.host_regex);
      }
    }
    if (l.destination_port_regex && !routing::compile_regex(*l.destination_port_regex)) {
      c.push(prefix + ".destination_port_regex", "invalid regex: " + *l.destination_port_regex);
    }
    if (l.destination_cidr && !is_cidr_literal(*l.destination_cidr)) {
      c.push(prefix + ".destination_cidr", "invalid CIDR: " + *l.destination_cidr);
    }
    if (l.source_cidr && !is_cidr_literal(*l.source_cidr)) {
      c.push(prefix + ".source_cidr", "invalid CIDR: " + *l.source_cidr);
    }
    if (const auto& r = l.destination_port_range) {
      if (r->size() != 2) {
        c.push(prefix + ".destination_port_range", "must have exactly 2 elements [start, end]");
      } else if ((*r)[0] > (*r)[1]) {
        c.push(prefix + ".destination_port_range",
               fmt::format("start ({}) must be <= end ({})", (*r)[0], (*r)[1]));
      }
    }
    if (l.destination_port_set && l.destination_port_set->empty()) {
      c.push(prefix + ".destination_port_set", "must not be empty");
    }
    if (l.protocol) {
      if (auto p = lookup_protocol_word(*l.protocol); !p) c.push(prefix + ".protocol", p.error());
    }
    return;
  }
  const auto& comp = expr.composite();
  if (!comp.all && !comp.any_of && !comp.not_) {
    c.push(prefix + ".match", "composite must have exactly one of: all, any_of, not");
    return;
  }
  auto walk = [&](const std::vector<MatchExprConfig>& list, const std::string& key) {
    if (list.empty()) {
      c.push(prefix + ".match." + key, "must not be empty");
      return;
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
      validate_match_expr(list[k], fmt::format("{}.match.{}[{}]", prefix, key, k), problems,
                          depth + 1);
    }
  };
  if (comp.all) walk(*comp.all, "all");
  if (comp.any_of) walk(*comp.any_of, "any_of");
  if (comp.not_) validate_match_expr(*comp.not_, prefix + ".match.not", problems, depth + 1);
}

std::expected<void, ConfigProblems> validate_config(const ConfigFile& f) {
  ConfigProblems out;
  Checker c(out);
  if (f.version && *f.version != 1) out.push_back(config_unsupported_version(*f.version));
  if (f.listeners) validate_listeners(*f.listeners, c);
  if (f.upstreams) validate_upstreams(*f.upstreams, c);
  if (f.upstream_groups) {
    std::unordered_set<std::string> upstream_ids;
    if (f.upstreams) {
      for (const auto& u : *f.upstreams) upstream_ids.insert(u.id);
    }
    validate_groups(*f.upstream_groups, upstream_ids, c);
  }
  std::unordered_set<std::string> group_ids;
  if (f.upstream_groups) {
    for (const auto& g : *f.upstream_groups) group_ids.insert(g.id);
  }
  if (f.rules) validate_rules(*f.rules, group_ids, out, c);
  if (f.timeouts) validate_timeouts(*f.timeouts, c);
  if (f.process) validate_process(*f.process, c);
  if (f.admin) validate_admin(*f.admin, c);
  if (f.routing && f.routing->default_) {
    const auto& d = *f.routing->default_;
    if (d != "direct" && d != "reject" && !group_ids.contains(d)) {
      c.push("routing.default", "unknown upstream group or action: " + d);
    }
  }
  if (f.upstreams && f.upstream_groups) validate_udp_capability(f, c);
  validate_reverse_timers(f, c);
  if (out.empty()) return {};
  return std::unexpected(std::move(out));
}

}  // namespace corvane::config
