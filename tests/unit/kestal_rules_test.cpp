#include "kestal/rules.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace corvane::kestal;

namespace {

// Rule files in a private directory, removed with the fixture.
class RuleFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-rules-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Patterns on success; the error's display text otherwise.
  std::pair<std::vector<std::string>, std::string> translate(const std::string& text, TranslationResult& r) {
    auto got = translate_rule_file(r, write("rules.txt", text));
    if (!got) return {{}, format_compat_error(got.error())};
    return {*got, ""};
  }

  std::filesystem::path dir_;
};

using Patterns = std::vector<std::string>;

TEST_F(RuleFiles, LinesCommentsAndLineEnds) {
  struct Case {
    std::string text;
    Patterns patterns;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n\n  \t\n# only a comment\n   # indented comment\n", {}},
      {"a\\.com\nb\\.org", {"a\\.com", "b\\.org"}},
      {"a\\.com\r\nb\\.org\r\n", {"a\\.com", "b\\.org"}},
      {"  spaced  \n", {"spaced"}},
      {"a#b\n", {"a#b"}},
      {"\xEF\xBB\xBF"
       "first\nsecond\n",
       {"first", "second"}},
      {"\xEF\xBB\xBF# comment after a byte-order mark\n", {}},
  };
  for (const auto& c : cases) {
    TranslationResult r;
    auto [patterns, error] = translate(c.text, r);
    EXPECT_EQ(error, "") << c.text;
    EXPECT_EQ(patterns, c.patterns) << c.text;
    EXPECT_TRUE(r.notes.empty()) << c.text;
  }
}

TEST_F(RuleFiles, ActionSuffixesAreDroppedWithAWarning) {
  TranslationResult r;
  auto [patterns, error] = translate("# header\nads\\.example -> block -> again\n-> direct\n", r);
  EXPECT_EQ(error, "");
  EXPECT_EQ(patterns, (Patterns{"ads\\.example", ""}));
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0].category, "rulefile-partial");
  EXPECT_EQ(r.notes[0].message,
            "line 2: action suffix 'block -> again' is not part of kestal's regex-line format; using pattern only");
  EXPECT_EQ(r.notes[1].message,
            "line 3: action suffix 'direct' is not part of kestal's regex-line format; using pattern only");
}

TEST_F(RuleFiles, PatternLengthLimit) {
  const std::string max(MAX_RULE_PATTERN_BYTES, 'a');
  TranslationResult r;
  auto [patterns, error] = translate(max + "\n", r);
  EXPECT_EQ(error, "");
  EXPECT_EQ(patterns, Patterns{max});

  const std::string over = max + "a";
  std::tie(patterns, error) = translate("ok\n" + over + "\n(\n", r);
  EXPECT_EQ(error, "config validation failed: kestal rule file '" + (dir_ / "rules.txt").string() +
                       "' is invalid: line 2: failed to compile regex '" + over +
                       "': pattern too long: 4097 bytes (max 4096)");
  auto too_long = compile_rule_pattern(over);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(format_pattern_error(too_long.error()), "pattern too long: 4097 bytes (max 4096)");
}

TEST_F(RuleFiles, OnlyTheFirstInvalidLineIsReported) {
  TranslationResult r;
  auto [patterns, error] = translate("good\nx -> y\n(unclosed\n[also bad\n", r);
  const std::string path = (dir_ / "rules.txt").string();
  EXPECT_TRUE(error.starts_with("config validation failed: kestal rule file '" + path +
                                "' is invalid: line 3: failed to compile regex '(unclosed': failed to compile regex "
                                "'(unclosed': "))
      << error;
  EXPECT_EQ(error.find("line 4"), std::string::npos);
  // The warning of the line before the error stays on the result.
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].category, "rulefile-partial");
}

TEST_F(RuleFiles, LookAheadTakesTheBacktrackingPathAndIsRefused) {
  for (const char* fancy : {"^(?!ads)\\w+\\.com$", "(a)\\1"}) {
    auto compiled = compile_rule_pattern(fancy);
    ASSERT_TRUE(compiled) << fancy;
    EXPECT_TRUE(compiled->backtracking()) << fancy;
  }
  auto standard = compile_rule_pattern("^ads\\.");
  ASSERT_TRUE(standard);
  EXPECT_FALSE(standard->backtracking());

  TranslationResult r;
  auto [patterns, error] = translate("plain\n^(?!ads)\\w+$\n", r);
  EXPECT_EQ(error, "config validation failed: kestal rule file '" + (dir_ / "rules.txt").string() +
                       "' uses regex features unavailable in native routing");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].category, "rulefile-fancy-regex");
  EXPECT_EQ(r.notes[0].message, "pattern '^(?!ads)\\w+$' compiled with PCRE2 backend (Python-like features enabled)");
  EXPECT_EQ(r.notes[0].code, corvane::kestal::DiagnosticCode::UnsupportedFlag);

  auto file = parse_rule_file(write("f.txt", "plain\n^(?!ads)\\w+$\n"));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), 2u);
  EXPECT_FALSE(file->entries[0].backtracking);
  EXPECT_TRUE(file->entries[1].backtracking);
  EXPECT_EQ(file->entries[1].line, 2u);
  EXPECT_EQ(file->diagnostics,
            (std::vector<RuleDiagnostic>{
                {2, "pattern '^(?!ads)\\w+$' compiled with PCRE2 backend (Python-like features enabled)",
                 RuleDiagnosticLevel::Info}}));
}

TEST_F(RuleFiles, InvalidForBothEnginesReportsTheBacktrackingError) {
  auto bad = compile_rule_pattern("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PatternError::Kind::Compile);
  EXPECT_EQ(bad.error().pattern, "(unclosed");
  EXPECT_NE(bad.error().error.find("missing closing parenthesis"), std::string::npos) << bad.error().error;
}

TEST_F(RuleFiles, EntryLimit) {
  std::string text;
  for (std::size_t i = 0; i < MAX_RULE_FILE_ENTRIES; ++i) text += "h" + std::to_string(i) + "\n";
  TranslationResult r;
  auto [patterns, error] = translate(text + "\n# comment\n", r);
  EXPECT_EQ(error, "");
  EXPECT_EQ(patterns.size(), MAX_RULE_FILE_ENTRIES);

  // A failed line does not count; a further real line is refused.
  RuleFile file = parse_rule_text("p", "(bad\n" + text + "\n# comment\nextra\nmore\n");
  EXPECT_EQ(file.entries.size(), MAX_RULE_FILE_ENTRIES);
  ASSERT_EQ(file.diagnostics.size(), 2u);
  EXPECT_EQ(file.diagnostics[1], (RuleDiagnostic{MAX_RULE_FILE_ENTRIES + 4,
                                                 "rule file exceeds maximum of 10000 entries; remaining lines ignored",
                                                 RuleDiagnosticLevel::Error}));
  std::tie(patterns, error) = translate(text + "extra\n", r);
  EXPECT_EQ(error, "config validation failed: kestal rule file '" + (dir_ / "rules.txt").string() +
                       "' is invalid: rule file exceeds maximum of 10000 entries; remaining lines ignored");
}

TEST_F(RuleFiles, UnreadableFiles) {
  TranslationResult r;
  const std::string missing = (dir_ / "missing.txt").string();
  auto got = translate_rule_file(r, missing);
  ASSERT_FALSE(got);
  const std::string text = format_compat_error(got.error());
  EXPECT_TRUE(text.starts_with("config validation failed: failed to load kestal rule file '" + missing +
                               "': failed to compile regex '': failed to read '" + missing + "': "))
      << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos);

  got = translate_rule_file(r, write("latin1.txt", "caf\xE9\n"));
  ASSERT_FALSE(got);
  EXPECT_NE(format_compat_error(got.error()).find("utf-8"), std::string::npos) << format_compat_error(got.error());
}

bool host_matches(const std::string& regex, const std::string& host) {
  re2::RE2 re(regex);
  EXPECT_TRUE(re.ok()) << regex;
  return re2::RE2::PartialMatch(host, re);
}

TEST(HostRegex, FoldsPatternsAnchoredAlike) {
  EXPECT_EQ(build_host_regex({}), "^(?:)$");
  EXPECT_EQ(build_host_regex({"{ads}"}), "^(?:ads)");
  EXPECT_EQ(build_host_regex({"{"}), "^(?:{)");
  EXPECT_EQ(build_host_regex({"{}"}), "^(?:)");
  EXPECT_EQ(build_host_regex({"a", "b"}), "^(?:(?:a)|(?:b))");
  EXPECT_EQ(build_host_regex({"{a}", "b"}), "^(?:(?:a)|(?:b))");

  // What an earlier pattern blocks stays blocked when a pattern is added.
  const std::vector<std::string> hosts = {"ads.example.com", "ads", "xads.example.com", "tracker.net", ""};
  const std::vector<std::string> one = {"{ads}"};
  const std::vector<std::string> two = {"{ads}", "tracker\\.net"};
  for (const auto& host : hosts) {
    if (host_matches(build_host_regex(one), host)) {
      EXPECT_TRUE(host_matches(build_host_regex(two), host)) << host;
    }
  }
  EXPECT_TRUE(host_matches(build_host_regex(two), "ads.example.com"));
  EXPECT_TRUE(host_matches(build_host_regex(two), "tracker.net"));
  EXPECT_FALSE(host_matches(build_host_regex(two), "xads.example.com"));
  EXPECT_FALSE(host_matches(build_host_regex({}), "anything"));
}

}  // namespace
