#pragma once
// The translation model written as native configuration text. The text reads
// back, with the native loader, into the records the native check builds
// from the same model.

#include "kestal/error.hpp"
#include "kestal/model.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane::kestal {

std::expected<std::string, CompatError> emit_native_toml(const TranslatedConfig& model);

// The proxy a PAC file names: the first listener's address, a wildcard
// address as the loopback address of its family; "127.0.0.1:8080" without
// listeners.
std::string pac_proxy_address(const TranslatedConfig& model);

// One TOML string in the first form that holds `text` unchanged: a plain
// basic string, a literal string (patterns keep their backslashes), a
// multi-line form, or escapes.
std::string toml_string(std::string_view text);

}  // namespace corvane::kestal
