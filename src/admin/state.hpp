#pragma once
// What every admin request reads: the running service's handles, the view
// of its configuration in force, and the request itself.

#include "admin/auth.hpp"
#include "admin/response.hpp"
#include "admin/reverse.hpp"
#include "config/compiled.hpp"
#include "metrics/stats.hpp"
#include "routing/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metrics {
class MetricsHub;
}

namespace corvane::admin {

struct ListenerDescription {
  std::string name;
  std::string bind;  // bound address, else the unix socket path, else empty
  std::vector<std::string> protocols;
  std::string mode;  // "standard", "unix" or "transparent"
  std::optional<std::string> capability_status;
  std::optional<std::string> unix_socket_path;
  bool udp_enabled = false;
  std::optional<bool> original_dst_support;
  std::optional<bool> unix_socket_unlink_existing;
};

// One consistent copy of the configuration in force.
struct AdminView {
  std::vector<config::StaticContent> static_content;
  std::vector<ListenerDescription> listeners;
  std::optional<config::PacSettings> pac;
  std::shared_ptr<const routing::Router> router;
  std::uint64_t generation = 0;
};

class AdminViewSource {
public:
  virtual ~AdminViewSource() = default;
  virtual AdminView describe_listeners() const = 0;
  virtual std::uint64_t current_generation() const = 0;
  // The admin section in force, read for every request so that a reload
  // applies its authentication and metrics switch at once. Null: the
  // settings in AdminState hold.
  virtual std::shared_ptr<const config::CompiledAdmin> admin_settings() const { return nullptr; }
};

// Live SOCKS5 UDP associations by the listener that accepted them.
class UdpAssociationCounter {
public:
  virtual ~UdpAssociationCounter() = default;
  virtual std::size_t count_for_listener(std::string_view listener) const = 0;
};

struct AdminState {
  // Authentication and the metrics switch of a server whose view source
  // has no admin section of its own to give.
  std::optional<AdminAuthSettings> auth;
  Clock::time_point started_at = Clock::now();
  std::shared_ptr<metrics::MetricsHub> metrics;
  std::shared_ptr<const std::atomic<bool>> ready;
  std::shared_ptr<const AdminViewSource> view_source;
  std::shared_ptr<const UdpAssociationCounter> udp_registry;
  // The UDP relay's own counters: the levels of /-/udp are read here, not
  // from gauges that only a metrics rendering refreshes.
  std::shared_ptr<const metrics::UdpRelayStats> udp_stats;
  std::shared_ptr<ReverseRegistry> reverse_registry;
  std::shared_ptr<const std::atomic<std::uint64_t>> active_connections;  // null reads as 0
  bool metrics_enabled = true;
};

enum class BodyError { TooLarge, Failed };

// The body of one request, read on demand.
class RequestBody {
public:
  virtual ~RequestBody() = default;
  // The whole body; TooLarge as soon as more than `limit` bytes are seen.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) = 0;
};

struct AdminRequest {
  std::string method;
  std::string target;  // as on the request line
  Headers headers;
  std::unique_ptr<RequestBody> body;  // null: no body
};

// The path of a request target: without the query, "/" when it has none.
std::string_view request_path(std::string_view target) noexcept;

}  // namespace corvane::admin
