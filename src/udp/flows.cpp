/*
 * Opens, classifies and sends on the upstream paths of UDP flows. A direct flow ends in one socket
 * connected to its target. A chain is turned into a hop stack by build_udp_hop_stack, and
 * open_composed_flow then fixes each hop's relay address and the one socket towards the first hop.
 * Sends wrap the payload through the stack from the last hop to the first, and answers are
 * unwrapped in the opposite order. Every send goes through send_datagram, which relies on the
 * non-blocking mode that bound_socket asks for.
 */
#include "udp/flows.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace corvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
namespace socks = protocol::socks;

namespace {

// Errors come back as the first tuple element instead of as exceptions, so each caller has to look
// at the code before it uses the result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Port 0 lets the system pick a free port. The family has to match the peer's, since the socket is
// opened with the protocol of this endpoint.
udp::endpoint unspecified_of(const asio::ip::address& a) {
  return a.is_v4() ? udp::endpoint(asio::ip::address_v4::any(), 0) : udp::endpoint(asio::ip::address_v6::any(), 0);
}

// Opens a socket of the bind address's family, binds it and makes it non-blocking. Only a failed
// open or bind is reported; an error from the two settings after that is not returned.
std::expected<SharedUdpSocket, boost::system::error_code> bound_socket(const asio::any_io_executor& ex,
                                                                       const udp::endpoint& bind) {
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(bind.protocol(), ec);
  if (!ec) socket->bind(bind, ec);
  if (ec) return std::unexpected(ec);
  // Room for a burst of answers; the kernel caps what it grants.
  socket->set_option(udp::socket::receive_buffer_size(1 << 20), ec);
  // send_datagram tries a synchronous send first, and on a blocking socket that attempt could
  // stall the thread instead of returning would_block.
  socket->non_blocking(true, ec);
  return socket;
}

// The bind to use towards `peer`: the override when given, else the
// unspecified address of the peer's family.
udp::endpoint bind_towards(const std::optional<udp::endpoint>& bind, const asio::ip::address& peer) {
  return bind ? *bind : unspecified_of(peer);
}

// A hop that offers several protocols, or none, matches no kind here.
bool single(const core::ChainHop& hop, core::ProtocolKind k) {
  return hop.protocols.size() == 1 && hop.protocols[0] == k;
}

// The method name is read from the credentials' user field. The result is empty without a codec,
// without credentials, or when the codec does not know the name, so a value also tells the caller
// that both pointers may be used.
std::optional<DatagramMethod> ss_method(const core::ChainHop& hop, const ShadowsocksDatagramCodec* codec) {
  if (!codec || !hop.credentials) return std::nullopt;
  return codec->parse_method(hop.credentials->user);
}

// Whether a hop can be one layer of a multi-hop UDP path. These conditions mirror what
// build_udp_hop_stack accepts, so a change to one needs the same change in the other.
bool usable_layer(const core::ChainHop& hop, const ShadowsocksDatagramCodec* codec) {
  return single(hop, core::ProtocolKind::Socks5) ||
         (single(hop, core::ProtocolKind::Shadowsocks) && ss_method(hop, codec).has_value());
}

// A host that does not parse as an IP address is no error: it is kept as a name, and
// open_composed_flow resolves it when the hop needs it.
core::TargetAddr endpoint_of(const core::ChainHop& hop) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hop.host, ec);
  if (!ec) return core::TargetAddr::from_ip(ip, hop.port);
  return core::TargetAddr{core::TargetHost{hop.host}, hop.port};
}

}  // namespace

// ---- direct ----

asio::awaitable<std::expected<DirectFlow, UdpRelayError>> open_direct_flow(const Socks5Addr& target,
                                                                           std::optional<udp::endpoint> bind,
                                                                           bool allow_private_egress) {
  // `target` is a reference that is still read after the suspensions below, so the caller must
  // keep it alive until the coroutine has finished.
  auto ex = co_await asio::this_coro::executor;
  udp::endpoint resolved;
  if (auto* v4 = std::get_if<Socks5Addr::IPv4>(&target.value)) {
    resolved = udp::endpoint(asio::ip::address_v4(v4->addr), v4->port);
  } else if (auto* v6 = std::get_if<Socks5Addr::IPv6>(&target.value)) {
    resolved = udp::endpoint(asio::ip::address_v6(v6->addr), v6->port);
  } else {
    const auto& name = std::get<Socks5Addr::Domain>(target.value).name;
    udp::resolver resolver(ex);
    // The port is passed as digits, and numeric_service keeps the resolver from looking it up as a
    // service name.
    auto [ec, results] =
        co_await resolver.async_resolve(name, std::to_string(target.port()), udp::resolver::numeric_service, use_tuple);
    // A name that does not exist and a lookup that succeeds with no addresses are both reported as
    // UnresolvedTarget. Other resolver failures keep their own error code below.
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || (!ec && results.empty()))
      co_return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::UnresolvedTarget));
    if (ec) co_return std::unexpected(UdpRelayError::io(core::IoError::from_error_code(ec)));
    resolved = results.begin()->endpoint();
    // A name must not reach what its address would not be allowed to.
    if (auto ok = check_udp_address_policy(resolved.address(), resolved.port(), allow_private_egress); !ok)
      co_return std::unexpected(ok.error());
  }
  // The socket is created only now because the default bind address depends on the resolved
  // family: an IPv6 result needs an IPv6 socket. An override `bind` is used as given.
  auto socket = bound_socket(ex, bind_towards(bind, resolved.address()));
  if (!socket) co_return std::unexpected(UdpRelayError::io(core::IoError::from_error_code(socket.error())));
  boost::system::error_code ec;
  (*socket)->connect(resolved, ec);
  if (ec) co_return std::unexpected(UdpRelayError::io(core::IoError::from_error_code(ec)));
  // The flow keeps the target as it was asked for, not the resolved address, so a name stays a
  // name.
  co_return DirectFlow{target, std::move(*socket)};
}

// ---- chains ----

UdpUpstreamKind classify_udp_upstream(const core::UpstreamChain& chain, const ShadowsocksDatagramCodec* codec) {
  // The tag starts as Unsupported, so the paths below that only set a label, "direct" among them,
  // return that tag.
  UdpUpstreamKind out;
  if (chain.empty()) {
    out.label = "direct";
    return out;
  }
  if (chain.size() == 1) {
    const auto& hop = chain[0];
    // The label lists the protocols in order, separated by commas inside brackets. A hop with no
    // protocols gives "[]".
    if (hop.protocols.size() != 1) {
      std::string label = "[";
      for (std::size_t i = 0; i < hop.protocols.size(); ++i) {
        if (i) label += ", ";
        label += core::protocol_kind_name(hop.protocols[i]);
      }
      out.label = label + "]";
      return out;
    }
    switch (hop.protocols[0]) {
      case core::ProtocolKind::Socks5: out.tag = UdpUpstreamKindTag::Socks5; return out;
      case core::ProtocolKind::Shadowsocks:
        // The else branch also covers a missing codec and an unknown method name, since ss_method
        // returns nothing for these too.
        if (auto m = ss_method(hop, codec)) {
          out.tag = UdpUpstreamKindTag::Shadowsocks;
          out.method = *m;
          out.password = hop.credentials->password.expose();
        } else {
          out.label = "Shadowsocks (missing credentials)";
        }
        return out;
      case core::ProtocolKind::ShadowsocksR: out.label = "ShadowsocksR"; return out;
      default: out.label = std::string(core::protocol_kind_name(hop.protocols[0])); return out;
    }
  }
  // One unusable hop rules out the whole chain, because each hop has to add its own layer. The
  // result then has a tag but no label.
  for (const auto& hop : chain) {
    if (!usable_layer(hop, codec)) {
      out.tag = UdpUpstreamKindTag::UnsupportedMultiHop;
      return out;
    }
  }
  out.tag = UdpUpstreamKindTag::Composed;
  return out;
}

// Keeps the order of the chain, so stack[i] describes chain[i]; open_composed_flow indexes both
// with the same i. The first bad hop ends the build with an error. An empty chain gives an empty
// stack, which open_composed_flow rejects later.
std::expected<UdpHopStack, UdpHopError> build_udp_hop_stack(const core::UpstreamChain& chain,
                                                            const ShadowsocksDatagramCodec* codec) {
  UdpHopStack stack;
  for (const auto& hop : chain) {
    // A hop with no protocols at all is reported as MultipleProtocols as well.
    if (hop.protocols.size() != 1) return std::unexpected(UdpHopError{UdpHopErrorKind::MultipleProtocols, {}, {}});
    UdpHop layer;
    layer.endpoint = endpoint_of(hop);
    if (hop.protocols[0] == core::ProtocolKind::Socks5) {
      layer.kind = UdpHop::Kind::Socks5;
    } else if (hop.protocols[0] == core::ProtocolKind::Shadowsocks) {
      auto m = ss_method(hop, codec);
      if (!m) return std::unexpected(UdpHopError{UdpHopErrorKind::InvalidShadowsocksCredentials, {}, {}});
      layer.kind = UdpHop::Kind::Shadowsocks;
      layer.method = *m;
      // The key is derived once here and stored in the layer, so wrapping and unwrapping do not
      // repeat the derivation for each datagram. `codec` is not null at this point, as ss_method
      // found a method.
      layer.key = codec->derive_master_key(*m, hop.credentials->password.expose());
    } else {
      return std::unexpected(UdpHopError{UdpHopErrorKind::UnsupportedProtocol, hop.protocols[0], {}});
    }
    stack.push_back(std::move(layer));
  }
  return stack;
}

std::expected<std::vector<std::uint8_t>, UdpHopError> wrap_udp_hops(const UdpHopStack& stack,
                                                                    const core::TargetAddr& target,
                                                                    std::span<const std::uint8_t> payload,
                                                                    const std::vector<core::TargetAddr>& next_hops,
                                                                    const ShadowsocksDatagramCodec* codec) {
  std::vector<std::uint8_t> data(payload.begin(), payload.end());
  // The index is tested before it is decremented, so the unsigned counter runs from n - 1 down to
  // 0 and stops. With an empty stack the body never runs and the payload is returned as it came.
  for (std::size_t n = stack.size(), i = n; i-- > 0;) {
    // With two hops and target T, layer 1 is built first and names T. Layer 0 then wraps that
    // result and names next_hops[0], the address of hop 1. If next_hops is too short, hop 1's
    // configured endpoint stands in.
    const core::TargetAddr& dest = i == n - 1 ? target : (i < next_hops.size() ? next_hops[i] : stack[i + 1].endpoint);
    std::vector<std::uint8_t> out;
    if (stack[i].kind == UdpHop::Kind::Socks5) {
      if (auto ok = socks::encode_socks5_udp_header(socks::to_socks5_addr(dest), data, out); !ok)
        return std::unexpected(UdpHopError{UdpHopErrorKind::Codec, {}, socks::fmt_socks5_udp_error(ok.error())});
      // Checked per layer, because each header adds to the size: a payload that fits under one hop
      // can exceed the limit under several.
      if (out.size() > socks::kMaxUdpDatagram)
        return std::unexpected(UdpHopError{UdpHopErrorKind::Codec,
                                           {},
                                           socks::fmt_socks5_udp_error({socks::Socks5UdpErrorKind::PacketTooLarge, 0,
                                                                        out.size(), socks::kMaxUdpDatagram})});
    } else {
      if (!codec) return std::unexpected(UdpHopError{UdpHopErrorKind::InvalidShadowsocksCredentials, {}, {}});
      auto sealed = codec->seal(stack[i].method, stack[i].key, dest, data);
      if (!sealed) return std::unexpected(UdpHopError{UdpHopErrorKind::Codec, {}, sealed.error()});
      out = std::move(*sealed);
    }
    data = std::move(out);
  }
  return data;
}

std::expected<std::pair<core::TargetAddr, std::vector<std::uint8_t>>, UdpHopError> unwrap_udp_hops(
    const UdpHopStack& stack, std::span<const std::uint8_t> datagram, const ShadowsocksDatagramCodec* codec) {
  // Without a layer there would be no source address to report.
  if (stack.empty()) return std::unexpected(UdpHopError{UdpHopErrorKind::Codec, {}, "empty UDP hop stack"});
  std::vector<std::uint8_t> data(datagram.begin(), datagram.end());
  core::TargetAddr address;
  // Each layer overwrites `address` and `data`, so what remains after the loop is what the last
  // hop reported. A failure in any layer discards the whole datagram.
  for (const auto& hop : stack) {
    if (hop.kind == UdpHop::Kind::Socks5) {
      auto decoded = socks::decode_socks5_udp_header(data);
      if (!decoded)
        return std::unexpected(UdpHopError{UdpHopErrorKind::Codec, {}, socks::fmt_socks5_udp_error(decoded.error())});
      address = socks::to_target_addr(decoded->address);
      data = std::vector<std::uint8_t>(decoded->payload.begin(), decoded->payload.end());
    } else {
      if (!codec) return std::unexpected(UdpHopError{UdpHopErrorKind::InvalidShadowsocksCredentials, {}, {}});
      auto opened = codec->open(hop.method, hop.key, data);
      if (!opened) return std::unexpected(UdpHopError{UdpHopErrorKind::Codec, {}, opened.error()});
      address = std::move(opened->address);
      data = std::move(opened->payload);
    }
  }
  return std::pair{std::move(address), std::move(data)};
}

void cancel_flow_resources(const std::vector<core::CancellationToken>& tokens) {
  for (const auto& t : tokens) t.cancel();
}

// Prepares the hops in chain order and gathers one relay address for each. `chain` is a reference
// that is read after suspensions, so it must outlive the coroutine.
asio::awaitable<std::expected<ComposedFlow, UdpRelayError>> open_composed_flow(
    const core::UpstreamChain& chain, std::optional<udp::endpoint> bind, std::shared_ptr<const std::string> upstream_id,
    SharedDatagramCodec codec, core::TaskTracker keeper_tasks) {
  auto stack = build_udp_hop_stack(chain, codec.get());
  if (!stack)
    co_return std::unexpected(UdpRelayError::other("invalid UDP hop stack: " + fmt_udp_hop_error(stack.error())));
  ComposedFlow flow;
  std::vector<udp::endpoint> relays;
  bool ok = false;
  // Cancels the control tokens gathered so far on every early return, and also when an exception
  // leaves the coroutine. It is declared after `flow` and `ok`, so it is destroyed before them and
  // its references still hold.
  struct Cleanup {
    ComposedFlow& f;
    bool& ok;
    ~Cleanup() {
      if (!ok) cancel_flow_resources(f.control_tokens);
    }
  } cleanup{flow, ok};
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < stack->size(); ++i) {
    const auto& hop = (*stack)[i];
    if (hop.kind == UdpHop::Kind::Socks5) {
      auto assoc = co_await connect_socks5_udp_upstream(chain[i], std::chrono::seconds(10), bind, upstream_id,
                                                        std::nullopt, keeper_tasks);
      if (!assoc) co_return std::unexpected(UdpRelayError::other(fmt_upstream_socks5_udp_error(assoc.error())));
      // Stored as soon as the association exists, so that a failure in a later hop cancels this
      // one too.
      flow.control_tokens.push_back(assoc->control_token);
      // Only the first hop is sent to directly, so only its socket is kept in the flow. Later hops
      // contribute just their relay address, which the layer before them names as its destination.
      if (i == 0) {
        flow.outer_relay_socket = assoc->socket;
        flow.outer_relay_address = assoc->relay_addr;
      }
      relays.push_back(assoc->relay_addr);
    } else {
      udp::endpoint server;
      if (hop.endpoint.host.is_ip()) {
        server = udp::endpoint(hop.endpoint.host.ip(), hop.endpoint.port);
      } else {
        udp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(
            hop.endpoint.host.domain(), std::to_string(hop.endpoint.port), udp::resolver::numeric_service, use_tuple);
        if (ec) co_return std::unexpected(UdpRelayError::other(core::IoError::from_error_code(ec).message()));
        if (results.empty()) co_return std::unexpected(UdpRelayError::of(UdpRelayErrorKind::UnresolvedTarget));
        server = results.begin()->endpoint();
      }
      if (i == 0) {
        auto socket = bound_socket(ex, bind_towards(bind, server.address()));
        if (!socket)
          co_return std::unexpected(UdpRelayError::other(core::IoError::from_error_code(socket.error()).message()));
        flow.outer_relay_socket = std::move(*socket);
        flow.outer_relay_address = server;
      }
      relays.push_back(server);
    }
  }
  if (relays.empty()) co_return std::unexpected(UdpRelayError::other("empty UDP hop stack"));
  // Shifted by one: next_hop_addresses[i] is the relay of hop i + 1, the index wrap_udp_hops uses.
  // Three hops give two entries, and a single hop gives none.
  for (std::size_t i = 1; i < relays.size(); ++i)
    flow.next_hop_addresses.push_back(core::TargetAddr::from_ip(relays[i].address(), relays[i].port()));
  flow.hops = std::move(*stack);
  // Set before the move, so that Cleanup leaves the tokens of the finished flow alone.
  ok = true;
  co_return std::move(flow);
}

// ---- sends ----

asio::awaitable<boost::system::error_code> send_datagram(udp::socket& socket, asio::const_buffer data,
                                                         const udp::endpoint* to) {
  boost::system::error_code ec;
  if (to)
    socket.send_to(data, *to, 0, ec);
  else
    socket.send(data, 0, ec);
  // Returns here on success as well as on a real error. Only a full socket goes on to the
  // asynchronous send, for which `data` and `to` must stay valid until it completes.
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  auto [aec, n] =
      to ? co_await socket.async_send_to(data, *to, use_tuple) : co_await socket.async_send(data, use_tuple);
  (void)n;
  co_return aec;
}

asio::awaitable<std::expected<void, core::IoError>> send_socks5_flow(const Socks5UdpUpstream& flow,
                                                                     const Socks5Addr& target,
                                                                     std::span<const std::uint8_t> payload,
                                                                     std::vector<std::uint8_t>& scratch) {
  // The datagram is built in the caller's `scratch`, which saves an allocation when it is reused.
  // It must not be touched until this coroutine ends, since a waiting send still reads from it.
  if (auto ok = socks::encode_socks5_udp_header(target, payload, scratch); !ok)
    co_return std::unexpected(core::IoError(core::IoErrorKind::InvalidInput, socks::fmt_socks5_udp_error(ok.error())));
  if (auto ec = co_await send_datagram(*flow.socket, asio::buffer(scratch), &flow.relay_addr))
    co_return std::unexpected(core::IoError::from_error_code(ec));
  co_return std::expected<void, core::IoError>{};
}

asio::awaitable<std::expected<void, std::string>> send_composed_flow(ComposedFlow& flow, const Socks5Addr& target,
                                                                     std::span<const std::uint8_t> payload,
                                                                     const ShadowsocksDatagramCodec* codec) {
  auto wrapped = wrap_udp_hops(flow.hops, socks::to_target_addr(target), payload, flow.next_hop_addresses, codec);
  if (!wrapped) co_return std::unexpected(fmt_udp_hop_error(wrapped.error()));
  if (auto ec = co_await send_datagram(*flow.outer_relay_socket, asio::buffer(*wrapped), &flow.outer_relay_address))
    co_return std::unexpected(core::IoError::from_error_code(ec).message());
  // Updated only after a successful send, so a failed one leaves the previous target in place.
  flow.last_target = target;
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::udp
