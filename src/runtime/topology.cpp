#include "runtime/topology.hpp"

#include "log/log.hpp"
#include "server/transparent.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdlib>

namespace corvane::runtime {

ListenerTopology AdminViewProvider::describe_listeners() const {
  const auto view = state_->admin_view.load();
  const auto& snap = *view->snapshot;
  ListenerTopology out;
  for (std::size_t i = 0; i < snap.listeners.size(); ++i) {
    const auto& l = snap.listeners[i];
    ListenerTopologyEntry e;
    e.name = l.name;
    e.bind = l.bind;
    if (l.transparent && l.transparent->enabled) {
      e.mode = "transparent";
      server::CapabilityCheck check;
      if (auto addr = parse_socket_addr(l.bind))
        check = server::check_transparent_capability(*addr, l.transparent->protocol);
      e.capability_status = std::string(server::fmt_capability_status(check.status));
      e.original_dst_support = check.status == server::CapabilityStatus::Available ? OriginalDstSupport::Supported
                                                                                   : OriginalDstSupport::Unsupported;
    } else {
      e.mode = l.unix ? "unix" : "standard";
    }
    if (l.unix) {
      e.unix_socket_path = l.unix->path;
      e.unix_socket_unlink_existing = l.unix->unlink_existing;
    }
    if (i < view->addresses.size() && view->addresses[i])
      e.bound = core::fmt_endpoint(*view->addresses[i]);
    else if (l.unix)
      e.bound = l.unix->path;
    for (auto p : l.protocols) e.protocols.emplace_back(core::fmt_listener_protocol(p));
    e.udp = l.udp && l.udp->enabled;
    out.listeners.push_back(std::move(e));
  }
  out.router = snap.router;
  out.generation = snap.generation;
  if (snap.admin) {
    out.pac = snap.admin->pac;
    out.static_content = snap.admin->static_content;
  }
  return out;
}

std::uint64_t AdminViewProvider::current_generation() const { return state_->admin_view.load()->snapshot->generation; }

std::expected<std::pair<std::string, std::uint16_t>, std::string> check_reverse_route(const ReverseRoutePolicy& p) {
  auto target = core::target_addr_from_host_port(p.target_host, p.target_port);
  if (!target) return std::unexpected(target.error().message);
  const routing::RouteContext ctx{
      *target, p.source, p.name, std::nullopt, routing::RouteTransport::ReverseTcp, core::ListenerProtocol::Reverse};
  const auto router = p.router->load();
  const auto decision = routing::decide_route(*router, ctx);
  if (decision.action.kind == routing::RouteActionKind::Reject) {
    const auto reason = core::reject_reason_debug(decision.action.reason);
    CORVANE_EVENT(log::Level::Warn, "corvane_runtime::reverse", "reverse route rejected by policy",
                  log::field("listener", p.name), log::field("target", core::fmt_target_addr(*target)),
                  log::field("reason", std::string(reason)));
    return std::unexpected(fmt::format("route rejected: {}", reason));
  }
  return std::pair{core::fmt_target_host(*target), target->port};
}

bool ssh_insecure_host_keys_from_env() {
  const char* v = std::getenv("CORVANE_SSH_INSECURE_HOST_KEYS");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "true" || s == "yes" || s == "1";
}

CompatStartOptions new_auth_reuse_cache(std::uint64_t auth_timeout_seconds, bool system_proxy,
                                        bool ssh_insecure_host_keys) {
  CompatStartOptions o;
  o.auth_reuse_timeout_seconds = auth_timeout_seconds;
  o.system_proxy = system_proxy;
  o.ssh_insecure_host_keys = ssh_insecure_host_keys;
  return o;
}

}  // namespace corvane::runtime
