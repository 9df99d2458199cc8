#pragma once
// Response pumps of association flows: each reads its flow's socket for as
// long as the flow lives, keeps what really answers the flow and hands it to
// the association without waiting.

#include "metrics/stats.hpp"
#include "udp/datagram_codec.hpp"
#include "udp/flows.hpp"
#include "udp/session.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::udp {

struct PumpContext {
  UdpResponseSink respond;
  std::shared_ptr<metrics::UdpRelayStats> stats;
  Socks5Addr target;        // the flow's key target
  bool standalone = false;  // a standalone Shadowsocks relay's flow: logs under its target
};

// Every pump ends when its socket is closed (the flow was removed) or
// reading fails; silence does not end it.
boost::asio::awaitable<void> pump_direct_responses(SharedUdpSocket socket, PumpContext ctx);
boost::asio::awaitable<void> pump_socks5_responses(SharedUdpSocket socket, boost::asio::ip::udp::endpoint relay,
                                                   PumpContext ctx);
// A single Shadowsocks upstream: answers from any source, kept when they
// name the flow's target.
boost::asio::awaitable<void> pump_shadowsocks_responses(SharedUdpSocket socket, UdpHopStack stack,
                                                        SharedDatagramCodec codec, PumpContext ctx);
boost::asio::awaitable<void> pump_composed_responses(SharedUdpSocket socket, boost::asio::ip::udp::endpoint relay,
                                                     UdpHopStack stack, SharedDatagramCodec codec, PumpContext ctx);

}  // namespace corvane::udp
