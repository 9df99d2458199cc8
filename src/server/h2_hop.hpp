#pragma once
// The `h2` hop: one HTTP/2 CONNECT stream to the next target, through a
// connection of the process-wide pool. Each handler is its own pool scope,
// so two registries (services, outbound connectors) never share a
// connection, whatever their TLS settings.

#include "core/hop.hpp"
#include "protocol/http/h2_pool.hpp"

#include <cstdint>

namespace corvane::server {

class Http2HopHandler final : public core::HopHandler {
public:
  // `placement`: where new pooled connections' drivers run (unset: beside
  // the tunnel that opens them).
  explicit Http2HopHandler(protocol::http::H2DriverPlacement placement = {});
  ~Http2HopHandler() override;
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Http2; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
  core::awaitable<core::HopResult> connect_in_chain(core::BoxedStream stream, const core::TargetAddr& target,
                                                    std::span<const core::ChainHop> chain, std::size_t hop_index,
                                                    const core::ConnectOptions& first_hop) const override;
  bool pools_connections() const noexcept override { return true; }
  core::awaitable<std::optional<core::HopResult>> connect_pooled(const core::TargetAddr& target,
                                                                 std::span<const core::ChainHop> chain,
                                                                 std::size_t hop_index,
                                                                 const core::ConnectOptions& first_hop) const override;

  std::uint64_t scope() const noexcept { return scope_; }

private:
  std::uint64_t scope_;
  protocol::http::H2DriverPlacement placement_;
};

}  // namespace corvane::server
