#pragma once
// The ShadowsocksR compatibility mode's inbound path and hop handler: the
// serving side's adapters around the protocol's set-up.

#include "core/hop.hpp"
#include "core/secret.hpp"
#include "server/context.hpp"
#include "server/dispatch.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvane::server {

// An ssr listener's plugin names (parsed per connection) and its optional
// auth prefix.
struct SsrListenerSettings {
  std::vector<std::string> plugins;
  std::optional<core::SecretString> auth_prefix;
};

// The set-up over the client's stream (which may hold the bytes read to
// pick the protocol); the accepted request relays through the plugin
// stream (reply context Shadowsocks, protocol ssr). Writes only the
// plugins' opening answers.
core::awaitable<std::expected<AcceptedRequest, AcceptError>> accept_ssr_inbound(core::BoxedStream client,
                                                                                const ServeContext& ctx);

class SsrHopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::ShadowsocksR; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

}  // namespace corvane::server
