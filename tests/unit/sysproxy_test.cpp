// System proxy: the command runner against fake programs, the Windows and
// macOS plans through a recording runner, and GNOME's settings for real in a
// private keyfile backend (never this machine's own settings).

#include "sysproxy/apply.hpp"
#include "sysproxy/backends.hpp"
#include "sysproxy/command.hpp"
#include "sysproxy/supervisor_backend.hpp"

#include "runtime/state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

namespace corvane::sysproxy {
void PrintTo(const SystemCommand& c, std::ostream* os) { *os << display_text(c); }
}  // namespace corvane::sysproxy

namespace {

namespace sp = corvane::sysproxy;
namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using sp::CommandPlan;
using sp::SystemCommand;

// ---- fakes ------------------------------------------------------------------

struct Reply {
  int exit_code = 0;
  std::string out;
  std::string err;
  std::optional<std::string> io_error;
};
Reply io_failure(std::string text) { return {0, {}, {}, std::move(text)}; }
Reply exited(int code, std::string err) { return {code, {}, std::move(err), {}}; }
Reply printed(std::string out) { return {0, std::move(out), {}, {}}; }

// Records every command; answers reading commands from `answer` and fails
// the writing commands whose number (0-based, reads not counted) is listed.
class RecordingRunner final : public sp::CommandRunner {
public:
  std::function<std::optional<Reply>(const SystemCommand&)> answer;
  std::map<std::size_t, Reply> failing_writes;
  std::vector<SystemCommand> calls;
  std::size_t writes = 0;

  std::expected<sp::CommandOutput, std::string> run(const std::string& program,
                                                    std::span<const std::string> args) override {
    SystemCommand c{program, {args.begin(), args.end()}};
    calls.push_back(c);
    Reply r;
    if (auto a = answer ? answer(c) : std::nullopt) {
      r = *a;
    } else if (auto it = failing_writes.find(writes++); it != failing_writes.end()) {
      r = it->second;
    }
    if (r.io_error) return std::unexpected(*r.io_error);
    return sp::CommandOutput{r.exit_code, 0, r.out, r.err};
  }
  // The calls from `from` on.
  std::vector<SystemCommand> since(std::size_t from) const { return {calls.begin() + from, calls.end()}; }
};

class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-sysproxy-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

tcp::endpoint ep(const char* ip, unsigned short port) { return {make_address(ip), port}; }

// ---- the runner against real programs ---------------------------------------

TEST(SystemCommand, ArgumentsArriveByteForByteWithAnEmptyInput) {
  TempDir dir;
  const fs::path seen = dir.path() / "args";
  const fs::path input = dir.path() / "stdin";
  const auto prog = write_script(
      dir.path(), "echo args",
      fmt::format("printf '%s\\0' \"$@\" > '{}'\ncat > '{}'\necho out\necho err >&2\n", seen.string(), input.string()));
  const std::vector<std::string> args{"['localhost', '127.0.0.1']",
                                      "",
                                      "a b\tc",
                                      "it's \"quoted\"",
                                      "$(touch x) `y` *",
                                      "line\nbreak",
                                      "-flag",
                                      "back\\slash\\",
                                      "üñï"};
  auto out = sp::run_system_command(prog.string(), args);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->succeeded());
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(read_file(seen), expected);
  EXPECT_EQ(read_file(input), "");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));  // no shell saw the arguments
}

TEST(SystemCommand, FailuresAreReportedWithProgramArgumentsAndErrorOutput) {
  TempDir dir;
  const auto fails = write_script(dir.path(), "fails", "echo \"no such key: $2\" >&2\nexit 3\n");
  const auto killed = write_script(dir.path(), "killed", "kill -9 $$\n");
  const auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  const std::string missing = (dir.path() / "missing").string();

  struct Case {
    std::string program;
    std::string expected;
  } cases[] = {
      {fails.string(), fmt::format("failed to execute '{} get a b': exit status 3: no such key: a", fails.string())},
      {killed.string(), fmt::format("failed to execute '{} get a b': terminated by signal 9", killed.string())},
      {missing, fmt::format("failed to execute '{} get a b': No such file or directory", missing)},
      {plain.string(), fmt::format("failed to execute '{} get a b': Permission denied", plain.string())},
      // Never looked up on PATH.
      {"sh", "failed to execute 'sh get a b': program path is not absolute: sh"},
  };
  for (const auto& c : cases) {
    CommandPlan plan{{c.program, {"get", "a", "b"}}};
    auto r = sp::run_command_plan(plan, *sp::system_command_runner());
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(SystemCommand, TheChildStartsWithoutTheCallersSignalSettings) {
  // The service's threads block signals and Python ignores SIGPIPE; neither
  // may reach the settings programs.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  const auto prog = write_script(dir.path(), "signals", "grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
  auto out = sp::run_system_command(prog.string(), {});
  std::signal(SIGPIPE, previous);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->out.find("SigBlk:\t0000000000000000"), std::string::npos) << out->out;
  const auto ign = out->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const unsigned long long mask = std::stoull(out->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out->out;
}

TEST(SystemCommand, TheCallersOtherDescriptorsStayOutOfTheChild) {
  // A socket opened without close-on-exec, as a listener may be.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::dup2(sock, 77), 77);
  TempDir dir;
  const auto prog =
      write_script(dir.path(), "fds", "if [ -e /proc/$$/fd/77 ]; then echo leaked; else echo closed; fi\n");
  auto out = sp::run_system_command(prog.string(), {});
  ::close(77);
  ::close(sock);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "closed\n");
}

TEST(SystemCommand, LargeOutputOnBothStreamsDoesNotStallTheChild) {
  TempDir dir;
  const auto prog = write_script(dir.path(), "chatty",
                                 "head -c 300000 /dev/zero | tr '\\0' o\nhead -c 300000 /dev/zero | tr '\\0' e >&2\n");
  auto out = sp::run_system_command(prog.string(), {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out.size(), 300000u);
  EXPECT_EQ(out->err.size(), 300000u);
}

// ---- the plan runner ----------------------------------------------------------

TEST(CommandPlan, StopsAtTheFirstFailureInEitherMode) {
  const CommandPlan three{{"/bin/a", {"1"}}, {"/bin/b", {"two words"}}, {"/bin/c", {}}};
  RecordingRunner none;
  EXPECT_TRUE(sp::run_command_plan({}, none));
  EXPECT_TRUE(none.calls.empty());

  for (auto mode : {sp::PlanMode::Apply, sp::PlanMode::Restore}) {
    const char* verb = mode == sp::PlanMode::Apply ? "failed to execute" : "failed to restore";
    RecordingRunner io;
    io.failing_writes[1] = io_failure("Permission denied");
    auto r = sp::run_command_plan(three, io, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("{} '/bin/b two words': Permission denied", verb));
    EXPECT_EQ(io.calls, CommandPlan(three.begin(), three.begin() + 2));

    RecordingRunner status;
    status.failing_writes[1] = exited(1, "boom\n");
    r = sp::run_command_plan(three, status, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("{} '/bin/b two words': exit status 1: boom", verb));
    EXPECT_EQ(status.calls.size(), 2u);
  }
}

// A reader of command lines by CommandLineToArgvW's rules.
std::vector<std::string> argv_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program: up to the closing quote, no escapes.
  if (line[i] == '"') {
    auto close = line.find('"', 1);
    out.push_back(line.substr(1, close - 1));
    i = close + 1;
  }
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(n, '\\');
        if (n == 0 && i < line.size()) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotesSoThatEveryArgumentComesBackWhole) {
  const std::string program = "C:\\Windows\\System32\\reg.exe";
  EXPECT_EQ(sp::windows_command_line(program, std::vector<std::string>{std::string(sp::kInternetSettingsKey), "/f"}),
            "\"C:\\Windows\\System32\\reg.exe\" "
            "\"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\" /f");
  EXPECT_EQ(sp::windows_command_line(program, std::vector<std::string>{"a\\\"b", "dir\\ x\\", ""}),
            "\"C:\\Windows\\System32\\reg.exe\" \"a\\\\\\\"b\" \"dir\\ x\\\\\" \"\"");
  const std::vector<std::string> args{std::string(sp::kInternetSettingsKey),
                                      "",
                                      "plain",
                                      "http=127.0.0.1:8080;https=127.0.0.1:8080",
                                      "say \"hi\"",
                                      "trailing\\",
                                      "C:\\a b\\",
                                      "\\\\\"",
                                      "tab\there",
                                      "<local>;*.corp"};
  auto back = argv_of(sp::windows_command_line(program, args));
  ASSERT_EQ(back.size(), args.size() + 1);
  EXPECT_EQ(back[0], program);
  EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), args);
}

// ---- Windows ------------------------------------------------------------------

const std::string kReg = "C:\\Windows\\System32\\reg.exe";
const std::string kKey(sp::kInternetSettingsKey);

SystemCommand reg(std::vector<std::string> args) { return {kReg, std::move(args)}; }
SystemCommand reg_add(const std::string& name, const std::string& type, const std::string& data) {
  return reg({"add", kKey, "/v", name, "/t", type, "/d", data, "/f"});
}
SystemCommand reg_delete(const std::string& name) { return reg({"delete", kKey, "/v", name, "/f"}); }
SystemCommand reg_query(const std::string& name) { return reg({"query", kKey, "/v", name}); }

const CommandPlan kRegQueries{reg_query("ProxyEnable"), reg_query("ProxyServer"), reg_query("ProxyOverride")};

// reg's answer for one value; nothing for a value that does not exist.
std::function<std::optional<Reply>(const SystemCommand&)> registry(std::map<std::string, std::string> values) {
  return [values](const SystemCommand& c) -> std::optional<Reply> {
    if (c.args.empty() || c.args[0] != "query") return std::nullopt;
    auto it = values.find(c.args[3]);
    if (it == values.end())
      return exited(1, "ERROR: The system was unable to find the specified registry key or value.\r\n");
    return printed("\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n    " +
                   it->first + "    " + it->second + "\r\n\r\n");
  };
}

class WindowsPlans : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* v = std::getenv("SystemRoot")) saved_ = v;
    ::unsetenv("SystemRoot");
  }
  void TearDown() override {
    if (saved_) ::setenv("SystemRoot", saved_->c_str(), 1);
  }
  std::optional<std::string> saved_;
};

TEST_F(WindowsPlans, ApplyAndRestoreWriteBackWhatTheRegistryHeld) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    sp::SystemProxyKind kind;
    tcp::endpoint address;
    CommandPlan apply;
    CommandPlan restore;
  } cases[] = {
      {"off with a server list",
       {{"ProxyEnable", "REG_DWORD    0x0"}, {"ProxyServer", "REG_SZ    x:9"}},
       sp::SystemProxyKind::Http,
       ep("127.0.0.1", 8080),
       {reg_add("ProxyServer", "REG_SZ", "http=127.0.0.1:8080;https=127.0.0.1:8080"),
        reg_add("ProxyEnable", "REG_DWORD", "1")},
       {reg_add("ProxyEnable", "REG_DWORD", "0"), reg_add("ProxyServer", "REG_SZ", "x:9")}},
      {"nothing set before",
       {},
       sp::SystemProxyKind::Socks5,
       ep("::1", 1080),
       {reg_add("ProxyServer", "REG_SZ", "socks=[::1]:1080"), reg_add("ProxyEnable", "REG_DWORD", "1")},
       {reg_add("ProxyEnable", "REG_DWORD", "0"), reg_add("ProxyServer", "REG_SZ", ""), reg_delete("ProxyServer"),
        reg_delete("ProxyEnable")}},
      {"on, with an expandable server list and a bypass list",
       {{"ProxyEnable", "REG_DWORD    0x1"},
        {"ProxyServer", "REG_EXPAND_SZ    http=corp:3128; https=corp:3129"},
        {"ProxyOverride", "REG_SZ    <local>;*.corp"}},
       sp::SystemProxyKind::Socks5,
       ep("127.0.0.1", 1080),
       {reg_add("ProxyServer", "REG_SZ", "socks=127.0.0.1:1080"), reg_add("ProxyEnable", "REG_DWORD", "1")},
       {reg_add("ProxyEnable", "REG_DWORD", "0"),
        reg_add("ProxyServer", "REG_EXPAND_SZ", "http=corp:3128; https=corp:3129"),
        reg_add("ProxyEnable", "REG_DWORD", "1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<RecordingRunner>();
    runner->answer = registry(c.before);
    auto guard = sp::apply_system_proxy_settings("windows", c.kind, c.address, runner);
    ASSERT_TRUE(guard) << guard.error();
    CommandPlan expected = kRegQueries;
    expected.insert(expected.end(), c.apply.begin(), c.apply.end());
    EXPECT_EQ(runner->calls, expected);
    const auto mark = runner->calls.size();
    ASSERT_TRUE(guard->restore());
    EXPECT_EQ(runner->since(mark), c.restore);
  }
}

TEST_F(WindowsPlans, ReadsTheServerListOnlyWhenTheProxyIsOn) {
  struct Case {
    std::map<std::string, std::string> values;
    std::optional<std::string> http, https, socks, bypass;
  } cases[] = {
      {{{"ProxyEnable", "REG_DWORD    0x1"}, {"ProxyServer", "REG_SZ    proxy:8080"}},
       "proxy:8080",
       "proxy:8080",
       {},
       {}},
      {{{"ProxyEnable", "REG_DWORD    0x1"}, {"ProxyServer", "REG_SZ    http=a:1;https=b:2;socks=c:3"}},
       "a:1",
       "b:2",
       "c:3",
       {}},
      {{{"ProxyEnable", "REG_DWORD    0x1"}, {"ProxyServer", "REG_SZ    https=b:2;x:9"}}, "x:9", "b:2", {}, {}},
      {{{"ProxyEnable", "REG_DWORD    0x1"}, {"ProxyServer", "REG_SZ    x:9;http=a:1"}}, "a:1", "x:9", {}, {}},
      {{{"ProxyEnable", "REG_DWORD    0x1"}, {"ProxyServer", "REG_SZ    ; ;"}}, {}, {}, {}, {}},
      {{{"ProxyEnable", "REG_DWORD    0x0"},
        {"ProxyServer", "REG_SZ    http=a:1"},
        {"ProxyOverride", "REG_SZ    <local>"}},
       {},
       {},
       {},
       "<local>"},
      {{{"ProxyServer", "REG_SZ    anything"}}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    runner.answer = registry(c.values);
    auto s = sp::inspect_windows_proxy(runner);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->http, c.http);
    EXPECT_EQ(s->https, c.https);
    EXPECT_EQ(s->socks, c.socks);
    EXPECT_EQ(s->bypass, c.bypass);
  }
  auto dword = sp::parse_reg_query_output("    ProxyEnable    REG_DWORD    0xffffffff\r\n", "ProxyEnable");
  ASSERT_TRUE(dword);
  EXPECT_EQ(dword->data, "4294967295");
  // A line that only mentions the name is not its value line.
  EXPECT_FALSE(sp::parse_reg_query_output("ProxyEnableX    REG_DWORD    0x1\n", "ProxyEnable"));
}

TEST_F(WindowsPlans, AFailedWriteRollsBackTheWholeRestorePlan) {
  const CommandPlan restore{reg_add("ProxyEnable", "REG_DWORD", "0"), reg_add("ProxyServer", "REG_SZ", "x:9")};
  const Reply denied = exited(1, "ERROR: Access is denied.\r\n");
  const std::string second = "failed to execute '" + kReg + " add " + kKey +
                             " /v ProxyEnable /t REG_DWORD /d 1 /f': exit status 1: ERROR: Access is denied.";

  auto runner = std::make_shared<RecordingRunner>();
  runner->answer = registry({{"ProxyEnable", "REG_DWORD    0x0"}, {"ProxyServer", "REG_SZ    x:9"}});
  runner->failing_writes[1] = denied;
  auto guard = sp::apply_system_proxy_settings("windows", sp::SystemProxyKind::Http, ep("127.0.0.1", 8080), runner);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), second);
  CommandPlan expected = kRegQueries;
  expected.push_back(reg_add("ProxyServer", "REG_SZ", "http=127.0.0.1:8080;https=127.0.0.1:8080"));
  expected.push_back(reg_add("ProxyEnable", "REG_DWORD", "1"));
  expected.insert(expected.end(), restore.begin(), restore.end());
  EXPECT_EQ(runner->calls, expected);

  // The rollback failing as well: both failures, the rollback stopped there.
  runner = std::make_shared<RecordingRunner>();
  runner->answer = registry({{"ProxyEnable", "REG_DWORD    0x0"}, {"ProxyServer", "REG_SZ    x:9"}});
  runner->failing_writes[1] = denied;
  runner->failing_writes[2] = io_failure("The system cannot find the file specified.");
  auto both = sp::apply_system_proxy_settings("windows", sp::SystemProxyKind::Http, ep("127.0.0.1", 8080), runner);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), second + "; rollback failed: failed to restore '" + kReg + " add " + kKey +
                              " /v ProxyEnable /t REG_DWORD /d 0 /f': The system cannot find the file specified.");
  EXPECT_EQ(runner->calls.size(), kRegQueries.size() + 3);

  // reg that cannot be run at all: nothing is written.
  runner = std::make_shared<RecordingRunner>();
  runner->answer = [](const SystemCommand&) { return io_failure("No such file or directory"); };
  auto unread = sp::apply_system_proxy_settings("windows", sp::SystemProxyKind::Http, ep("127.0.0.1", 8080), runner);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(),
            "unable to inspect current system proxy settings: failed to run reg: No such file or directory");
  EXPECT_EQ(runner->calls.size(), 1u);
}

TEST_F(WindowsPlans, RegComesFromTheSystemRoot) {
  EXPECT_EQ(sp::reg_program(), kReg);
  ::setenv("SystemRoot", "D:\\WINNT\\", 1);
  EXPECT_EQ(sp::reg_program(), "D:\\WINNT\\System32\\reg.exe");
  const CommandPlan with_bypass = sp::windows_proxy_commands("a:1", std::nullopt, "c:3", "<local>");
  ASSERT_EQ(with_bypass.size(), 3u);
  EXPECT_EQ(with_bypass[0].program, "D:\\WINNT\\System32\\reg.exe");
  EXPECT_EQ(with_bypass[0].args[7], "http=a:1;socks=c:3");
  EXPECT_EQ(with_bypass[2].args[3], "ProxyOverride");
  EXPECT_EQ(with_bypass[2].args[7], "<local>");
}

// ---- macOS --------------------------------------------------------------------

const std::string kNs(sp::kNetworksetup);
SystemCommand ns(std::vector<std::string> args) { return {kNs, std::move(args)}; }

std::string proxy_answer(bool on, const std::string& server, int port) {
  return fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n", on ? "Yes" : "No", server,
                     port);
}

std::optional<Reply> mac_answer(const SystemCommand& c) {
  const std::string& verb = c.args[0];
  if (verb == "-listallnetworkservices")
    return printed(
        "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n"
        "Thunderbolt Bridge\n");
  if (!verb.starts_with("-get")) return std::nullopt;
  if (c.args[1] != "Wi-Fi") return printed(proxy_answer(false, "", 0));
  if (verb == "-getwebproxy") return printed(proxy_answer(true, "proxy.corp", 3128));
  if (verb == "-getsecurewebproxy") return printed(proxy_answer(false, "secure.corp", 443));
  return printed(proxy_answer(false, "", 0));
}

const CommandPlan kMacReads{
    ns({"-listallnetworkservices"}),
    ns({"-getwebproxy", "Wi-Fi"}),
    ns({"-getsecurewebproxy", "Wi-Fi"}),
    ns({"-getsocksfirewallproxy", "Wi-Fi"}),
    ns({"-getwebproxy", "Thunderbolt Bridge"}),
    ns({"-getsecurewebproxy", "Thunderbolt Bridge"}),
    ns({"-getsocksfirewallproxy", "Thunderbolt Bridge"}),
};

// Only what the apply changed goes back.
const CommandPlan kMacSocksRestore{
    ns({"-setsocksfirewallproxystate", "Wi-Fi", "off"}),
    ns({"-setsocksfirewallproxystate", "Thunderbolt Bridge", "off"}),
};
const CommandPlan kMacHttpRestore{
    ns({"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"}),
    ns({"-setwebproxystate", "Wi-Fi", "on"}),
    ns({"-setsecurewebproxy", "Wi-Fi", "secure.corp", "443"}),
    ns({"-setsecurewebproxystate", "Wi-Fi", "off"}),
    ns({"-setwebproxystate", "Thunderbolt Bridge", "off"}),
    ns({"-setsecurewebproxystate", "Thunderbolt Bridge", "off"}),
};

TEST(MacosPlans, EveryEnabledServiceIsSetAndRestored) {
  struct Case {
    sp::SystemProxyKind kind;
    tcp::endpoint address;
    CommandPlan apply;
    CommandPlan restore;
  } cases[] = {
      {sp::SystemProxyKind::Socks5,
       ep("127.0.0.1", 1080),
       {ns({"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "1080"}),
        ns({"-setsocksfirewallproxystate", "Wi-Fi", "on"}),
        ns({"-setsocksfirewallproxy", "Thunderbolt Bridge", "127.0.0.1", "1080"}),
        ns({"-setsocksfirewallproxystate", "Thunderbolt Bridge", "on"})},
       kMacSocksRestore},
      {sp::SystemProxyKind::Http,
       ep("::1", 8080),
       {ns({"-setwebproxy", "Wi-Fi", "::1", "8080"}), ns({"-setwebproxystate", "Wi-Fi", "on"}),
        ns({"-setsecurewebproxy", "Wi-Fi", "::1", "8080"}), ns({"-setsecurewebproxystate", "Wi-Fi", "on"}),
        ns({"-setwebproxy", "Thunderbolt Bridge", "::1", "8080"}),
        ns({"-setwebproxystate", "Thunderbolt Bridge", "on"}),
        ns({"-setsecurewebproxy", "Thunderbolt Bridge", "::1", "8080"}),
        ns({"-setsecurewebproxystate", "Thunderbolt Bridge", "on"})},
       kMacHttpRestore},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    runner->answer = mac_answer;
    auto guard = sp::apply_system_proxy_settings("macos", c.kind, c.address, runner);
    ASSERT_TRUE(guard) << guard.error();
    CommandPlan expected = kMacReads;
    expected.insert(expected.end(), c.apply.begin(), c.apply.end());
    EXPECT_EQ(runner->calls, expected);
    const auto mark = runner->calls.size();
    ASSERT_TRUE(guard->restore());
    EXPECT_EQ(runner->since(mark), c.restore);
  }
}

TEST(MacosPlans, AFailedWriteRollsBackAndTheSettingsInForceAreRead) {
  auto runner = std::make_shared<RecordingRunner>();
  runner->answer = mac_answer;
  runner->failing_writes[1] = exited(4, "** Error: The parameters were not valid.\n");
  auto guard = sp::apply_system_proxy_settings("macos", sp::SystemProxyKind::Http, ep("127.0.0.1", 8080), runner);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "failed to execute '" + kNs +
                               " -setwebproxystate Wi-Fi on': exit status 4: ** Error: The parameters were not valid.");
  CommandPlan expected = kMacReads;
  expected.push_back(ns({"-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"}));
  expected.push_back(ns({"-setwebproxystate", "Wi-Fi", "on"}));
  expected.insert(expected.end(), kMacHttpRestore.begin(), kMacHttpRestore.end());
  EXPECT_EQ(runner->calls, expected);

  RecordingRunner reader;
  reader.answer = mac_answer;
  auto s = sp::inspect_macos_proxy(reader);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->services, (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
  EXPECT_EQ(s->http, "proxy.corp:3128");
  EXPECT_EQ(s->https, std::nullopt);  // its server is kept, but it is off

  reader.answer = [](const SystemCommand&) {
    return printed("An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi\n");
  };
  auto none = sp::inspect_macos_proxy(reader);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no enabled network service");
}

TEST(MacosPlans, BypassDomainsAreSeparateArguments) {
  EXPECT_EQ(sp::macos_proxy_commands("USB 10/100 LAN", std::nullopt, std::nullopt, std::nullopt, "*.local, 169.254/16"),
            (CommandPlan{ns({"-setproxybypassdomains", "USB 10/100 LAN", "*.local", "169.254/16"})}));
  EXPECT_EQ(sp::macos_proxy_commands("Wi-Fi", std::nullopt, std::nullopt, std::nullopt, ""),
            (CommandPlan{ns({"-setproxybypassdomains", "Wi-Fi", "Empty"})}));
  // A proxy text without a port plans nothing for it.
  EXPECT_TRUE(sp::macos_proxy_commands("Wi-Fi", "proxy", std::nullopt, std::nullopt, std::nullopt).empty());
}

// ---- GNOME plans -------------------------------------------------------------

const std::string kGs(sp::kGsettings);
SystemCommand gs(std::vector<std::string> args) { return {kGs, std::move(args)}; }

TEST(GnomePlans, ProxyTextsAndBypassListsBecomeGsettingsValues) {
  struct Split {
    const char* text;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  } splits[] = {
      {"http://proxy:3128", std::pair{"proxy", 3128}},
      {"127.0.0.1:8080", std::pair{"127.0.0.1", 8080}},
      {"[::1]:1080", std::pair{"::1", 1080}},
      {"socks5://10.0.0.1:+1080", std::pair{"10.0.0.1", 1080}},
      {":80", std::pair{"", 80}},
      {"proxy", std::nullopt},
      {"::1:8080", std::nullopt},
      {"http://user:pw@proxy:3128", std::nullopt},
      {"http://proxy:3128/", std::nullopt},
      {"proxy:65536", std::nullopt},
      {"proxy:-1", std::nullopt},
      {"[::1]8080", std::nullopt},
  };
  for (const auto& s : splits) EXPECT_EQ(sp::split_proxy_host_port(s.text), s.expected) << s.text;

  struct Bypass {
    const char* text;
    const char* literal;
  } lists[] = {
      {"localhost, 127.0.0.1", "['localhost', '127.0.0.1']"},
      {"a,b,", "['a', 'b', '']"},
      {"", "['']"},
      {"it's", "['it\\'s']"},
  };
  for (const auto& b : lists) {
    EXPECT_EQ(sp::gnome_proxy_commands(std::nullopt, std::nullopt, std::nullopt, b.text),
              (CommandPlan{gs({"set", "org.gnome.system.proxy", "ignore-hosts", b.literal})}));
  }
  // A proxy text that cannot be split still switches the mode.
  EXPECT_EQ(sp::gnome_proxy_commands("", std::nullopt, "[::1]:8080", std::nullopt),
            (CommandPlan{gs({"set", "org.gnome.system.proxy", "mode", "manual"}),
                         gs({"set", "org.gnome.system.proxy.socks", "host", "::1"}),
                         gs({"set", "org.gnome.system.proxy.socks", "port", "8080"})}));
}

// Fake `gsettings get` answers: every key at GNOME's defaults.
std::optional<Reply> gnome_defaults(const SystemCommand& c) {
  if (c.args[0] != "get") return std::nullopt;
  if (c.args[2] == "mode") return printed("'none'\n");
  if (c.args[2] == "ignore-hosts") return printed("['localhost', '127.0.0.0/8', '::1']\n");
  if (c.args[2] == "host") return printed("''\n");
  return printed(c.args[1].ends_with(".http") ? "8080\n" : "0\n");
}

TEST(GnomePlans, AFailureOnTheSecondOfThreeCommandsRunsTheWholeRestorePlan) {
  auto runner = std::make_shared<RecordingRunner>();
  runner->answer = gnome_defaults;
  runner->failing_writes[1] = exited(1, "The provided value is outside of the valid range\n");
  auto guard = sp::apply_system_proxy_settings("linux", sp::SystemProxyKind::Socks5, ep("127.0.0.1", 1080), runner);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "failed to execute '" + kGs +
                               " set org.gnome.system.proxy.socks host 127.0.0.1': exit status 1: The provided value "
                               "is outside of the valid range");
  const CommandPlan writes = runner->since(8);  // after the eight reads
  EXPECT_EQ(writes, (CommandPlan{
                        gs({"set", "org.gnome.system.proxy", "mode", "manual"}),
                        gs({"set", "org.gnome.system.proxy.socks", "host", "127.0.0.1"}),
                        // the rollback: what the apply writes, as it was read, the mode last
                        gs({"set", "org.gnome.system.proxy", "mode", "none"}),
                        gs({"set", "org.gnome.system.proxy.socks", "host", "''"}),
                        gs({"set", "org.gnome.system.proxy.socks", "port", "0"}),
                        gs({"set", "org.gnome.system.proxy", "mode", "'none'"}),
                    }));
}

// ---- the guard ---------------------------------------------------------------

std::shared_ptr<RecordingRunner> gnome_runner() {
  auto r = std::make_shared<RecordingRunner>();
  r->answer = gnome_defaults;
  return r;
}

TEST(AppliedSystemProxy, RestoresOnceThroughTheRunnerItAppliedWith) {
  constexpr std::size_t kApply = 8 + 3;  // reads, then mode, host, port
  constexpr std::size_t kRestore = 4;    // mode none, host, port, mode
  {
    auto runner = gnome_runner();
    auto guard = sp::apply_system_proxy_settings("linux", sp::SystemProxyKind::Socks5, ep("127.0.0.1", 1), runner);
    ASSERT_TRUE(guard);
    // Another apply while this guard holds its snapshot is refused untouched.
    auto other = gnome_runner();
    auto second = sp::apply_system_proxy_settings("linux", sp::SystemProxyKind::Http, ep("127.0.0.1", 2), other);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), sp::kAlreadyAppliedText);
    EXPECT_TRUE(other->calls.empty());

    EXPECT_TRUE(guard->restore());
    EXPECT_TRUE(guard->restore());
    EXPECT_EQ(runner->calls.size(), kApply + kRestore);
    auto moved = std::move(*guard);
    EXPECT_FALSE(moved.holds_snapshot());
  }
  {
    // Released without a restore: the restore plan runs once.
    auto runner = gnome_runner();
    {
      auto guard = sp::apply_system_proxy_settings("linux", sp::SystemProxyKind::Socks5, ep("127.0.0.1", 1), runner);
      ASSERT_TRUE(guard);
      auto moved = std::move(*guard);  // the moved-from guard restores nothing
    }
    EXPECT_EQ(runner->calls.size(), kApply + kRestore);
  }
  {
    // A failed restore empties the guard; its release does not try again,
    // and a new apply is allowed.
    auto runner = gnome_runner();
    {
      auto guard = sp::apply_system_proxy_settings("linux", sp::SystemProxyKind::Socks5, ep("127.0.0.1", 1), runner);
      ASSERT_TRUE(guard);
      runner->failing_writes[4] = io_failure("Resource temporarily unavailable");
      auto r = guard->restore();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "failed to restore '" + kGs +
                               " set org.gnome.system.proxy.socks host ''': Resource temporarily unavailable");
      EXPECT_FALSE(guard->holds_snapshot());
    }
    EXPECT_EQ(runner->calls.size(), kApply + 2);
    auto again = sp::apply_system_proxy_settings("linux", sp::SystemProxyKind::Socks5, ep("127.0.0.1", 1), runner);
    EXPECT_TRUE(again);
  }
  {
    RecordingRunner unused;
    auto runner = gnome_runner();
    auto guard = sp::apply_system_proxy_settings("freebsd", sp::SystemProxyKind::Http, ep("127.0.0.1", 1), runner);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "system proxy apply is unavailable on platform 'freebsd'");
    EXPECT_TRUE(runner->calls.empty());
  }
}

TEST(SupervisorBackend, AListenerOnEveryAddressIsReachedThroughTheLoopback) {
  struct Case {
    const char* bound;
    const char* host;
  } cases[] = {{"0.0.0.0", "127.0.0.1"}, {"::", "::1"}, {"127.0.0.2", "127.0.0.2"}};
  if (sp::platform_name() != "linux") GTEST_SKIP() << "the answers are those of gsettings";
  for (const auto& c : cases) {
    auto runner = gnome_runner();
    auto backend = sp::supervisor_backend(runner);
    auto token = backend->apply(corvane::runtime::SystemProxyKind::Socks5, ep(c.bound, 1080));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(runner->since(8), (CommandPlan{gs({"set", "org.gnome.system.proxy", "mode", "manual"}),
                                             gs({"set", "org.gnome.system.proxy.socks", "host", c.host}),
                                             gs({"set", "org.gnome.system.proxy.socks", "port", "1080"})}));
    const auto mark = runner->calls.size();
    ASSERT_TRUE(backend->restore(std::move(*token)));
    EXPECT_EQ(runner->calls.size(), mark + 4);
  }
}

// ---- GNOME for real ------------------------------------------------------------

// Points gsettings at a keyfile in a private folder for the test's length.
class GnomeKeyfile : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"})
      if (const char* v = std::getenv(name)) saved_[name] = v;
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    if (::access(kGs.c_str(), X_OK) != 0) GTEST_SKIP() << kGs << " is not installed";
    if (!sp::run_system_command(kGs, std::vector<std::string>{"get", "org.gnome.system.proxy", "mode"})
             .value_or(sp::CommandOutput{})
             .succeeded())
      GTEST_SKIP() << "the GNOME proxy schemas are not installed";
  }
  void TearDown() override {
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static std::string get(const std::string& schema, const std::string& key) {
    auto out = sp::run_system_command(kGs, std::vector<std::string>{"get", schema, key});
    EXPECT_TRUE(out && out->succeeded());
    std::string text = out ? out->out : std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  static void set(const std::string& schema, const std::string& key, const std::string& value) {
    auto out = sp::run_system_command(kGs, std::vector<std::string>{"set", schema, key, value});
    ASSERT_TRUE(out && out->succeeded()) << schema << " " << key;
  }
  std::map<std::string, std::string> all() {
    std::map<std::string, std::string> m;
    for (const auto& [schema, key] : sp::gnome_proxy_keys())
      m[sp::gnome_value_name(schema, key)] = get(std::string(schema), std::string(key));
    m["autoconfig-url"] = get("org.gnome.system.proxy", "autoconfig-url");
    return m;
  }

  TempDir dir_;
  std::map<std::string, std::string> saved_;
};

TEST_F(GnomeKeyfile, ApplyPointsGnomeAtTheProxyAndRestorePutsEveryKeyBack) {
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 3>> before;
    sp::SystemProxyKind kind;
    tcp::endpoint address;
    std::vector<std::array<std::string, 3>> applied;
  } cases[] = {
      {"defaults",
       {},
       sp::SystemProxyKind::Socks5,
       ep("127.0.0.1", 1080),
       {{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.socks", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.socks", "port", "1080"}}},
      {"a manual proxy of its own",
       {{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'proxy.corp'"},
        {"org.gnome.system.proxy.http", "port", "3128"},
        {"org.gnome.system.proxy.https", "host", "\"it's.corp\""},
        {"org.gnome.system.proxy.https", "port", "3129"},
        {"org.gnome.system.proxy", "ignore-hosts", "['*.corp', 'it\\'s']"}},
       sp::SystemProxyKind::Http,
       ep("::1", 8080),
       {{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'::1'"},
        {"org.gnome.system.proxy.http", "port", "8080"},
        {"org.gnome.system.proxy.https", "host", "'::1'"},
        {"org.gnome.system.proxy.https", "port", "8080"},
        {"org.gnome.system.proxy", "ignore-hosts", "['*.corp', \"it's\"]"}}},
      {"automatic configuration from a PAC file",
       {{"org.gnome.system.proxy", "mode", "'auto'"},
        {"org.gnome.system.proxy", "autoconfig-url", "'http://pac.corp/proxy.pac'"},
        {"org.gnome.system.proxy.socks", "host", "'socks.corp'"},
        {"org.gnome.system.proxy.socks", "port", "1081"}},
       sp::SystemProxyKind::Http,
       ep("127.0.0.1", 3128),
       {{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.socks", "host", "'socks.corp'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [schema, key] : sp::gnome_proxy_keys()) {
      auto out = sp::run_system_command(kGs, std::vector<std::string>{"reset", std::string(schema), std::string(key)});
      ASSERT_TRUE(out && out->succeeded());
    }
    for (const auto& [schema, key, value] : c.before) set(schema, key, value);
    const auto before = all();

    auto guard = sp::apply_system_proxy_settings(c.kind, c.address);
    ASSERT_TRUE(guard) << guard.error();
    for (const auto& [schema, key, value] : c.applied) EXPECT_EQ(get(schema, key), value) << schema << " " << key;
    ASSERT_TRUE(guard->restore());
    EXPECT_EQ(all(), before);
  }
}

TEST_F(GnomeKeyfile, ChangesMadeMeanwhileToOtherKeysSurviveTheRestore) {
  auto guard = sp::apply_system_proxy_settings(sp::SystemProxyKind::Socks5, ep("127.0.0.1", 1080));
  ASSERT_TRUE(guard) << guard.error();
  set("org.gnome.system.proxy", "ignore-hosts", "['intranet']");
  set("org.gnome.system.proxy.http", "host", "'proxy.corp'");
  ASSERT_TRUE(guard->restore());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['intranet']");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
}

TEST_F(GnomeKeyfile, ASchemaThatCannotBeReadChangesNothing) {
  // With the schemas hidden, the first read fails and nothing is written.
  const char* saved = std::getenv("XDG_DATA_DIRS");
  ::setenv("XDG_DATA_DIRS", dir_.path().c_str(), 1);
  auto guard = sp::apply_system_proxy_settings(sp::SystemProxyKind::Http, ep("127.0.0.1", 8080));
  if (saved) {
    ::setenv("XDG_DATA_DIRS", saved, 1);
  } else {
    ::unsetenv("XDG_DATA_DIRS");
  }
  ASSERT_FALSE(guard);
  EXPECT_TRUE(guard.error().starts_with("unable to inspect current system proxy settings: failed to execute '" + kGs +
                                        " get org.gnome.system.proxy mode': exit status 1: "))
      << guard.error();
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_FALSE(fs::exists(dir_.path() / "glib-2.0" / "settings" / "keyfile"));
}

}  // namespace
