#include "sysproxy/apply.hpp"

#include "core/target_addr.hpp"

#include <fmt/format.h>

#include <atomic>

namespace corvane::sysproxy {

namespace {

constexpr std::string_view kInspectFailed = "unable to inspect current system proxy settings";

// Set from the start of an apply until its guard has restored: two guards
// over the same settings would each put back what the other had set.
std::atomic<bool> g_in_force{false};

class InForce {
public:
  static std::optional<InForce> reserve() {
    bool expected = false;
    if (!g_in_force.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return InForce();
  }
  InForce(InForce&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ~InForce() {
    if (held_) g_in_force.store(false, std::memory_order_release);
  }
  void keep() noexcept { held_ = false; }

private:
  InForce() = default;
  bool held_ = true;
};

}  // namespace

std::string_view platform_name() noexcept {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

bool platform_supports_apply(std::string_view platform) noexcept {
  return platform == "windows" || platform == "linux" || platform == "macos";
}

std::expected<SystemProxySettings, std::string> inspect_system_proxy(std::string_view platform, CommandRunner& runner) {
  std::expected<SystemProxySettings, std::string> read = SystemProxySettings{};
  if (platform == "windows") {
    read = inspect_windows_proxy(runner);
  } else if (platform == "linux") {
    read = inspect_gnome_proxy(runner);
  } else if (platform == "macos") {
    read = inspect_macos_proxy(runner);
  }
  if (!read) return std::unexpected(fmt::format("{}: {}", kInspectFailed, read.error()));
  return read;
}

SystemProxySnapshot capture_snapshot(std::string_view platform, const SystemProxySettings& settings,
                                     const CommandPlan& plan) {
  SystemProxySnapshot snapshot{std::string(platform), settings.services, {}, settings.value_types};
  for (const auto& command : plan) {
    std::vector<std::string> names = platform == "windows" ? windows_written_settings(command)
                                     : platform == "linux" ? gnome_written_settings(command)
                                     : platform == "macos" ? macos_written_settings(command)
                                                           : std::vector<std::string>{};
    for (auto& name : names)
      if (auto it = settings.raw_values.find(name); it != settings.raw_values.end()) snapshot.raw_values.insert(*it);
  }
  return snapshot;
}

CommandPlan build_apply_plan(std::string_view platform, const std::vector<std::string>& services, const OptText& http,
                             const OptText& https, const OptText& socks, const OptText& bypass) {
  if (platform == "windows") return windows_proxy_commands(http, https, socks, bypass);
  if (platform == "linux") return gnome_proxy_commands(http, https, socks, bypass);
  if (platform == "macos") {
    CommandPlan plan;
    for (const auto& service : services) {
      CommandPlan one = macos_proxy_commands(service, http, https, socks, bypass);
      plan.insert(plan.end(), one.begin(), one.end());
    }
    return plan;
  }
  return {};
}

CommandPlan build_restore_plan(const SystemProxySnapshot& snapshot) {
  if (snapshot.platform == "windows") return windows_restore_plan(snapshot);
  if (snapshot.platform == "linux") return gnome_restore_plan(snapshot);
  if (snapshot.platform == "macos") return macos_restore_plan(snapshot);
  return {};
}

std::expected<void, std::string> restore_system_proxy(const SystemProxySnapshot& snapshot, CommandRunner& runner) {
  return run_command_plan(build_restore_plan(snapshot), runner, PlanMode::Restore);
}

AppliedSystemProxy::AppliedSystemProxy(SystemProxySnapshot snapshot, std::shared_ptr<CommandRunner> runner) noexcept
    : snapshot_(std::move(snapshot)), runner_(std::move(runner)) {}

AppliedSystemProxy::AppliedSystemProxy(AppliedSystemProxy&& other) noexcept
    : snapshot_(std::move(other.snapshot_)), runner_(std::move(other.runner_)) {
  other.snapshot_.reset();
}

AppliedSystemProxy::~AppliedSystemProxy() { (void)restore(); }

std::expected<void, std::string> AppliedSystemProxy::restore() {
  if (!snapshot_) return {};
  const SystemProxySnapshot snapshot = std::move(*snapshot_);
  snapshot_.reset();
  auto restored = restore_system_proxy(snapshot, *runner_);
  runner_.reset();
  g_in_force.store(false, std::memory_order_release);
  return restored;
}

std::expected<AppliedSystemProxy, std::string> apply_system_proxy_settings(
    std::string_view platform, SystemProxyKind kind, const boost::asio::ip::tcp::endpoint& address,
    std::shared_ptr<CommandRunner> runner) {
  if (!platform_supports_apply(platform))
    return std::unexpected(fmt::format("system proxy apply is unavailable on platform '{}'", platform));
  auto in_force = InForce::reserve();
  if (!in_force) return std::unexpected(std::string(kAlreadyAppliedText));
  auto settings = inspect_system_proxy(platform, *runner);
  if (!settings) return std::unexpected(std::move(settings.error()));

  const std::string text = core::fmt_endpoint(address);
  OptText http, https, socks;
  if (kind == SystemProxyKind::Http) {
    http = text;
    https = text;
  } else {
    socks = text;
  }
  const CommandPlan plan = build_apply_plan(platform, settings->services, http, https, socks, std::nullopt);
  SystemProxySnapshot snapshot = capture_snapshot(platform, *settings, plan);
  auto applied = run_command_plan(plan, *runner, PlanMode::Apply);
  if (!applied) {
    auto rolled_back = restore_system_proxy(snapshot, *runner);
    if (!rolled_back)
      return std::unexpected(fmt::format("{}; rollback failed: {}", applied.error(), rolled_back.error()));
    return std::unexpected(std::move(applied.error()));
  }
  in_force->keep();
  return AppliedSystemProxy(std::move(snapshot), std::move(runner));
}

}  // namespace corvane::sysproxy
