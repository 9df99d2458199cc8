#pragma once
// What a SOCKS5 UDP association shares with its datagram relay: the
// association record, the sink for the targets' answers, the session's
// context and the relay's interface. The runtime admits and runs the
// associations (runtime/udp_runtime); the relay behind this interface
// handles their datagrams.

#include "config/compiled.hpp"
#include "core/cancel.hpp"
#include "core/target_addr.hpp"
#include "core/task_tracker.hpp"
#include "metrics/stats.hpp"
#include "protocol/inbound_auth.hpp"
#include "routing/router.hpp"
#include "server/context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::udp {

using Clock = std::chrono::steady_clock;

// One association, shared by its registry entry and its task.
struct UdpAssociation {
  protocol::Identity identity;
  std::string listener;
  Clock::time_point created = Clock::now();
  std::optional<core::tcp::endpoint> control_peer;
  std::uint64_t id = 0;
  server::AssociationValue connection_value;
  std::atomic<bool> active{true};  // cleared once, by whoever closes it first

  void touch();
  Clock::time_point last_activity() const;
  // The first accepted datagram's source.
  std::optional<boost::asio::ip::udp::endpoint> client() const;
  // Pinning: an unset client address becomes `source`; a different one is
  // refused.
  bool check_client_pin(const boost::asio::ip::udp::endpoint& source);
  void set_client_if_unset(const boost::asio::ip::udp::endpoint& source);

private:
  mutable std::mutex mutex_;
  Clock::time_point last_activity_ = created;
  std::optional<boost::asio::ip::udp::endpoint> client_;
};

enum class UdpRespondResult : std::uint8_t { Sent, Full, Closed };

// Hands a flow's answer (its target and payload) to the association, which
// sends it to the client. Never waits: Full when the association's queue
// of 256 answers is full, Closed once the association has ended.
using UdpResponseSink = std::function<UdpRespondResult(core::TargetAddr target, std::vector<std::uint8_t> payload)>;

struct UdpSessionContext {
  std::shared_ptr<UdpAssociation> association;
  config::CompiledUdpListener settings;
  std::shared_ptr<const routing::RouteResolver> resolver;
  std::shared_ptr<metrics::UdpRelayStats> stats;
  core::CancellationToken token;
  UdpResponseSink respond;
  // Counts the tasks of the session's flows (pumps, upstream control
  // connections) while they run; the association's tracker, so that the
  // shutdown's wait for the associations covers them too.
  core::TaskTracker tasks;
};

// The datagram handling of one association: its flow table and their pumps.
class UdpDatagramSession {
public:
  virtual ~UdpDatagramSession() = default;
  // One accepted client datagram (still with its SOCKS5 UDP header). An
  // error drops the datagram, never the association.
  virtual core::awaitable<std::expected<void, server::UdpRelayError>> handle_client_datagram(
      std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& source) = 0;
  // Sends what the datagrams handled since the last flush left queued;
  // called after every batch of client datagrams.
  virtual core::awaitable<void> flush() { co_return; }
  // Closes the flows idle for longer than the target idle timeout.
  virtual void sweep_idle_flows(Clock::time_point now) = 0;
  // The association ends: every flow closes.
  virtual void close_all_flows() = 0;
};

// The datagram relay: one session per association.
class UdpAssociationRelay {
public:
  virtual ~UdpAssociationRelay() = default;
  virtual std::unique_ptr<UdpDatagramSession> start_session(UdpSessionContext context) = 0;
};

}  // namespace corvane::udp
