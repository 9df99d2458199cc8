#pragma once
// Response pumps of association flows: each reads its flow's socket until
// the flow goes or its target has been silent for the idle limit, keeps
// what really answers the flow and hands it to the association without
// waiting.

#include "metrics/stats.hpp"
#include "udp/datagram_codec.hpp"
#include "udp/flows.hpp"
#include "udp/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace corvane::udp {

// Shared by a flow and its pump: when the pump last accepted an answer of
// the flow's target, and whether it has ended. A flow whose pump has ended
// no longer hears its target, so its owner replaces it.
struct PumpLife {
  std::atomic<Clock::rep> last_heard{Clock::now().time_since_epoch().count()};
  std::atomic<bool> ended{false};

  void heard() { last_heard.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  bool has_ended() const { return ended.load(std::memory_order_acquire); }
};

struct PumpContext {
  UdpResponseSink respond;
  std::shared_ptr<metrics::UdpRelayStats> stats;
  Socks5Addr target;        // the flow's key target
  bool standalone = false;  // a standalone Shadowsocks relay's flow: logs under its target
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(30);  // the target's silence that ends the pump
  std::shared_ptr<PumpLife> life;                                  // made by the pump when not given
};

// Whether an answer that an upstream reports from `reported` belongs to the
// flow of `target`; every upstream path (one SOCKS5 or Shadowsocks hop, or
// a chain of them, where the innermost layer reports) applies it. An
// address target must match exactly. A name cannot: the upstream resolved
// it and reports the address the answer came from, so on the flow's own
// upstream association any answer from the target's port is the target's,
// and it reaches the client under the name.
bool answers_flow_target(const Socks5Addr& target, const Socks5Addr& reported);

// Every pump ends when its socket is closed (the flow was removed), reading
// fails, or it has accepted no answer for the idle limit (what it discards
// does not count); then it marks its life ended.
boost::asio::awaitable<void> pump_direct_responses(SharedUdpSocket socket, PumpContext ctx);
boost::asio::awaitable<void> pump_socks5_responses(SharedUdpSocket socket, boost::asio::ip::udp::endpoint relay,
                                                   PumpContext ctx);
// A single Shadowsocks upstream: answers from any source, kept when they
// name the flow's target. A chain's answers are kept on the same terms.
boost::asio::awaitable<void> pump_shadowsocks_responses(SharedUdpSocket socket, UdpHopStack stack,
                                                        SharedDatagramCodec codec, PumpContext ctx);
boost::asio::awaitable<void> pump_composed_responses(SharedUdpSocket socket, boost::asio::ip::udp::endpoint relay,
                                                     UdpHopStack stack, SharedDatagramCodec codec, PumpContext ctx);

}  // namespace corvane::udp
