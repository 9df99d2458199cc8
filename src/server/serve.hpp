#pragma once
// The entry of the connection server: one accepted client connection from
// its first byte to its completion record.

#include "core/stream.hpp"
#include "server/context.hpp"
#include "server/failure.hpp"

namespace corvane::server {

// Runs the inbound handshake under the listener's handshake deadline,
// executes the request, counts and logs the record ("connection completed")
// and returns it. Never fails. Dropped by its caller (cancellation), it
// closes the connection, lowers the active-connections gauge and logs
// nothing.
core::awaitable<ConnectionSummary> serve_connection(ServeContext ctx, core::BoxedStream client);

// Logs the completion event of a record (target corvane_server).
void log_connection_completed(const log::Context& context, const ConnectionSummary& s);

}  // namespace corvane::server
