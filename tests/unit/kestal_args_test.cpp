#include "kestal/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane::kestal;
using Args = std::vector<std::string>;

namespace {

KestalArgs parse_ok(const Args& args) {
  auto parsed = parse_kestal_args(args);
  EXPECT_TRUE(parsed) << (parsed ? "" : format_compat_error(parsed.error()));
  return parsed ? *parsed : KestalArgs{};
}

TEST(KestalArgs, EmptyCommandLineGivesAnEmptyRecord) {
  EXPECT_EQ(parse_ok({}), KestalArgs{});
  KestalArgs defaults = default_kestal_args();
  EXPECT_EQ(defaults.listen, Args{"http+socks4+socks5://:8080"});
  defaults.listen.clear();
  EXPECT_EQ(defaults, KestalArgs{});
}

TEST(KestalArgs, OptionsFillTheirFields) {
  const KestalArgs a = parse_ok(
      {"-l",        "http://:1", "-r",    "socks5://a:1", "-ul",     "socks5://:2", "-ur",   "socks5://b:2", "-b",
       "x",         "-b",        "y",     "--get",        "/p,f",    "--ssl",       "c1,k1", "--ssl",        "c2,k2",
       "--pac",     "p1",        "--pac", "p2",           "--test",  "t",           "-s",    "rr",           "-a",
       "30",        "--auth",    "60",    "--sys",        "--reuse", "--daemon",    "-d",    "-h",           "--help",
       "--version", "-l",        ""});
  EXPECT_EQ(a.listen, (Args{"http://:1", ""}));
  EXPECT_EQ(a.remote, Args{"socks5://a:1"});
  EXPECT_EQ(a.udp_listen, Args{"socks5://:2"});
  EXPECT_EQ(a.udp_remote, Args{"socks5://b:2"});
  EXPECT_EQ(a.block, (Args{"x", "y"}));
  EXPECT_EQ(a.get, Args{"/p,f"});
  EXPECT_EQ(a.ssl, "c2,k2");
  EXPECT_EQ(a.pac, "p2");
  EXPECT_EQ(a.test, "t");
  EXPECT_EQ(a.scheduler, "rr");
  EXPECT_EQ(a.alive, "30");
  EXPECT_EQ(a.auth_timeout, std::chrono::seconds(60));
  EXPECT_TRUE(a.system_proxy && a.reuse && a.daemon && a.debug);
  EXPECT_TRUE(a.unknown_flags.empty());
  EXPECT_TRUE(a.extension_args.empty());
}

TEST(KestalArgs, ExtensionFormsAreRecorded) {
  KestalArgs a = parse_ok({"--listen", "http://:1", "--remote", "r", "--udp-listen", "u", "--udp-remote", "v", "-log",
                           "/l", "--log", "/m", "-rulefile", "/r", "--rulefile", "/s", "-s", "round_robin"});
  EXPECT_EQ(a.listen, Args{"http://:1"});
  EXPECT_EQ(a.remote, Args{"r"});
  EXPECT_EQ(a.udp_listen, Args{"u"});
  EXPECT_EQ(a.udp_remote, Args{"v"});
  EXPECT_EQ(a.log, (Args{"/l", "/m"}));
  EXPECT_EQ(a.rulefile, (Args{"/r", "/s"}));
  EXPECT_EQ(a.scheduler, "round_robin");
  EXPECT_EQ(a.extension_args, (Args{"--listen", "--remote", "--udp-listen", "--udp-remote", "-log", "--log",
                                    "-rulefile", "--rulefile", "-s round_robin"}));
  for (const char* word : {"first_available", "random_choice", "least_connection"}) {
    EXPECT_EQ(parse_ok({"-s", word}).extension_args, Args{std::string("-s ") + word});
  }
  for (const char* word : {"fa", "rr", "rc", "lc"}) EXPECT_TRUE(parse_ok({"-s", word}).extension_args.empty());
}

TEST(KestalArgs, PositionalArgumentsFillListenThenRemote) {
  KestalArgs a = parse_ok({"A", "B", "C"});
  EXPECT_EQ(a.listen, Args{"A"});
  EXPECT_EQ(a.remote, (Args{"B", "C"}));
  EXPECT_EQ(a.extension_args, (Args{"A", "B", "C"}));
  a = parse_ok({"-l", "X", "A"});
  EXPECT_EQ(a.listen, Args{"X"});
  EXPECT_EQ(a.remote, Args{"A"});
  a = parse_ok({"A", "-l", "X"});
  EXPECT_EQ(a.listen, (Args{"A", "X"}));
  a = parse_ok({""});
  EXPECT_EQ(a.listen, Args{""});
}

TEST(KestalArgs, VerboseAndStackedLetters) {
  const std::vector<std::pair<Args, int>> cases = {
      {{"-v"}, 1},        {{"-vv"}, 2}, {{"-vvv"}, 3},       {{"-vvvvv"}, 5},
      {{"-v", "-vv"}, 3}, {{"-dv"}, 1}, {{"-vd", "-dd"}, 1}, {{"-d"}, 0},
  };
  for (const auto& [args, level] : cases) EXPECT_EQ(parse_ok(args).verbose_level, level) << args[0];
  EXPECT_TRUE(parse_ok({"-dv"}).debug);
  EXPECT_TRUE(parse_ok({"-dd"}).debug);
  EXPECT_FALSE(parse_ok({"-vv"}).debug);
  EXPECT_EQ(parse_ok(Args(300, "-v")).verbose_level, 255);
  EXPECT_EQ(parse_ok(Args(100, "-vvv")).verbose_level, 255);
  EXPECT_EQ(parse_ok({"-" + std::string(400, 'v')}).verbose_level, 255);
}

TEST(KestalArgs, UnknownFlagsAreKeptAndWarnedAbout) {
  const KestalArgs a = parse_ok({"-x", "--foo", "-vx", "-", "--", "-V", "--block", "--listen=x", "-db"});
  EXPECT_EQ(a.unknown_flags, (Args{"-x", "--foo", "-vx", "-", "--", "-V", "--block", "--listen=x", "-db"}));
  EXPECT_EQ(a.verbose_level, 0);
  EXPECT_FALSE(a.debug);
  const auto warnings = warn_unknown_flags(parse_ok({"-x", "--foo"}));
  using W = std::pair<std::string, std::string>;
  EXPECT_EQ(warnings, (std::vector<W>{{"unrecognized option '-x'", "unknown-flag"},
                                      {"unrecognized option '--foo'", "unknown-flag"}}));
  // A flag that quotes a URI with credentials is shown masked.
  EXPECT_EQ(warn_unknown_flags(parse_ok({"--proxy=http://u:secret@h:1"})).front().first,
            "unrecognized option '--proxy=http://****@h:1'");
}

TEST(KestalArgs, ValuesAndTheirRefusals) {
  struct Case {
    Args args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-l"}, "missing required argument: -l requires a value"},
      {{"--listen"}, "missing required argument: --listen requires a value"},
      {{"-l", "-r", "http://a:1"}, "missing required argument: -l requires a value"},
      {{"-b", "-5"}, "missing required argument: -b requires a value"},
      {{"-a", "-"}, "missing required argument: -a requires a value"},
      {{"--auth", "-x"}, "missing required argument: --auth requires a value"},
      {{"--auth"}, "missing required argument: --auth requires a value"},
      {{"-s", "RR"}, "invalid kestal arguments: invalid choice: 'RR' (choose from fa, rr, rc, lc)"},
      {{"--auth", "   "}, "invalid kestal arguments: --auth requires a non-empty numeric value"},
      {{"--auth", "1e3"}, "invalid kestal arguments: --auth value '1e3' is not a valid integer"},
      {{"--auth", " 9223372036854775808 "},
       "invalid kestal arguments: --auth value '9223372036854775808' is not a valid integer"},
      {{"--auth", "+"}, "invalid kestal arguments: --auth value '+' is not a valid integer"},
      // Quoted values never show credentials.
      {{"-s", "http://u:secret@h:1"},
       "invalid kestal arguments: invalid choice: 'http://****@h:1' (choose from fa, rr, rc, lc)"},
      {{"--auth", "u:secret@h"}, "invalid kestal arguments: --auth value '****@h' is not a valid integer"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_kestal_args(c.args);
    ASSERT_FALSE(parsed) << c.args[0];
    EXPECT_EQ(format_compat_error(parsed.error()), c.error);
  }
  EXPECT_EQ(parse_ok({"--auth", "-30"}).auth_timeout, std::chrono::seconds(0));
  EXPECT_EQ(parse_ok({"--auth", "-0"}).auth_timeout, std::chrono::seconds(0));
  EXPECT_EQ(parse_ok({"--auth", " 45 "}).auth_timeout, std::chrono::seconds(45));
  EXPECT_EQ(parse_ok({"--auth", "+7"}).auth_timeout, std::chrono::seconds(7));
  EXPECT_EQ(parse_ok({"--auth", "9223372036854775807"}).auth_timeout, std::chrono::seconds(9223372036854775807LL));
  EXPECT_EQ(parse_ok({"--auth", "0"}).auth_timeout, std::chrono::seconds(0));
  EXPECT_EQ(parse_ok({"-a", "-5"}).alive, "-5");
  EXPECT_EQ(parse_ok({"-a", "-9223372036854775808"}).alive, "-9223372036854775808");
  // Beyond the signed 64-bit range a value beginning with '-' is not taken.
  EXPECT_FALSE(parse_kestal_args({"-a", "-9223372036854775809"}));
}

TEST(KestalArgs, SignedIntegers) {
  EXPECT_EQ(parse_i64("30"), 30);
  EXPECT_EQ(parse_i64("+30"), 30);
  EXPECT_EQ(parse_i64("-30"), -30);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "9223372036854775808", "-9223372036854775809", "1e3", "0x1"}) {
    EXPECT_EQ(parse_i64(bad), std::nullopt) << bad;
  }
}

TEST(KestalArgs, ListenAndRemoteLists) {
  KestalArgs a;
  auto none = parse_listen_args(a);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  a.listen = {"http://a:1__socks5://b:2"};
  a.remote = {"http://a:1__socks5://b:2"};
  auto listen = parse_listen_args(a);
  ASSERT_TRUE(listen);
  ASSERT_EQ(listen->size(), 1u);
  EXPECT_EQ((*listen)[0].scheme, "http");
  auto remote = parse_remote_args(a);
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ((*remote)[0].hops.size(), 2u);
  a.remote = {"http://a:1", "http://a:1____socks5://b:2"};
  remote = parse_remote_args(a);
  ASSERT_FALSE(remote);
  EXPECT_EQ(format_compat_error(remote.error()),
            "invalid URI: chain URI has doubled '____' separator: http://a:1____socks5://b:2");
}

TEST(KestalArgs, StrictValueChecks) {
  struct Case {
    Args args;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-l", "http://:1", "-r", "socks5://a:1__http://b:2", "-s", "rr", "-a", "+30", "-ul", "socks5://:2", "-ur",
        "socks5://b:2__x"},
       ""},
      {{"-a", "-30"}, ""},
      {{"-l", "foo://h", "-s", "round_robin"}, "invalid kestal arguments: invalid -l URI: unsupported protocol: foo"},
      {{"-r", "http://a:1;b"},
       "invalid kestal arguments: invalid -r URI: invalid URI: semicolon and comma are not chain separators "
       "in kestal; use '__' (double underscore) to separate hops: http://a:1;b"},
      {{"-s", "round_robin", "-ul", "foo://h"},
       "invalid kestal arguments: invalid choice: 'round_robin' (choose from fa, rr, rc, lc)"},
      {{"-a", ""}, "invalid kestal arguments: -a value '' is not a valid integer"},
      {{"-a", "+"}, "invalid kestal arguments: -a value '+' is not a valid integer"},
      {{"-a", "u:secret@h"}, "invalid kestal arguments: -a value '****@h' is not a valid integer"},
      {{"-a", " 5"}, "invalid kestal arguments: -a value ' 5' is not a valid integer"},
      {{"-a", "9223372036854775808"},
       "invalid kestal arguments: -a value '9223372036854775808' is not a valid integer"},
      {{"-ul", "tls://:1"},
       "invalid kestal arguments: invalid udp-listen URI: invalid URI: URI scheme has no protocol"},
      {{"-ur", "h:1"}, "invalid kestal arguments: invalid udp-remote URI: invalid URI: missing scheme in URI: h:1"},
      {{"-l", "u:secret@h:1"},
       "invalid kestal arguments: invalid -l URI: invalid URI: missing scheme in URI: ****@h:1"},
  };
  for (const auto& c : cases) {
    const KestalArgs a = parse_ok(c.args);
    auto checked = validate_arg_values(a);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << format_compat_error(checked.error());
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(format_compat_error(checked.error()), c.error);
    }
  }
}

}  // namespace
