#include "core/chain.hpp"

#include <algorithm>

namespace corvane::core {

bool ChainHop::has(ProtocolKind k) const noexcept {
  return std::find(protocols.begin(), protocols.end(), k) != protocols.end();
}

}  // namespace corvane::core
