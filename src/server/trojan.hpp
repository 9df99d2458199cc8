#pragma once
// The Trojan inbound path of a listener and the Trojan hop handler: the
// serving side's adapters around the protocol's handshakes.

#include "core/hop.hpp"
#include "core/secret.hpp"
#include "core/stream.hpp"
#include "server/context.hpp"
#include "server/dispatch.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvane::server {

// A Trojan listener's settings, made once per listener.
struct TrojanListenerSettings {
  core::SecretString password_hash;     // trojan_password_hash of the password
  std::optional<std::string> fallback;  // host:port, as parse_target_addr reads it
};

TrojanListenerSettings make_trojan_listener_settings(const core::SecretString& password,
                                                     std::optional<std::string> fallback);

// The handshake over the decrypted client stream, which holds the bytes read
// to pick the protocol. A client that does not know the password goes to the
// fallback target with every byte it sent, or is refused when there is
// none. Writes nothing.
core::awaitable<std::expected<AcceptedRequest, AcceptError>> accept_trojan_inbound(
    std::unique_ptr<core::BufferedStream> client, const ServeContext& ctx);

class TrojanHopHandler final : public core::HopHandler {
public:
  using ConfigRef = std::shared_ptr<const tls::TlsClientConfig>;
  // `shared`: the registry's verifying configuration; null: the hops use the
  // process-wide default (platform trust store). There is no insecure TLS.
  explicit TrojanHopHandler(ConfigRef shared) : shared_(std::move(shared)) {}

  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Trojan; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;

private:
  ConfigRef shared_;
};

}  // namespace corvane::server
