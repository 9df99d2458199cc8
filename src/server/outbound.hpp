#pragma once
// The outbound open of one request: route decision, then a direct connect
// or the upstream's hop chain, all under the connect deadline.

#include "core/stream.hpp"
#include "routing/router.hpp"
#include "server/context.hpp"
#include "server/failure.hpp"

#include <expected>
#include <optional>
#include <string>

namespace corvane::server {

// Keeps the chosen upstream member's active-connection count raised until
// the connection ends.
using ActiveUpstreamHold = routing::ActiveMemberLease;

struct OutboundConnection {
  std::string route;
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  core::BoxedStream stream;
  std::optional<ActiveUpstreamHold> upstream_hold;
  std::optional<routing::SelectionReason> selection_reason;
  // Every hop of the chain passes a half-close on to the next one, and the
  // last hop's proxy ends the tunnel once its target is done with it.
  bool end_passed_on = false;
};

// Whether every hop of `chain` passes a client's half-close on; WebSocket
// cannot, and kinds not known to are taken as not doing so.
bool chain_passes_end_on(const core::UpstreamChain& chain) noexcept;

// "http", "socks5", "ssr", "h2", ... for an upstream chain's first hop;
// "unknown" when there is none.
std::string_view upstream_protocol_label(const core::UpstreamChain& chain) noexcept;

// Writes no log event; every ending is the connection or a class. A
// rejected route is PolicyDenied and records nothing.
core::awaitable<std::expected<OutboundConnection, FailureClass>> open_outbound(const ServeContext& ctx,
                                                                               const routing::RouteContext& route);

}  // namespace corvane::server
