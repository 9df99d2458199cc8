#include "runtime/udp_runtime.hpp"

namespace corvane::runtime {

core::awaitable<std::expected<server::UdpAssociationHandle, server::UdpRelayError>>
RuntimeUdpAssociateFactory::start_udp_association(std::string listener, std::optional<core::tcp::endpoint> peer,
                                                  protocol::Identity identity, server::AssociationValue value) {
  if (!is_udp_enabled()) co_return std::unexpected(server::UdpRelayError{"UDP relay is not available"});
  (void)listener;  // the factory's own listener name is authoritative
  co_return co_await relay_->open(listener_, settings_, resolver_, peer, std::move(identity), std::move(value),
                                  tracker_);
}

}  // namespace corvane::runtime
