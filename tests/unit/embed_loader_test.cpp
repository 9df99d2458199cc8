// The embedding layer's loader: what it keeps of the source, the text of each
// failure, and reading configuration files.

#include "embed/loader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace corvane::embed;

namespace {

const std::string kListener = "[[listeners]]\nname = \"in\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"http\"]\n";

TEST(EmbedLoader, KeepsTheSourceByteForByte) {
  for (const std::string& text :
       {std::string("# a comment\nversion   =   1\n\n") + kListener, "\xEF\xBB\xBF" + kListener, std::string()}) {
    auto r = config_from_toml(text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->source, text);
  }
  // Without `version` the text loads as with `version = 1`.
  auto bare = config_from_toml(kListener);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->compiled.listeners.size(), 1u);
}

struct LoadErrorCase {
  std::string text;
  std::string expected;  // the whole error text
};

TEST(EmbedLoader, EachStageFailsWithItsText) {
  const LoadErrorCase cases[] = {
      {"version = 2\n[process]\nlog_level = \"loud\"\n", "config error: unsupported config version: 2"},
      {"[process]\nlog_level = \"x\"\n[timeouts]\nconnect = \"y\"\nhandshake = \"z\"\n",
       "config error: configuration error at timeouts.handshake: invalid duration: z; "
       "configuration error at timeouts.connect: invalid duration: y; "
       "configuration error at process.log_level: unknown log level: x"},
      {"version = = 1\n",
       "config error: TOML parse error at line 1, column 11\n  |\n1 | version = = 1\n"
       "  |           ^\nError while parsing value: could not determine value type\n"},
      {"[[upstreams]]\nid = \"u\"\nuri = \"socks5://h:1\"\nextra = 1\n",
       "config error: TOML parse error at line 4, column 1\n  |\n4 | extra = 1\n  | ^^^^^\n"
       "unknown field `extra`, expected one of `id`, `uri`, `health`, `h2`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = config_from_toml(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EmbedErrorKind::Config);
    EXPECT_EQ(fmt_embed_error(r.error()), c.expected);
  }
}

// Secrets stay out of every failure text, wherever the failure points.
TEST(EmbedLoader, FailuresNeverShowASecret) {
  const std::string cases[] = {
      kListener + "shadowsocks = [\"aes-256-gcm\", \"hunter2\", 5]\n",
      kListener + "trojan = [\"hunter2\", 5, 6]\n",
      kListener + "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"hunter2\" x\n",
      "[[upstreams]]\nid = \"u\"\nuri = \"socks5://u:hunter2@h:0\"\n",
      "[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"0.0.0.0:1\"\nexternal_bind = 5\n"
      "auth_password = \"hunter2\"\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto r = config_from_toml(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
  }
}

class ConfigFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-embed-loader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFile, LoadsTheWholeContent) {
  const std::string content = "# from a file\n" + kListener;
  auto r = read_config_file(write("ok.toml", content));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->source, content);
  EXPECT_EQ(r->compiled.listeners.size(), 1u);
}

TEST_F(ConfigFile, ReadFailuresNameThePathAsGiven) {
  const std::string missing = (dir_ / "sub" / ".." / "missing.toml").string();
  const std::string nul_path = write("real.toml", kListener) + std::string("\0x", 2);
  const LoadErrorCase cases[] = {
      {missing, "config error: failed to read " + missing + ": No such file or directory (os error 2)"},
      {dir_.string(), "config error: failed to read " + dir_.string() + ": Is a directory (os error 21)"},
      {write("latin1.toml", "name = \"caf\xE9\"\n"),
       "config error: failed to read " + (dir_ / "latin1.toml").string() + ": stream did not contain valid UTF-8"},
      {nul_path, "config error: failed to read " + nul_path + ": file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_config_file(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EmbedErrorKind::Config);
    EXPECT_EQ(r.error().text(), c.expected);
  }
  // A file that reads but does not load fails like the text would.
  auto bad = read_config_file(write("v2.toml", "version = 2\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "config error: unsupported config version: 2");
}

TEST(EmbedError, TextsOfTheKinds) {
  EXPECT_EQ(EmbedError::config("d").text(), "config error: d");
  EXPECT_EQ(EmbedError::runtime("d").text(), "runtime error: d");
  EXPECT_EQ(EmbedError::startup("d").text(), "startup error: d");
  EXPECT_EQ(EmbedError::reload("d").text(), "reload error: d");
  EXPECT_EQ(EmbedError::shutdown("d").text(), "shutdown error: d");
  EXPECT_EQ(EmbedError::unsupported_feature("udp", "no relay").text(), "unsupported feature: udp: no relay");
  EXPECT_EQ(EmbedError::internal("d").text(), "internal error: d");
}

}  // namespace
