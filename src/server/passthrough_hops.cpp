#include "server/passthrough_hops.hpp"

namespace corvane::server {

namespace {
core::awaitable<core::HopResult> pass_on(core::BoxedStream stream) { co_return std::move(stream); }
}  // namespace

core::awaitable<core::HopResult> RawHopHandler::connect(core::BoxedStream stream, const core::TargetAddr&,
                                                        const core::ChainHop&, std::size_t) const {
  return pass_on(std::move(stream));
}

core::awaitable<core::HopResult> UnixHopHandler::connect(core::BoxedStream stream, const core::TargetAddr&,
                                                         const core::ChainHop&, std::size_t) const {
  return pass_on(std::move(stream));
}

}  // namespace corvane::server
