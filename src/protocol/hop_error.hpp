#pragma once
// A protocol's typed error carried out of a hop handshake as a core HopError.
// The chain connector shows its text; the failure classifier recovers the
// typed value with dynamic_cast<const ProtocolHopError<E>*>.

#include "core/chain.hpp"

#include <memory>
#include <string>

namespace corvane::protocol {

template <class E>
class ProtocolHopError final : public core::HopError {
public:
  explicit ProtocolHopError(E error) : error_(std::move(error)) {}
  const E& error() const noexcept { return error_; }
  // Found by argument-dependent lookup next to each error type.
  std::string text() const override { return display(error_); }

private:
  E error_;
};

template <class E>
std::shared_ptr<const core::HopError> to_hop_error(E error) {
  return std::make_shared<const ProtocolHopError<E>>(std::move(error));
}

}  // namespace corvane::protocol
