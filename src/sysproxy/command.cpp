#include "sysproxy/command.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace corvane::sysproxy {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

#if !defined(_WIN32)

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
#else
  if (::pipe(fds) != 0) return std::unexpected(errno_text(errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  for (int fd : fds)
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return p;
#endif
}

// The child starts with no signal blocked and SIGPIPE at its default,
// whatever the calling thread has set.
struct SpawnAttr {
  posix_spawnattr_t attr;
  bool made = false;
  bool ok = false;
  SpawnAttr() {
    if (posix_spawnattr_init(&attr) != 0) return;
    made = true;
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Only the three descriptors the file actions set up reach the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    ok = posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &pipe) == 0 &&
         posix_spawnattr_setflags(&attr, flags) == 0;
  }
  ~SpawnAttr() {
    if (made) posix_spawnattr_destroy(&attr);
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ok = false;
  FileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// Reads both pipes to their ends without letting either fill up.
std::expected<void, std::string> drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  char buf[4096];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out_fd.get() >= 0) {
      fds[n] = {out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd.get() >= 0) {
      fds[n] = {err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(errno_text(errno));
      }
      if (got == 0) {
        owners[i]->reset();
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  return {};
}

#endif

class SystemRunner final : public CommandRunner {
public:
  std::expected<CommandOutput, std::string> run(const std::string& program,
                                                std::span<const std::string> args) override {
    return run_system_command(program, args);
  }
};

}  // namespace

std::expected<CommandOutput, std::string> run_system_command(const std::string& program,
                                                             std::span<const std::string> args) {
#if defined(_WIN32)
  (void)program;
  (void)args;
  return std::unexpected(std::string("starting programs is not built for this platform"));
#else
  // A relative name would be resolved against whatever the working folder is.
  if (program.empty() || program.front() != '/')
    return std::unexpected(fmt::format("program path is not absolute: {}", program));
  if (program.find('\0') != std::string::npos) return std::unexpected(std::string("program path contains a NUL byte"));
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("argument contains a NUL byte"));

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return std::unexpected(errno_text(errno));
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  FileActions fa;
  if (!fa.ok) return std::unexpected(std::string("cannot prepare the child's descriptors"));
  if (posix_spawn_file_actions_adddup2(&fa.actions, null_in.get(), 0) != 0 ||
      posix_spawn_file_actions_adddup2(&fa.actions, out_pipe->write.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(&fa.actions, err_pipe->write.get(), 2) != 0)
    return std::unexpected(std::string("cannot prepare the child's descriptors"));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets of the running service must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
#endif

  SpawnAttr sa;
  if (!sa.ok) return std::unexpected(std::string("cannot prepare the child's signal settings"));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: no PATH search.
  int rc = posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_text(rc));
  out_pipe->write.reset();
  err_pipe->write.reset();
  null_in.reset();

  CommandOutput output;
  auto drained = drain(out_pipe->read, err_pipe->read, output.out, output.err);
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  if (!drained) return std::unexpected(drained.error());
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
#endif
}

std::shared_ptr<CommandRunner> system_command_runner() {
  static const std::shared_ptr<CommandRunner> runner = std::make_shared<SystemRunner>();
  return runner;
}

std::string display_text(const SystemCommand& command) {
  std::string text = command.program;
  for (const auto& a : command.args) {
    text += ' ';
    text += a;
  }
  return text;
}

std::string failure_detail(const CommandOutput& output) {
  std::string detail = output.exit_code ? fmt::format("exit status {}", *output.exit_code)
                                        : fmt::format("terminated by signal {}", output.signal);
  std::string err = core::utf8_lossy(output.err);
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
  if (!err.empty()) detail += ": " + err;
  return detail;
}

std::expected<void, std::string> run_command_plan(const CommandPlan& plan, CommandRunner& runner, PlanMode mode) {
  const char* verb = mode == PlanMode::Apply ? "failed to execute" : "failed to restore";
  for (const auto& command : plan) {
    auto ran = runner.run(command.program, command.args);
    if (!ran) return std::unexpected(fmt::format("{} '{}': {}", verb, display_text(command), ran.error()));
    if (!ran->succeeded())
      return std::unexpected(fmt::format("{} '{}': {}", verb, display_text(command), failure_detail(*ran)));
  }
  return {};
}

std::expected<std::string, std::string> read_command_output(const SystemCommand& command, CommandRunner& runner) {
  auto ran = runner.run(command.program, command.args);
  if (!ran) return std::unexpected(fmt::format("failed to execute '{}': {}", display_text(command), ran.error()));
  if (!ran->succeeded())
    return std::unexpected(fmt::format("failed to execute '{}': {}", display_text(command), failure_detail(*ran)));
  return std::move(ran->out);
}

namespace {

// One argument after the program: quoted when it holds a blank or a quote,
// or is empty; backslashes are doubled only where a quote follows them.
void append_windows_arg(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::string& program, std::span<const std::string> args) {
  // The program name is read up to the next quote with no escapes at all.
  std::string line = '"' + program + '"';
  for (const auto& a : args) {
    line += ' ';
    append_windows_arg(line, a);
  }
  return line;
}

}  // namespace corvane::sysproxy
