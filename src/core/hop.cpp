#include "core/hop.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::core {

std::optional<awaitable<std::expected<BoxedStream, ConnectError>>> HopHandler::open_transport(
    const ChainHop&, const ConnectOptions&) const {
  return std::nullopt;
}

awaitable<std::optional<HopResult>> HopHandler::connect_pooled(const TargetAddr&, std::span<const ChainHop>,
                                                               std::size_t, const ConnectOptions&) const {
  co_return std::nullopt;
}

std::expected<const HopHandler*, std::string> find_protocol_handler(
    std::span<const std::unique_ptr<const HopHandler>> handlers, std::span<const ProtocolKind> protocols) {
  for (const auto& h : handlers) {
    if (std::find(protocols.begin(), protocols.end(), h->protocol()) != protocols.end()) return h.get();
  }
  std::string names;
  for (auto p : protocols) {
    if (!names.empty()) names += ", ";
    names += protocol_kind_name(p);
  }
  return std::unexpected(fmt::format("no handler for protocols: [{}]", names));
}

}  // namespace corvane::core
