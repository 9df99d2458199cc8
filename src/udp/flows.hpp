#pragma once
// The upstream paths of UDP flows: a direct socket towards the target, and
// the hop stack of a chain whose hops each add one UDP layer (a SOCKS5 UDP
// header, or a Shadowsocks datagram).

#include "core/cancel.hpp"
#include "core/chain.hpp"
#include "udp/datagram_codec.hpp"
#include "udp/errors.hpp"
#include "udp/socks5_upstream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::udp {

using UdpSocket = boost::asio::ip::udp::socket;
using SharedUdpSocket = std::shared_ptr<UdpSocket>;

// ---- direct ----

struct DirectFlow {
  Socks5Addr target;
  SharedUdpSocket socket;  // connected to the resolved target
};

// Resolves the target (first address), checks what a name resolved to
// against the policy, binds (`bind`, else the unspecified address of the
// resolved family) and connects.
boost::asio::awaitable<std::expected<DirectFlow, UdpRelayError>> open_direct_flow(
    const Socks5Addr& target, std::optional<boost::asio::ip::udp::endpoint> bind, bool allow_private_egress);

// ---- chains ----

enum class UdpUpstreamKindTag : std::uint8_t { Socks5, Shadowsocks, Composed, Unsupported, UnsupportedMultiHop };
struct UdpUpstreamKind {
  UdpUpstreamKindTag tag = UdpUpstreamKindTag::Unsupported;
  std::string label;      // Unsupported
  DatagramMethod method;  // Shadowsocks
  std::string password;   // Shadowsocks
};
// How a member's chain can carry UDP. Without a codec no Shadowsocks hop
// qualifies.
UdpUpstreamKind classify_udp_upstream(const core::UpstreamChain& chain, const ShadowsocksDatagramCodec* codec);

struct UdpHop {
  enum class Kind : std::uint8_t { Socks5, Shadowsocks };
  Kind kind = Kind::Socks5;
  core::TargetAddr endpoint;
  DatagramMethod method;          // Shadowsocks
  std::vector<std::uint8_t> key;  // Shadowsocks master key
};
using UdpHopStack = std::vector<UdpHop>;

std::expected<UdpHopStack, UdpHopError> build_udp_hop_stack(const core::UpstreamChain& chain,
                                                            const ShadowsocksDatagramCodec* codec);
// The datagram for the first hop, built from the innermost layer outwards.
// Layer i names next_hops[i] (or hop i+1's endpoint) as its destination,
// the last layer the target.
std::expected<std::vector<std::uint8_t>, UdpHopError> wrap_udp_hops(const UdpHopStack& stack,
                                                                    const core::TargetAddr& target,
                                                                    std::span<const std::uint8_t> payload,
                                                                    const std::vector<core::TargetAddr>& next_hops,
                                                                    const ShadowsocksDatagramCodec* codec);
// Peels the layers of an answer, outermost first: the innermost address
// and payload.
std::expected<std::pair<core::TargetAddr, std::vector<std::uint8_t>>, UdpHopError> unwrap_udp_hops(
    const UdpHopStack& stack, std::span<const std::uint8_t> datagram, const ShadowsocksDatagramCodec* codec);

struct ComposedFlow {
  UdpHopStack hops;
  std::vector<core::TargetAddr> next_hop_addresses;
  std::vector<core::CancellationToken> control_tokens;  // one per SOCKS5 hop
  boost::asio::ip::udp::endpoint outer_relay_address;
  SharedUdpSocket outer_relay_socket;
  std::optional<Socks5Addr> last_target;
};

// Cancels every control token: the hops' control connections close.
void cancel_flow_resources(const std::vector<core::CancellationToken>& tokens);

// The keepers of the SOCKS5 hops' control connections are counted in
// `keeper_tasks`.
boost::asio::awaitable<std::expected<ComposedFlow, UdpRelayError>> open_composed_flow(
    const core::UpstreamChain& chain, std::optional<boost::asio::ip::udp::endpoint> bind,
    std::shared_ptr<const std::string> upstream_id, SharedDatagramCodec codec, core::TaskTracker keeper_tasks);

// ---- sends ----

// Sends one datagram (to `to`, or on a connected socket without it): at
// once when the socket has room, which spares a trip through the run time
// per datagram, else once it has. The socket must be non-blocking.
boost::asio::awaitable<boost::system::error_code> send_datagram(UdpSocket& socket, boost::asio::const_buffer data,
                                                                const boost::asio::ip::udp::endpoint* to = nullptr);

boost::asio::awaitable<std::expected<void, core::IoError>> send_socks5_flow(const Socks5UdpUpstream& flow,
                                                                            const Socks5Addr& target,
                                                                            std::span<const std::uint8_t> payload,
                                                                            std::vector<std::uint8_t>& scratch);
boost::asio::awaitable<std::expected<void, std::string>> send_composed_flow(ComposedFlow& flow,
                                                                            const Socks5Addr& target,
                                                                            std::span<const std::uint8_t> payload,
                                                                            const ShadowsocksDatagramCodec* codec);

}  // namespace corvane::udp
