#include "server/hop_registry.hpp"

#include "log/log.hpp"
#include "server/h2_hop.hpp"
#include "server/http_socks_hops.hpp"
#include "server/passthrough_hops.hpp"
#include "server/shadowsocks.hpp"
#include "server/ssr.hpp"
#include "server/trojan.hpp"
#include "server/websocket.hpp"
#include "tls/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace corvane::server {

namespace {

using core::ProtocolKind;
using ConfigRef = HopTlsWrapper::ConfigRef;

constexpr const char* kLogTarget = "corvane_server::execute";
constexpr std::size_t kMaxBuiltConfigs = 8;

// Never destroyed: threads the process does not join (an embedding
// program's daemon threads) may still build a hop while it exits.
const std::vector<std::string>& h2_alpn() {
  static const auto* const list = new std::vector<std::string>{"h2", "http/1.1"};
  return *list;
}

tls::TlsTransportError insecure_refused() {
  return tls::TlsTransportError::of(tls::TlsTransportErrorKind::Config,
                                    "insecure TLS requires the insecure-tls feature");
}

tls::TlsResult<ConfigRef> build_verifying(const std::vector<std::string>& alpn) {
  tls::TlsClientSettings settings;  // platform trust store, no client identity
  settings.alpn = alpn;
  return tls::build_tls_client_config(settings);
}

core::awaitable<core::HopResult> handshake(tls::TlsResult<ConfigRef> config, std::string server_name,
                                           core::BoxedStream stream) {
  if (!config) co_return std::unexpected(tls::to_hop_error(std::move(config.error())));
  auto wrapped = co_await tls::connect_tls_client(std::move(*config), std::move(server_name), std::move(stream));
  if (!wrapped) co_return std::unexpected(tls::to_hop_error(std::move(wrapped.error())));
  co_return std::move(*wrapped);
}

// The order handlers are tried in: the first whose protocol a hop names
// serves it, so a hop naming Socks4 and Socks5 gets SOCKS5, and one naming
// Http and Http2 gets HTTP CONNECT.
constexpr std::array<ProtocolKind, 11> kRegistryOrder{
    ProtocolKind::Http,        ProtocolKind::HttpOnly, ProtocolKind::Socks5,    ProtocolKind::Socks4,
    ProtocolKind::Shadowsocks, ProtocolKind::Trojan,   ProtocolKind::WebSocket, ProtocolKind::ShadowsocksR,
    ProtocolKind::Raw,         ProtocolKind::Unix,     ProtocolKind::Http2,
};

std::size_t registry_rank(ProtocolKind k) {
  auto it = std::find(kRegistryOrder.begin(), kRegistryOrder.end(), k);
  return static_cast<std::size_t>(it - kRegistryOrder.begin());
}

}  // namespace

HopTlsWrapper::HopTlsWrapper(ConfigRef verify_config, ConfigRef verify_h2_config, ConfigRef insecure_config,
                             ConfigRef insecure_h2_config)
    : verify_config_(std::move(verify_config)),
      verify_h2_config_(std::move(verify_h2_config)),
      insecure_config_(std::move(insecure_config)),
      insecure_h2_config_(std::move(insecure_h2_config)) {}

tls::TlsResult<ConfigRef> HopTlsWrapper::choose_config(const std::optional<std::vector<std::string>>& alpn,
                                                       bool insecure) const {
  const ConfigRef& base = insecure ? insecure_config_ : verify_config_;
  if (!base && insecure) return std::unexpected(insecure_refused());
  if (base) {
    if (!alpn || *alpn == base->alpn()) return base;
    const ConfigRef& h2 = insecure ? insecure_h2_config_ : verify_h2_config_;
    if (h2 && *alpn == h2_alpn()) return h2;
  }
  if (insecure) return std::unexpected(insecure_refused());

  const std::vector<std::string> wanted = alpn.value_or(std::vector<std::string>{});
  {
    std::lock_guard lock(built_mutex_);
    for (const auto& [list, config] : built_) {
      if (list == wanted) return config;
    }
  }
  auto built = build_verifying(wanted);
  if (!built) return built;
  std::lock_guard lock(built_mutex_);
  if (built_.size() < kMaxBuiltConfigs) built_.emplace_back(wanted, *built);
  return built;
}

core::awaitable<core::HopResult> HopTlsWrapper::wrap(core::BoxedStream stream, std::string server_name,
                                                     std::optional<std::vector<std::string>> alpn,
                                                     bool insecure) const {
  // The configuration is settled now, so the operation holds no reference
  // to the wrapper.
  return handshake(choose_config(alpn, insecure), std::move(server_name), std::move(stream));
}

core::HopRegistry build_hop_registry(std::shared_ptr<const tls::TlsClientConfig> shared_tls,
                                     std::shared_ptr<metrics::ShadowsocksStats> shadowsocks_stats,
                                     protocol::http::H2DriverPlacement h2_driver_placement) {
  const bool own_config = shared_tls == nullptr;
  ConfigRef shared = std::move(shared_tls);
  if (own_config) {
    auto built = build_verifying({});
    if (built) {
      shared = std::move(*built);
    } else {
      CORVANE_EVENT(log::Level::Warn, kLogTarget,
                    fmt::format("failed to build shared TLS config: {}", tls::fmt_tls_transport_error(built.error())));
    }
  }

  core::HopRegistry registry;
  // Each hop protocol's handler is added here; the registry order comes
  // from kRegistryOrder, not from the order of these lines.
  registry.handlers.push_back(std::make_unique<HttpHopHandler>());
  registry.handlers.push_back(std::make_unique<HttpOnlyHopHandler>());
  registry.handlers.push_back(std::make_unique<Socks5HopHandler>());
  registry.handlers.push_back(std::make_unique<Socks4HopHandler>());
  registry.handlers.push_back(std::make_unique<ShadowsocksHopHandler>(std::move(shadowsocks_stats)));
  registry.handlers.push_back(std::make_unique<SsrHopHandler>());
  registry.handlers.push_back(std::make_unique<TrojanHopHandler>(shared));
  registry.handlers.push_back(std::make_unique<RawHopHandler>());
  registry.handlers.push_back(std::make_unique<UnixHopHandler>());
  registry.handlers.push_back(std::make_unique<Http2HopHandler>(std::move(h2_driver_placement)));
  registry.handlers.push_back(std::make_unique<WebSocketHopHandler>());
  std::stable_sort(registry.handlers.begin(), registry.handlers.end(), [](const auto& a, const auto& b) {
    return registry_rank(a->protocol()) < registry_rank(b->protocol());
  });

  ConfigRef h2;
  if (own_config) {
    auto built = build_verifying(h2_alpn());
    if (built) {
      h2 = std::move(*built);
    } else {
      CORVANE_EVENT(log::Level::Debug, kLogTarget,
                    fmt::format("failed to build h2 TLS config: {}", tls::fmt_tls_transport_error(built.error())));
    }
  }

  registry.tls_wrapper = std::make_unique<HopTlsWrapper>(shared, std::move(h2), nullptr, nullptr);
  registry.shared_tls_config = std::move(shared);
  return registry;
}

}  // namespace corvane::server
