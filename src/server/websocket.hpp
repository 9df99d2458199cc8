#pragma once
// The WebSocket hop and a `websocket` listener's connections.
//
// The hop runs the client opening handshake over the previous hop's stream
// (already under the hop's TLS for wss) and hands the tunnel on; the target
// travels in the next layer, not in the tunnel. A listener runs the server
// handshake and relays each tunnel to its fixed target.

#include "core/cancel.hpp"
#include "core/hop.hpp"
#include "core/stream.hpp"
#include "server/context.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace corvane::server {

class WebSocketHopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::WebSocket; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

inline constexpr std::string_view kWebSocketNeedsFixedTarget = "WebSocket listener requires a fixed target";

// Serves one client connection of a listener whose only protocol is
// websocket: the handshake (within `handshake_timeout`, and ended by
// `token`), then the connect request to the fixed target. The error is the
// text of what ended the connection before its request ran.
core::awaitable<std::expected<void, std::string>> serve_websocket_connection(
    ServeContext ctx, core::BoxedStream client, core::CancellationToken token,
    std::chrono::nanoseconds handshake_timeout);

}  // namespace corvane::server
