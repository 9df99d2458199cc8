#include "config/validate_check.hpp"
#include "config/values.hpp"

#include <fmt/format.h>

namespace corvane::config {
namespace {

using detail::Checker;

// Heartbeats and reconnect back-off are timer periods; zero would spin them.
// Anything else about the reverse tables is judged by compilation, but for
// a server whose two sides share one address.
void validate_reverse_timers(const ConfigFile& f, Checker& c) {
  if (f.reverse_servers) {
    for (std::size_t i = 0; i < f.reverse_servers->size(); ++i) {
      const auto& s = (*f.reverse_servers)[i];
      c.nonzero_duration(s.heartbeat_interval, fmt::format("reverse_servers[{}].heartbeat_interval", i));
      // Both sides on one address could never be bound; port 0 gives two.
      if (s.control_bind == s.external_bind && !s.control_bind.ends_with(":0")) {
        c.push(fmt::format("reverse_servers[{}].external_bind", i),
               "external_bind must differ from control_bind: " + s.external_bind);
      }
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

}  // namespace

std::expected<void, ConfigProblems> validate_config(const ConfigFile& f) {
  ConfigProblems out;
  Checker c(out);
  if (f.version && *f.version != 1) out.push_back(config_unsupported_version(*f.version));
  if (f.listeners) detail::validate_listeners(*f.listeners, c);
  if (f.upstreams) detail::validate_upstreams(*f.upstreams, c);
  if (f.upstream_groups) {
    std::unordered_set<std::string> upstream_ids;
    if (f.upstreams) {
      for (const auto& u : *f.upstreams) upstream_ids.insert(u.id);
    }
    detail::validate_groups(*f.upstream_groups, upstream_ids, c);
  }
  std::unordered_set<std::string> group_ids;
  if (f.upstream_groups) {
    for (const auto& g : *f.upstream_groups) group_ids.insert(g.id);
  }
  if (f.rules) detail::validate_rules(*f.rules, group_ids, out, c);
  if (f.timeouts) detail::validate_timeouts(*f.timeouts, c);
  if (f.process) detail::validate_process(*f.process, c);
  if (f.admin) detail::validate_admin(*f.admin, c);
  if (f.routing && f.routing->default_) {
    const auto& d = *f.routing->default_;
    if (d != "direct" && d != "reject" && !group_ids.contains(d)) {
      c.push("routing.default", "unknown upstream group or action: " + d);
    }
  }
  if (f.upstreams && f.upstream_groups) detail::validate_udp_capability(f, c);
  validate_reverse_timers(f, c);
  if (out.empty()) return {};
  return std::unexpected(std::move(out));
}

}  // namespace corvane::config
