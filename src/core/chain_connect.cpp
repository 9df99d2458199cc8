#include "core/chain_connect.hpp"

#include "core/unix_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::core {

namespace {

std::unexpected<ChainError> invalid(std::string message) {
  return std::unexpected(ChainError::invalid(std::move(message)));
}

std::unexpected<ChainError> connect_failed(std::size_t hop, std::string target, ConnectError error) {
  ChainError e;
  e.kind = ChainErrorKind::ConnectFailed;
  e.hop = hop;
  e.target = std::move(target);
  e.connect = std::move(error);
  return std::unexpected(std::move(e));
}

std::unexpected<ChainError> handshake_failed(std::size_t hop, std::string protocol,
                                             std::shared_ptr<const HopError> error) {
  ChainError e;
  e.kind = ChainErrorKind::HandshakeFailed;
  e.hop = hop;
  e.protocol = std::move(protocol);
  e.error = std::move(error);
  return std::unexpected(std::move(e));
}

}  // namespace

awaitable<std::expected<BoxedStream, ChainError>> connect_chain(const HopRegistry& registry,
                                                                std::span<const ChainHop> hops,
                                                                const TargetAddr& target,
                                                                const ConnectOptions& first_hop) {
  // Everything that can be checked is checked before the first connection.
  if (auto valid = validate_chain_hops(hops); !valid) co_return std::unexpected(valid.error());

  std::vector<const HopHandler*> handlers(hops.size(), nullptr);
  std::vector<TargetAddr> endpoints;
  endpoints.reserve(hops.size());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    // HTTP/3 and QUIC are transports of a first hop, not exchanges.
    auto exchange = strip_quic_protocols(hops[i].protocols);
    if (!exchange.empty()) {
      auto handler = find_protocol_handler(registry.handlers, exchange);
      if (!handler) co_return invalid(fmt::format("hop {}: {}", i, handler.error()));
      handlers[i] = *handler;
    }
    // A unix hop's host is its socket path, never read as a host.
    if (hops[i].has(ProtocolKind::Unix)) {
      endpoints.push_back(TargetAddr{TargetHost{hops[i].host}, hops[i].port});
      continue;
    }
    auto endpoint = target_addr_from_host_port(hops[i].host, hops[i].port);
    if (!endpoint) co_return invalid(fmt::format("hop {}: {}", i, endpoint.error().message));
    endpoints.push_back(std::move(*endpoint));
  }

  // A shared connection nearest the target saves building the path up to
  // it: no TCP connection, TLS or earlier hop exchange.
  BoxedStream stream;
  std::size_t start = 0;
  for (std::size_t k = hops.size(); k-- > 0;) {
    if (!handlers[k] || !handlers[k]->pools_connections()) continue;
    const TargetAddr& next = k + 1 < hops.size() ? endpoints[k + 1] : target;
    auto pooled = co_await handlers[k]->connect_pooled(next, hops, k, first_hop);
    if (!pooled) continue;
    if (!*pooled) co_return handshake_failed(k, join_protocol_names(hops[k].protocols), std::move(pooled->error()));
    stream = std::move(**pooled);
    start = k + 1;
    break;
  }

  const ChainHop& first = hops.front();
  if (start > 0) {
    // Reached through the pool.
  } else if (first.has(ProtocolKind::Http3) || first.has(ProtocolKind::Quic)) {
    const ProtocolKind kind = first.has(ProtocolKind::Http3) ? ProtocolKind::Http3 : ProtocolKind::Quic;
    auto handler = find_protocol_handler(registry.handlers, std::span(&kind, 1));
    if (!handler) co_return invalid(fmt::format("hop 0: {}", handler.error()));
    auto open = (*handler)->open_transport(first, first_hop);
    if (!open) {
      co_return invalid(fmt::format("hop 0: transport {} cannot be opened", protocol_kind_name(kind)));
    }
    auto opened = co_await std::move(*open);
    if (!opened) co_return connect_failed(0, fmt_target_addr(endpoints[0]), std::move(opened.error()));
    stream = std::move(*opened);
  } else if (first.has(ProtocolKind::Unix)) {
    if (!kHasUnixSockets) co_return invalid("unix upstreams are unsupported on this platform");
    auto opened = co_await connect_unix(first.host);
    if (!opened) co_return connect_failed(0, first.host, std::move(opened.error()));
    stream = std::move(*opened);
  } else {
    ConnectOptions options = first_hop;
    if (first.local_bind) {
      auto bind = parse_local_bind(*first.local_bind);
      if (!bind) {
        co_return invalid(fmt::format("hop 0: invalid local bind '{}': {}", *first.local_bind,
                                      "not an IP address or socket address"));
      }
      options.local_bind = *bind;
    }
    auto opened = co_await connect_target(endpoints[0], options);
    if (!opened) co_return connect_failed(0, fmt_target_addr(endpoints[0]), std::move(opened.error()));
    stream = std::move(*opened);
  }

  for (std::size_t i = start; i < hops.size(); ++i) {
    const ChainHop& hop = hops[i];
    if (hop.tls) {
      if (!registry.tls_wrapper) {
        co_return invalid(fmt::format("hop {}: tls=true but no tls_wrapper configured", i));
      }
      // This build has no insecure TLS provision.
      if (hop.insecure) {
        co_return invalid(fmt::format("hop {}: insecure=true requires the insecure-tls feature", i));
      }
      std::optional<std::vector<std::string>> alpn;
      if (hop.has(ProtocolKind::Http2)) alpn = std::vector<std::string>{"h2", "http/1.1"};
      auto wrapped = co_await registry.tls_wrapper->wrap(std::move(stream), hop.tls_server_name.value_or(hop.host),
                                                         std::move(alpn), hop.insecure);
      if (!wrapped) co_return handshake_failed(i, "tls", std::move(wrapped.error()));
      stream = std::move(*wrapped);
    }
    if (handlers[i]) {
      const TargetAddr& next = i + 1 < hops.size() ? endpoints[i + 1] : target;
      auto connected = co_await handlers[i]->connect_in_chain(std::move(stream), next, hops, i, first_hop);
      if (!connected) {
        co_return handshake_failed(i, join_protocol_names(hop.protocols), std::move(connected.error()));
      }
      stream = std::move(*connected);
    }
  }
  co_return stream;
}

UdpChainSupport classify_chain_udp_support(std::span<const ChainHop> hops) {
  const auto native_hop = [](const ChainHop& h) {
    return h.protocols.size() == 1 &&
           (h.protocols[0] == ProtocolKind::Socks5 || h.protocols[0] == ProtocolKind::Shadowsocks);
  };
  if (std::all_of(hops.begin(), hops.end(), native_hop)) return {{}, {UdpChainKind::Native, {}}};

  if (hops.size() == 1) {
    const auto& protocols = hops[0].protocols;
    if (protocols.empty()) {
      return {{false, "no protocols specified"}, {UdpChainKind::NotPossible, "no protocols specified"}};
    }
    if (protocols.size() == 1) {
      std::string name(protocol_kind_name(protocols[0]));
      if (protocols[0] == ProtocolKind::Quic) {
        return {{false, "QUIC requires an application protocol"}, {UdpChainKind::Unsupported, name}};
      }
      return {{}, {UdpChainKind::Unsupported, name}};
    }
    if (hops[0].has(ProtocolKind::Quic)) {
      // QUIC carrying a stream protocol: streams work, datagrams do not map.
      return {{}, {UdpChainKind::NotPossible, "QUIC UDP stream mapping"}};
    }
    return {{false, "multi-protocol"}, {UdpChainKind::NotPossible, "multi-protocol"}};
  }

  for (std::size_t i = 1; i < hops.size(); ++i) {
    if (hops[i].has(ProtocolKind::Quic)) {
      return {{}, {UdpChainKind::NotPossible, "QUIC UDP stream mapping is only supported at the first hop"}};
    }
  }
  return {{}, {UdpChainKind::NotPossible, "multi-hop contains a non-UDP protocol"}};
}

}  // namespace corvane::core
