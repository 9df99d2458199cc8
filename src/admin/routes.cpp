#include "admin/routes.hpp"

#include "admin/explain.hpp"
#include "admin/pac.hpp"
#include "core/chain_connect.hpp"
#include "core/protocol.hpp"
#include "metrics/hub.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace corvane::admin {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kAdminVersion = CORVANE_VERSION;

// Texts come from the configuration and are UTF-8; a stray byte must still
// never turn a view into an exception.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::uint64_t uptime_seconds(const AdminState& state) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state.started_at).count();
  return up < 0 ? 0 : static_cast<std::uint64_t>(up);
}

std::uint64_t active_connections(const AdminState& state) {
  return state.active_connections ? state.active_connections->load(std::memory_order_relaxed) : 0;
}

json listener_json(const ListenerDescription& l) {
  json o = json::object();
  o["name"] = l.name;
  o["bind"] = l.bind;
  o["protocols"] = l.protocols;
  o["udp_enabled"] = l.udp_enabled;
  o["mode"] = l.mode;
  if (l.capability_status) o["capability_status"] = *l.capability_status;
  if (l.original_dst_support) o["original_dst_support"] = *l.original_dst_support;
  if (l.unix_socket_path) o["unix_socket_path"] = *l.unix_socket_path;
  if (l.unix_socket_unlink_existing) o["unix_socket_unlink_existing"] = *l.unix_socket_unlink_existing;
  return o;
}

json member_json(const routing::UpstreamMember& m) {
  json o = json::object();
  o["id"] = m.id ? *m.id : std::string();
  json protocols = json::array();
  const std::span<const core::ChainHop> hops =
      m.chain ? std::span<const core::ChainHop>(*m.chain) : std::span<const core::ChainHop>();
  for (const auto& hop : hops)
    for (const auto p : hop.protocols) protocols.push_back(std::string(core::protocol_kind_lower_name(p)));
  o["protocols"] = std::move(protocols);
  const auto support = core::classify_chain_udp_support(hops);
  o["tcp_connect"] = support.tcp.usable ? "supported" : "unsupported";
  o["udp_associate"] = support.udp.kind == core::UdpChainKind::Native ? "supported" : "unsupported";
  o["health"] = std::string(routing::health_state_name(m.state()));
  o["eligible"] = m.eligible();
  o["enabled"] = m.enabled;
  o["active"] = m.active.load(std::memory_order_relaxed);
  o["in_flight"] = m.in_flight.load(std::memory_order_relaxed);
  return o;
}

json upstream_group_json(const routing::RouterGroup& g) {
  json o = json::object();
  o["group_id"] = std::string(g.id.view());
  o["scheduler"] = std::string(routing::scheduler_kind_name(g.scheduler_kind));
  json members = json::array();
  if (g.members)
    for (const auto& m : *g.members) members.push_back(member_json(*m));
  o["member_count"] = members.size();
  o["members"] = std::move(members);
  return o;
}

json reverse_status_json(const ReverseServerSnapshot& s) {
  json o = json::object();
  o["id"] = s.name;
  o["control_bind"] = s.control_bind;
  o["active_control"] = s.active_control;
  o["active_streams"] = s.active_streams;
  o["pending_external"] = s.pending_external;
  o["denied_bind"] = s.denied_bind;
  o["dropped_stream_limit"] = s.dropped_stream_limit;
  o["dropped_pending_limit"] = s.dropped_pending_limit;
  return o;
}

std::int64_t level(const AdminState& state, metrics::UdpStat field) {
  if (!state.udp_stats) return 0;
  const auto v = metrics::udp_stat(*state.udp_stats, field);
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

AdminView take_view(const AdminState& state) {
  return state.view_source ? state.view_source->describe_listeners() : AdminView{};
}

AdminResponse fall_through(std::string_view path, const AdminState& state) {
  const auto view = take_view(state);
  if (view.pac) {
    if (path == view.pac->path)
      return content_response(200, render_pac_script(*view.pac), "application/x-ns-proxy-autoconfig");
  } else if (path == "/pac") {
    return text_response(404, "pac not configured");
  }
  if (const auto* entry = find_static_content(view.static_content, path)) return static_content_response(*entry);
  return not_found_response();
}

}  // namespace

std::string_view request_path(std::string_view target) noexcept {
  if (!target.starts_with('/')) {
    // Absolute form: the path follows the authority.
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
      const auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view("/") : target;
}

std::string status_json(const AdminState& state, const AdminView& view) {
  json o = json::object();
  o["version"] = std::string(kAdminVersion);
  o["generation"] = view.generation;
  o["uptime_seconds"] = uptime_seconds(state);
  o["active_connections"] = active_connections(state);
  json listeners = json::array();
  for (const auto& l : view.listeners) listeners.push_back(listener_json(l));
  o["listeners"] = std::move(listeners);
  return dump(o);
}

std::string config_json(const AdminState& state, const AdminView& view) {
  json o = json::object();
  o["generation"] = view.generation;
  o["uptime_seconds"] = uptime_seconds(state);
  o["has_router"] = true;
  o["rule_count"] = view.router ? view.router->rules().size() : 0;
  o["upstream_group_count"] = view.router ? view.router->groups().size() : 0;
  o["default_action"] =
      routing::debug_route_action(view.router ? view.router->default_action() : routing::RouteAction::direct());
  o["static_routes_count"] = view.static_content.size();
  o["has_pac"] = view.pac.has_value();
  json names = json::array();
  for (const auto& l : view.listeners) names.push_back(l.name);
  o["listeners"] = std::move(names);
  o["active_connections"] = active_connections(state);
  return dump(o);
}

std::string routes_json(const AdminView& view) {
  json rules = json::array();
  if (view.router) {
    for (const auto& r : view.router->rules()) {
      json rule = json::object();
      rule["id"] = r.id ? *r.id : std::string();
      rule["action"] = routing::debug_route_action(r.action);
      rules.push_back(std::move(rule));
    }
  }
  json o = json::object();
  o["rule_count"] = rules.size();
  o["rules"] = std::move(rules);
  o["default_action"] =
      routing::debug_route_action(view.router ? view.router->default_action() : routing::RouteAction::direct());
  return dump(o);
}

std::string upstreams_json(const AdminView& view) {
  json groups = json::array();
  if (view.router)
    for (const auto& [id, g] : view.router->groups()) groups.push_back(upstream_group_json(*g));
  return dump(groups);
}

std::string udp_json(const AdminState& state, const AdminView& view) {
  json listeners = json::array();
  for (const auto& l : view.listeners) {
    json o = json::object();
    o["name"] = l.name;
    o["udp_enabled"] = l.udp_enabled;
    o["active_associations"] = state.udp_registry ? state.udp_registry->count_for_listener(l.name) : 0;
    listeners.push_back(std::move(o));
  }
  json o = json::object();
  o["associations_active"] = level(state, metrics::UdpStat::associations_active);
  o["target_flows_active"] = level(state, metrics::UdpStat::target_flows_active);
  o["upstream_flows_active"] = level(state, metrics::UdpStat::upstream_associations_active);
  o["listeners"] = std::move(listeners);
  return dump(o);
}

std::string reverse_json(const AdminState& state) {
  std::vector<ReverseServerSnapshot> servers;
  if (state.reverse_registry) servers = snapshot_reverse_registry(*state.reverse_registry);
  json list = json::array();
  for (const auto& s : servers) list.push_back(reverse_status_json(s));
  json totals = json::object();
  totals["server_count"] = servers.size();
  json o = json::object();
  o["servers"] = std::move(list);
  o["totals"] = std::move(totals);
  return dump(o);
}

asio::awaitable<AdminResponse> route_admin_request(AdminRequest request, const AdminState& state) {
  const std::string path(request_path(request.target));
  switch (path.size()) {
    case 6:
      if (path == "/-/udp") co_return content_response(200, udp_json(state, take_view(state)), "application/json");
      break;
    case 8:
      if (path == "/-/ready")
        co_return state.ready&& state.ready->load(std::memory_order_acquire) ? text_response(200, "ready")
                                                                             : text_response(503, "not ready");
      if (path == "/metrics") {
        const auto live = state.view_source ? state.view_source->admin_settings() : nullptr;
        if (!(live ? live->metrics : state.metrics_enabled) || !state.metrics) co_return not_found_response();
        co_return content_response(200, metrics::render_metrics(*state.metrics), "text/plain; version=0.0.4");
      }
      break;
    case 9:
      if (path == "/-/health") co_return text_response(200, "ok");
      if (path == "/-/status")
        co_return content_response(200, status_json(state, take_view(state)), "application/json");
      if (path == "/-/routes") co_return content_response(200, routes_json(take_view(state)), "application/json");
      if (path == "/-/config")
        co_return content_response(200, config_json(state, take_view(state)), "application/json");
      break;
    case 10:
      if (path == "/-/reverse") co_return content_response(200, reverse_json(state), "application/json");
      break;
    case 12:
      if (path == "/-/upstreams") co_return content_response(200, upstreams_json(take_view(state)), "application/json");
      break;
    case 16:
      if (path == "/-/route-explain") co_return co_await explain_route_request(std::move(request), state);
      break;
    default: break;
  }
  co_return fall_through(path, state);
}

}  // namespace corvane::admin
