#include "kestal/gate.hpp"

#include "kestal/uri.hpp"

#include <fmt/format.h>

namespace corvane::kestal {

std::vector<std::string> collect_rejected_args(const KestalArgs& args) {
  std::vector<std::string> out;
  out.reserve(args.unknown_flags.size() + args.extension_args.size());
  out.insert(out.end(), args.unknown_flags.begin(), args.unknown_flags.end());
  out.insert(out.end(), args.extension_args.begin(), args.extension_args.end());
  return out;
}

std::vector<GateRejection> gate_kestal_args(const KestalArgs& args, const TranslationResult& result) {
  std::vector<GateRejection> out;
  for (auto& token : collect_rejected_args(args)) out.emplace_back(UnknownOption{std::move(token)});
  for (auto& feature : collect_unsupported_feature_notes(result)) out.emplace_back(std::move(feature));
  return out;
}

std::string format_gate_rejections(const std::vector<GateRejection>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    if (const auto* unknown = std::get_if<UnknownOption>(&items[i])) {
      // A positional argument may be a URI with credentials.
      out += fmt::format("unknown option '{}'", redact_kestal_input(unknown->token));
    } else {
      const auto& feature = std::get<UnsupportedFeature>(items[i]);
      out += fmt::format("unsupported {}: {}", feature.feature, feature.message);
    }
  }
  return out;
}

}  // namespace corvane::kestal
