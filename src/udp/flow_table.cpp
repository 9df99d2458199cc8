#include "udp/flow_table.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::udp {

namespace asio = boost::asio;

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // Member and target are keyed separately; kind and port vary over few
  // values a client could use to aim at one bucket.
  std::uint64_t h = core::seeded_hash(seed, k.member) * 0x9e3779b97f4a7c15ull;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Socks5Addr::Domain>)
          h ^= core::seeded_hash(seed, a.name);
        else
          h ^= core::seeded_hash(seed, std::span<const std::uint8_t>(a.addr.data(), a.addr.size()));
      },
      k.target.value);
  return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(k.kind) << 40) ^
                                  (k.target.port() + (static_cast<std::uint64_t>(k.target.value.index()) << 16)));
}

Flow::~Flow() {
  if (socket) {
    boost::system::error_code ec;
    socket->close(ec);
  }
  if (socks5) socks5->control_token.cancel();
  if (composed) cancel_flow_resources(composed->control_tokens);
}

bool Flow::ended() const {
  if (pump && pump->has_ended()) return true;
  if (socks5 && socks5->control_token.is_cancelled()) return true;
  if (composed)
    for (const auto& t : composed->control_tokens)
      if (t.is_cancelled()) return true;
  return false;
}

std::optional<FlowKind> upstream_flow_kind(const routing::UpstreamRoute& route, const ShadowsocksDatagramCodec* codec) {
  const auto kind = classify_udp_upstream(route.chain ? *route.chain : core::UpstreamChain{}, codec);
  switch (kind.tag) {
    case UdpUpstreamKindTag::Socks5: return FlowKind::Socks5Upstream;
    case UdpUpstreamKindTag::Shadowsocks:
    case UdpUpstreamKindTag::Composed: return FlowKind::Composed;
    default: return std::nullopt;
  }
}

asio::awaitable<std::expected<std::shared_ptr<Flow>, FlowOpenError>> open_flow(const FlowKey& key,
                                                                               routing::UpstreamRoute* route,
                                                                               const FlowOpenSettings& settings,
                                                                               const SharedDatagramCodec& codec,
                                                                               PumpContext pump) {
  auto ex = co_await asio::this_coro::executor;
  auto flow = std::make_shared<Flow>();
  flow->kind = key.kind;
  pump.life = std::make_shared<PumpLife>();
  flow->pump = pump.life;
  switch (key.kind) {
    case FlowKind::Direct: {
      auto direct = co_await open_direct_flow(key.target, settings.bind, settings.allow_private_egress);
      if (!direct) {
        const auto k = direct.error().kind;
        const bool unreachable = k == UdpRelayErrorKind::Io || k == UdpRelayErrorKind::UnresolvedTarget;
        co_return std::unexpected(
            FlowOpenError{unreachable ? FlowOpenFailure::DirectUnreachable : FlowOpenFailure::DirectRefused,
                          fmt_udp_relay_error(direct.error())});
      }
      flow->socket = direct->socket;
      settings.tasks.spawn(ex, pump_direct_responses(flow->socket, std::move(pump)));
      break;
    }
    case FlowKind::Socks5Upstream: {
      auto assoc = co_await connect_socks5_udp_upstream(route->chain->front(), settings.connect_timeout, settings.bind,
                                                        route->upstream, std::nullopt, settings.tasks);
      if (!assoc)
        co_return std::unexpected(FlowOpenError{FlowOpenFailure::Socks5, fmt_upstream_socks5_udp_error(assoc.error())});
      flow->socket = assoc->socket;
      settings.tasks.spawn(ex, pump_socks5_responses(flow->socket, assoc->relay_addr, std::move(pump)));
      flow->socks5 = std::move(*assoc);
      break;
    }
    case FlowKind::Composed: {
      auto composed = co_await open_composed_flow(*route->chain, settings.bind, route->upstream, codec, settings.tasks);
      if (!composed)
        co_return std::unexpected(FlowOpenError{FlowOpenFailure::Composed, fmt_udp_relay_error(composed.error())});
      flow->socket = composed->outer_relay_socket;
      const bool single_shadowsocks =
          composed->hops.size() == 1 && composed->hops.front().kind == UdpHop::Kind::Shadowsocks;
      if (single_shadowsocks) {
        settings.tasks.spawn(ex, pump_shadowsocks_responses(flow->socket, composed->hops, codec, std::move(pump)));
      } else {
        settings.tasks.spawn(ex, pump_composed_responses(flow->socket, composed->outer_relay_address, composed->hops,
                                                         codec, std::move(pump)));
      }
      flow->composed = std::move(*composed);
      break;
    }
  }
  if (route) flow->hold = route->lease.activate();
  co_return flow;
}

asio::awaitable<bool> send_on_flow(Flow& flow, const Socks5Addr& target, std::span<const std::uint8_t> payload,
                                   std::vector<std::uint8_t>& scratch, const ShadowsocksDatagramCodec* codec) {
  switch (flow.kind) {
    case FlowKind::Direct:
      co_return !co_await send_datagram(*flow.socket, asio::buffer(payload.data(), payload.size()));
    case FlowKind::Socks5Upstream:
      co_return (co_await send_socks5_flow(*flow.socks5, target, payload, scratch)).has_value();
    case FlowKind::Composed:
      co_return (co_await send_composed_flow(*flow.composed, target, payload, codec)).has_value();
  }
  co_return false;
}

}  // namespace corvane::udp
