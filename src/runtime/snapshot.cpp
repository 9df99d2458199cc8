#include "runtime/snapshot.hpp"

#include "log/log.hpp"
#include "routing/upstream.hpp"
#include "uri/uri.hpp"

#include <fmt/format.h>

#include <set>

namespace corvane::runtime {

routing::SharedMember init_upstream_health(const config::CompiledUpstream& upstream) {
  const auto settings = config::to_health_settings(upstream.health);
  std::optional<routing::ProbeTarget> probe;
  if (!upstream.chain.empty()) {
    const auto& hop = upstream.chain.front();
    const std::string text = uri::hop_endpoint(hop);
    if (auto addr = parse_socket_addr(text)) {
      probe = routing::ProbeTarget{*addr, settings.timeout};
    } else {
      CORVANE_EVENT(log::Level::Warn, "corvane_runtime::snapshot",
                    "skipping health probe for hostname endpoint; upstream stays at its initial health state",
                    log::field("upstream", upstream.id), log::field("endpoint", hop.host));
    }
  }
  return std::make_shared<routing::UpstreamMember>(routing::make_shared_text(upstream.id),
                                                   std::make_shared<const core::UpstreamChain>(upstream.chain),
                                                   settings, probe);
}

std::expected<RuntimeSnapshot, std::string> build_runtime_snapshot(const config::CompiledConfig& config,
                                                                   const RuntimeSnapshot* previous) {
  RuntimeSnapshot snap;
  for (const auto& upstream : config.upstreams) {
    routing::SharedMember member;
    if (previous != nullptr && !previous->upstreams.empty()) {
      auto found = previous->upstreams.find(upstream.id);
      if (found != previous->upstreams.end() && *found->second->chain == upstream.chain &&
          found->second->health_settings == config::to_health_settings(upstream.health)) {
        member = found->second;
      }
    }
    if (!member) member = init_upstream_health(upstream);
    snap.upstreams.insert_or_assign(upstream.id, std::move(member));
  }

  std::set<std::string, std::less<>> group_ids;
  for (const auto& g : config.upstream_groups) group_ids.emplace(g.id.view());

  std::vector<std::pair<routing::UpstreamGroupId, routing::SharedGroup>> groups;
  for (const auto& g : config.upstream_groups) {
    if (g.members.empty()) return std::unexpected(fmt::format("group '{}' has no valid members", g.id.view()));
    std::vector<routing::SharedMember> members;
    for (const auto& id : g.members) {
      auto found = snap.upstreams.find(id);
      if (found == snap.upstreams.end())
        return std::unexpected(fmt::format("group '{}' references unknown upstream '{}'", g.id.view(), id));
      members.push_back(found->second);
    }
    auto group = std::make_shared<routing::RouterGroup>();
    group->id = g.id;
    group->members = std::make_shared<const std::vector<routing::SharedMember>>(std::move(members));
    group->scheduler = routing::make_scheduler(g.scheduler);
    group->scheduler_kind = g.scheduler;
    group->fallback = g.fallback;
    groups.emplace_back(g.id, std::move(group));
  }

  for (const auto& rule : config.rules) {
    if (rule.action.kind == routing::RouteActionKind::UpstreamGroup && !group_ids.contains(rule.action.group.view()))
      return std::unexpected(
          fmt::format("rule '{}' references unknown group '{}'", rule.id ? *rule.id : "", rule.action.group.view()));
  }

  snap.router = std::make_shared<const routing::Router>(
      routing::build_router(config.rules, config.default_action, std::move(groups)));
  snap.listeners = config.listeners;
  snap.reverse_servers = config.reverse_servers;
  snap.reverse_clients = config.reverse_clients;
  snap.admin = config.admin;
  snap.timeouts = config.timeouts;
  snap.process = config.process;
  snap.generation = previous != nullptr ? previous->generation + 1 : 0;
  return snap;
}

}  // namespace corvane::runtime
