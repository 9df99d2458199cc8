#include "udp/standalone_shadowsocks.hpp"
#include "core/keyed_hash.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "log/log.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "protocol/socks/socks5_udp.hpp"
#include "udp/batch.hpp"
#include "udp/flow_table.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace corvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
namespace ss = protocol::shadowsocks;
namespace socks = protocol::socks;
using metrics::UdpStat;

namespace {

constexpr std::string_view kTarget = "corvane_udp::standalone_shadowsocks";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ReplyDatagram {
  core::TargetAddr target;  // the source the client is shown
  udp::endpoint client;
  std::vector<std::uint8_t> payload;
  bool end = false;  // the relay has ended: what was queued before is sent
};
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ReplyDatagram)>;

struct ClientSession {
  FlowTable flows{8, FlowKeyHash{}};
  Clock::time_point last_activity = Clock::now();
};

// Keyed per table, so that clients cannot aim for collisions.
struct EndpointHash {
  core::HashSeed seed = core::random_hash_seed();
  std::size_t operator()(const udp::endpoint& e) const noexcept {
    const auto* raw = reinterpret_cast<const char*>(e.data());
    return static_cast<std::size_t>(core::seeded_hash(seed, std::string_view(raw, e.size())));
  }
};
using SessionTable = std::unordered_map<udp::endpoint, ClientSession, EndpointHash>;

std::chrono::nanoseconds period_of(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 100);
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(1);
  return std::min(d, longest);
}

class Relay {
public:
  // The flows' tasks are counted in `tasks`.
  Relay(StandaloneShadowsocksUdpSettings s, std::shared_ptr<udp::socket> socket, core::TaskTracker tasks)
      : s_(std::move(s)),
        socket_(std::move(socket)),
        key_(ss::derive_master_key(s_.password.expose())),
        sessions_(16, EndpointHash{}),
        open_{s_.upstream_udp_bind, s_.allow_private_egress, s_.upstream_connect_timeout, std::move(tasks)} {}

  void attach(std::shared_ptr<ReplyChannel> replies) { replies_ = std::move(replies); }
  asio::awaitable<std::optional<core::IoError>> receive_loop();
  asio::awaitable<std::optional<core::IoError>> sweep_loop();
  // Every flow of every session closes.
  void drain() {
    for (auto& [client, session] : sessions_) release_flows(session);
    sessions_.clear();
  }
  void sweep(Clock::time_point now);
  std::shared_ptr<ReplyChannel> replies() const { return replies_; }

private:
  std::atomic<std::uint64_t>& stat(UdpStat which) { return metrics::udp_stat(*s_.stats, which); }
  void rejected() { stat(UdpStat::standalone_rejected).fetch_add(1, std::memory_order_relaxed); }
  void malformed() {
    stat(UdpStat::standalone_malformed).fetch_add(1, std::memory_order_relaxed);
    if (s_.shadowsocks_stats) s_.shadowsocks_stats->udp_decrypt_failures.fetch_add(1, std::memory_order_relaxed);
  }
  void flow_gone() { server::saturating_decrement(stat(UdpStat::standalone_flows_active)); }
  void release_flows(ClientSession& session) {
    for (std::size_t i = 0, n = session.flows.size(); i < n; ++i) flow_gone();
    session.flows.clear();
  }
  // Flows of all sessions, counted up to the relay-wide limit.
  std::uint64_t flow_total() const {
    std::uint64_t total = 0;
    for (const auto& [client, session] : sessions_) {
      total += session.flows.size();
      if (total >= s_.max_associations_global) break;
    }
    return total;
  }
  UdpResponseSink sink_for(const udp::endpoint& client) const;
  asio::awaitable<void> handle(std::span<const std::uint8_t> datagram, const udp::endpoint& client);

  StandaloneShadowsocksUdpSettings s_;
  std::shared_ptr<udp::socket> socket_;
  ss::MasterKey key_;
  SessionTable sessions_;
  FlowOpenSettings open_;
  std::shared_ptr<ReplyChannel> replies_;
  std::vector<std::uint8_t> scratch_;
};

UdpResponseSink Relay::sink_for(const udp::endpoint& client) const {
  return [weak = std::weak_ptr<ReplyChannel>(replies_), client](core::TargetAddr target,
                                                                std::vector<std::uint8_t> payload) {
    auto channel = weak.lock();
    if (!channel || !channel->is_open()) return UdpRespondResult::Closed;
    if (channel->try_send(boost::system::error_code{}, ReplyDatagram{std::move(target), client, std::move(payload)}))
      return UdpRespondResult::Sent;
    return channel->is_open() ? UdpRespondResult::Full : UdpRespondResult::Closed;
  };
}

asio::awaitable<void> Relay::handle(std::span<const std::uint8_t> datagram, const udp::endpoint& client) {
  // Larger than the limit: it cannot have arrived whole, so it cannot open.
  if (datagram.size() > s_.max_datagram_size) {
    malformed();
    co_return;
  }
  // The relay's clients speak the chunked form only.
  auto opened = ss::decrypt_udp_packet_chunked(s_.method, key_.view(), datagram);
  if (!opened) {
    malformed();
    co_return;
  }
  const Socks5Addr target = socks::to_socks5_addr(opened->target);
  if (!check_udp_target_policy(target, s_.allow_private_egress)) {
    rejected();
    co_return;
  }
  stat(UdpStat::standalone_packets_in).fetch_add(1, std::memory_order_relaxed);
  stat(UdpStat::standalone_bytes_in).fetch_add(datagram.size(), std::memory_order_relaxed);
  if (s_.shadowsocks_stats) {
    s_.shadowsocks_stats->udp_packets_in.fetch_add(1, std::memory_order_relaxed);
    s_.shadowsocks_stats->udp_bytes_in.fetch_add(datagram.size(), std::memory_order_relaxed);
  }

  // The decoder has read a name that is an address as that address, so the
  // policy above, the rules and the flow see the same target.
  routing::RouteContext rc{opened->target,
                           boost::asio::ip::tcp::endpoint(client.address(), client.port()),
                           s_.listener,
                           std::nullopt,
                           routing::RouteTransport::Udp,
                           core::ListenerProtocol::Shadowsocks};
  auto routed = s_.resolver->route_and_resolve(rc);
  if (!routed) {
    rejected();
    co_return;
  }
  auto session = sessions_.find(client);
  if (session == sessions_.end() && sessions_.size() >= s_.max_associations_global) {
    rejected();  // the member's selection goes back with `routed`
    co_return;
  }
  const auto total = flow_total();
  if (session == sessions_.end()) session = sessions_.emplace(client, ClientSession{}).first;
  session->second.last_activity = Clock::now();

  FlowKey key{FlowKind::Direct, {}, target};
  routing::UpstreamRoute* upstream = std::get_if<routing::UpstreamRoute>(&*routed);
  if (upstream) {
    const auto kind = upstream_flow_kind(*upstream, s_.codec.get());
    if (!kind) {
      rejected();
      co_return;
    }
    key.kind = *kind;
    key.member = upstream->upstream ? *upstream->upstream : std::string();
  } else if (std::get<routing::DirectRoute>(*routed).reason == routing::SelectionReason::DirectFallback) {
    CORVANE_EVENT(log::Level::Debug, kTarget, "Shadowsocks UDP standalone using direct fallback",
                  log::field("target", socks::format_socks5_host(target)));
  }

  auto& flows = session->second.flows;
  auto it = flows.find(key);
  if (it != flows.end() && it->second->ended()) {
    // Its pump or its upstream association has ended: set the path up anew.
    flows.erase(it);
    flow_gone();
    it = flows.end();
  }
  std::shared_ptr<Flow> flow;
  if (it != flows.end()) {
    it->second->last_activity = Clock::now();
    flow = it->second;
  } else {
    if (flows.size() >= s_.max_targets_per_association || total >= s_.max_associations_global) {
      rejected();
      co_return;
    }
    // Named: GCC 12 destroys a temporary handed to a coroutine's by-value
    // parameter twice.
    PumpContext pump{sink_for(client), s_.stats, key.target, true, s_.target_idle_timeout, {}};
    auto opened_flow = co_await open_flow(key, upstream, open_, s_.codec, std::move(pump));
    if (!opened_flow) {
      const auto failure = opened_flow.error().failure;
      if (failure == FlowOpenFailure::DirectUnreachable || failure == FlowOpenFailure::DirectRefused)
        CORVANE_EVENT(log::Level::Trace, kTarget,
                      fmt::format("failed to create direct target flow: {}", opened_flow.error().text),
                      log::field("client", core::fmt_endpoint(client)));
      rejected();
      co_return;
    }
    flow = std::move(*opened_flow);
    stat(UdpStat::standalone_flows_active).fetch_add(1, std::memory_order_relaxed);
    stat(UdpStat::standalone_flows_total).fetch_add(1, std::memory_order_relaxed);
    // A sweep may have run while the flow was set up: look the session up
    // again.
    auto& now_flows = sessions_.try_emplace(client).first->second.flows;
    if (!now_flows.emplace(key, flow).second) flow_gone();
  }
  if (!co_await send_on_flow(*flow, target, opened->payload, scratch_, s_.codec.get())) rejected();
}

asio::awaitable<std::optional<core::IoError>> Relay::receive_loop() {
  // One byte more than the limit, so that an oversized datagram is seen as
  // such rather than cut down.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(s_.max_datagram_size) + 1);
  boost::system::error_code ec;
  socket_->non_blocking(true, ec);
  BatchCopy batch;
  for (;;) {
    udp::endpoint client;
    auto [rec, n] = co_await socket_->async_receive_from(asio::buffer(buffer), client, use_tuple);
    if (rec) co_return core::IoError::from_error_code(rec);
    co_await handle(std::span<const std::uint8_t>(buffer.data(), n), client);
    // What else has arrived is read in batches: a busy relay skips a trip
    // through the reactor and a system call per datagram.
    for (;;) {
      auto got = batch.receive(socket_->native_handle(), buffer.size());
      if (!got) co_return core::IoError::from_error_code(got.error());
      for (std::size_t i = 0; i < *got; ++i) co_await handle(batch.datagram(i), batch.source(i));
      if (*got < kReceiveBatch) break;
    }
  }
}

void Relay::sweep(Clock::time_point now) {
  auto idle_for = [&](Clock::time_point last) { return last > now ? Clock::duration::zero() : now - last; };
  for (auto& [client, session] : sessions_) {
    for (auto it = session.flows.begin(); it != session.flows.end();) {
      const bool idle = idle_for(it->second->last_activity) >= s_.target_idle_timeout;
      if (idle || it->second->ended()) {
        if (idle) stat(UdpStat::standalone_flow_reaps).fetch_add(1, std::memory_order_relaxed);
        flow_gone();
        it = session.flows.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (idle_for(it->second.last_activity) >= s_.idle_timeout) {
      release_flows(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<std::optional<core::IoError>> Relay::sweep_loop() {
  const auto period = period_of(std::min(s_.idle_timeout, s_.target_idle_timeout));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);  // cancellation throws out of the loop
    sweep(Clock::now());
  }
}

asio::awaitable<std::optional<core::IoError>> until_cancelled(core::CancellationToken token) {
  co_await token.cancelled();
  co_return std::nullopt;
}

// The reply writer: encrypts each answer for its client and sends it from
// the relay's socket.
asio::awaitable<void> run_flow_reader(std::shared_ptr<ReplyChannel> replies, std::shared_ptr<udp::socket> socket,
                                      ss::MasterKey key, ss::AeadMethod method,
                                      std::shared_ptr<metrics::UdpRelayStats> stats,
                                      std::shared_ptr<metrics::ShadowsocksStats> shadowsocks_stats) {
  std::array<std::uint8_t, ss::kMaxKeyLen> salt_bytes{};
  const std::span<std::uint8_t> salt(salt_bytes.data(), ss::salt_len(method));
  auto dropped = [&] { metrics::udp_stat(*stats, UdpStat::dropped_packets).fetch_add(1, std::memory_order_relaxed); };
  for (;;) {
    auto [ec, reply] = co_await replies->async_receive(use_tuple);
    if (ec || reply.end) co_return;
    if (!ss::fill_random(salt)) {
      dropped();
      continue;
    }
    auto sealed = ss::encrypt_udp_packet_chunked(method, key.view(), reply.target, reply.payload, salt);
    if (!sealed) {
      dropped();
      continue;
    }
    auto [sec, sent] = co_await socket->async_send_to(asio::buffer(*sealed), reply.client, use_tuple);
    if (sec) {
      dropped();
      continue;
    }
    metrics::udp_stat(*stats, UdpStat::standalone_packets_out).fetch_add(1, std::memory_order_relaxed);
    metrics::udp_stat(*stats, UdpStat::standalone_bytes_out).fetch_add(sent, std::memory_order_relaxed);
    if (shadowsocks_stats) {
      shadowsocks_stats->udp_packets_out.fetch_add(1, std::memory_order_relaxed);
      shadowsocks_stats->udp_bytes_out.fetch_add(sent, std::memory_order_relaxed);
    }
  }
}

}  // namespace

asio::awaitable<std::expected<void, UdpRelayError>> run_standalone_shadowsocks_udp(
    StandaloneShadowsocksUdpSettings settings, std::shared_ptr<udp::socket> socket, core::CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  if (!settings.stats) settings.stats = std::make_shared<metrics::UdpRelayStats>();
  auto replies = std::make_shared<ReplyChannel>(ex, kReplyChannelCapacity);
  auto writer_key = ss::derive_master_key(settings.password.expose());
  // The reply writer and the flows' pumps and keepers: the relay ends only
  // after them, so whoever waits for the relay waits for them too.
  const core::TaskTracker tasks;
  tasks.spawn(
      ex, run_flow_reader(replies, socket, writer_key, settings.method, settings.stats, settings.shadowsocks_stats));
  Relay relay(std::move(settings), socket, tasks);
  relay.attach(replies);

  auto ended = co_await (relay.receive_loop() || relay.sweep_loop() || until_cancelled(stop));
  relay.drain();
  // The writer sends what is queued, then ends.
  co_await replies->async_send(boost::system::error_code{}, ReplyDatagram{{}, {}, {}, true}, use_tuple);
  tasks.close();
  co_await tasks.wait();
  const auto error = std::visit([](auto& e) { return e; }, ended);
  if (error) co_return std::unexpected(UdpRelayError::io(*error));
  co_return std::expected<void, UdpRelayError>{};
}

}  // namespace corvane::udp
