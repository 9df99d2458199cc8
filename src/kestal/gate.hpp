#pragma once
// The strict gate in front of the executable entry points: a command line
// must keep to the frozen executable contract (no unknown options and no
// translation-only forms), and its translation must need nothing
// unsupported. Warnings never block.

#include "kestal/args.hpp"
#include "kestal/notes.hpp"

#include <string>
#include <variant>
#include <vector>

namespace corvane::kestal {

struct UnknownOption {
  std::string token;
  friend bool operator==(const UnknownOption&, const UnknownOption&) = default;
};
using GateRejection = std::variant<UnknownOption, UnsupportedFeature>;

// Every unknown flag, then every extension token, each in its own order.
std::vector<std::string> collect_rejected_args(const KestalArgs& args);

std::vector<GateRejection> gate_kestal_args(const KestalArgs& args, const TranslationResult& result);

// One line per item, joined by "\n": "unknown option '{token}'" (the token
// redacted) or "unsupported {feature}: {message}".
std::string format_gate_rejections(const std::vector<GateRejection>& items);

}  // namespace corvane::kestal
