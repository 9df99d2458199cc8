#pragma once
// The client side of Trojan, as an upstream hop: its own TLS session over
// the previous hop's stream, then the request for the target. No answer is
// awaited; the next bytes written are the payload.

#include "core/secret.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/trojan/wire.hpp"
#include "tls/config.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvane::protocol::trojan {

// The configuration of hops that are given none: the platform trust store,
// no ALPN, built on first use and shared by every such hop afterwards. A
// failed build is not kept, so the next hop tries again.
std::expected<std::shared_ptr<const tls::TlsClientConfig>, TrojanError> default_trojan_client_config();

// `password`: the password part of the hop's credentials (none: refused
// before anything is sent). `server_name`: the name the TLS session is
// opened for and the certificate verified against, a DNS name or an IP
// address. `config`: the verifying client configuration (null: the default
// above). On failure the previous stream is released.
core::awaitable<std::expected<core::BoxedStream, TrojanError>> connect_trojan_hop(
    core::BoxedStream previous, std::optional<core::SecretString> password, std::string server_name,
    core::TargetAddr target, std::shared_ptr<const tls::TlsClientConfig> config);

}  // namespace corvane::protocol::trojan
