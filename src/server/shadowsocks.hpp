#pragma once
// The Shadowsocks inbound path of a listener and the Shadowsocks hop
// handler: the serving side's adapters around the protocol's handshakes,
// moving the service's Shadowsocks counters.

#include "core/hop.hpp"
#include "core/secret.hpp"
#include "protocol/shadowsocks/replay.hpp"
#include "server/context.hpp"
#include "server/dispatch.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::server {

// A Shadowsocks listener's settings: the method text (parsed per
// connection), the password and the listener's memory of recent salts.
struct ShadowsocksListenerSettings {
  std::string method;
  core::SecretString password;
  std::shared_ptr<protocol::shadowsocks::SaltFilter> seen_salts = std::make_shared<protocol::shadowsocks::SaltFilter>();
};

// The handshake over the client's stream (which may hold the bytes read
// to pick the protocol), the counters, the accepted request (reply context
// and protocol Shadowsocks). Writes nothing.
core::awaitable<std::expected<AcceptedRequest, AcceptError>> accept_shadowsocks_inbound(core::BoxedStream client,
                                                                                        const ServeContext& ctx);

class ShadowsocksHopHandler final : public core::HopHandler {
public:
  // Without statistics (registries of the embedding layer) nothing is counted.
  explicit ShadowsocksHopHandler(std::shared_ptr<ShadowsocksTcpStats> stats) : stats_(std::move(stats)) {}
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Shadowsocks; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;

private:
  std::shared_ptr<ShadowsocksTcpStats> stats_;
};

}  // namespace corvane::server
