#pragma once
// The raw and unix hops: no exchange of their own. A raw hop's stream
// already reaches the hop's endpoint; a unix hop's socket is opened by the
// chain connector itself. Both hand the previous stream on untouched.

#include "core/hop.hpp"

namespace corvane::server {

class RawHopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Raw; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

class UnixHopHandler final : public core::HopHandler {
public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Unix; }
  core::awaitable<core::HopResult> connect(core::BoxedStream stream, const core::TargetAddr& target,
                                           const core::ChainHop& hop, std::size_t hop_index) const override;
};

}  // namespace corvane::server
