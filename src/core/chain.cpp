#include "core/chain.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::core {

bool ChainHop::has(ProtocolKind k) const noexcept {
  return std::find(protocols.begin(), protocols.end(), k) != protocols.end();
}

std::string fmt_chain_error(const ChainError& e) {
  switch (e.kind) {
    case ChainErrorKind::ConnectFailed:
      return fmt::format("hop {}: connection to {} failed: {}", e.hop, e.target,
                         e.connect ? fmt_connect_error(*e.connect) : std::string());
    case ChainErrorKind::HandshakeFailed:
      return fmt::format("hop {}: {} handshake failed: {}", e.hop, e.protocol,
                         e.error ? e.error->text() : std::string());
    case ChainErrorKind::EmptyChain: return "chain is empty, at least one hop is required";
    case ChainErrorKind::InvalidChain: return fmt::format("invalid chain: {}", e.message);
  }
  return "invalid chain";
}

std::expected<void, ChainError> validate_chain_hops(std::span<const ChainHop> hops) {
  if (hops.empty()) return std::unexpected(ChainError::empty());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& hop = hops[i];
    if (hop.protocols.empty()) {
      return std::unexpected(ChainError::invalid(fmt::format("hop {}: no protocols specified", i)));
    }
    if (hop.host.empty()) {
      return std::unexpected(ChainError::invalid(fmt::format("hop {}: empty endpoint host", i)));
    }
    if (hop.port == 0 && !hop.has(ProtocolKind::Unix)) {
      return std::unexpected(ChainError::invalid(fmt::format("hop {}: port cannot be 0", i)));
    }
    if (hop.insecure && !hop.tls) {
      return std::unexpected(ChainError::invalid(fmt::format("hop {}: insecure=true requires tls=true", i)));
    }
  }
  return {};
}

}  // namespace corvane::core
