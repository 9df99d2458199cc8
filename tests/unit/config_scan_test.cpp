// The structural pre-scan of TOML text: headers, key-value pairs, secret
// values and nesting depth, through the text's strings and comments.

#include "config/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane::config;
using namespace corvane::config::detail;

namespace {

std::string text_of(std::string_view text, const SourceSpan& s) {
  return std::string(text.substr(s.begin, s.end - s.begin));
}

std::string path_of(const std::vector<std::string>& p) {
  std::string out;
  for (const auto& k : p) out += (out.empty() ? "" : "|") + k;
  return out;
}

TEST(ConfigScan, HeadersAndPairsThroughStringsAndComments) {
  const std::string text =
      "# [not.a.header]\n"
      "a = \"[x] # y = 1\"  # trailing [comment]\n"
      "b = '''\n[fake]\nc = 1\n'''\n"
      "d = \"\"\"\nquote \" and two \"\" and \\\"\"\" still\n[fake2]\n\"\"\"\"\"\n"
      "[ \"q.k\" . 'lit' . bare ]  # comment\n"
      "e.\"f.g\" = [1, [2, 3], { h = \"]\" }]\n"
      "[[list]]\n"
      "when = 1979-05-27 07:32:00\n"
      "after = 2\n";
  const ScanResult r = scan_toml(text);
  ASSERT_FALSE(r.too_deep);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(path_of(r.headers[0].path), "q.k|lit|bare");
  EXPECT_FALSE(r.headers[0].array);
  EXPECT_EQ(text_of(text, r.headers[0].span), "[ \"q.k\" . 'lit' . bare ]");
  EXPECT_EQ(path_of(r.headers[1].path), "list");
  EXPECT_TRUE(r.headers[1].array);
  EXPECT_EQ(text_of(text, r.headers[1].span), "[[list]]");

  std::vector<std::string> seen;
  for (const auto& kv : r.pairs) {
    std::string key;
    for (const auto& k : kv.key) key += (key.empty() ? "" : ".") + k.name;
    seen.push_back(path_of(kv.table) + ":" + key + "=" + text_of(text, kv.value));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      ":a=\"[x] # y = 1\"",
                      ":b='''\n[fake]\nc = 1\n'''",
                      ":d=\"\"\"\nquote \" and two \"\" and \\\"\"\" still\n[fake2]\n\"\"\"\"\"",
                      "q.k|lit|bare|e|f.g:h=\"]\"",
                      "q.k|lit|bare:e.f.g=[1, [2, 3], { h = \"]\" }]",
                      "list:when=1979-05-27 07:32:00",
                      "list:after=2",
                  }));
}

TEST(ConfigScan, KeyNamesAreDecoded) {
  const std::string text = "[\"a\\u00e9\\\"b\".'c\\d']\n";
  const ScanResult r = scan_toml(text);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(path_of(r.headers[0].path), "a\xC3\xA9\"b|c\\d");
}

TEST(ConfigScan, SecretValuesAtAnyDepth) {
  const std::string text =
      "password = \"a\"\n"
      "[admin.auth]\n"
      "Bearer_Token = 'b'  # comment\n"
      "basic_auth = { user = \"u\", password = \"\"\"c\"\"\" }\n"
      "user = \"not secret\"\n"
      "auth_password = [\"d\", \"e\"]\n";
  const ScanResult r = scan_toml(text);
  std::vector<std::string> secrets;
  for (const auto& s : r.secrets) secrets.push_back(text_of(text, s));
  EXPECT_EQ(secrets, (std::vector<std::string>{"\"a\"", "'b'", "\"\"\"c\"\"\"", "[\"d\", \"e\"]"}));
  EXPECT_TRUE(is_secret_key("API_KEY"));
  EXPECT_TRUE(is_secret_key("password_env"));
  EXPECT_FALSE(is_secret_key("passwords"));
  EXPECT_FALSE(is_secret_key("auth_password_env"));
}

TEST(ConfigScan, DepthLimit) {
  auto nested_arrays = [](std::size_t n) { return "x = " + std::string(n, '[') + std::string(n, ']') + "\n"; };
  // The key's value sits one level below the root; each array adds one.
  EXPECT_FALSE(scan_toml(nested_arrays(kMaxNesting - 1)).too_deep);
  const std::string over = nested_arrays(kMaxNesting);
  const ScanResult r = scan_toml(over);
  ASSERT_TRUE(r.too_deep);
  EXPECT_EQ(*r.too_deep, 4 + kMaxNesting - 1);  // the bracket that went one level too far

  std::string header = "[";
  for (std::size_t i = 0; i < kMaxNesting; ++i) header += i ? ".a" : "a";
  EXPECT_FALSE(scan_toml(header + "]\n").too_deep);
  EXPECT_TRUE(scan_toml(header + ".a]\n").too_deep);
  EXPECT_TRUE(scan_toml("[[" + header.substr(1) + "]]\n").too_deep);

  std::string dotted = "[t]\n";
  for (std::size_t i = 0; i + 1 < kMaxNesting; ++i) dotted += "a.";
  EXPECT_FALSE(scan_toml(dotted + "z = 1\n").too_deep);
  EXPECT_TRUE(scan_toml(dotted + "a.z = 1\n").too_deep);
}

TEST(ConfigScan, NeverStallsOnBrokenText) {
  const char* texts[] = {
      "[",
      "[[",
      "[a",
      "a",
      "a =",
      "a = \"",
      "a = '''",
      "a = \"\"\"\\",
      "a = [",
      "a = {",
      "a = {b",
      "a = {b =",
      "a = [1,,",
      "a = ]]]",
      "]]]\n[[[",
      "\"a",
      "a.\"b",
      "a..b = 1",
      "= = =",
      "{}",
      "a = {]}",
      "a = [}]",
      "\\",
      "\r\r\r",
      "a = 1979-05-27 ",
      "[a.'b",
      "#",
      "a = \"\\u12",
      "[\"\\U0011ffff\"]",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const ScanResult r = scan_toml(t);
    EXPECT_FALSE(r.too_deep);
  }
}

}  // namespace
