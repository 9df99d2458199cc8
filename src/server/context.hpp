#pragma once
// What a served connection needs besides its byte stream: the listener's
// settings, the route resolver, the shared hop registry and the seams of the
// subsystems that plug in later (metrics, UDP associations).

#include "core/cancel.hpp"
#include "core/hop.hpp"
#include "core/protocol.hpp"
#include "core/target_addr.hpp"
#include "log/log.hpp"
#include "metrics/stats.hpp"
#include "protocol/inbound_auth.hpp"
#include "routing/router.hpp"
#include "server/failure.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::metrics {
class MetricsHub;
}

namespace corvane::core {
class CancelScope;
}

namespace corvane::server {

struct ShadowsocksListenerSettings;  // server/shadowsocks.hpp
struct SsrListenerSettings;          // server/ssr.hpp
struct TrojanListenerSettings;       // server/trojan.hpp

// The listener settings serving reads. The supervisor fills one per
// listener from its compiled record and shares it with every connection.
struct ListenerServeSettings {
  std::string name;
  std::vector<core::ListenerProtocol> protocols;  // configuration order
  // Null: the listener takes every client.
  std::shared_ptr<const protocol::ListenerCredentials> credentials;
  // The listener's reuse table; only with credentials.
  std::shared_ptr<protocol::AuthReuseStore> auth_reuse;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::optional<core::TargetAddr> fixed_target;
  std::optional<std::string> local_bind;
  bool transparent = false;
  // Shadowsocks listeners only.
  std::shared_ptr<const ShadowsocksListenerSettings> shadowsocks;
  // ShadowsocksR compatibility listeners only.
  std::shared_ptr<const SsrListenerSettings> ssr;
  // Trojan listeners only.
  std::shared_ptr<const TrojanListenerSettings> trojan;
};

// The connection metrics serving reports to. Every operation is an atomic
// update that cannot fail; this base records nothing.
class ConnectionMetrics {
public:
  virtual ~ConnectionMetrics() = default;
  // The active-connections gauge goes up by one.
  virtual void record_connection_opened() {}
  // Counts the record (total, failures, bytes) and lowers the gauge.
  virtual void record_connection_completed(const ConnectionSummary&) {}
  // Lowers the gauge of a connection dropped before its record was made
  // (cancelled by the runtime), counting nothing else.
  virtual void record_connection_abandoned() {}
  virtual void record_auth_failure() {}
  virtual void record_route_decision(std::string_view /*rule*/, std::string_view /*action*/,
                                     std::string_view /*outcome*/) {}
  virtual void record_upstream_open(std::string_view /*protocol*/, std::string_view /*outcome*/) {}
  virtual void record_upstream_open_failure(std::string_view /*protocol*/, std::string_view /*reason*/) {}
};

// The Shadowsocks counters shared by the inbound path, the hop and the
// metrics renderer: seven for TCP, then seven for UDP.
using ShadowsocksTcpStats = metrics::ShadowsocksStats;

// The connection events of a service's metrics hub.
std::shared_ptr<ConnectionMetrics> hub_connection_metrics(std::shared_ptr<metrics::MetricsHub> hub);

// Lowers a count by one unless it is already zero.
void saturating_decrement(std::atomic<std::uint64_t>& count) noexcept;

// ---- UDP associations ----

struct UdpRelayError {
  std::string text;  // display text
};

struct UdpAssociationHandle {
  core::tcp::endpoint relay_addr;  // where the client sends its datagrams
  std::uint64_t id = 0;
  core::CancellationToken token;  // shared with the association's task
};

// Opaque per-connection value the runtime hands to its own factory.
using AssociationValue = std::shared_ptr<void>;

class UdpAssociateFactory {
public:
  virtual ~UdpAssociateFactory() = default;
  virtual bool is_udp_enabled() const = 0;
  virtual core::awaitable<std::expected<UdpAssociationHandle, UdpRelayError>> start_udp_association(
      std::string listener, std::optional<core::tcp::endpoint> peer, protocol::Identity identity,
      AssociationValue value) = 0;
};

// Until the UDP relay lands: every listener refuses UDP ASSOCIATE.
class UnsupportedUdpAssociateFactory final : public UdpAssociateFactory {
public:
  bool is_udp_enabled() const override { return false; }
  core::awaitable<std::expected<UdpAssociationHandle, UdpRelayError>> start_udp_association(
      std::string, std::optional<core::tcp::endpoint>, protocol::Identity, AssociationValue) override;
};

// ---- the per-connection context ----

struct ServeContext {
  std::shared_ptr<const ListenerServeSettings> listener;  // never null
  std::optional<core::tcp::endpoint> peer;
  AssociationValue association;
  std::shared_ptr<const routing::RouteResolver> resolver;  // never null
  // The service's registry, built once; every upstream open goes through it.
  std::shared_ptr<const core::HopRegistry> hops;           // never null
  std::shared_ptr<ConnectionMetrics> metrics;              // optional
  std::shared_ptr<UdpAssociateFactory> udp;                // optional
  std::shared_ptr<ShadowsocksTcpStats> shadowsocks_stats;  // optional
  // "conn{id=7 peer=...}:", written before every event of this connection;
  // empty when the caller names no connection.
  log::Context log;
  // The connection task's own scope, set only where serve_connection runs on
  // the task's own coroutine (not on a parallel group's branch): its
  // deadlines then cut waits short without racing a timer.
  core::CancelScope* scope = nullptr;

  std::optional<core::IpAddr> client_ip() const {
    if (!peer) return std::nullopt;
    return peer->address();
  }
  // The listener's authentication for this client.
  protocol::InboundAuth inbound_auth() const;
};

}  // namespace corvane::server
