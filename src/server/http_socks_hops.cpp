#include "server/http_socks_hops.hpp"

#include "protocol/hop_error.hpp"
#include "protocol/http/hop.hpp"
#include "protocol/socks/socks4.hpp"
#include "protocol/socks/socks5.hpp"

namespace corvane::server {

namespace {

// The operations take their own copies of target and credentials, so they
// outlive the caller's references. Arguments are named objects: GCC 12
// mishandles braced temporaries inside co_await expressions.
template <class Exchange>
core::awaitable<core::HopResult> run_exchange(Exchange exchange, core::BoxedStream stream, core::TargetAddr target,
                                              std::optional<core::HopCredentials> credentials) {
  auto result = co_await exchange(std::move(stream), std::move(target), std::move(credentials));
  if (!result) co_return std::unexpected(protocol::to_hop_error(std::move(result.error())));
  co_return std::move(*result);
}

core::awaitable<core::HopResult> ready(core::BoxedStream stream) { co_return std::move(stream); }

}  // namespace

core::awaitable<core::HopResult> HttpHopHandler::connect(core::BoxedStream stream, const core::TargetAddr& target,
                                                         const core::ChainHop& hop, std::size_t) const {
  return run_exchange(&protocol::http::connect_http_hop, std::move(stream), target, hop.credentials);
}

core::awaitable<core::HopResult> HttpOnlyHopHandler::connect(core::BoxedStream stream, const core::TargetAddr& target,
                                                             const core::ChainHop&, std::size_t) const {
  return ready(protocol::http::connect_httponly_hop(std::move(stream), target));
}

core::awaitable<core::HopResult> Socks5HopHandler::connect(core::BoxedStream stream, const core::TargetAddr& target,
                                                           const core::ChainHop& hop, std::size_t) const {
  return run_exchange(&protocol::socks::connect_socks5_hop, std::move(stream), target, hop.credentials);
}

core::awaitable<core::HopResult> Socks4HopHandler::connect(core::BoxedStream stream, const core::TargetAddr& target,
                                                           const core::ChainHop& hop, std::size_t) const {
  return run_exchange(&protocol::socks::connect_socks4_hop, std::move(stream), target, hop.credentials);
}

}  // namespace corvane::server
