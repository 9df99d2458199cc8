#pragma once
// What the chain connector needs to stack hops: one handler per hop
// protocol and a client TLS layer.
//
// A hop protocol is added by writing one HopHandler and registering it in
// the hop registry builder (server/hop_registry.cpp). The concrete TLS layer
// lives above this folder; here it is only an interface.

#include "core/chain.hpp"
#include "core/connect.hpp"
#include "core/protocol.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::tls {
class TlsClientConfig;  // held by reference only; built by the TLS layer
}

namespace corvane::core {

using HopResult = std::expected<BoxedStream, std::shared_ptr<const HopError>>;

class HopHandler {
public:
  virtual ~HopHandler() = default;

  // The protocol this handler serves.
  virtual ProtocolKind protocol() const noexcept = 0;

  // Opens the hop's own transport in place of the TCP connection to a
  // first hop; nothing when the protocol has none (every handler so far).
  virtual std::optional<awaitable<std::expected<BoxedStream, ConnectError>>> open_transport(
      const ChainHop& hop, const ConnectOptions& options) const;

  // Runs the hop's exchange over `stream` (already under TLS when the hop
  // asks for it) toward `target`: the next hop's endpoint, or the request's
  // target after the last hop. The returned operation must not depend on
  // `target` or `hop` after this call returns: copy what is needed before
  // building the coroutine. A failed operation has released `stream`.
  virtual awaitable<HopResult> connect(BoxedStream stream, const TargetAddr& target, const ChainHop& hop,
                                       std::size_t hop_index) const = 0;

  // For hops whose connections are shared: `connect` knowing the whole
  // chain (hop `hop_index` of `chain`, its first hop opened with
  // `first_hop`). The arguments need not outlive the call.
  virtual awaitable<HopResult> connect_in_chain(BoxedStream stream, const TargetAddr& target,
                                                std::span<const ChainHop> chain, std::size_t hop_index,
                                                const ConnectOptions& /*first_hop*/) const {
    return connect(std::move(stream), target, chain[hop_index], hop_index);
  }

  // Whether connect_pooled may find a shared connection.
  virtual bool pools_connections() const noexcept { return false; }

  // The hop's stream through a connection already open, without building
  // the transport to it; nothing when no such connection can take it.
  virtual awaitable<std::optional<HopResult>> connect_pooled(const TargetAddr& target, std::span<const ChainHop> chain,
                                                             std::size_t hop_index,
                                                             const ConnectOptions& first_hop) const;
};

// Puts client TLS over a hop's stream. Callable any number of times, from
// many connections at once.
class TlsWrapper {
public:
  virtual ~TlsWrapper() = default;
  // `alpn` absent: offer the base configuration's list. The returned
  // operation owns everything it needs.
  virtual awaitable<HopResult> wrap(BoxedStream stream, std::string server_name,
                                    std::optional<std::vector<std::string>> alpn, bool insecure) const = 0;
};

// Built once, then only read, from any task at once.
struct HopRegistry {
  std::vector<std::unique_ptr<const HopHandler>> handlers;  // registry order
  std::unique_ptr<const TlsWrapper> tls_wrapper;
  // The verifying client configuration the wrapper starts from; absent when
  // it could not be built. There is no insecure TLS provision.
  std::shared_ptr<const tls::TlsClientConfig> shared_tls_config;
};

// The first handler, in registry order, whose protocol is anywhere in
// `protocols`; else "no handler for protocols: [{names}]", the variant
// names joined by ", ".
std::expected<const HopHandler*, std::string> find_protocol_handler(
    std::span<const std::unique_ptr<const HopHandler>> handlers, std::span<const ProtocolKind> protocols);

}  // namespace corvane::core
