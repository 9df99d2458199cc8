#pragma once
// Hop handlers for the HTTP, HTTP-only, SOCKS5 and SOCKS4 upstream hops:
// thin adapters from the registry's interface to the protocol exchanges.

#include "core/hop.hpp"

namespace corvane::server {

class HttpHopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Http; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

class HttpOnlyHopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::HttpOnly; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

class Socks5HopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Socks5; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

class Socks4HopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Socks4; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

}  // namespace corvane::server
