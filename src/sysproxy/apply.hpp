#pragma once
// Pointing the desktop's proxy settings at a local proxy and putting the
// earlier settings back.

#include "sysproxy/backends.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sysproxy {

enum class SystemProxyKind : unsigned char { Http, Socks5 };

// "windows", "linux", "macos", or the name of another system, fixed at build
// time.
std::string_view platform_name() noexcept;
bool platform_supports_apply(std::string_view platform) noexcept;

// The settings in force, read from the platform's own settings. The error
// begins "unable to inspect current system proxy settings: ".
std::expected<SystemProxySettings, std::string> inspect_system_proxy(std::string_view platform, CommandRunner& runner);

// Keeps the settings as they were, of those that `plan` writes: a restore
// puts back only these, so changes made meanwhile to the others stay.
SystemProxySnapshot capture_snapshot(std::string_view platform, const SystemProxySettings& settings,
                                     const CommandPlan& plan);

// The plan that sets the given proxies; for macOS one run per service.
CommandPlan build_apply_plan(std::string_view platform, const std::vector<std::string>& services, const OptText& http,
                             const OptText& https, const OptText& socks, const OptText& bypass);
CommandPlan build_restore_plan(const SystemProxySnapshot& snapshot);

std::expected<void, std::string> restore_system_proxy(const SystemProxySnapshot& snapshot, CommandRunner& runner);

// The guard of one successful apply: restores the earlier settings on
// restore() or, when that never ran, at its end. One owner, never copied.
// While a guard holds its snapshot, another apply in this process is refused.
class AppliedSystemProxy {
public:
  AppliedSystemProxy(AppliedSystemProxy&& other) noexcept;
  AppliedSystemProxy& operator=(AppliedSystemProxy&&) = delete;
  AppliedSystemProxy(const AppliedSystemProxy&) = delete;
  ~AppliedSystemProxy();

  // Runs the restore once, through the runner the apply used; the guard is
  // empty afterwards whatever the outcome, and a later call does nothing.
  std::expected<void, std::string> restore();
  bool holds_snapshot() const noexcept { return snapshot_.has_value(); }
  const std::optional<SystemProxySnapshot>& snapshot() const noexcept { return snapshot_; }

private:
  friend std::expected<AppliedSystemProxy, std::string> apply_system_proxy_settings(
      std::string_view, SystemProxyKind, const boost::asio::ip::tcp::endpoint&, std::shared_ptr<CommandRunner>);
  AppliedSystemProxy(SystemProxySnapshot snapshot, std::shared_ptr<CommandRunner> runner) noexcept;

  std::optional<SystemProxySnapshot> snapshot_;
  std::shared_ptr<CommandRunner> runner_;
};

// Reads the settings in force, runs the platform's plan for `kind` at
// `address` and hands back the guard. A command that cannot be run or fails
// rolls the whole restore plan back before the error is returned:
// "{error}" or "{error}; rollback failed: {rollback error}".
std::expected<AppliedSystemProxy, std::string> apply_system_proxy_settings(
    std::string_view platform, SystemProxyKind kind, const boost::asio::ip::tcp::endpoint& address,
    std::shared_ptr<CommandRunner> runner);
inline std::expected<AppliedSystemProxy, std::string> apply_system_proxy_settings(
    SystemProxyKind kind, const boost::asio::ip::tcp::endpoint& address,
    std::shared_ptr<CommandRunner> runner = system_command_runner()) {
  return apply_system_proxy_settings(platform_name(), kind, address, std::move(runner));
}

inline constexpr std::string_view kAlreadyAppliedText =
    "a system proxy applied by this process is still in force; restore it first";

}  // namespace corvane::sysproxy
