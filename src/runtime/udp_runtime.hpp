#pragma once
// The runtime side of SOCKS5 UDP associations: admission into the
// service's association registry against the global and per-listener
// limits, the relay socket and the address the client is told, the task
// that runs one association until it ends, and the shutdown's closing of
// every association. What happens to one datagram (decoding, routing,
// per-target flows) is the datagram relay's, reached through
// UdpAssociationRelay; without one, listeners refuse UDP ASSOCIATE.

#include "runtime/state.hpp"
#include "udp/session.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace corvane::runtime {

// The association record and the relay's interface live with the relay.
using udp::UdpAssociation;
using udp::UdpDatagramSession;
using udp::UdpRespondResult;
using udp::UdpResponseSink;
using udp::UdpSessionContext;

inline constexpr std::uint64_t kPerListenerAssociationLimit = 256;

inline constexpr std::string_view kAssociationLimitExceeded = "association limit exceeded";
inline constexpr std::string_view kPerListenerLimitExceeded = "per-listener association limit exceeded";
inline constexpr std::string_view kClientAddressMismatch = "client address mismatch";
inline constexpr std::string_view kAdvertiseRequired =
    "UDP relay requires explicit advertise address when bind is unspecified and client is not loopback";
inline constexpr std::string_view kLoopbackRelayForRemoteClient =
    "UDP relay address is a loopback address but the client is not on loopback";
inline constexpr std::string_view kRelayUnavailable = "UDP relay is not available";

struct UdpRegistryEntry {
  std::shared_ptr<UdpAssociation> association;
  core::CancellationToken token;  // the association's own, a root
};

// Clears the active mark and, if this call cleared it, cancels the token.
void close_association(const UdpRegistryEntry& entry);

// The service's table of live associations. Its lock is never held across
// a suspension point, so admission, counting and removal are each one step.
class UdpRegistry {
public:
  explicit UdpRegistry(std::uint64_t global_limit, std::uint64_t per_listener_limit = kPerListenerAssociationLimit)
      : global_limit_(global_limit), per_listener_limit_(per_listener_limit) {}

  // Admits a new association of `listener`: refused when the registry holds
  // as many as the global limit, or the listener as many as its limit (its
  // own `max_associations`, never more than the registry's per-listener
  // limit).
  std::expected<UdpRegistryEntry, server::UdpRelayError> admit(
      std::string listener, std::optional<core::tcp::endpoint> control_peer, protocol::Identity identity,
      server::AssociationValue value, std::uint64_t listener_limit = kPerListenerAssociationLimit);
  void remove(std::uint64_t id);
  std::size_t count() const;
  std::size_t count_for_listener(std::string_view listener) const;
  // Shutdown: empties the table, then closes every association it held.
  void close_all();

  // Associations that ran and ended, for the give-back of freed memory.
  void count_ended() noexcept { ended_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t ended() const noexcept { return ended_.load(std::memory_order_relaxed); }

  std::uint64_t global_limit() const noexcept { return global_limit_; }

private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, UdpRegistryEntry> entries_;
  std::uint64_t global_limit_;
  std::uint64_t per_listener_limit_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> ended_{0};
};

class RuntimeUdpAssociateFactory final : public server::UdpAssociateFactory {
public:
  RuntimeUdpAssociateFactory(std::string listener, config::CompiledUdpListener settings,
                             std::shared_ptr<const routing::RouteResolver> resolver,
                             std::shared_ptr<UdpAssociationRelay> relay, std::shared_ptr<UdpRegistry> registry,
                             std::shared_ptr<metrics::UdpRelayStats> stats, core::TaskTracker tracker)
      : listener_(std::move(listener)),
        settings_(std::move(settings)),
        resolver_(std::move(resolver)),
        relay_(std::move(relay)),
        registry_(std::move(registry)),
        stats_(std::move(stats)),
        tracker_(std::move(tracker)) {}

  // The standalone kestal mode has no relay socket of its own: its clients
  // reach UDP through associations, as SOCKS5 clients do.
  bool is_udp_enabled() const override {
    return relay_ != nullptr && registry_ != nullptr && settings_.enabled &&
           (settings_.mode == config::UdpMode::Socks5UdpAssociate ||
            settings_.mode == config::UdpMode::StandaloneKestalUdp);
  }
  // Admits, binds the relay socket, works out the address to advertise and
  // starts the association's task in the association tracker.
  core::awaitable<std::expected<server::UdpAssociationHandle, server::UdpRelayError>> start_udp_association(
      std::string listener, std::optional<core::tcp::endpoint> peer, protocol::Identity identity,
      server::AssociationValue value) override;
  // Live associations of the whole service.
  std::size_t count_udp_associations() const { return registry_ ? registry_->count() : 0; }

private:
  std::string listener_;
  config::CompiledUdpListener settings_;
  std::shared_ptr<const routing::RouteResolver> resolver_;
  std::shared_ptr<UdpAssociationRelay> relay_;
  std::shared_ptr<UdpRegistry> registry_;
  std::shared_ptr<metrics::UdpRelayStats> stats_;
  core::TaskTracker tracker_;
};

// The address the client is told: the advertise address with the relay's
// port; else the relay's own address; else, for a relay on an unspecified
// address, the loopback address of its family when the client is on
// loopback. Otherwise none (the caller refuses with kAdvertiseRequired),
// and none as well for a loopback address told to a client elsewhere.
std::optional<boost::asio::ip::udp::endpoint> advertised_relay_address(
    const boost::asio::ip::udp::endpoint& relay, const std::optional<core::IpAddr>& advertise,
    const std::optional<core::tcp::endpoint>& control_peer);

}  // namespace corvane::runtime
