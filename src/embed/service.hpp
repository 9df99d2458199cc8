#pragma once
// One running proxy service inside the host process: started on a thread of
// its own, read through its shared state, reloaded, and stopped.

#include "config/compiled.hpp"
#include "embed/error.hpp"
#include "runtime/state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

class EmbeddedService {
public:
  EmbeddedService(std::thread thread, std::shared_ptr<runtime::RuntimeState> state, core::CancellationToken shutdown)
      : thread_(std::move(thread)), state_(std::move(state)), shutdown_(std::move(shutdown)) {}
  EmbeddedService(const EmbeddedService&) = delete;
  EmbeddedService& operator=(const EmbeddedService&) = delete;
  // Stops the service if nobody did; returns once its thread has ended.
  ~EmbeddedService() { shutdown(); }

  BoundAddresses bound_addresses() const;
  ServiceStatus status() const;
  // The service's metrics in the Prometheus text exposition format.
  std::string metrics_text() const;
  std::expected<ServiceReloadOutcome, EmbedError> reload_toml(std::string_view text);
  // Cancels the service and waits for its thread; harmless when repeated.
  void shutdown();

  const std::shared_ptr<runtime::RuntimeState>& state() const noexcept { return state_; }

private:
  std::thread thread_;
  std::shared_ptr<runtime::RuntimeState> state_;
  std::optional<core::CancellationToken> shutdown_;
  std::mutex reload_lock_;
};

// Builds the state on the calling thread, runs the service on its own
// thread and blocks until it is ready. A start-up failure (a bind error, a
// bad certificate) is returned as soon as the service reports it.
std::expected<std::unique_ptr<EmbeddedService>, EmbedError> start_service(
    config::CompiledConfig config, std::optional<runtime::CompatStartOptions> compat);

}  // namespace corvane::embed
