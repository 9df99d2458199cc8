#include "udp/association.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "log/log.hpp"
#include "metrics/stats.hpp"
#include "udp/batch.hpp"
#include "udp/flow_table.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <unordered_map>

namespace corvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
namespace socks = protocol::socks;
using metrics::UdpStat;

namespace {

constexpr std::string_view kRelayTarget = "corvane_udp::relay";

using Result = std::expected<void, server::UdpRelayError>;

class AssociationSession final : public UdpDatagramSession {
public:
  AssociationSession(UdpSessionContext ctx, SharedDatagramCodec codec)
      : ctx_(std::move(ctx)), codec_(std::move(codec)), flows_(16, FlowKeyHash{}) {}
  ~AssociationSession() override { close_all_flows(); }

  core::awaitable<Result> handle_client_datagram(std::span<const std::uint8_t> datagram,
                                                 const udp::endpoint& source) override;
  void sweep_idle_flows(Clock::time_point now) override;
  core::awaitable<void> flush() override;
  void close_all_flows() override {
    while (!flows_.empty()) remove(flows_.begin());
  }

private:
  using Table = FlowTable;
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
  // Payloads waiting for the flush, per direct flow; kept for reuse.
  struct Outbox {
    std::shared_ptr<Flow> flow;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;
  };
  void queue(const std::shared_ptr<Flow>& flow, std::span<const std::uint8_t> payload);

  std::vector<std::uint8_t> scratch_;
  std::vector<Outbox> outboxes_;
  std::size_t outboxes_used_ = 0;
  SendBatch send_;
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
  // The decoder has read a name that is an address as that address: the
  // policy, the rules and the flow all see the same target.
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
    const auto kind = upstream_flow_kind(*upstream, codec_.get());
    if (!kind) {
      drop();  // the lease goes back with `routed`
      co_return Result{};
    }
    key.kind = *kind;
    key.member = upstream->upstream ? *upstream->upstream : std::string();
  } else if (std::get<routing::DirectRoute>(*routed).reason == routing::SelectionReason::DirectFallback) {
    CORVANE_EVENT(log::Level::Debug, kRelayTarget, "UDP using direct fallback",
                  log::field("target", socks::format_socks5_host(target)));
  }

  auto it = flows_.find(key);
  if (it != flows_.end() && it->second->ended()) {
    // Its pump or its upstream association has ended: set the path up anew.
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
  if (held->kind == FlowKind::Direct) {
    // Sent with the rest of the batch at the flush, one system call per flow.
    queue(held, payload);
    co_return Result{};
  }
  const bool sent = co_await send_on_flow(*held, target, payload, scratch_, codec_.get());
  if (!sent) {
    drop();
    co_return Result{};
  }
  stat(UdpStat::packets_up).fetch_add(1, std::memory_order_relaxed);
  stat(UdpStat::bytes_up).fetch_add(payload.size(), std::memory_order_relaxed);
  co_return Result{};
}

void AssociationSession::queue(const std::shared_ptr<Flow>& flow, std::span<const std::uint8_t> payload) {
  Outbox* box = nullptr;
  for (std::size_t i = 0; i < outboxes_used_ && !box; ++i)
    if (outboxes_[i].flow == flow) box = &outboxes_[i];
  if (!box) {
    if (outboxes_used_ == outboxes_.size()) outboxes_.emplace_back();
    box = &outboxes_[outboxes_used_++];
    box->flow = flow;
    box->bytes.clear();
    box->ends.clear();
  }
  box->bytes.insert(box->bytes.end(), payload.begin(), payload.end());
  box->ends.push_back(box->bytes.size());
}

core::awaitable<void> AssociationSession::flush() {
  for (std::size_t b = 0; b < outboxes_used_; ++b) {
    auto& box = outboxes_[b];
    send_.clear();
    for (std::size_t i = 0, start = 0; i < box.ends.size(); start = box.ends[i++])
      send_.add(std::span<const std::uint8_t>(box.bytes.data() + start, box.ends[i] - start));
    // As few system calls as the kernel allows for the flow's batch; a
    // datagram the kernel refuses is counted and skipped, and a full socket
    // is waited for.
    for (std::size_t done = 0; done < send_.size();) {
      const auto r = send_.send(box.flow->socket->native_handle(), done, nullptr);
      for (std::size_t i = 0; i < r.sent; ++i) {
        stat(UdpStat::packets_up).fetch_add(1, std::memory_order_relaxed);
        stat(UdpStat::bytes_up).fetch_add(send_.datagram(done + i).size(), std::memory_order_relaxed);
      }
      done += r.sent;
      if (r.error == asio::error::would_block) {
        auto [ec] = co_await box.flow->socket->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (!ec) continue;
        drop();
        ++done;
        continue;
      }
      for (std::size_t i = 0; i < r.failed; ++i) drop();
      done += r.failed;
    }
    box.flow.reset();
  }
  outboxes_used_ = 0;
}

core::awaitable<std::expected<std::shared_ptr<Flow>, std::string>> AssociationSession::open_flow(
    const FlowKey& key, routing::UpstreamRoute* route) {
  const auto& settings = ctx_.settings;
  const FlowOpenSettings open{settings.upstream_udp_bind, settings.allow_private_egress,
                              config::to_nanos(settings.upstream_connect_timeout), ctx_.tasks};
  // Named: GCC 12 destroys a temporary handed to a coroutine's by-value
  // parameter twice.
  PumpContext pump{ctx_.respond, ctx_.stats, key.target, false, config::to_nanos(settings.target_idle_timeout), {}};
  auto flow = co_await corvane::udp::open_flow(key, route, open, codec_, std::move(pump));
  if (flow) co_return std::move(*flow);
  switch (flow.error().failure) {
    case FlowOpenFailure::DirectUnreachable: co_return std::unexpected(std::move(flow.error().text));
    case FlowOpenFailure::DirectRefused: break;  // refused by the policy after resolution
    case FlowOpenFailure::Socks5:
      CORVANE_EVENT(log::Level::Trace, kRelayTarget, "failed to open upstream SOCKS5 UDP association",
                    log::field("error", flow.error().text));
      break;
    case FlowOpenFailure::Composed:
      CORVANE_EVENT(log::Level::Debug, kRelayTarget, "failed to create composed UDP flow",
                    log::field("error", flow.error().text));
      break;
  }
  drop();
  co_return std::shared_ptr<Flow>{};
}

void AssociationSession::sweep_idle_flows(Clock::time_point now) {
  const auto limit = config::to_nanos(ctx_.settings.target_idle_timeout);
  for (auto it = flows_.begin(); it != flows_.end();) {
    const auto last = it->second->last_activity;
    const auto idle = last > now ? Clock::duration::zero() : now - last;
    if (idle >= limit || it->second->ended())
      it = remove(it);
    else
      ++it;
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
