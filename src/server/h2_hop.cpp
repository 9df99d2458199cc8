#include "server/h2_hop.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "protocol/http/h2_pool.hpp"

#include <atomic>

namespace corvane::server {

namespace {

using protocol::http::H2TunnelResult;

std::atomic<std::uint64_t> g_next_scope{1};

std::shared_ptr<const core::HopError> hop_error(const protocol::http::H2ConnectError& e) {
  return std::make_shared<core::TextHopError>(protocol::http::fmt_h2_connect_error(e));
}

core::HopResult to_hop_result(H2TunnelResult r) {
  if (!r) return std::unexpected(hop_error(r.error()));
  return std::move(*r);
}

// Everything is copied in: the operation outlives the caller's arguments.
core::awaitable<core::HopResult> run_connect(protocol::http::H2PoolKey key,
                                             std::optional<core::HopCredentials> credentials, core::BoxedStream stream,
                                             core::TargetAddr target, protocol::http::H2DriverPlacement placement) {
  auto r = co_await protocol::http::connect_h2_tunnel(std::move(key), std::move(credentials), std::move(stream),
                                                      std::move(target), std::move(placement));
  co_return to_hop_result(std::move(r));
}

core::awaitable<std::optional<core::HopResult>> run_pooled(protocol::http::H2PoolKey key,
                                                           std::optional<core::HopCredentials> credentials,
                                                           core::TargetAddr target) {
  auto r = co_await protocol::http::connect_pooled_h2_tunnel(std::move(key), std::move(credentials), std::move(target));
  if (!r) co_return std::nullopt;
  co_return to_hop_result(std::move(*r));
}

}  // namespace

Http2HopHandler::Http2HopHandler(protocol::http::H2DriverPlacement placement)
    : scope_(g_next_scope.fetch_add(1)), placement_(std::move(placement)) {}

// Its pooled connections serve nobody else.
Http2HopHandler::~Http2HopHandler() { protocol::http::forget_h2_pool_scope(scope_); }

core::awaitable<core::HopResult> Http2HopHandler::connect(core::BoxedStream stream, const core::TargetAddr& target,
                                                          const core::ChainHop& hop, std::size_t hop_index) const {
  // Without the chain only this hop is known: its key still separates it by
  // position; earlier hops are unknown and taken as none.
  std::vector<core::ChainHop> chain(hop_index + 1);
  chain[hop_index] = hop;
  return connect_in_chain(std::move(stream), target, chain, hop_index, core::ConnectOptions{});
}

core::awaitable<core::HopResult> Http2HopHandler::connect_in_chain(core::BoxedStream stream,
                                                                   const core::TargetAddr& target,
                                                                   std::span<const core::ChainHop> chain,
                                                                   std::size_t hop_index,
                                                                   const core::ConnectOptions& first_hop) const {
  auto key = protocol::http::new_h2_pool_key(chain, hop_index, scope_, first_hop);
  return run_connect(std::move(key), chain[hop_index].credentials, std::move(stream), target, placement_);
}

core::awaitable<std::optional<core::HopResult>> Http2HopHandler::connect_pooled(
    const core::TargetAddr& target, std::span<const core::ChainHop> chain, std::size_t hop_index,
    const core::ConnectOptions& first_hop) const {
  auto key = protocol::http::new_h2_pool_key(chain, hop_index, scope_, first_hop);
  return run_pooled(std::move(key), chain[hop_index].credentials, target);
}

}  // namespace corvane::server
