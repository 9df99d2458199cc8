#include "config/validate_check.hpp"
#include "config/vocabulary.hpp"
#include "core/chain_connect.hpp"
#include "uri/uri.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace corvane::config::detail {
namespace {

constexpr std::array<std::string_view, 1> kHealthModes{"tcp_connect"};
constexpr std::array<std::string_view, 4> kHealthStates{"unknown", "healthy", "unhealthy", "disabled"};
constexpr std::array<std::string_view, 4> kSchedulers{"first-available", "round-robin", "random", "least-connections"};
constexpr std::array<std::string_view, 3> kFallbacks{"reject", "direct", "use-unhealthy"};

bool is_udp_listener(const ListenerConfig& l) {
  if (l.udp_enabled.value_or(false)) return true;
  return l.udp && l.udp->enabled.value_or(true);
}

// Under negation a leaf holds for UDP traffic when some key of it can fail
// for UDP: a non-UDP transport always fails, any other key may.
bool leaf_may_match_udp(const LeafMatcher& leaf, bool negated) {
  const bool udp_transport = !leaf.transport || *leaf.transport == "udp";
  if (!negated) return udp_transport;
  if (!udp_transport) return true;
  return leaf.host_exact || leaf.host_suffix || leaf.host_regex || leaf.destination_port_regex ||
         leaf.destination_port || leaf.destination_port_range || leaf.destination_port_set || leaf.destination_cidr ||
         leaf.source_cidr || leaf.source_port || leaf.listener || leaf.protocol || leaf.identity ||
         leaf.reverse_listener;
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

void validate_upstreams(const std::vector<UpstreamConfig>& upstreams, Checker& c) {
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    const auto& u = upstreams[i];
    const std::string p = fmt::format("upstreams[{}]", i);
    if (!ids.insert(u.id).second) c.push(p, "duplicate upstream ID: " + u.id);
    if (auto parsed = uri::parse_proxy_uri(u.uri); !parsed) {
      c.push(p, "invalid upstream URI");
    } else {
      // A hop that can never connect fails every connection through it.
      for (std::size_t h = 0; h < parsed->hops.size(); ++h) {
        if (auto why = shadowsocks_hop_problem(parsed->hops[h], h + 1)) c.push(p + ".uri", std::move(*why));
      }
    }
    if (u.health) {
      const auto& h = *u.health;
      const std::string hp = p + ".health";
      if (h.mode && !one_of(kHealthModes, *h.mode)) {
        c.push(hp + ".mode",
               fmt::format("unknown health mode '{}', must be one of: {}", *h.mode, join_words(kHealthModes)));
      }
      c.positive_duration(h.interval, hp + ".interval");
      c.positive_duration(h.timeout, hp + ".timeout");
      c.nonzero_count(h.failures_to_unhealthy, hp + ".failures_to_unhealthy");
      c.nonzero_count(h.successes_to_healthy, hp + ".successes_to_healthy");
      if (h.initial_state && !one_of(kHealthStates, *h.initial_state)) {
        c.push(hp + ".initial_state",
               fmt::format("unknown state '{}', must be one of: {}", *h.initial_state, join_words(kHealthStates)));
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

void validate_udp_capability(const ConfigFile& f, Checker& c) {
  std::unordered_map<std::string, bool> chain_capable;  // upstream id -> UDP-capable chain
  for (const auto& u : *f.upstreams) {
    auto parsed = uri::parse_proxy_uri(u.uri);
    if (!parsed) continue;
    chain_capable[u.id] = core::classify_chain_udp_support(parsed->hops).udp.kind == core::UdpChainKind::Native;
  }
  std::unordered_map<std::string, bool> group_capable;
  for (const auto& g : *f.upstream_groups) {
    group_capable[g.id] = std::any_of(g.members.begin(), g.members.end(), [&](const auto& m) {
      auto it = chain_capable.find(m);
      return it != chain_capable.end() && it->second;
    });
  }
  const bool udp_listeners = f.listeners && std::any_of(f.listeners->begin(), f.listeners->end(), is_udp_listener);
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

}  // namespace corvane::config::detail

namespace corvane::config {

bool match_expr_may_match_udp(const MatchExprConfig& expr, std::size_t depth) {
  return detail::may_match_udp(expr, depth, false);
}

}  // namespace corvane::config
