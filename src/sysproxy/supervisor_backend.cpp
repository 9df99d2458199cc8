#include "sysproxy/supervisor_backend.hpp"

#include "runtime/state.hpp"
#include "sysproxy/apply.hpp"

namespace corvane::sysproxy {

namespace {

namespace ip = boost::asio::ip;

// A listener bound to every address is reached through the loopback of its
// family: a wildcard is no address a browser can connect to.
ip::tcp::endpoint reachable(const ip::tcp::endpoint& bound) {
  const auto a = bound.address();
  if (!a.is_unspecified()) return bound;
  if (a.is_v4()) return {ip::address_v4::loopback(), bound.port()};
  return {ip::address_v6::loopback(), bound.port()};
}

class Backend final : public runtime::SystemProxy {
public:
  explicit Backend(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  std::expected<std::shared_ptr<void>, std::string> apply(runtime::SystemProxyKind kind,
                                                          const ip::tcp::endpoint& target) override {
    const auto k = kind == runtime::SystemProxyKind::Socks5 ? SystemProxyKind::Socks5 : SystemProxyKind::Http;
    auto guard = apply_system_proxy_settings(platform_name(), k, reachable(target), runner_);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return std::make_shared<AppliedSystemProxy>(std::move(*guard));
  }

  std::expected<void, std::string> restore(std::shared_ptr<void> applied) override {
    if (!applied) return {};
    return static_cast<AppliedSystemProxy*>(applied.get())->restore();
  }

private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::shared_ptr<runtime::SystemProxy> supervisor_backend() { return supervisor_backend(system_command_runner()); }

std::shared_ptr<runtime::SystemProxy> supervisor_backend(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<Backend>(std::move(runner));
}

}  // namespace corvane::sysproxy
