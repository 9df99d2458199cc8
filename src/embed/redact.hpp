#pragma once
// A loaded configuration written back as TOML with its secrets masked.
//
// A value under a secret-named key (token, password, bearer_token_env, ...;
// ASCII case ignored, the whole key must match) becomes "****" when it is a
// text; the secret places of a record's array form (`trojan = ["pw"]`) are
// masked alike; every other text holding "://" has the user information of
// its URI masked. The result is the writer's canonical form: comments gone,
// keys in ascending order, plain values ahead of sub-tables.

#include "embed/error.hpp"
#include "embed/loader.hpp"

#include <toml++/toml.h>

#include <expected>
#include <string>

namespace corvane::embed {

inline constexpr std::string_view kSecretMask = "****";

// The stored source, re-read and masked; the configuration is not changed.
// `Config` with the reader's text when the source does not parse, `Internal`
// with the writer's text when the tree cannot be written out.
std::expected<std::string, EmbedError> redact_config_toml(const EmbeddedConfig& config);

// The key rule and the URI rule on one value and everything below it. Knows
// nothing of records, so array-form secrets are left to redact_config_toml.
void redact_toml_value(toml::node& value);

}  // namespace corvane::embed
