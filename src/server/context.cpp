#include "server/context.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server {

void saturating_decrement(std::atomic<std::uint64_t>& count) noexcept {
  std::uint64_t v = count.load(std::memory_order_relaxed);
  while (v != 0 && !count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

core::awaitable<std::expected<UdpAssociationHandle, UdpRelayError>>
UnsupportedUdpAssociateFactory::start_udp_association(std::string, std::optional<core::tcp::endpoint>,
                                                      protocol::Identity, AssociationValue) {
  co_return std::unexpected(UdpRelayError{"UDP relay not supported"});
}

protocol::InboundAuth ServeContext::inbound_auth() const {
  protocol::InboundAuth auth;
  auth.credentials = listener->credentials;
  if (auth.credentials) auth.reuse = listener->auth_reuse;
  auth.client_ip = client_ip();
  return auth;
}

}  // namespace corvane::server
