#include "config/validate_check.hpp"
#include "config/vocabulary.hpp"
#include "routing/matcher.hpp"

#include <fmt/format.h>

namespace corvane::config::detail {
namespace {

constexpr std::array<std::string_view, 5> kRejectReasons{"blocked", "auth-required", "access-denied", "internal-error",
                                                         "unsupported-protocol"};

}  // namespace

void validate_rules(const std::vector<RuleConfig>& rules, const std::unordered_set<std::string>& group_ids,
                    ConfigProblems& out, Checker& c) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const std::string p = fmt::format("rules[{}]", i);
    const int legacy = int{r.host_exact.has_value()} + int{r.host_suffix.has_value()} + int{r.host_regex.has_value()} +
                       int{r.destination_port_regex.has_value()} + int{r.destination_port.has_value()} +
                       int{r.any.value_or(false)};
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
    const int actions = int{r.direct.has_value()} + int{r.upstream_group.has_value()} + int{r.reject.has_value()};
    if (actions != 1) c.push(p, "rule must have exactly one action field");
    if (r.upstream_group && !group_ids.contains(*r.upstream_group)) {
      c.push(p, "action references unknown upstream group: " + *r.upstream_group);
    }
    if (r.reject && !one_of(kRejectReasons, *r.reject)) c.push(p, "unknown reject reason: " + *r.reject);
  }
}

}  // namespace corvane::config::detail

namespace corvane::config {

using detail::Checker;
using detail::kMaxMatchDepth;

void validate_match_expr(const MatchExprConfig& expr, const std::string& prefix, ConfigProblems& problems,
                         std::size_t depth) {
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
        c.push(prefix + ".destination_port_range", fmt::format("start ({}) must be <= end ({})", (*r)[0], (*r)[1]));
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
  // Only one of the keys would be used: a second one is a mistake, not a
  // further condition.
  const int keys = int(comp.all.has_value()) + int(comp.any_of.has_value()) + int(static_cast<bool>(comp.not_));
  if (keys != 1) {
    c.push(prefix + ".match", "composite must have exactly one of: all, any_of, not");
    return;
  }
  auto walk = [&](const std::vector<MatchExprConfig>& list, const std::string& key) {
    if (list.empty()) {
      c.push(prefix + ".match." + key, "must not be empty");
      return;
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
      validate_match_expr(list[k], fmt::format("{}.match.{}[{}]", prefix, key, k), problems, depth + 1);
    }
  };
  if (comp.all) walk(*comp.all, "all");
  if (comp.any_of) walk(*comp.any_of, "any_of");
  if (comp.not_) validate_match_expr(*comp.not_, prefix + ".match.not", problems, depth + 1);
}

}  // namespace corvane::config
