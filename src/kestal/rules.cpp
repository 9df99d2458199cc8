/*
 * Compiles kestal patterns, parses rule files into entries and diagnostics, and folds patterns
 * into one host expression. A pattern goes to RE2 first and to PCRE2 only when RE2 refuses it,
 * which is how a valid but unusable pattern is told from a broken one. Parsing goes on past bad
 * lines and records them; translate_rule_file then decides what those records mean: information
 * and warnings become notes on the result, while an error or a backtracking pattern fails the
 * whole file.
 */
#include "kestal/rules.hpp"

#include "config/compile_detail.hpp"
#include "core/text.hpp"
#include "routing/matcher.hpp"

// Must come before the header: PCRE2 uses it to map the unsuffixed names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace corvane::kestal {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

PatternError compile_error(std::string_view pattern, std::string error) {
  PatternError e;
  e.kind = PatternError::Kind::Compile;
  e.pattern = std::string(pattern);
  e.error = std::move(error);
  return e;
}

// PCRE2 with UTF-8 patterns. The backtrack limit is kept with the code, in
// the match context any later match must use.
struct Backtracking {
  pcre2_code* code = nullptr;
  pcre2_match_context* match = nullptr;
  // Also runs on a half-built object, when compilation or the context failed; both free functions
  // accept null.
  ~Backtracking() {
    pcre2_match_context_free(match);
    pcre2_code_free(code);
  }
};

std::expected<std::shared_ptr<const void>, std::string> compile_backtracking(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // Owned from the start, so the early returns below release whatever was created.
  auto compiled = std::make_shared<Backtracking>();
  // The length is passed, so the pattern needs no terminating zero; PCRE2_UTF makes it read as
  // UTF-8.
  compiled->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &code, &offset, nullptr);
  if (!compiled->code) {
    PCRE2_UCHAR buffer[256];
    // A negative return is an error code and not a length, hence the fixed text for that case.
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    std::string text = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                             : std::string("unknown PCRE2 error");
    return std::unexpected(fmt::format("{} at offset {}", text, offset));
  }
  compiled->match = pcre2_match_context_create(nullptr);
  if (!compiled->match) return std::unexpected("out of memory");
  pcre2_set_match_limit(compiled->match, kBacktrackLimit);
  // The type is erased, but the shared pointer still runs the Backtracking destructor, so the code
  // and its context are freed together.
  return std::shared_ptr<const void>(std::move(compiled));
}

}  // namespace

std::string format_pattern_error(const PatternError& error) {
  if (error.kind == PatternError::Kind::TooLong) {
    return fmt::format("pattern too long: {} bytes (max {})", error.length, error.max);
  }
  return fmt::format("failed to compile regex '{}': {}", error.pattern, error.error);
}

std::expected<CompiledPattern, PatternError> compile_rule_pattern(std::string_view pattern) {
  // Checked before either engine runs, so an oversized pattern costs no compilation; exactly 4096
  // bytes still passes.
  if (pattern.size() > MAX_RULE_PATTERN_BYTES) {
    PatternError e;
    e.kind = PatternError::Kind::TooLong;
    e.length = pattern.size();
    e.max = MAX_RULE_PATTERN_BYTES;
    return std::unexpected(std::move(e));
  }
  if (auto standard = routing::compile_regex(pattern)) {
    return CompiledPattern{CompiledPattern::Engine::Standard, std::move(*standard)};
  }
  // Reached only after RE2 refused the pattern; if PCRE2 refuses it as well, the caller gets
  // PCRE2's text and not RE2's.
  auto backtracking = compile_backtracking(pattern);
  if (!backtracking) return std::unexpected(compile_error(pattern, std::move(backtracking.error())));
  return CompiledPattern{CompiledPattern::Engine::Backtracking, std::move(*backtracking)};
}

RuleFile parse_rule_text(std::string path, std::string_view text) {
  RuleFile out;
  out.path = std::move(path);
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::size_t number = 0;
  std::size_t start = 0;
  // A final newline starts no extra line: "a\n" is one line. Blank and comment lines still count,
  // so numbers match the file.
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    ++number;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = core::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Tested after the skip above, so blank lines and comments behind the last allowed entry raise
    // no error.
    if (out.entries.size() >= MAX_RULE_FILE_ENTRIES) {
      out.diagnostics.push_back(
          {number,
           fmt::format("rule file exceeds maximum of {} entries; remaining lines ignored", MAX_RULE_FILE_ENTRIES),
           RuleDiagnosticLevel::Error});
      break;
    }
    std::string_view pattern = line;
    // Cut at the first arrow: "ads -> DIRECT" leaves "ads" and a warning, and the line is still
    // used.
    if (const auto arrow = line.find("->"); arrow != std::string_view::npos) {
      pattern = core::trim(line.substr(0, arrow));
      const auto suffix = core::trim(line.substr(arrow + 2));
      out.diagnostics.push_back(
          {number,
           fmt::format("line {}: action suffix '{}' is not part of kestal's regex-line format; using pattern only",
                       number, suffix),
           RuleDiagnosticLevel::Warning});
    }
    auto compiled = compile_rule_pattern(pattern);
    if (!compiled) {
      out.diagnostics.push_back({number,
                                 fmt::format("line {}: failed to compile regex '{}': {}", number, pattern,
                                             format_pattern_error(compiled.error())),
                                 RuleDiagnosticLevel::Error});
      // Later lines are still read, so one pass can report several bad patterns.
      continue;
    }
    const bool backtracking = compiled->backtracking();
    if (backtracking) {
      out.diagnostics.push_back({number,
                                 fmt::format("pattern '{}' compiled with {} backend (Python-like features enabled)",
                                             pattern, kBacktrackingEngineName),
                                 RuleDiagnosticLevel::Info});
    }
    out.entries.push_back({std::move(*compiled), std::string(pattern), number, backtracking});
  }
  return out;
}

std::expected<RuleFile, PatternError> parse_rule_file(const std::string& path) {
  auto bytes = config::detail::read_whole_file(path);
  if (!bytes) return std::unexpected(compile_error("", fmt::format("failed to read '{}': {}", path, bytes.error())));
  if (auto bad = core::utf8_error(*bytes)) {
    return std::unexpected(compile_error("", fmt::format("failed to read '{}': {}", path, *bad)));
  }
  return parse_rule_text(path, *bytes);
}

std::expected<std::vector<std::string>, CompatError> translate_rule_file(TranslationResult& result,
                                                                         const std::string& path) {
  auto file = parse_rule_file(path);
  if (!file) {
    return std::unexpected(CompatError::config_validation(
        fmt::format("failed to load kestal rule file '{}': {}", path, format_pattern_error(file.error()))));
  }
  // Notes pushed before an error is met stay on the result even though the call fails.
  for (auto& d : file->diagnostics) {
    switch (d.level) {
      case RuleDiagnosticLevel::Info: push_warning_note(result, "rulefile-fancy-regex", std::move(d.message)); break;
      case RuleDiagnosticLevel::Warning: push_warning_note(result, "rulefile-partial", std::move(d.message)); break;
      case RuleDiagnosticLevel::Error:
        return std::unexpected(
            CompatError::config_validation(fmt::format("kestal rule file '{}' is invalid: {}", path, d.message)));
    }
  }
  std::vector<std::string> patterns;
  patterns.reserve(file->entries.size());
  for (auto& entry : file->entries) {
    // Native routing cannot run such a pattern, so a single one refuses the file.
    if (entry.backtracking) {
      return std::unexpected(CompatError::config_validation(
          fmt::format("kestal rule file '{}' uses regex features unavailable in native routing", path)));
    }
    patterns.push_back(std::move(entry.pattern));
  }
  return patterns;
}

std::string build_host_regex(const std::vector<std::string>& patterns) {
  // Matches the empty host and nothing else, so an empty rule file takes no named host.
  if (patterns.empty()) return "^(?:)$";
  auto unbraced = [](std::string_view p) {
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') p = p.substr(1, p.size() - 2);
    return p;
  };
  if (patterns.size() == 1) return fmt::format("^(?:{})", unbraced(patterns.front()));
  // The outer group keeps '^' over the whole alternation: "{a}" and "b" give "^(?:(?:a)|(?:b))".
  // Without it, '^' would bind to the first alternative alone.
  std::string joined;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) joined += '|';
    joined += fmt::format("(?:{})", unbraced(patterns[i]));
  }
  return fmt::format("^(?:{})", joined);
}

}  // namespace corvane::kestal
