#pragma once
// POST /-/route-explain: how the running service would route a described
// request.

#include "admin/state.hpp"
#include "routing/explain.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace corvane::admin {

inline constexpr std::size_t kMaxExplainBody = 16384;
inline constexpr std::size_t kMaxIdentityLen = 256;

boost::asio::awaitable<AdminResponse> explain_route_request(AdminRequest request, const AdminState& state);

// The answer to one document against `view`: 200 with the explanation, or
// 400 with the first problem found.
AdminResponse explain_document(std::string_view body, const AdminView& view);

// Keys in their fixed order; an empty matched rule is written as null.
std::string route_explanation_json(const routing::RouteExplanation& e);

}  // namespace corvane::admin
