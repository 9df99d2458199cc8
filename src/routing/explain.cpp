#include "routing/explain.hpp"

#include "core/target_addr.hpp"
#include "uri/uri.hpp"

#include <boost/container/small_vector.hpp>

namespace corvane::routing {

RouteExplanation explain_route(const Router& router, const RouteContext& ctx, std::uint64_t generation) {
  const RouteDecision decision = decide_route(router, ctx);

  RouteExplanation out;
  out.target = core::fmt_target_addr(ctx.target);
  out.listener = std::string(ctx.listener);
  out.protocol = std::string(core::fmt_listener_protocol(ctx.protocol));
  out.transport = std::string(fmt_route_transport(ctx.transport));
  out.matched_rule = decision.rule_id ? *decision.rule_id : std::string();
  out.generation = generation;

  const auto& action = decision.action;
  switch (action.kind) {
    case RouteActionKind::Direct: out.action = "direct"; return out;
    case RouteActionKind::Reject:
      out.action = "reject(" + std::string(core::fmt_reject_reason(action.reason)) + ")";
      return out;
    case RouteActionKind::UpstreamGroup: break;
  }

  const std::string id(action.group.view());
  out.upstream_group = id;
  out.action = "upstream group " + id;
  const RouterGroup* group = router.find_group(id);
  if (!group) return out;

  out.scheduler = std::string(scheduler_kind_name(group->scheduler_kind));
  boost::container::small_vector<SharedMember, 16> eligible;
  if (group->members) {
    for (const auto& m : *group->members) {
      const bool ok = m->eligible();
      out.eligible_upstreams.push_back(ExplainedUpstream{*m->id, std::string(health_state_name(m->state())), ok,
                                                         m->active.load(std::memory_order_relaxed),
                                                         m->in_flight.load(std::memory_order_relaxed)});
      if (ok) eligible.push_back(m);
    }
  }

  SharedMember shown;
  if (!eligible.empty()) {
    if (group->scheduler) shown = group->scheduler->preview(*group, eligible, ctx);
  } else if (group->fallback == GroupFallback::UseUnhealthy && group->members) {
    boost::container::small_vector<SharedMember, 16> enabled;
    for (const auto& m : *group->members) {
      if (m->enabled) enabled.push_back(m);
    }
    if (!enabled.empty()) {
      if (group->scheduler) shown = group->scheduler->preview(*group, enabled, ctx);
      if (!shown) shown = enabled.front();
    }
  }
  if (shown) {
    out.selected_upstream = *shown->id;
    out.chain = uri::fmt_uri_hop(*shown->chain);
  }
  return out;
}

}  // namespace corvane::routing
