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
#include <deque>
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

// A flow being opened apart from the receive loop, and what its client sent
// to it meanwhile.
struct OpeningFlow {
  std::deque<std::vector<std::uint8_t>> held;
  std::size_t held_bytes = 0;
  // Its session was removed, or the relay ends: the flow, once open, is
  // dropped.
  bool abandoned = false;

  bool hold(std::span<const std::uint8_t> payload) {
    if (held.size() >= kHeldWhileOpening || held_bytes + payload.size() > kHeldBytesWhileOpening) return false;
    held.emplace_back(payload.begin(), payload.end());
    held_bytes += payload.size();
    return true;
  }
};
using OpeningTable = std::unordered_map<FlowKey, std::shared_ptr<OpeningFlow>, FlowKeyHash>;

struct ClientSession {
  FlowTable flows{8, FlowKeyHash{}};
  OpeningTable opening{0, FlowKeyHash{}};
  Clock::time_point last_activity = Clock::now();

  // What the limits count: the flows and those being opened.
  std::size_t flow_count() const { return flows.size() + opening.size(); }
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
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void attach(std::shared_ptr<ReplyChannel> replies) { replies_ = std::move(replies); }
  asio::awaitable<std::optional<core::IoError>> receive_loop();
  asio::awaitable<std::optional<core::IoError>> sweep_loop();
  // Every flow of every session closes, and every opening ends.
  void drain() {
    for (auto& [client, session] : sessions_) end_session(session);
    sessions_.clear();
    openings_stop_.cancel();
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
  // The session is removed: its flows close, its openings are abandoned.
  void end_session(ClientSession& session) {
    release_flows(session);
    for (auto& [key, opening] : session.opening) opening->abandoned = true;
    session.opening.clear();
    if (s_.sessions) {
      server::saturating_decrement(s_.sessions->live);
      s_.sessions->ended.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Flows of all sessions, those being opened included, counted up to the
  // relay-wide limit.
  std::uint64_t flow_total() const {
    std::uint64_t total = 0;
    for (const auto& [client, session] : sessions_) {
      total += session.flow_count();
      if (total >= s_.max_associations_global) break;
    }
    return total;
  }
  UdpResponseSink sink_for(const udp::endpoint& client) const;
  asio::awaitable<void> handle(std::span<const std::uint8_t> datagram, const udp::endpoint& client);
  // Opens the flow for `key` of `client` and sends what it held; a flow
  // that cannot be opened drops what it held and is logged once.
  asio::awaitable<void> open_apart(udp::endpoint client, FlowKey key, routing::RouteResolution route,
                                   std::shared_ptr<OpeningFlow> opening);
  void opening_refused();

  StandaloneShadowsocksUdpSettings s_;
  std::shared_ptr<udp::socket> socket_;
  ss::MasterKey key_;
  SessionTable sessions_;
  FlowOpenSettings open_;
  std::shared_ptr<ReplyChannel> replies_;
  std::vector<std::uint8_t> scratch_;
  // Openings run as tasks in `open_.tasks`, which the relay's owner waits
  // for before the relay goes; this token ends them at the drain.
  core::CancellationToken openings_stop_;
  // Shared with the openings, whose frames may go after the relay's when a
  // run time is torn down.
  struct Openings {
    std::size_t count = 0;
    bool full_logged = false;  // since the count was last below the limit
  };
  std::shared_ptr<Openings> openings_ = std::make_shared<Openings>();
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
  if (session == sessions_.end()) {
    session = sessions_.emplace(client, ClientSession{}).first;
    if (s_.sessions) s_.sessions->live.fetch_add(1, std::memory_order_relaxed);
  }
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

  // A flow being opened: the datagram waits with it.
  if (auto o = session->second.opening.find(key); o != session->second.opening.end()) {
    if (!o->second->hold(opened->payload)) rejected();
    co_return;
  }
  auto& flows = session->second.flows;
  auto it = flows.find(key);
  if (it != flows.end() && it->second->ended()) {
    // Its pump or its upstream association has ended: set the path up anew.
    flows.erase(it);
    flow_gone();
    it = flows.end();
  }
  if (it == flows.end()) {
    if (session->second.flow_count() >= s_.max_targets_per_association || total >= s_.max_associations_global) {
      rejected();
      co_return;
    }
    if (openings_->count >= kMaxFlowOpenings) {
      opening_refused();
      co_return;
    }
    // Opened apart, so that neither this client's later datagrams to flows
    // it has nor any other client's wait for a slow target or upstream.
    auto opening = std::make_shared<OpeningFlow>();
    opening->hold(opened->payload);
    session->second.opening.emplace(key, opening);
    ++openings_->count;
    open_.tasks.spawn(co_await asio::this_coro::executor,
                      open_apart(client, std::move(key), std::move(*routed), std::move(opening)));
    co_return;
  }
  it->second->last_activity = Clock::now();
  // Held: a sweep may remove the flow while the send waits for room.
  const std::shared_ptr<Flow> flow = it->second;
  if (!co_await send_on_flow(*flow, target, opened->payload, scratch_, s_.codec.get())) rejected();
}

void Relay::opening_refused() {
  rejected();
  if (openings_->full_logged) return;
  openings_->full_logged = true;
  CORVANE_EVENT(log::Level::Debug, kTarget,
                fmt::format("{} UDP flows are being opened; datagrams for new flows are dropped", kMaxFlowOpenings),
                log::field("listener", s_.listener));
}

asio::awaitable<void> Relay::open_apart(udp::endpoint client, FlowKey key, routing::RouteResolution route,
                                        std::shared_ptr<OpeningFlow> opening) {
  // The relay outlives its openings (its owner waits for them) except at a
  // torn-down run time, where only this count is touched.
  struct Done {
    std::shared_ptr<Openings> openings;
    ~Done() {
      if (--openings->count < kMaxFlowOpenings) openings->full_logged = false;
    }
  } done{openings_};
  auto drop_held = [&] {
    for (std::size_t i = 0; i < opening->held.size(); ++i) rejected();
    opening->held.clear();
  };
  routing::UpstreamRoute* upstream = std::get_if<routing::UpstreamRoute>(&route);
  // Named: GCC 12 destroys a temporary handed to a coroutine's by-value
  // parameter twice.
  PumpContext pump{sink_for(client), s_.stats, key.target, true, s_.target_idle_timeout, {}};
  auto made = co_await (open_flow(key, upstream, open_, s_.codec, std::move(pump)) || openings_stop_.cancelled());
  auto* opened_flow = std::get_if<0>(&made);
  if (!opened_flow || opening->abandoned) {
    drop_held();  // an opened flow closes with this frame
    co_return;
  }
  auto session = sessions_.find(client);
  if (!*opened_flow) {
    const auto& error = opened_flow->error();
    switch (error.failure) {
      case FlowOpenFailure::DirectUnreachable:
      case FlowOpenFailure::DirectRefused:
        CORVANE_EVENT(log::Level::Trace, kTarget, fmt::format("failed to create direct target flow: {}", error.text),
                      log::field("client", core::fmt_endpoint(client)));
        break;
      case FlowOpenFailure::Socks5:
        CORVANE_EVENT(log::Level::Trace, kTarget, "failed to open upstream SOCKS5 UDP association",
                      log::field("error", error.text), log::field("client", core::fmt_endpoint(client)));
        break;
      case FlowOpenFailure::Composed:
        CORVANE_EVENT(log::Level::Debug, kTarget, "failed to create composed UDP flow", log::field("error", error.text),
                      log::field("client", core::fmt_endpoint(client)));
        break;
    }
    drop_held();
    if (session != sessions_.end()) session->second.opening.erase(key);
    co_return;
  }
  const std::shared_ptr<Flow> flow = std::move(**opened_flow);
  stat(UdpStat::standalone_flows_active).fetch_add(1, std::memory_order_relaxed);
  stat(UdpStat::standalone_flows_total).fetch_add(1, std::memory_order_relaxed);
  // What was held goes out in order; what arrives meanwhile queues behind
  // it, so the flow takes over only once nothing is held.
  std::vector<std::uint8_t> scratch;
  while (!opening->held.empty() && !opening->abandoned) {
    const auto payload = std::move(opening->held.front());
    opening->held.pop_front();
    opening->held_bytes -= payload.size();
    if (!co_await send_on_flow(*flow, key.target, payload, scratch, s_.codec.get())) rejected();
  }
  session = sessions_.find(client);
  if (opening->abandoned || session == sessions_.end()) {  // a removed session abandons its openings
    drop_held();
    flow_gone();
    co_return;
  }
  session->second.opening.erase(key);
  flow->last_activity = Clock::now();
  auto [slot, inserted] = session->second.flows.try_emplace(std::move(key), flow);
  if (!inserted) {
    slot->second = flow;
    flow_gone();
  }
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
      end_session(it->second);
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
