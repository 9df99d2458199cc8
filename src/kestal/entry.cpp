#include "kestal/entry.hpp"

#include "kestal/emit.hpp"
#include "kestal/native.hpp"

#include <fmt/format.h>

namespace corvane::kestal {

namespace {

using Fail = std::unexpected<CompatError>;

struct Parsed {
  std::vector<KestalUri> listeners;
  std::vector<KestalChain> chains;
  std::vector<std::pair<std::string, std::string>> hop_notes;  // (message, feature)
};

std::expected<Parsed, CompatError> parse_inputs(const KestalArgs& args) {
  Parsed p;
  auto listeners = parse_listen_args(args);
  if (!listeners) return Fail(std::move(listeners.error()));
  p.listeners = std::move(*listeners);
  for (const auto& text : args.remote) {
    auto chain = split_kestal_chain(text);
    if (!chain) return Fail(std::move(chain.error()));
    p.chains.push_back(std::move(*chain));
  }
  for (const auto& chain : p.chains) {
    for (const auto& [index, scheme] : unsupported_hops(chain)) {
      p.hop_notes.emplace_back(fmt::format("chain hop {} in '{}' uses unsupported scheme '{}'", index + 1,
                                           redact_kestal_chain(chain), scheme),
                               "chain-unsupported-hop");
    }
  }
  if (p.listeners.empty() && args.udp_listen.empty()) {
    return Fail(CompatError::invalid_args("no local listener specified (use -l or positional args)"));
  }
  return p;
}

}  // namespace

std::expected<TranslationResult, CompatError> translate_uri_pair(const KestalArgs& args,
                                                                 const std::vector<KestalUri>& listeners,
                                                                 const std::vector<KestalChain>& chains) {
  auto model = translate_intermediates(args, listeners, chains);
  if (!model) return Fail(std::move(model.error()));
  auto text = emit_native_toml(*model);
  if (!text) return Fail(std::move(text.error()));
  TranslationResult result = std::move(model->report);
  result.toml = std::move(*text);
  return result;
}

std::expected<TranslationResult, CompatError> check_and_translate_args(const KestalArgs& args) {
  auto parsed = parse_inputs(args);
  if (!parsed) return Fail(std::move(parsed.error()));
  auto result = translate_uri_pair(args, parsed->listeners, parsed->chains);
  if (!result) return Fail(std::move(result.error()));
  append_unsupported_notes(*result, std::move(parsed->hop_notes));
  append_warning_notes(*result, warn_unknown_flags(args));
  return result;
}

std::expected<NativeTranslation, CompatError> translate_kestal_args_to_toml(const KestalArgs& args,
                                                                            const TranslateOptions& options) {
  auto parsed = parse_inputs(args);
  if (!parsed) return Fail(std::move(parsed.error()));
  auto model = translate_intermediates(args, parsed->listeners, parsed->chains, options);
  if (!model) return Fail(std::move(model.error()));
  append_unsupported_notes(model->report, std::move(parsed->hop_notes));
  append_warning_notes(model->report, warn_unknown_flags(args));
  auto text = emit_native_toml(*model);
  if (!text) return Fail(std::move(text.error()));
  auto compiled = check_native_config(*model);
  if (!compiled) return Fail(std::move(compiled.error()));
  return NativeTranslation{std::move(*text), std::move(*compiled), std::move(model->report.notes)};
}

std::vector<UnsupportedFeature> collect_unsupported_notes(const NativeTranslation& translation) {
  std::vector<UnsupportedFeature> out;
  for (const auto& note : translation.notes) {
    if (note.kind != CompatNoteKind::Unsupported) continue;
    out.push_back({note.message, note.feature.value_or("unknown")});
  }
  return out;
}

}  // namespace corvane::kestal
