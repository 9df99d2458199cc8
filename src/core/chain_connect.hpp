#pragma once
// The upstream chain connector, and what a chain can carry.

#include "core/chain.hpp"
#include "core/connect.hpp"
#include "core/hop.hpp"
#include "core/target_addr.hpp"

#include <expected>
#include <span>
#include <string>

namespace corvane::core {

// Walks `hops` to `target`: validates every hop and finds every hop's
// handler before any connection, opens the first hop (its own transport for
// HTTP/3 or QUIC, a unix socket, or a TCP connection with `first_hop`'s
// options and the hop's local bind), then for each hop in order puts client
// TLS on the stream when the hop asks for it and runs the hop's handler
// toward the next hop's endpoint (the request's target for the last hop).
// Sets no time limit. Destroying the operation before it finishes closes
// every connection it opened. The arguments must outlive the operation.
awaitable<std::expected<BoxedStream, ChainError>> connect_chain(const HopRegistry& registry,
                                                                std::span<const ChainHop> hops,
                                                                const TargetAddr& target,
                                                                const ConnectOptions& first_hop);

struct TcpChainVerdict {
  bool usable = true;
  std::string reason;  // when unusable
};

enum class UdpChainKind { Native, Unsupported, NotPossible };

struct UdpChainVerdict {
  UdpChainKind kind = UdpChainKind::Native;
  // Unsupported: the protocol's variant name; NotPossible: the reason.
  std::string detail;
};

struct UdpChainSupport {
  TcpChainVerdict tcp;
  UdpChainVerdict udp;
};

// Whether a chain can carry TCP streams and UDP datagrams; no side effect.
// UDP is native only when every hop has exactly one protocol and it is
// Socks5 or Shadowsocks.
UdpChainSupport classify_chain_udp_support(std::span<const ChainHop> hops);

}  // namespace corvane::core
