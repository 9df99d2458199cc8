#include "udp/association.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "log/log.hpp"
#include "metrics/stats.hpp"
#include "udp/flows.hpp"
#include "udp/pumps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <random>
#include <unordered_map>

namespace corvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
namespace socks = protocol::socks;
using metrics::UdpStat;

namespace {

constexpr std::string_view kRelayTarget = "corvane_udp::relay";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class FlowKind : std::uint8_t { Direct, Socks5Upstream, Composed };

struct FlowKey {
  FlowKind kind = FlowKind::Direct;
  std::string member;  // empty for Direct
  Socks5Addr target;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// Keyed per table, so that clients cannot aim for collisions.
struct FlowKeyHash {
  std::size_t seed = std::random_device{}() | (static_cast<std::size_t>(std::random_device{}()) << 32);
  std::size_t operator()(const FlowKey& k) const noexcept {
    std::size_t h = seed ^ (static_cast<std::size_t>(k.kind) * 0x9e3779b97f4a7c15ull);
    auto mix = [&](std::string_view bytes) { h = (h ^ std::hash<std::string_view>{}(bytes)) * 0x100000001b3ull; };
    mix(k.member);
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, Socks5Addr::Domain>) mix(a.name);
          else mix(std::string_view(reinterpret_cast<const char*>(a.addr.data()), a.addr.size()));
        },
        k.target.value);
    return h ^ (k.target.port() + (static_cast<std::size_t>(k.target.value.index()) << 16));
  }
};

struct Flow {
  FlowKind kind = FlowKind::Direct;
  SharedUdpSocket socket;  // the one the pump reads
  std::optional<Socks5UdpUpstream> socks5;
  std::optional<ComposedFlow> composed;
  routing::ActiveMemberLease hold;
  Clock::time_point last_activity = Clock::now();

  Flow() = default;
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  // Closing the socket ends the pump; cancelling the control tokens closes
  // the upstream control connections.
  ~Flow() {
    if (socket) {
      boost::system::error_code ec;
      socket->close(ec);
    }
    if (socks5) socks5->control_token.cancel();
    if (composed) cancel_flow_resources(composed->control_tokens);
  }
  // An upstream whose control connection has ended no longer relays.
  bool upstream_gone() const {
    if (socks5 && socks5->control_token.is_cancelled()) return true;
    if (composed)
      for (const auto& t : composed->control_tokens)
        if (t.is_cancelled()) return true;
    return false;
  }
};

using Result = std::expected<void, server::UdpRelayError>;

class AssociationSession final : public UdpDatagramSession {
public:
  AssociationSession(UdpSessionContext ctx, SharedDatagramCodec codec)
      : ctx_(std::move(ctx)), codec_(std::move(codec)), flows_(16, FlowKeyHash{}) {}
  ~AssociationSession() override { close_all_flows(); }

  core::awaitable<Result> handle_client_datagram(std::span<const std::uint8_t> datagram,
                                                 const udp::endpoint& source) override;
  void sweep_idle_flows(Clock::time_point now) override;
  void close_all_flows() override {
    while (!flows_.empty()) remove(flows_.begin());
  }

private:
  // Shared, so that a flow swept while a send through it is under way stays
  // alive until the send returns.
  using Table = std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash>;
  std::atomic<std::uint64_t>& stat(UdpStat s) { return metrics::udp_stat(*ctx_.stats, s); }
  void drop() { stat(UdpStat::dropped_packets).fetch_add(1, std::memory_order_relaxed); }
  Table::iterator remove(Table::iterator it) {
    server::saturating_decrement(stat(UdpStat::target_flows_active));
    return flows_.erase(it);
  }
  // A flow; nullptr when the datagram was dropped and counted; an error
  // text for the caller to report.
  core::awaitable<std::expected<std::shared_ptr<Flow>, std::string>> open_flow(const FlowKey& key,
                                                                               routing::UpstreamRoute* route);

  UdpSessionContext ctx_;
  SharedDatagramCodec codec_;
  Table flows_;
  std::vector<std::uint8_t> scratch_;
};

core::awaitable<Result> AssociationSession::handle_client_datagram(std::span<const std::uint8_t> datagram,
                                                                   const udp::endpoint& source) {
  const auto& settings = ctx_.settings;
  // Larger datagrams are dropped whole, never cut down and forwarded.
  if (datagram.size() > settings.max_datagram_size) {
    stat(UdpStat::decode_errors).fetch_add(1, std::memory_order_relaxed);
    co_return Result{};
  }
  auto decoded = socks::decode_socks5_udp_header(datagram);
  if (!decoded) {
    stat(UdpStat::decode_errors).fetch_add(1, std::memory_order_relaxed);
    co_return Result{};
  }
  const Socks5Addr& target = decoded->address;
  const auto payload = decoded->payload;
  if (!check_udp_target_policy(target, settings.allow_private_egress)) {
    drop();
    co_return Result{};
  }

  const auto target_addr = socks::to_target_addr(target);
  const auto& identity = ctx_.association->identity;
  routing::RouteContext rc{target_addr,
                           boost::asio::ip::tcp::endpoint(source.address(), source.port()),
                           ctx_.association->listener,
                           identity ? std::optional<std::string_view>(identity->name) : std::nullopt,
                           routing::RouteTransport::Udp,
                           core::ListenerProtocol::Socks5};
  auto routed = ctx_.resolver->route_and_resolve(rc);
  if (!routed) {
    drop();
    co_return Result{};
  }

  FlowKey key{FlowKind::Direct, {}, target};
  routing::UpstreamRoute* upstream = std::get_if<routing::UpstreamRoute>(&*routed);
  if (upstream) {
    const auto kind = classify_udp_upstream(upstream->chain ? *upstream->chain : core::UpstreamChain{}, codec_.get());
    switch (kind.tag) {
      case UdpUpstreamKindTag::Socks5: key.kind = FlowKind::Socks5Upstream; break;
      // One Shadowsocks server is a hop stack of one layer: each datagram
      // sealed with a fresh salt towards the server, its answers opened.
      case UdpUpstreamKindTag::Shadowsocks: key.kind = FlowKind::Composed; break;
      case UdpUpstreamKindTag::Composed: key.kind = FlowKind::Composed; break;
      default: drop(); co_return Result{};  // the lease goes back with `routed`
    }
    key.member = upstream->upstream ? *upstream->upstream : std::string();
  } else if (std::get<routing::DirectRoute>(*routed).reason == routing::SelectionReason::DirectFallback) {
    CORVANE_EVENT(log::Level::Debug, kRelayTarget, "UDP using direct fallback",
                  log::field("target", socks::format_socks5_host(target)));
  }

  auto it = flows_.find(key);
  if (it != flows_.end() && it->second->upstream_gone()) {
    // Its upstream association ended: set the path up anew.
    remove(it);
    it = flows_.end();
  }
  if (it == flows_.end()) {
    if (flows_.size() >= settings.max_targets_per_association) {
      drop();
      co_return Result{};
    }
    auto flow = co_await open_flow(key, upstream);
    if (!flow) co_return std::unexpected(server::UdpRelayError{std::move(flow.error())});
    if (!*flow) co_return Result{};
    stat(UdpStat::target_flows_active).fetch_add(1, std::memory_order_relaxed);
    stat(UdpStat::target_flows_total).fetch_add(1, std::memory_order_relaxed);
    it = flows_.emplace(key, std::move(*flow)).first;
  } else {
    it->second->last_activity = Clock::now();
  }

  const auto held = it->second;
  Flow& flow = *held;
  bool sent = false;
  switch (flow.kind) {
    case FlowKind::Direct: {
      auto [ec, n] = co_await flow.socket->async_send(asio::buffer(payload.data(), payload.size()), use_tuple);
      (void)n;
      sent = !ec;
      break;
    }
    case FlowKind::Socks5Upstream: sent = (co_await send_socks5_flow(*flow.socks5, target, payload, scratch_)).has_value(); break;
    case FlowKind::Composed:
      sent = (co_await send_composed_flow(*flow.composed, target, payload, codec_.get())).has_value();
      break;
  }
  if (!sent) {
    drop();
    co_return Result{};
  }
  stat(UdpStat::packets_up).fetch_add(1, std::memory_order_relaxed);
  stat(UdpStat::bytes_up).fetch_add(payload.size(), std::memory_order_relaxed);
  co_return Result{};
}

core::awaitable<std::expected<std::shared_ptr<Flow>, std::string>> AssociationSession::open_flow(
    const FlowKey& key, routing::UpstreamRoute* route) {
  const auto& settings = ctx_.settings;
  auto ex = co_await asio::this_coro::executor;
  auto flow = std::make_shared<Flow>();
  flow->kind = key.kind;
  PumpContext pump{ctx_.respond, ctx_.stats, key.target};
  switch (key.kind) {
    case FlowKind::Direct: {
      auto direct = co_await open_direct_flow(key.target, settings.upstream_udp_bind, settings.allow_private_egress);
      if (!direct) {
        const auto k = direct.error().kind;
        if (k == UdpRelayErrorKind::Io || k == UdpRelayErrorKind::UnresolvedTarget)
          co_return std::unexpected(fmt_udp_relay_error(direct.error()));
        drop();  // refused by the policy after resolution
        co_return std::shared_ptr<Flow>{};
      }
      flow->socket = direct->socket;
      asio::co_spawn(ex, pump_direct_responses(flow->socket, std::move(pump)), asio::detached);
      break;
    }
    case FlowKind::Socks5Upstream: {
      auto assoc = co_await connect_socks5_udp_upstream(route->chain->front(), config::to_nanos(settings.upstream_connect_timeout),
                                                        settings.upstream_udp_bind, route->upstream);
      if (!assoc) {
        CORVANE_EVENT(log::Level::Trace, kRelayTarget, "failed to open upstream SOCKS5 UDP association",
                      log::field("error", fmt_upstream_socks5_udp_error(assoc.error())));
        drop();
        co_return std::shared_ptr<Flow>{};
      }
      flow->socket = assoc->socket;
      asio::co_spawn(ex, pump_socks5_responses(flow->socket, assoc->relay_addr, std::move(pump)), asio::detached);
      flow->socks5 = std::move(*assoc);
      break;
    }
    case FlowKind::Composed: {
      auto composed = co_await open_composed_flow(*route->chain, settings.upstream_udp_bind, route->upstream, codec_);
      if (!composed) {
        CORVANE_EVENT(log::Level::Debug, kRelayTarget, "failed to create composed UDP flow",
                      log::field("error", fmt_udp_relay_error(composed.error())));
        drop();
        co_return std::shared_ptr<Flow>{};
      }
      flow->socket = composed->outer_relay_socket;
      asio::co_spawn(ex,
                     pump_composed_responses(flow->socket, composed->outer_relay_address, composed->hops, codec_,
                                             std::move(pump)),
                     asio::detached);
      flow->composed = std::move(*composed);
      break;
    }
  }
  // The member counts one active connection for as long as the flow lives.
  if (route) flow->hold = route->lease.activate();
  co_return flow;
}

void AssociationSession::sweep_idle_flows(Clock::time_point now) {
  const auto limit = config::to_nanos(ctx_.settings.target_idle_timeout);
  for (auto it = flows_.begin(); it != flows_.end();) {
    const auto last = it->second->last_activity;
    const auto idle = last > now ? Clock::duration::zero() : now - last;
    if (idle >= limit || it->second->upstream_gone()) it = remove(it);
    else ++it;
  }
}

class AssociationRelay final : public UdpAssociationRelay {
public:
  explicit AssociationRelay(SharedDatagramCodec codec) : codec_(std::move(codec)) {}
  std::unique_ptr<UdpDatagramSession> start_session(UdpSessionContext context) override {
    return std::make_unique<AssociationSession>(std::move(context), codec_);
  }

private:
  SharedDatagramCodec codec_;
};

}  // namespace

std::shared_ptr<UdpAssociationRelay> make_association_relay(SharedDatagramCodec codec) {
  return std::make_shared<AssociationRelay>(std::move(codec));
}

}  // namespace corvane::udp
