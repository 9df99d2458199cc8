#pragma once
// What the SOCKS5 associations and the standalone Shadowsocks relay share
// about their flows: the key of a flow table, the flow with its socket,
// upstream resources and member hold, opening a flow with its response
// pump, and sending one payload through it.

#include "core/keyed_hash.hpp"
#include "routing/router.hpp"
#include "udp/datagram_codec.hpp"
#include "udp/flows.hpp"
#include "udp/pumps.hpp"
#include "udp/session.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace corvane::udp {

enum class FlowKind : std::uint8_t { Direct, Socks5Upstream, Composed };

struct FlowKey {
  FlowKind kind = FlowKind::Direct;
  std::string member;  // empty for Direct
  Socks5Addr target;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// Keyed per table, so that clients cannot aim for collisions.
struct FlowKeyHash {
  core::HashSeed seed = core::random_hash_seed();
  std::size_t operator()(const FlowKey& k) const noexcept;
};

struct Flow {
  FlowKind kind = FlowKind::Direct;
  SharedUdpSocket socket;  // the one the pump reads
  std::optional<Socks5UdpUpstream> socks5;
  std::optional<ComposedFlow> composed;
  routing::ActiveMemberLease hold;
  Clock::time_point last_activity = Clock::now();
  std::shared_ptr<const PumpLife> pump;

  Flow() = default;
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  // Closing the socket ends the pump; cancelling the control tokens closes
  // the upstream control connections.
  ~Flow();
  // The flow no longer carries answers: its pump has ended (its target fell
  // silent for the idle limit, or reading failed), or its upstream's control
  // connection has ended. Its owner replaces it.
  bool ended() const;
};

// Shared, so that a flow swept while a send through it is under way stays
// alive until the send returns.
using FlowTable = std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash>;

// The kind of flow an upstream route's chain takes; none when the chain
// carries no UDP. One Shadowsocks server is a hop stack of one layer: each
// datagram sealed with a fresh salt towards the server, its answers opened.
std::optional<FlowKind> upstream_flow_kind(const routing::UpstreamRoute& route, const ShadowsocksDatagramCodec* codec);

struct FlowOpenSettings {
  std::optional<boost::asio::ip::udp::endpoint> bind;  // absent: the peer family's unspecified address
  bool allow_private_egress = true;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // Counts the flow's response pump and its upstream control connections'
  // keepers while they run: the owner of the flows waits for it before its
  // own end, or hands it to whoever waits for the owner.
  core::TaskTracker tasks;
};

enum class FlowOpenFailure : std::uint8_t {
  DirectUnreachable,  // the target did not resolve, or a socket call failed
  DirectRefused,      // what the name resolved to is refused by the policy
  Socks5,
  Composed,
};
struct FlowOpenError {
  FlowOpenFailure failure = FlowOpenFailure::DirectUnreachable;
  std::string text;
};

// Opens the flow for `key` and starts its response pump on the current
// executor; the pump ends after `pump.idle_limit` of silence. An upstream
// route's member counts one active connection for as long as the flow
// lives.
boost::asio::awaitable<std::expected<std::shared_ptr<Flow>, FlowOpenError>> open_flow(const FlowKey& key,
                                                                                      routing::UpstreamRoute* route,
                                                                                      const FlowOpenSettings& settings,
                                                                                      const SharedDatagramCodec& codec,
                                                                                      PumpContext pump);

// Sends one payload through the flow; false when the send failed.
boost::asio::awaitable<bool> send_on_flow(Flow& flow, const Socks5Addr& target, std::span<const std::uint8_t> payload,
                                          std::vector<std::uint8_t>& scratch, const ShadowsocksDatagramCodec* codec);

}  // namespace corvane::udp
