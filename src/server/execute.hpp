#pragma once
// Carries out one accepted request to its completion record: outbound open,
// the client's reply, the relay; the HTTP forward exchange; the UDP
// association's control connection; or the echo loop.

#include "server/context.hpp"
#include "server/dispatch.hpp"
#include "server/failure.hpp"

namespace corvane::server {

// Never fails: every ending is in the record. Dropping it closes both
// streams and releases the upstream hold.
core::awaitable<ConnectionSummary> execute_request(AcceptedRequest request, const ServeContext& ctx);

// The INFO line of a tunnel counted as failed once its relay ran (or would
// have): "relay failed" with its target, route and why.
void log_relay_failed(const ServeContext& ctx, std::string_view target, std::string_view route,
                      std::string_view reason);

// "host:port", an IPv6 host in square brackets.
std::string target_text(const core::TargetAddr& t);

// The SOCKS5 address of a target, kept as the client wrote it.
protocol::socks::Socks5Addr protocol_address_from_target(const core::TargetAddr& t);

}  // namespace corvane::server
