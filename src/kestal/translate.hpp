#pragma once
// The translation of a kestal command line into the translation model:
// option notes, listeners, upstreams and groups, rules and reverse entries,
// with every difference from what was asked recorded as a note.

#include "kestal/args.hpp"
#include "kestal/error.hpp"
#include "kestal/model.hpp"
#include "kestal/uri.hpp"

#include <cstddef>
#include <expected>
#include <vector>

namespace corvane::kestal {

// The largest --get file a service serves.
inline constexpr std::size_t kMaxGetFileBytes = 1024 * 1024;

struct TranslateOptions {
  // --get files are read only for a service that is about to start; a check
  // or an explanation leaves them unread and serves nothing.
  bool read_get_files = false;
};

// Reads the rule files it is given (and --get files when asked); nothing else
// touches the system.
std::expected<TranslatedConfig, CompatError> translate_intermediates(const KestalArgs& args,
                                                                     const std::vector<KestalUri>& listeners,
                                                                     const std::vector<KestalChain>& chains,
                                                                     const TranslateOptions& options = {});

}  // namespace corvane::kestal
