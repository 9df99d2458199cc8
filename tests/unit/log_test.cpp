/*
 * Tests the logger at three depths: filter text parsed into values and queried, events sent
 * through the process-wide filter into a sink that stores the lines, and start-up choices checked
 * in child processes. Filter and sink are global state, so the output fixture opens the filter to
 * trace before each of its tests, sets it to info afterwards, and its capture object detaches the
 * sink when it dies. Expected lines are mostly compared with colour codes and timestamp removed.
 * Cases that depend on what was installed first in a process run as death tests, whose child
 * reports a problem through its exit status.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace lg = corvane::log;
using lg::Level;

namespace {

std::string strip_ansi(std::string_view s) {
  // Matches ESC, `[`, digits or semicolons, then `m`, so `\x1b[32m INFO\x1b[0m` becomes ` INFO`.
  // Other escape sequences stay in the text and make a comparison fail.
  static const std::regex kEscape("\x1b\\[[0-9;]*m");
  return std::regex_replace(std::string(s), kEscape, "");
}

// Everything after "<timestamp> ": the part of a line that does not vary.
std::string after_timestamp(std::string_view line) {
  const std::string plain = strip_ansi(line);
  // The pattern takes exactly one blank after the Z. Levels are padded to five columns, so an INFO
  // or WARN line still starts with a blank in the result, while ERROR, DEBUG and TRACE lines do
  // not.
  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  // The match holds iterators into `plain`, so `plain` has to be a named string that outlives it.
  // Without a match the marker text is returned, which equals no expected line and shows up in the
  // failure output.
  std::smatch m;
  if (!std::regex_search(plain, m, kStamp)) return "<no timestamp> " + plain;
  return m.suffix().str();
}

// Registers a sink that holds `this`, which is why the object can't be copied and must stay at one
// address while it is installed.
class Capture {
public:
  Capture() {
    lg::set_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Runs before `lines_` is destroyed, so the sink is detached while the vector it appends to
  // still exists.
  ~Capture() { lg::set_sink(nullptr); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The sink serialises its calls; read only while no other thread logs.
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

private:
  std::vector<std::string> lines_;
};

}  // namespace

// ---- filter parsing -------------------------------------------------------

TEST(LogFilter, ThresholdPerTarget) {
  struct Probe {
    const char* target;
    Level expected;
  };
  struct Case {
    const char* text;
    std::vector<Probe> probes;
  };
  // Blank pieces between commas are skipped, so `info,` equals `info` and `,, ,` equals an empty
  // text, which leaves targets off. On repeats the later directive wins: `debug,info` gives Info,
  // and `corvane_core=debug,corvane_core=warn` gives Warn.
  const Case cases[] = {
      {"", {{"corvane_core", Level::Off}}},
      {",, ,", {{"corvane_core", Level::Off}}},
      {"info", {{"corvane_core::relay", Level::Info}, {"anything", Level::Info}}},
      {"WARN", {{"corvane_core", Level::Warn}}},
      {"Debug", {{"corvane_core", Level::Debug}}},
      {"off", {{"corvane_core", Level::Off}}},
      {"debug,info", {{"corvane_core", Level::Info}}},
      {"info,", {{"corvane_core", Level::Info}}},
      // A target directive without a bare level leaves other targets off.
      {"corvane_runtime=debug",
       {{"corvane_runtime", Level::Debug},
        {"corvane_runtime::supervisor", Level::Debug},
        {"corvane_core::relay", Level::Off}}},
      {"info,corvane_runtime=debug",
       {{"corvane_runtime::supervisor", Level::Debug},
        {"corvane_runtimes", Level::Info},
        {"corvane_core", Level::Info}}},
      // Prefixes only match whole "::" segments.
      {"info,corvane_run=trace",
       {{"corvane_runtime", Level::Info}, {"corvane_run", Level::Trace}, {"corvane_run::x", Level::Trace}}},
      {"info,corvane_core::relay=trace", {{"corvane_core", Level::Info}, {"corvane_core::relayx", Level::Info}}},
      // Longest matching target wins, whatever the order of the directives.
      {"warn,corvane_core=debug,corvane_core::relay=error",
       {{"corvane_core", Level::Debug},
        {"corvane_core::chain", Level::Debug},
        {"corvane_core::relay", Level::Error},
        {"corvane_core::relay::tcp", Level::Error},
        {"corvane_udp", Level::Warn}}},
      {"corvane_core::relay=error,corvane_core=debug,warn",
       {{"corvane_core::chain", Level::Debug}, {"corvane_core::relay", Level::Error}}},
      // A bare target enables everything below it.
      {"corvane_udp", {{"corvane_udp::relay", Level::Trace}, {"corvane_core", Level::Off}}},
      {"trace,corvane_routing::health=off",
       {{"corvane_routing::health", Level::Off}, {"corvane_routing", Level::Trace}}},
      {"corvane_core=debug,corvane_core=warn", {{"corvane_core", Level::Warn}}},
      {" info , corvane_core = DEBUG ", {{"corvane_core", Level::Debug}, {"x", Level::Info}}},
      {"info,corvane-core.v2=error", {{"corvane-core.v2::a", Level::Error}}},
  };
  for (const auto& c : cases) {
    auto f = lg::Filter::parse(c.text);
    // Has to be an assertion that leaves the test, because the probes below dereference `f`. The
    // streamed `f.error()` is evaluated only when the check fails, so it is not touched on a good
    // parse.
    ASSERT_TRUE(f.has_value()) << '"' << c.text << "\": " << f.error().message();
    for (const auto& p : c.probes) {
      EXPECT_EQ(f->threshold(p.target), p.expected) << '"' << c.text << "\" for " << p.target;
    }
  }
}

TEST(LogFilter, EnabledComparesSeverity) {
  auto f = lg::Filter::parse("warn");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled("x", Level::Info));
  EXPECT_TRUE(f->enabled("x", Level::Warn));
  EXPECT_TRUE(f->enabled("x", Level::Error));
  // Off is a threshold, never an event level.
  EXPECT_FALSE(f->enabled("x", Level::Off));
  // Off ranks above Error, so a plain `level >= threshold` would let it through any filter. Even
  // the most open one, trace, has to refuse it as an event level.
  EXPECT_FALSE(lg::Filter::parse("trace")->enabled("x", Level::Off));
}

TEST(LogFilter, BadDirectivesAreNamed) {
  struct Case {
    const char* text;
    lg::FilterErrorKind kind;
    const char* directive;
    const char* message;
  };
  // A directive is split at its first `=`, so `a=b=c` has the target `a` and the level `b=c`. An
  // empty level after `=` is an error, not a synonym for off.
  const Case cases[] = {
      {"info,corvane_core=loud", lg::FilterErrorKind::UnknownLevel, "corvane_core=loud", "unknown level 'loud'"},
      {"corvane_core=", lg::FilterErrorKind::UnknownLevel, "corvane_core=", "unknown level ''"},
      {"a=b=c", lg::FilterErrorKind::UnknownLevel, "a=b=c", "unknown level 'b=c'"},
      {"=debug", lg::FilterErrorKind::EmptyTarget, "=debug", "missing target before '='"},
      {"corvane core=debug", lg::FilterErrorKind::InvalidTarget, "corvane core=debug", "invalid target 'corvane core'"},
      {"corvane_core::=debug", lg::FilterErrorKind::InvalidTarget, "corvane_core::=debug",
       "invalid target 'corvane_core::'"},
      {"a:::b", lg::FilterErrorKind::InvalidTarget, "a:::b", "invalid target 'a:::b'"},
      {"[conn{id=7}]=debug", lg::FilterErrorKind::SpanFilter, "[conn{id=7}]=debug",
       "span and field filters are not supported"},
  };
  for (const auto& c : cases) {
    auto f = lg::Filter::parse(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error().kind, c.kind) << c.text;
    EXPECT_EQ(f.error().directive, c.directive) << c.text;
    EXPECT_EQ(f.error().message(), c.message) << c.text;
  }
  // A word that is no level is a target, not an error.
  auto warning = lg::Filter::parse("warning");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->threshold("warning"), Level::Trace);
  // No bare level was given, so the other targets fall to Off. Start-up treats a lone unknown word
  // differently; see the `verbose` row in FilterChoice.
  EXPECT_EQ(warning->threshold("corvane_core"), Level::Off);
}

TEST(LogFilter, LenientParseKeepsTheGoodDirectives) {
  // Skipped directives are kept in input order with the surrounding blanks trimmed, so the second
  // piece is reported without its leading and trailing space.
  const auto r = lg::Filter::parse_lenient("debug, corvane_core=loud ,corvane_udp=warn,=x");
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].directive, "corvane_core=loud");
  EXPECT_EQ(r.skipped[1].directive, "=x");
  // `corvane_core=loud` was dropped whole, so the only directive left that covers this target is
  // the bare `debug`.
  EXPECT_EQ(r.filter.threshold("corvane_core::relay"), Level::Debug);
  EXPECT_EQ(r.filter.threshold("corvane_udp::relay"), Level::Warn);
}

TEST(LogFilter, LevelWords) {
  EXPECT_EQ(lg::parse_level("TRACE"), Level::Trace);
  EXPECT_EQ(lg::parse_level("eRrOr"), Level::Error);
  EXPECT_EQ(lg::parse_level("off"), Level::Off);
  EXPECT_EQ(lg::parse_level("warning"), std::nullopt);
  EXPECT_EQ(lg::parse_level(""), std::nullopt);
  // The level parser does not trim. Blanks around a level are accepted only inside a filter text,
  // where ` info ` is cleaned up before its level is looked up.
  EXPECT_EQ(lg::parse_level("info "), std::nullopt);
}

// ---- process filter and output --------------------------------------------

class LogOutput : public ::testing::Test {
protected:
  // With trace as the threshold, each event of a test reaches the capture unless the test itself
  // sets a narrower filter.
  void SetUp() override { ASSERT_TRUE(lg::set_filter("trace")); }
  void TearDown() override { lg::set_filter("info"); }
  // As a fixture member it is built before SetUp and destroyed after TearDown, so the sink stays
  // in place during both filter changes.
  Capture capture_;
};

TEST_F(LogOutput, LineLayout) {
  CORVANE_EVENT(Level::Info, "corvane_core::relay", "relay finished", lg::field("peer", "127.0.0.1:5000"),
                lg::field("bytes_upstream", 42));
  CORVANE_EVENT(Level::Error, "corvane_runtime::supervisor", "accept failed");
  // With an empty message the first field follows the target directly, with a single blank between
  // them.
  CORVANE_EVENT(Level::Trace, "corvane_server::execute", "", lg::field("id", 3));
  ASSERT_EQ(capture_.lines().size(), 3u);
  const std::string plain = strip_ansi(capture_.lines()[0]);
  EXPECT_TRUE(std::regex_match(
      plain,
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO corvane_core::relay: relay finished peer=127\.0\.0\.1:5000 bytes_upstream=42)")))
      << plain;
  EXPECT_EQ(after_timestamp(capture_.lines()[1]), "ERROR corvane_runtime::supervisor: accept failed");
  EXPECT_EQ(after_timestamp(capture_.lines()[2]), "TRACE corvane_server::execute: id=3");
}

TEST_F(LogOutput, HostileValuesCannotSplitOrForgeLines) {
  struct Case {
    // A std::string rather than a C string, so that a value can carry a NUL byte. The row with
    // `nul\0byte` passes its length of 8, since a conversion from the literal alone would stop
    // after three characters.
    std::string value;
    std::string written;
  };
  // The raw literals on the right hold the escapes as visible characters: a backslash and an `n`,
  // not a newline. Blanks, quotes, `=`, control bytes and an empty value cause quoting, but a
  // backslash alone does not. Inside quotes it is doubled: `C:\dir` stays as it is, while `a"\b`
  // is written as `"a\"\\b"`.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"k=v", R"("k=v")"},
      {"x\n2026-01-01T00:00:00.000000Z ERROR forged: yes", R"("x\n2026-01-01T00:00:00.000000Z ERROR forged: yes")"},
      {"a\r\tb", R"("a\r\tb")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {R"(C:\dir)", R"(C:\dir)"},
      {R"(a"\b)", R"("a\"\\b")"},
  };
  for (const auto& c : cases) {
    capture_.clear();
    // The trailing `after` field shows that the quoted value ends where it should and that the
    // next field is still separate.
    CORVANE_EVENT(Level::Warn, "corvane_core::relay", "m", lg::field("v", c.value), lg::field("after", 1));
    ASSERT_EQ(capture_.lines().size(), 1u);
    const std::string& line = capture_.lines()[0];
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Stripping colour can't hide a raw escape here: the expected text contains a visible
    // `\x1b[31m`, whereas a real sequence would be removed from the line and leave only `red`.
    EXPECT_EQ(after_timestamp(line), " WARN corvane_core::relay: m v=" + c.written + " after=1");
  }
  // Messages are not quoted, but cannot break the line either.
  capture_.clear();
  CORVANE_EVENT(Level::Info, "corvane_core::relay", "bad\npeer \"x\"");
  ASSERT_EQ(capture_.lines().size(), 1u);
  EXPECT_EQ(after_timestamp(capture_.lines()[0]), R"( INFO corvane_core::relay: bad\npeer "x")");
}

TEST_F(LogOutput, ContextPrefixesTheTarget) {
  const lg::Context conn("conn", {lg::field("id", 7), lg::field("peer", "127.0.0.1:5000")});
  // The text already ends with a colon, so a line needs only a blank between the context and the
  // target.
  EXPECT_EQ(conn.text(), "conn{id=7 peer=127.0.0.1:5000}:");
  CORVANE_EVENT_IN(conn, Level::Info, "corvane_runtime::supervisor", "connection completed",
                   lg::field("duration_ms", 12));
  // Context fields follow the same quoting rules as event fields, so a newline in a peer name
  // can't split the line from its prefix.
  const lg::Context hostile("conn", {lg::field("peer", "a b\nc")});
  CORVANE_EVENT_IN(hostile, Level::Debug, "corvane_server::execute", "x");
  // Without fields the braces are left out too, which gives `listener:` and not `listener{}:`.
  const lg::Context bare("listener", {});
  CORVANE_EVENT_IN(bare, Level::Debug, "corvane_server::execute", "y");
  ASSERT_EQ(capture_.lines().size(), 3u);
  EXPECT_EQ(after_timestamp(capture_.lines()[0]),
            " INFO conn{id=7 peer=127.0.0.1:5000}: corvane_runtime::supervisor: connection "
            "completed duration_ms=12");
  EXPECT_EQ(after_timestamp(capture_.lines()[1]), R"(DEBUG conn{peer="a b\nc"}: corvane_server::execute: x)");
  EXPECT_EQ(after_timestamp(capture_.lines()[2]), "DEBUG listener: corvane_server::execute: y");
}

namespace {

// One event site whose level varies, so the test sees one cache at work.
int g_evaluated = 0;
// The side effect reveals whether the macro evaluated its field arguments. A plain int is enough
// because only the test's own thread calls it.
int counted(int v) {
  ++g_evaluated;
  return v;
}
void site_at(Level level) { CORVANE_EVENT(level, "corvane_core::relay", "site", lg::field("n", counted(1))); }

}  // namespace

TEST_F(LogOutput, SiteFollowsFilterChangesAndSkipsFieldsWhenFiltered) {
  struct Step {
    const char* filter;
    Level level;
    bool written;
  };
  // The steps share one site and run in order, so each one starts from whatever the previous one
  // left cached. In the fourth, `corvane_core=error` covers `corvane_core::relay`, so Warn is held
  // back although the bare level is info.
  const Step steps[] = {
      {"warn", Level::Info, false},
      {"warn", Level::Warn, true},
      {"info", Level::Info, true},
      {"info,corvane_core=error", Level::Warn, false},
      {"info,corvane_core::relay=trace", Level::Trace, true},
      {"info,corvane_core::relay=off", Level::Error, false},
      {"corvane_core", Level::Trace, true},
      {"off", Level::Error, false},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(lg::set_filter(s.filter));
    capture_.clear();
    g_evaluated = 0;
    site_at(s.level);
    EXPECT_EQ(capture_.lines().size(), s.written ? 1u : 0u) << s.filter;
    // A filtered event must not pay for its fields: the count stays 0 when no line is written and
    // is exactly 1 when one is.
    EXPECT_EQ(g_evaluated, s.written ? 1 : 0) << s.filter;
    // The function and the macro have to reach the same decision, since callers may ask first and
    // then emit.
    EXPECT_EQ(lg::enabled("corvane_core::relay", s.level), s.written) << s.filter;
  }
}

TEST_F(LogOutput, BadFilterKeepsTheOldOne) {
  ASSERT_TRUE(lg::set_filter("warn"));
  // The first directive is valid by itself. If the text were applied piece by piece, Info would
  // pass in the next check, so a failed call must change nothing.
  EXPECT_FALSE(lg::set_filter("info,corvane_core=loud"));
  EXPECT_FALSE(lg::enabled("corvane_core", Level::Info));
  EXPECT_TRUE(lg::enabled("corvane_core", Level::Warn));
  // The rejection is reported through the return value alone and writes no log line.
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(LogOutput, ConcurrentLoggingWhileTheFilterChanges) {
  std::atomic<bool> stop{false};
  const char* filters[] = {"trace", "off", "warn,corvane_core=trace", "corvane_udp=debug", "info"};
  std::thread changer([&] {
    // The modulus has to match the number of entries in `filters`.
    for (int i = 0; !stop.load(); ++i) lg::set_filter(filters[i % 5]);
  });
  const auto work = [](int t) {
    for (int i = 0; i < 2000; ++i) {
      CORVANE_EVENT(Level::Debug, "corvane_core::relay", "core", lg::field("t", t), lg::field("i", i));
      CORVANE_EVENT(Level::Info, "corvane_udp::relay", "udp", lg::field("t", t));
      // Asking and emitting are two calls, so the filter may change in between. The checks on the
      // captured lines therefore look at their form, not at which filter let them through.
      if (lg::enabled("corvane_runtime::supervisor", Level::Warn)) {
        lg::emit(Level::Warn, "corvane_runtime::supervisor", "direct");
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(work, t);
  for (auto& th : threads) th.join();
  // Set only after the workers are joined, so the filter keeps changing for as long as they log.
  // The changer must be joined before the fixed filters below are set, or it could overwrite them.
  stop = true;
  changer.join();

  // Only whole, well-formed lines are required, not a count, because timing decides which events
  // pass. A single `\d` is enough for `t`, which runs from 0 to 5.
  static const std::regex kLine(
      R"(( INFO corvane_udp::relay: udp t=\d|DEBUG corvane_core::relay: core t=\d i=\d+| WARN corvane_runtime::supervisor: direct))");
  for (const auto& line : capture_.lines()) {
    ASSERT_TRUE(std::regex_match(after_timestamp(line), kLine)) << line;
  }
  // Every site sees the last filter, however its cache was left.
  ASSERT_TRUE(lg::set_filter("off"));
  capture_.clear();
  work(0);
  EXPECT_TRUE(capture_.lines().empty());
  ASSERT_TRUE(lg::set_filter("corvane_udp=info"));
  work(0);
  // Of the three events in each round only the Info one for `corvane_udp::relay` passes, as the
  // other targets have no directive and are off. That makes one line for each of the 2000 rounds.
  EXPECT_EQ(capture_.lines().size(), 2000u);
}

// Real standard error: concurrent lines reach the file whole.
TEST(LogStderr, ThreadsNeverInterleaveLines) {
  // A writable array, because mkstemp replaces the X characters in place; the resulting name is
  // used again for reading and for unlink.
  char path[] = "/tmp/corvane_log_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error so it can be put back before any check on the file reports its
  // result.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_TRUE(lg::set_filter("info"));
  ::dup2(fd, STDERR_FILENO);
  // Makes each line more than 300 bytes long, so a line written in several pieces would be likely
  // to mix with those of the other threads.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        CORVANE_EVENT(Level::Info, "corvane_core::relay", "line", lg::field("t", t), lg::field("i", i),
                      lg::field("p", payload));
      }
    });
  }
  // Joined before standard error is restored; otherwise late lines would miss the file and the
  // count would be short.
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::regex kLine(R"( INFO corvane_core::relay: line t=\d i=\d+ p=x{300})");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(after_timestamp(line), kLine)) << line.substr(0, 120);
  }
  ::unlink(path);
  // The pattern catches torn lines and the count catches lost or merged ones: 8 threads with 200
  // events each make 1600 lines.
  EXPECT_EQ(count, 8 * 200);
}

// ---- start-up from the environment ----------------------------------------
// Each case runs in a fresh process: installation happens once per process.

namespace {

// Unset and empty are separate cases in the tables below, hence nullptr for the first and "" for
// the second.
void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

// Runs `check` in the death-test child; a non-empty result fails it.
template <class F>
[[noreturn]] void child(F check) {
  const std::string problem = check();
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    // Ends the process without static destructors or exit handlers, so only the result of `check`
    // decides the status the parent sees.
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Leaves its sink installed when it goes away, unlike Capture. That fits only the children here,
// where the process ends right after `check` returns and no event is logged in between.
struct ChildCapture {
  std::vector<std::string> lines;
  ChildCapture() {
    lg::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
};

}  // namespace

class LogEnvDeathTest : public ::testing::Test {
protected:
  // This style starts the test binary again for each death test instead of only forking, so a
  // child doesn't inherit a filter that the parent has already installed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogEnvDeathTest, FilterChoice) {
  struct Case {
    const char* env;  // CORVANE_LOG, nullptr for unset
    const char* default_filter;
    const char* target;
    // Off in this column means that no level passes.
    Level passes;                      // the least severe level that passes
    std::vector<std::string> written;  // lines at installation
  };
  // One bad directive discards the whole variable, good parts included: `corvane_udp=trace,loud`
  // gives Warn from the default, not Trace. The default text is read leniently instead, so
  // `corvane_core=loud` is dropped while `corvane_udp=error` beside it still counts.
  const Case cases[] = {
      {nullptr, "debug", "corvane_core", Level::Debug, {}},
      {"", "debug", "corvane_core", Level::Debug, {}},
      {"  ", "warn", "corvane_core", Level::Warn, {}},
      {"warn,corvane_core=trace", "debug", "corvane_core::relay", Level::Trace, {}},
      {"warn,corvane_core=trace", "debug", "corvane_udp", Level::Warn, {}},
      // An invalid variable falls back to the default without a word about it.
      {"info,corvane_core=loud", "debug", "corvane_core", Level::Debug, {}},
      {"\xff\xfe", "error", "corvane_core", Level::Error, {}},
      // A word alone that is no level and no target of ours is a misspelt
      // level, not a target that would switch the rest off.
      {"verbose", "debug", "corvane_core", Level::Debug, {}},
      {"corvane_udp=trace,loud", "warn", "corvane_udp", Level::Warn, {}},
      {"corvane_core::relay", "warn", "corvane_core::relay", Level::Trace, {}},
      {"corvane_core::relay", "warn", "corvane_udp", Level::Off, {}},
      // The default's bad directives are skipped, one line each.
      {nullptr,
       "debug,corvane_core=loud,corvane_udp=error",
       "corvane_udp",
       Level::Error,
       {"ignoring `corvane_core=loud`: unknown level 'loud'"}},
      {nullptr, "info,=debug", "corvane_core", Level::Info, {"ignoring `=debug`: missing target before '='"}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(child([&]() -> std::string {
                  set_env("CORVANE_LOG", c.env);
                  // Must exist before init_from_env, because the lines about skipped directives
                  // are written during that call.
                  ChildCapture cap;
                  if (!lg::init_from_env(c.default_filter)) return "first init_from_env refused";
                  // Relies on the levels being numbered from 0 in rising severity up to Error.
                  // With `passes` at Warn, the loop expects Trace, Debug and Info to be refused
                  // and Warn and Error to pass.
                  for (int l = 0; l <= static_cast<int>(Level::Error); ++l) {
                    const auto level = static_cast<Level>(l);
                    if (lg::enabled(c.target, level) != (level >= c.passes)) {
                      return fmt::format("level {} for {}: wrong decision", l, c.target);
                    }
                  }
                  if (cap.lines != c.written) return "written: " + fmt::format("{}", fmt::join(cap.lines, "|"));
                  return "";
                }),
                ::testing::ExitedWithCode(0), "")
        << (c.env ? c.env : "(unset)") << " / " << c.default_filter;
  }
}

TEST_F(LogEnvDeathTest, FirstInstallationStays) {
  EXPECT_EXIT(child([]() -> std::string {
                set_env("CORVANE_LOG", nullptr);
                // Logging before installation takes "info" without installing.
                if (!lg::enabled("corvane_core", Level::Info)) return "implicit default is not info";
                if (lg::enabled("corvane_core", Level::Debug)) return "implicit default lets debug through";
                // The two queries above already made the logger use a filter, yet this call must
                // still count as the first installation and return true.
                if (!lg::init_from_env("debug")) return "implicit default counted as an installation";
                if (!lg::enabled("corvane_core", Level::Debug)) return "init_from_env(debug) not applied";
                if (lg::init_from_env("trace")) return "second init_from_env accepted";
                if (lg::enabled("corvane_core", Level::Trace)) return "second init_from_env applied";
                return "";
              }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child([]() -> std::string {
                set_env("CORVANE_LOG", nullptr);
                if (!lg::set_filter("warn")) return "set_filter refused";
                // set_filter counts as an installation as well, so a later init_from_env returns
                // false and warn stays in force.
                if (lg::init_from_env("trace")) return "init_from_env after set_filter accepted";
                if (lg::enabled("corvane_core", Level::Info)) return "init_from_env replaced set_filter";
                return "";
              }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child([]() -> std::string {
                set_env("CORVANE_LOG", "corvane_udp=debug");
                if (!lg::enabled("corvane_udp::relay", Level::Debug)) return "variable ignored before init";
                // The variable names only `corvane_udp`, so even Error is refused elsewhere; the
                // implicit info default doesn't fill the gap.
                if (lg::enabled("corvane_core", Level::Error)) return "unmatched target not off";
                return "";
              }),
              ::testing::ExitedWithCode(0), "");
}

// Without an explicit installation, a bad variable is reported once and
// the default level applies.
TEST_F(LogEnvDeathTest, BadVariableWarnsOnceAndKeepsTheDefault) {
  struct Case {
    const char* env;
    std::string line;
  };
  // A lone `verbose` is reported as an unknown level, although Filter::parse would take it as a
  // target. The control byte in the last row appears as `?` in the report.
  const Case cases[] = {
      {"verbose", "ignoring CORVANE_LOG directive `verbose`: unknown level 'verbose'; using the default filter `info`"},
      {"corvane_core=loud",
       "ignoring CORVANE_LOG directive `corvane_core=loud`: unknown level 'loud'; using the default filter `info`"},
      {"info,\x01x=1", "ignoring CORVANE_LOG directive `?x=1`: unknown level '1'; using the default filter `info`"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        child([&]() -> std::string {
          set_env("CORVANE_LOG", c.env);
          ChildCapture cap;
          // The first query makes the logger read the variable, so the sink has to be in place by
          // now to catch the warning.
          if (!lg::enabled("corvane_server", Level::Info)) return "info held back";
          if (lg::enabled("corvane_server", Level::Debug)) return "debug let through";
          CORVANE_EVENT(Level::Warn, "corvane_core::relay", "after");
          // Exactly two lines: the warning once, despite two queries and an event, and then the
          // event itself.
          if (cap.lines.size() != 2 || cap.lines[0] != c.line || cap.lines[1].find("after") == std::string::npos)
            return "written: " + fmt::format("{}", fmt::join(cap.lines, "|"));
          return "";
        }),
        ::testing::ExitedWithCode(0), "")
        << c.env;
  }
}

TEST(LogColour, Choice) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  };
  // A non-empty text such as `1` or even `false` turns colour off, while an empty value or the
  // lone byte `\xff` counts as unset. Without a terminal there is no colour whatever the variable
  // says.
  const Case cases[] = {{nullptr, true, true}, {"", true, true},        {"1", true, false}, {"false", true, false},
                        {"\xff", true, true},  {nullptr, false, false}, {"", false, false}, {"1", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(lg::choose_colour(c.no_color, c.terminal), c.colour)
        << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
  }
}

namespace {

// Standard error on a fresh pseudo-terminal for the scope; restored after.
class StderrOnTerminal {
public:
  // The old descriptor is saved first, so the destructor can restore it whichever of the early
  // returns below is taken.
  StderrOnTerminal() : saved_(::dup(STDERR_FILENO)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The other end can be opened only after grantpt and unlockpt have succeeded. On failure `ok_`
    // stays false and standard error is unchanged.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // Descriptor 2 now refers to the terminal by itself, so the extra `slave` descriptor is no
    // longer needed.
    ok_ = ::dup2(slave, STDERR_FILENO) == STDERR_FILENO;
    ::close(slave);
  }
  ~StderrOnTerminal() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // The master stays open for the whole scope, because closing it hangs up the terminal that
    // standard error is using.
    if (master_ >= 0) ::close(master_);
  }
  // A copy would restore and close the same descriptors a second time.
  StderrOnTerminal(const StderrOnTerminal&) = delete;
  StderrOnTerminal& operator=(const StderrOnTerminal&) = delete;
  bool ok() const { return ok_; }

private:
  int saved_;
  int master_ = -1;
  bool ok_ = false;
};

}  // namespace

TEST_F(LogEnvDeathTest, ColourFollowsNoColorOnATerminal) {
  // The temporary is destroyed at the end of the condition, so standard error is back in place
  // before the skip message or any case runs.
  if (!StderrOnTerminal().ok()) GTEST_SKIP() << "no pseudo-terminal here";
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {{nullptr, true, true}, {"", true, true},        {"1", true, false},
                        {"\xff", true, true},  {nullptr, false, false}, {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EXIT(child([&]() -> std::string {
                  set_env("NO_COLOR", c.no_color);
                  set_env("CORVANE_LOG", nullptr);
                  // A pipe when not on the terminal: what a log file or a
                  // collector sees.
                  int fds[2];
                  if (::pipe(fds) != 0) return "no pipe";
                  // Optional, so that a terminal is created only for the rows that want one and
                  // can be released before the results are judged.
                  std::optional<StderrOnTerminal> tty;
                  if (c.terminal) {
                    tty.emplace();
                  } else {
                    ::dup2(fds[1], STDERR_FILENO);
                  }
                  ChildCapture cap;
                  // Colour depends on what standard error is, even though the lines go to the
                  // sink, so the redirection above has to come before any logging.
                  lg::init_from_env("info");
                  CORVANE_EVENT(Level::Info, "corvane_core::relay", "m");
                  CORVANE_EVENT(Level::Error, "corvane_core::relay", "m");
                  if (cap.lines.size() != 2) return "expected two lines";
                  // The colour wraps the padded level, leading blank included, and is reset before
                  // the rest of the line.
                  const bool info_green = cap.lines[0].find("\x1b[32m INFO\x1b[0m") != std::string::npos;
                  const bool error_red = cap.lines[1].find("\x1b[31mERROR\x1b[0m") != std::string::npos;
                  const bool any_escape =
                      cap.lines[0].find('\x1b') != std::string::npos || cap.lines[1].find('\x1b') != std::string::npos;
                  // Puts the original standard error back, so a problem text printed by `child`
                  // doesn't end up in the pseudo-terminal.
                  tty.reset();
                  if (c.colour && !(info_green && error_red)) return "colour missing: " + cap.lines[0];
                  if (!c.colour && any_escape) return "escape written without colour";
                  return "";
                }),
                ::testing::ExitedWithCode(0), "")
        << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
  }
}
