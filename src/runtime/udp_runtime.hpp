#pragma once
// The runtime side of SOCKS5 UDP associations: the factory every connection
// of a UDP-enabled listener gets. The datagram relay itself is a subsystem of
// its own, reached through UdpAssociationRelay.

#include "runtime/state.hpp"

#include <memory>
#include <string>

namespace corvane::runtime {

// Opens one association (relay socket, registry entry, its task in
// `tracker`). Without one, listeners refuse UDP ASSOCIATE.
class UdpAssociationRelay {
public:
  virtual ~UdpAssociationRelay() = default;
  virtual core::awaitable<std::expected<server::UdpAssociationHandle, server::UdpRelayError>> open(
      const std::string& listener, const config::CompiledUdpListener& settings,
      std::shared_ptr<const routing::RouteResolver> resolver, std::optional<core::tcp::endpoint> peer,
      protocol::Identity identity, server::AssociationValue value, core::TaskTracker tracker) = 0;
};

class RuntimeUdpAssociateFactory final : public server::UdpAssociateFactory {
public:
  RuntimeUdpAssociateFactory(std::string listener, config::CompiledUdpListener settings,
                             std::shared_ptr<const routing::RouteResolver> resolver,
                             std::shared_ptr<UdpAssociationRelay> relay, core::TaskTracker tracker)
      : listener_(std::move(listener)),
        settings_(std::move(settings)),
        resolver_(std::move(resolver)),
        relay_(std::move(relay)),
        tracker_(std::move(tracker)) {}

  bool is_udp_enabled() const override {
    return relay_ != nullptr && settings_.enabled && settings_.mode == config::UdpMode::Socks5UdpAssociate;
  }
  core::awaitable<std::expected<server::UdpAssociationHandle, server::UdpRelayError>> start_udp_association(
      std::string listener, std::optional<core::tcp::endpoint> peer, protocol::Identity identity,
      server::AssociationValue value) override;

private:
  std::string listener_;
  config::CompiledUdpListener settings_;
  std::shared_ptr<const routing::RouteResolver> resolver_;
  std::shared_ptr<UdpAssociationRelay> relay_;
  core::TaskTracker tracker_;
};

}  // namespace corvane::runtime
