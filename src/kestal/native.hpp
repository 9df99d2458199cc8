#pragma once
// The translation model turned directly into native configuration records,
// validated and compiled: the configuration a translated service runs on.

#include "kestal/error.hpp"
#include "kestal/model.hpp"

#include "config/compiled.hpp"
#include "config/errors.hpp"
#include "config/schema.hpp"

#include <expected>
#include <vector>

namespace corvane::kestal {

config::ConfigFile build_config_file(const TranslatedConfig& model);
config::MatchExprConfig convert_translated_match(const TranslatedMatch& node);

// Every problem's text joined by "; " as one ConfigValidation error.
CompatError join_validation_errors(std::vector<config::ConfigLoadError> problems);
// "native compile failed: " and the loader's text.
CompatError wrap_compile_error(config::ConfigLoadError error);

std::expected<config::CompiledConfig, CompatError> check_native_config(const TranslatedConfig& model);

}  // namespace corvane::kestal
