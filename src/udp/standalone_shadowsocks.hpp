#pragma once
// The standalone Shadowsocks UDP relay of a listener: clients send
// encrypted datagrams straight to one UDP socket, without a control
// connection. Per client address a session holds one flow per target (and
// upstream path); every flow's answers go back to its client encrypted
// under the listener's key.

#include "core/cancel.hpp"
#include "core/secret.hpp"
#include "metrics/stats.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "routing/router.hpp"
#include "udp/datagram_codec.hpp"
#include "udp/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::udp {

inline constexpr std::size_t kReplyChannelCapacity = 256;
// Flows being opened at once by one relay: each opens apart from the
// receive loop, so a slow target, upstream or name lookup delays only its
// own datagrams; a new flow past this many is refused.
inline constexpr std::size_t kMaxFlowOpenings = 256;
// What a flow being opened holds of its client's datagrams meanwhile; more
// are dropped.
inline constexpr std::size_t kHeldWhileOpening = 16;
inline constexpr std::size_t kHeldBytesWhileOpening = 64 * 1024;

// The client sessions of the standalone relays, for the give-back of freed
// memory: a session that ended counts as an ended association.
struct StandaloneSessionTally {
  std::atomic<std::uint64_t> live{0};
  std::atomic<std::uint64_t> ended{0};
};

struct StandaloneShadowsocksUdpSettings {
  std::string listener;
  protocol::shadowsocks::AeadMethod method = protocol::shadowsocks::AeadMethod::Aes256Gcm;
  core::SecretString password;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);         // a client session
  std::chrono::nanoseconds target_idle_timeout = std::chrono::seconds(30);  // a flow
  // Bounds the client sessions and, summed over all of them, the flows
  // (those being opened included).
  std::uint64_t max_associations_global = 1024;
  std::uint64_t max_targets_per_association = 64;  // flows per session
  std::uint64_t max_datagram_size = 65535;
  bool allow_private_egress = true;
  // Absent: outbound sockets bind the unspecified address of their peer's
  // family.
  std::optional<boost::asio::ip::udp::endpoint> upstream_udp_bind;
  std::chrono::nanoseconds upstream_connect_timeout = std::chrono::seconds(10);
  std::shared_ptr<const routing::RouteResolver> resolver;
  std::shared_ptr<metrics::UdpRelayStats> stats;
  std::shared_ptr<metrics::ShadowsocksStats> shadowsocks_stats;  // optional
  SharedDatagramCodec codec;                                     // Shadowsocks upstream layers; may be null
  std::shared_ptr<StandaloneSessionTally> sessions;              // optional
};

// Serves `socket` until `stop` is cancelled (success) or receiving fails
// (the Io error). Every session and flow is closed before it returns. Run
// it on a strand or a single-threaded context: its reply writer and the
// flows' pumps share the socket and the reply queue with it.
//
// Clients speak the chunked datagram form, and are answered in it; a
// datagram in any other form is counted as malformed.
boost::asio::awaitable<std::expected<void, UdpRelayError>> run_standalone_shadowsocks_udp(
    StandaloneShadowsocksUdpSettings settings, std::shared_ptr<boost::asio::ip::udp::socket> socket,
    core::CancellationToken stop);

}  // namespace corvane::udp
