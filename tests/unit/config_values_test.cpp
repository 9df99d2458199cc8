#include "config/values.hpp"

#include <gtest/gtest.h>

using corvane::config::Duration;
using corvane::config::is_loopback_bind;
using corvane::config::parse_duration;

TEST(ParseDuration, AcceptedTexts) {
  struct Case {
    std::string text;
    Duration want;
  };
  const Case cases[] = {
      {"30s", {30, 0}},
      {" \t30s\t ", {30, 0}},
      {"\u00a030s\u3000", {30, 0}},
      {"1500ms", {1, 500'000'000}},
      {"2us", {0, 2'000}},
      {"2\u03bcs", {0, 2'000}},
      {"5ns", {0, 5}},
      {"3000000001ns", {3, 1}},
      {"1d", {86'400, 0}},
      {"2h", {7'200, 0}},
      {"+5s", {5, 0}},
      {"0s", {0, 0}},
      {"18446744073709551615s", {18446744073709551615ull, 0}},
      {"213503982334601d", {213503982334601ull * 86'400, 0}},
      {"307445734561825860m", {307445734561825860ull * 60, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusedTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty duration"},
      {" \t\n", "empty duration"},
      {"30", "missing unit in duration: 30"},
      {" 30 ", "missing unit in duration: 30"},
      {"5 s", "invalid duration value: 5 "},
      {"1.5s", "invalid duration value: 1.5"},
      {"-5s", "invalid duration value: -5"},
      {"+s", "invalid duration value: +"},
      {"18446744073709551616s", "invalid duration value: 18446744073709551616"},
      {"s", "invalid duration value: "},
      {"abc", "invalid duration value: "},
      {"1h30m", "unknown duration unit: h30m"},
      {"5S", "unknown duration unit: S"},
      {"10sec", "unknown duration unit: sec"},
      {"5\u00b5s", "unknown duration unit: \u00b5s"},  // the micro sign is not mu
      {"213503982334602d", "duration overflow: 213503982334602d"},
      {"5124095576030432h", "duration overflow: 5124095576030432h"},
      {"307445734561825861m", "duration overflow: 307445734561825861m"},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(LoopbackBind, Table) {
  const char* loopback[] = {"127.0.0.1:8080", "127.5.6.7:1",           "[::1]:9090", "::1",
                            "[::1]",          "[::ffff:127.0.0.1]:80", "localhost",  "localhost:8080",
                            "LOCALHOST:80",   "[localhost]:80",        "127.0.0.1"};
  const char* other[] = {"0.0.0.0:8080",
                         "[::]:80",
                         "192.168.1.10:1080",
                         "[::127.0.0.1]:80",
                         "example.com:80",
                         "localhost.:80",
                         "localhost:99999",
                         "localhost:",
                         ":8080",
                         "",
                         "::1:8080",
                         "[::1",
                         "127.0.0.1:abc"};
  for (const char* t : loopback) EXPECT_TRUE(is_loopback_bind(t)) << t;
  for (const char* t : other) EXPECT_FALSE(is_loopback_bind(t)) << t;
}

#include "config/errors.hpp"

using namespace corvane::config;

TEST(ConfigErrors, DisplayForms) {
  EXPECT_EQ(format_config_error(config_error_at("listeners[0]", "duplicate listener name: a")),
            "configuration error at listeners[0]: duplicate listener name: a");
  EXPECT_EQ(format_config_error(config_unsupported_version(2)), "unsupported config version: 2");
  EXPECT_EQ(format_config_error(config_error_at("", "")), "configuration error at : ");
  EXPECT_EQ(format_config_error(config_io_error("No such file or directory (os error 2)")),
            "failed to read config file: No such file or directory (os error 2)");
  auto field = parse_duration_field("abc");
  ASSERT_FALSE(field.has_value());
  EXPECT_EQ(format_config_error(field.error()), "configuration error at duration: invalid duration value: ");
}
