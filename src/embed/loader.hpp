#pragma once
// Loading native configuration text for an embedding program: one call that
// parses, reads, checks the version, validates and compiles, keeping the
// source text beside the result for the redacted view.

#include "config/compiled.hpp"
#include "config/load.hpp"
#include "embed/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane::embed {

struct EmbeddedConfig {
  config::CompiledConfig compiled;
  std::string source;  // byte for byte the text it was loaded from
};

// The stages of the loader, every failure as one plain text, no warnings.
using config::load_config_toml;

// A failure is `Config` carrying the text of load_config_toml.
std::expected<EmbeddedConfig, EmbedError> config_from_toml(std::string_view text);

// Reads the whole file as UTF-8 and loads it. A read failure is `Config`
// "failed to read {path}: {error}", the path exactly as given.
std::expected<EmbeddedConfig, EmbedError> read_config_file(const std::string& path);

}  // namespace corvane::embed
