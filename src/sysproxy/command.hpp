#pragma once
// Planned commands and the runner that starts them. Every change to the
// desktop's proxy settings is a list of program runs, planned first and then
// run one at a time; the runner is handed in so that plans can be checked
// without touching the machine.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::sysproxy {

// One program run. `program` is an absolute path: nothing is looked up on
// PATH. Each argument reaches the program as exactly one argument.
struct SystemCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const SystemCommand&) const = default;
};

using CommandPlan = std::vector<SystemCommand>;

// What a finished command left behind.
struct CommandOutput {
  std::optional<int> exit_code;  // absent when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;

  bool succeeded() const noexcept { return exit_code && *exit_code == 0; }
};

class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  // Runs the program to its end; the error is the reason it could not be
  // started or waited for.
  virtual std::expected<CommandOutput, std::string> run(const std::string& program,
                                                        std::span<const std::string> args) = 0;
};

// Starts `program` directly (no shell), with an empty standard input and the
// process's environment, and collects both outputs in memory.
std::expected<CommandOutput, std::string> run_system_command(const std::string& program,
                                                             std::span<const std::string> args);

// The runner over run_system_command; one shared instance.
std::shared_ptr<CommandRunner> system_command_runner();

// "program arg arg ...", nothing quoted: for messages only.
std::string display_text(const SystemCommand& command);

// Why a finished command counts as failed: its status and standard error.
std::string failure_detail(const CommandOutput& output);

enum class PlanMode { Apply, Restore };

// Runs the commands in order and stops at the first that cannot be run or
// ends unsuccessfully: "failed to execute '{command}': {reason}" when
// applying, "failed to restore '{command}': {reason}" when restoring.
std::expected<void, std::string> run_command_plan(const CommandPlan& plan, CommandRunner& runner,
                                                  PlanMode mode = PlanMode::Apply);

// Runs one reading command; its standard output, or the apply-mode failure
// text when it cannot be run or fails.
std::expected<std::string, std::string> read_command_output(const SystemCommand& command, CommandRunner& runner);

// The command line CreateProcess takes, quoted so that CommandLineToArgvW
// gives back exactly `program` and `args`.
std::string windows_command_line(const std::string& program, std::span<const std::string> args);

}  // namespace corvane::sysproxy
