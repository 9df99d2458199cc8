#pragma once
// kestal rule files (one regular expression per line) and host patterns.
// Patterns are checked with the engine native routing uses (RE2); a pattern
// only a backtracking engine (PCRE2) takes is told apart from an invalid
// one, and refused for native routing.

#include "kestal/error.hpp"
#include "kestal/notes.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::kestal {

inline constexpr std::size_t MAX_RULE_PATTERN_BYTES = 4096;
inline constexpr std::size_t MAX_RULE_FILE_ENTRIES = 10000;
inline constexpr std::uint32_t kBacktrackLimit = 1000000;
inline constexpr std::string_view kBacktrackingEngineName = "PCRE2";

struct CompiledPattern {
  enum class Engine : std::uint8_t { Standard, Backtracking };
  Engine engine = Engine::Standard;
  std::shared_ptr<const void> compiled;  // the engine's own object (re2::RE2 or pcre2_code)
  bool backtracking() const noexcept { return engine == Engine::Backtracking; }
};

struct PatternError {
  enum class Kind : std::uint8_t { TooLong, Compile };
  Kind kind = Kind::Compile;
  std::size_t length = 0;  // TooLong
  std::size_t max = 0;     // TooLong
  std::string pattern;     // Compile
  std::string error;       // Compile: the engine's text
};

// "pattern too long: {n} bytes (max {max})",
// "failed to compile regex '{pattern}': {error}".
std::string format_pattern_error(const PatternError& error);

std::expected<CompiledPattern, PatternError> compile_rule_pattern(std::string_view pattern);

struct RuleEntry {
  CompiledPattern compiled;
  std::string pattern;
  std::size_t line = 0;  // 1-based
  bool backtracking = false;
};

enum class RuleDiagnosticLevel : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

struct RuleDiagnostic {
  std::size_t line = 0;
  std::string message;
  RuleDiagnosticLevel level = RuleDiagnosticLevel::Info;
  friend bool operator==(const RuleDiagnostic&, const RuleDiagnostic&) = default;
};

struct RuleFile {
  std::string path;
  std::vector<RuleEntry> entries;
  std::vector<RuleDiagnostic> diagnostics;
};

// Reads a whole file: lines split at "\n" (a "\r" before it dropped), a
// leading UTF-8 byte-order mark skipped, blank lines and "#" comments
// ignored, "pattern -> action" reduced to the pattern.
std::expected<RuleFile, PatternError> parse_rule_file(const std::string& path);
// The same over text already read.
RuleFile parse_rule_text(std::string path, std::string_view text);

// The accepted patterns in line order; warnings go onto `result`. Any error
// line, a pattern needing the backtracking engine or an unreadable file is
// a ConfigValidation error.
std::expected<std::vector<std::string>, CompatError> translate_rule_file(TranslationResult& result,
                                                                         const std::string& path);

// One host regular expression from kestal patterns. Each pattern loses one
// pair of enclosing braces ("{p}" means p) and the alternatives are
// anchored at the start, one pattern or many alike, so adding a pattern
// never changes what the others match. No patterns give ^(?:)$.
std::string build_host_regex(const std::vector<std::string>& patterns);

}  // namespace corvane::kestal
