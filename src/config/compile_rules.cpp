#include "config/compile_detail.hpp"

#include <fmt/format.h>

namespace corvane::config {

using routing::MatchExpr;

namespace {

std::unexpected<ConfigLoadError> fail(std::string path, std::string message) {
  return std::unexpected(config_error_at(std::move(path), std::move(message)));
}

constexpr std::size_t kMaxMatchNodes = 100;
constexpr std::size_t kMaxMatchDepth = 10;

CompileResult<routing::SharedRegex> regex_at(const std::string& pattern, const char* path) {
  auto re = routing::compile_regex(pattern);
  if (!re) return fail(path, fmt::format("invalid regex '{}': {}", pattern, re.error()));
  return *re;
}

CompileResult<routing::IpNetwork> cidr_at(const std::string& text, const char* path) {
  auto net = routing::parse_ip_network(text);
  if (!net) return fail(path, fmt::format("invalid CIDR '{}': invalid IP address syntax", text));
  return *net;
}

CompileResult<routing::RouteAction> compile_action(const RuleConfig& rule, const GroupIdSet& group_ids) {
  if (rule.direct) {
    if (!*rule.direct) return fail(rule.id, "direct action must be true");
    return routing::RouteAction::direct();
  }
  if (rule.upstream_group) {
    if (!group_ids.contains(*rule.upstream_group)) {
      return fail(rule.id, "unknown upstream group: " + *rule.upstream_group);
    }
    return routing::RouteAction::upstream_group(routing::UpstreamGroupId(*rule.upstream_group));
  }
  if (rule.reject) {
    using core::RejectReason;
    const auto& w = *rule.reject;
    if (w == "unsupported-protocol") return routing::RouteAction::reject(RejectReason::UnsupportedProtocol);
    if (w == "auth-required") return routing::RouteAction::reject(RejectReason::AuthRequired);
    if (w == "access-denied") return routing::RouteAction::reject(RejectReason::AccessDenied);
    if (w == "blocked") return routing::RouteAction::reject(RejectReason::Blocked);
    if (w == "internal-error") return routing::RouteAction::reject(RejectReason::InternalError);
    return fail("reject", "unknown reject reason: " + w);
  }
  return fail(rule.id, "missing action");
}

CompileResult<MatchExpr> compile_condition(const RuleConfig& rule) {
  if (rule.match) {
    std::size_t nodes = 0;
    return compile_match_expr(*rule.match, 0, nodes);
  }
  // The port pattern is compiled before anything else decides.
  std::optional<routing::SharedRegex> port_re;
  if (rule.destination_port_regex) {
    auto re = regex_at(*rule.destination_port_regex, "destination_port_regex");
    if (!re) return std::unexpected(re.error());
    port_re = *re;
  }
  if (rule.any == true) return MatchExpr::always();
  const int given = int{rule.host_exact.has_value()} + int{rule.host_suffix.has_value()} +
                    int{rule.host_regex.has_value()} + int{rule.destination_port.has_value()} +
                    int{rule.destination_port_regex.has_value()};
  if (given == 0) return MatchExpr::always();
  if (given > 1) return fail(rule.id, "ambiguous matcher");
  if (rule.host_exact) return MatchExpr::host_exact(routing::normalize_host(*rule.host_exact));
  if (rule.host_suffix) return MatchExpr::host_suffix(routing::normalize_host(*rule.host_suffix));
  if (rule.host_regex) {
    auto re = regex_at(*rule.host_regex, "host_regex");
    if (!re) return std::unexpected(re.error());
    return MatchExpr::host_regex(*re);
  }
  if (rule.destination_port) {
    return MatchExpr::destination_port(routing::PortMatcher::single(*rule.destination_port));
  }
  return MatchExpr::destination_port_regex(*port_re);
}

}  // namespace

CompileResult<core::ListenerProtocol> parse_protocol_name(std::string_view w) {
  using core::ListenerProtocol;
  if (w == "http" || w == "httponly") return ListenerProtocol::Http;
  if (w == "socks4") return ListenerProtocol::Socks4;
  if (w == "socks5") return ListenerProtocol::Socks5;
  if (w == "shadowsocks") return ListenerProtocol::Shadowsocks;
  if (w == "ssr") return ListenerProtocol::Ssr;
  if (w == "trojan") return ListenerProtocol::Trojan;
  if (w == "h2") return ListenerProtocol::H2;
  if (w == "ws" || w == "wss" || w == "websocket") return ListenerProtocol::WebSocket;
  if (w == "raw" || w == "tunnel") return ListenerProtocol::Raw;
  if (w == "echo") return ListenerProtocol::Echo;
  if (w == "quic") return fail("protocols", "QUIC requires the optional 'quic' feature");
  if (w == "h3") return fail("protocols", "HTTP/3 requires the optional 'quic' feature");
  return fail("protocols", fmt::format("unknown protocol: {}", w));
}

CompileResult<MatchExpr> compile_leaf_matcher(const LeafMatcher& leaf) {
  std::vector<MatchExpr> nodes;
  if (leaf.host_exact) nodes.push_back(MatchExpr::host_exact(routing::normalize_host(*leaf.host_exact)));
  if (leaf.host_suffix) nodes.push_back(MatchExpr::host_suffix(routing::normalize_host(*leaf.host_suffix)));
  if (leaf.host_regex) {
    auto re = regex_at(*leaf.host_regex, "host_regex");
    if (!re) return std::unexpected(re.error());
    nodes.push_back(MatchExpr::host_regex(*re));
  }
  if (leaf.destination_port_regex) {
    auto re = regex_at(*leaf.destination_port_regex, "destination_port_regex");
    if (!re) return std::unexpected(re.error());
    nodes.push_back(MatchExpr::destination_port_regex(*re));
  }
  if (leaf.destination_port) {
    nodes.push_back(MatchExpr::destination_port(routing::PortMatcher::single(*leaf.destination_port)));
  }
  if (leaf.destination_port_range) {
    const auto& r = *leaf.destination_port_range;
    if (r.size() != 2) return fail("destination_port_range", "must have exactly 2 elements [start, end]");
    if (r[0] > r[1]) {
      return fail("destination_port_range",
                  fmt::format("PortMatcher::Range start ({}) must be <= end ({})", r[0], r[1]));
    }
    nodes.push_back(MatchExpr::destination_port(routing::PortMatcher::range(r[0], r[1])));
  }
  if (leaf.destination_port_set) {
    if (leaf.destination_port_set->empty()) return fail("destination_port_set", "must not be empty");
    nodes.push_back(MatchExpr::destination_port(routing::build_port_set(*leaf.destination_port_set)));
  }
  if (leaf.destination_cidr) {
    auto net = cidr_at(*leaf.destination_cidr, "destination_cidr");
    if (!net) return std::unexpected(net.error());
    nodes.push_back(MatchExpr::destination_cidr(*net));
  }
  if (leaf.source_cidr) {
    auto net = cidr_at(*leaf.source_cidr, "source_cidr");
    if (!net) return std::unexpected(net.error());
    nodes.push_back(MatchExpr::source_cidr(*net));
  }
  if (leaf.source_port) nodes.push_back(MatchExpr::source_port(routing::PortMatcher::single(*leaf.source_port)));
  if (leaf.listener) nodes.push_back(MatchExpr::listener(*leaf.listener));
  if (leaf.protocol) {
    auto p = parse_protocol_name(*leaf.protocol);
    if (!p) return std::unexpected(p.error());
    nodes.push_back(MatchExpr::protocol(*p));
  }
  if (leaf.identity) nodes.push_back(MatchExpr::identity(*leaf.identity));
  if (leaf.transport) {
    auto t = routing::route_transport_from_word(*leaf.transport);
    if (!t) return fail("transport", "unknown transport: " + *leaf.transport);
    nodes.push_back(MatchExpr::transport(*t));
  }
  if (leaf.reverse_listener) nodes.push_back(MatchExpr::reverse_listener(*leaf.reverse_listener));

  if (nodes.empty()) return MatchExpr::always();
  if (nodes.size() == 1) return std::move(nodes.front());
  return MatchExpr::all(std::move(nodes));
}

CompileResult<MatchExpr> compile_match_expr(const MatchExprConfig& expr, std::size_t depth, std::size_t& nodes) {
  ++nodes;
  if (nodes > kMaxMatchNodes) return fail("match", "expression exceeds maximum node count (100)");
  if (depth >= kMaxMatchDepth) return fail("match", "expression exceeds maximum depth (10)");
  if (!expr.is_composite()) return compile_leaf_matcher(expr.leaf());

  const auto& c = expr.composite();
  auto children = [&](const std::vector<MatchExprConfig>& list,
                      const char* path) -> CompileResult<std::vector<MatchExpr>> {
    if (list.empty()) return fail(path, "must not be empty");
    std::vector<MatchExpr> out;
    out.reserve(list.size());
    for (const auto& e : list) {
      auto m = compile_match_expr(e, depth + 1, nodes);
      if (!m) return std::unexpected(m.error());
      out.push_back(std::move(*m));
    }
    return out;
  };
  if (c.all) {
    auto list = children(*c.all, "match.all");
    if (!list) return std::unexpected(list.error());
    return MatchExpr::all(std::move(*list));
  }
  if (c.any_of) {
    auto list = children(*c.any_of, "match.any_of");
    if (!list) return std::unexpected(list.error());
    return MatchExpr::any_of(std::move(*list));
  }
  if (c.not_) {
    auto m = compile_match_expr(*c.not_, depth + 1, nodes);
    if (!m) return std::unexpected(m.error());
    return MatchExpr::negate(std::move(*m));
  }
  return fail("match", "composite must have exactly one of: all, any_of, not");
}

CompileResult<routing::CompiledRule> compile_rule(const RuleConfig& rule, const GroupIdSet& group_ids) {
  auto matcher = compile_condition(rule);
  if (!matcher) return std::unexpected(matcher.error());
  auto action = compile_action(rule, group_ids);
  if (!action) return std::unexpected(action.error());
  return routing::CompiledRule{routing::make_shared_text(rule.id), std::move(*matcher), std::move(*action)};
}

}  // namespace corvane::config
