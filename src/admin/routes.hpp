#pragma once
// The admin router: probes, JSON views of the running service, metrics,
// the route explainer, the PAC script and static content, chosen by path.

#include "admin/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvane::admin {

boost::asio::awaitable<AdminResponse> route_admin_request(AdminRequest request, const AdminState& state);

// The JSON views, compact, keys of every object in ascending byte order.
std::string status_json(const AdminState& state, const AdminView& view);
std::string config_json(const AdminState& state, const AdminView& view);
std::string routes_json(const AdminView& view);
std::string upstreams_json(const AdminView& view);
std::string udp_json(const AdminState& state, const AdminView& view);
std::string reverse_json(const AdminState& state);

}  // namespace corvane::admin
