#pragma once
// What the runtime hands to other subsystems: the listener topology for the
// admin server, the route policy of reverse clients, the start options of
// the command-line compatible front end.

#include "runtime/state.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::runtime {

enum class OriginalDstSupport : std::uint8_t { Unsupported, Supported };

struct ListenerTopologyEntry {
  std::string name;
  std::string bind;
  std::string bound;
  std::vector<std::string> protocols;
  std::string mode;  // "standard", "unix" or "transparent"
  std::optional<std::string> capability_status;
  std::optional<OriginalDstSupport> original_dst_support;
  std::optional<std::string> unix_socket_path;
  bool unix_socket_unlink_existing = false;
  bool udp = false;
};

struct ListenerTopology {
  std::vector<ListenerTopologyEntry> listeners;
  std::shared_ptr<const routing::Router> router;
  std::uint64_t generation = 0;
  std::optional<config::PacSettings> pac;
  std::vector<config::StaticContent> static_content;
};

// Reads the admin view current at each call.
class AdminViewProvider {
public:
  explicit AdminViewProvider(std::shared_ptr<RuntimeState> state) : state_(std::move(state)) {}
  ListenerTopology describe_listeners() const;
  std::uint64_t current_generation() const;

private:
  std::shared_ptr<RuntimeState> state_;
};

// Asked by a reverse client before it connects its target, so reverse
// traffic obeys the same rules as client traffic.
struct ReverseRoutePolicy {
  std::optional<boost::asio::ip::tcp::endpoint> source;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::shared_ptr<routing::RouterCell> router;
  std::string name;
};
std::expected<std::pair<std::string, std::uint16_t>, std::string> check_reverse_route(const ReverseRoutePolicy& p);

bool ssh_insecure_host_keys_from_env();
CompatStartOptions new_auth_reuse_cache(std::uint64_t auth_timeout_seconds, bool system_proxy,
                                        bool ssh_insecure_host_keys);

}  // namespace corvane::runtime
