#pragma once
// The roads from kestal input to a native configuration: a command line to
// TOML text and notes, parsed URIs to the same, and a command line to a
// compiled configuration a service can start from.

#include "kestal/args.hpp"
#include "kestal/error.hpp"
#include "kestal/notes.hpp"
#include "kestal/translate.hpp"
#include "kestal/uri.hpp"

#include "config/compiled.hpp"

#include <expected>
#include <string>
#include <vector>

namespace corvane::kestal {

struct NativeTranslation {
  std::string toml;
  config::CompiledConfig compiled;
  std::vector<CompatNote> notes;
};

// Listeners and chains parsed, translated and written; the hop notes and the
// unknown-option warnings last. No native check; --get files are not read.
std::expected<TranslationResult, CompatError> check_and_translate_args(const KestalArgs& args);

std::expected<TranslationResult, CompatError> translate_uri_pair(const KestalArgs& args,
                                                                 const std::vector<KestalUri>& listeners,
                                                                 const std::vector<KestalChain>& chains);

// The check road, then the model validated and compiled. `options` decide
// whether --get files are read (a service about to start reads them).
std::expected<NativeTranslation, CompatError> translate_kestal_args_to_toml(const KestalArgs& args,
                                                                            const TranslateOptions& options = {});

std::vector<UnsupportedFeature> collect_unsupported_notes(const NativeTranslation& translation);

}  // namespace corvane::kestal
