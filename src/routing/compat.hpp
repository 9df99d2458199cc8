#pragma once
// Reader of a rules file: one host pattern per line.

#include "routing/matcher.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::routing {

struct CompatRuleError {
  std::size_t line = 0;  // 1-based, counting every line
  std::string error;     // the pattern engine's text
};

// "invalid regex at line {line}: {error}".
std::string fmt_compat_rule_error(const CompatRuleError& e);

// Lines split at "\n" (a "\r" before it dropped), trimmed of Unicode white
// space; empty lines and lines starting with "#" are skipped, every other
// line is compiled whole. The first bad pattern ends the reading.
std::expected<std::vector<SharedRegex>, CompatRuleError> parse_compat_rule_lines(std::string_view text);

}  // namespace corvane::routing
