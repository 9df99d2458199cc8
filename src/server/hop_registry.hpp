#pragma once
// The hop registry: the handlers of every supported hop protocol, in a fixed
// order, and the client TLS layer that hops with TLS are wrapped in.
//
// A registry and its TLS configurations are built once by their holder (a
// service, an outbound connector, an upstream test) and shared by every
// connection through it; nothing here is rebuilt per request.

#include "core/hop.hpp"
#include "metrics/stats.hpp"
#include "protocol/http/h2_pool.hpp"
#include "tls/config.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::server {

// Client TLS over a hop's stream, from four optional configurations: the
// verifying one and its "h2", "http/1.1" variant, and the two insecure
// counterparts (always absent: there is no insecure TLS mode).
class HopTlsWrapper final : public core::TlsWrapper {
public:
  using ConfigRef = std::shared_ptr<const tls::TlsClientConfig>;

  HopTlsWrapper(ConfigRef verify_config, ConfigRef verify_h2_config, ConfigRef insecure_config,
                ConfigRef insecure_h2_config);

  core::awaitable<core::HopResult> wrap(core::BoxedStream stream, std::string server_name,
                                        std::optional<std::vector<std::string>> alpn, bool insecure) const override;

  const ConfigRef& verify_config() const noexcept { return verify_config_; }
  const ConfigRef& verify_h2_config() const noexcept { return verify_h2_config_; }

  // The configuration a handshake with these arguments uses, building one
  // for an ALPN list no slot offers (kept for later handshakes alike).
  tls::TlsResult<ConfigRef> choose_config(const std::optional<std::vector<std::string>>& alpn, bool insecure) const;

private:
  ConfigRef verify_config_;
  ConfigRef verify_h2_config_;
  ConfigRef insecure_config_;
  ConfigRef insecure_h2_config_;

  // Configurations built for other ALPN lists, so each is built once.
  mutable std::mutex built_mutex_;
  mutable std::vector<std::pair<std::vector<std::string>, ConfigRef>> built_;
};

// `shared_tls`: a caller's verifying configuration, shared as is; without
// one the registry builds its own (the platform trust store, no ALPN) and an
// "h2", "http/1.1" variant. Never fails: a configuration that cannot be
// built is logged and left out. `shadowsocks_stats`: the service's
// Shadowsocks counters the Shadowsocks hop adds to (none: nothing counted).
// `h2_driver_placement`: where the h2 hop's new pooled connections are
// driven (unset: beside the tunnel that opens them).
core::HopRegistry build_hop_registry(std::shared_ptr<const tls::TlsClientConfig> shared_tls,
                                     std::shared_ptr<metrics::ShadowsocksStats> shadowsocks_stats = nullptr,
                                     protocol::http::H2DriverPlacement h2_driver_placement = {});

}  // namespace corvane::server
