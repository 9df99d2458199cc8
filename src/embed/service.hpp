#pragma once
// One running proxy service inside the host process: started on a thread of
// its own, read through its shared state, reloaded, and stopped.

#include "config/compiled.hpp"
#include "core/thread_stack.hpp"
#include "embed/error.hpp"
#include "runtime/state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::embed {

// The name of every service thread. Linux keeps at most 15 bytes of a
// thread name, so the kernel sees its first 15 characters.
inline constexpr std::string_view kServiceThreadName = "corvane-embed-run";

struct BoundAddresses {
  std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>> listeners;
  std::optional<boost::asio::ip::tcp::endpoint> admin;
};

struct ListenerStatus {
  std::string name;
  std::string bind;
  std::vector<std::string> protocols;
  boost::asio::ip::tcp::endpoint local_addr;
  bool udp_enabled = false;
};

struct ServiceStatus {
  std::vector<ListenerStatus> listeners;
  std::uint64_t generation = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t listener_count = 0;
  std::uint64_t udp_associations_active = 0;
  std::uint64_t upstream_count = 0;
  bool readiness = false;
};

struct ServiceReloadOutcome {
  std::uint64_t generation = 0;
  std::uint64_t upstreams = 0;
};

// How the service's run ended, written by its thread before the thread ends
// and read only after joining it.
struct ServiceEnd {
  std::optional<EmbedError> error;
};

class EmbeddedService {
public:
  EmbeddedService(core::SizedThread thread, std::shared_ptr<ServiceEnd> end,
                  std::shared_ptr<runtime::RuntimeState> state, core::CancellationToken shutdown)
      : thread_(std::move(thread)), end_(std::move(end)), state_(std::move(state)), shutdown_(std::move(shutdown)) {}
  EmbeddedService(const EmbeddedService&) = delete;
  EmbeddedService& operator=(const EmbeddedService&) = delete;
  // Stops the service if nobody did; returns once its thread has ended. A
  // failure of the run is dropped here: whoever wants it calls shutdown().
  ~EmbeddedService() { (void)shutdown(); }

  BoundAddresses bound_addresses() const;
  ServiceStatus status() const;
  // The service's metrics in the Prometheus text exposition format.
  std::string metrics_text() const;
  std::expected<ServiceReloadOutcome, EmbedError> reload_toml(std::string_view text);
  // Cancels the service, waits for its thread and returns how the run ended:
  // the Shutdown kind when it failed while stopping (an applied system proxy
  // that could not be restored), the Runtime kind when it had failed on its
  // own before. The error is reported once; a repeated call succeeds.
  [[nodiscard]] std::expected<void, EmbedError> shutdown();
  // As shutdown(), without the drain: open connections are cut at once.
  [[nodiscard]] std::expected<void, EmbedError> shutdown_without_drain();

  const std::shared_ptr<runtime::RuntimeState>& state() const noexcept { return state_; }

private:
  std::expected<void, EmbedError> stop(bool drain);

  core::SizedThread thread_;
  std::shared_ptr<ServiceEnd> end_;
  std::shared_ptr<runtime::RuntimeState> state_;
  std::optional<core::CancellationToken> shutdown_;
  std::mutex reload_lock_;
  std::mutex shutdown_lock_;  // one stop at a time: a second caller waits for the first
};

// Builds the state on the calling thread, runs the service on its own
// thread and blocks until it is ready. A start-up failure (a bind error, a
// bad certificate) is returned as soon as the service reports it.
std::expected<std::unique_ptr<EmbeddedService>, EmbedError> start_service(
    config::CompiledConfig config, std::optional<runtime::CompatStartOptions> compat);

// For the process's exit: every running service is stopped without its
// drain, and so is every service that starts from now on. Returns at once.
void stop_services_for_exit() noexcept;
// Services whose thread has not finished yet.
std::size_t running_services() noexcept;

}  // namespace corvane::embed
