#include "server/shadowsocks.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "protocol/hop_error.hpp"
#include "protocol/shadowsocks/handshake.hpp"
#include "server/dispatch.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace corvane::server {

namespace {

namespace ss = protocol::shadowsocks;
using Result = std::expected<AcceptedRequest, AcceptError>;

// The addresses of this host's interfaces, read again at most every 10 s.
// Never destroyed: a connection may still ask while the process exits.
bool is_host_address(const core::IpAddr& a) {
  static std::mutex mutex;
  static auto& addresses = *new std::vector<core::IpAddr>();
  static std::chrono::steady_clock::time_point read_at;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (addresses.empty() || now - read_at > std::chrono::seconds(10)) {
    addresses.clear();
    read_at = now;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          addresses.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          boost::asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
          addresses.emplace_back(boost::asio::ip::address_v6(b));
        }
      }
      ::freeifaddrs(list);
    }
  }
  return std::find(addresses.begin(), addresses.end(), a) != addresses.end();
}

// A client on this host: loopback, or one of the host's own addresses.
bool is_local_peer(const std::optional<core::tcp::endpoint>& peer) {
  if (!peer) return false;
  auto a = peer->address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback() || is_host_address(a);
}

// Lowers the active-flows gauge a hop raised when its stream goes away.
class ActiveFlowRelease final : public ss::StreamReleaseHook {
public:
  explicit ActiveFlowRelease(std::shared_ptr<ShadowsocksTcpStats> stats) : stats_(std::move(stats)) {}
  ~ActiveFlowRelease() override { saturating_decrement(stats_->tcp_active_flows); }

private:
  std::shared_ptr<ShadowsocksTcpStats> stats_;
};

core::awaitable<core::HopResult> run_hop(std::shared_ptr<ShadowsocksTcpStats> stats, core::BoxedStream stream,
                                         core::TargetAddr target, std::optional<core::HopCredentials> credentials) {
  ss::HopCounts counts;
  if (stats) counts = {&stats->tcp_unsupported_method_rejects, &stats->tcp_upstream_sessions_total};
  auto r = co_await ss::connect_shadowsocks_hop(std::move(stream), std::move(credentials), std::move(target), counts);
  if (!r) co_return std::unexpected(protocol::to_hop_error(std::move(r.error())));
  if (stats) {
    stats->tcp_active_flows.fetch_add(1, std::memory_order_relaxed);
    (*r)->set_release_hook(std::make_unique<ActiveFlowRelease>(stats));
  }
  co_return core::BoxedStream(std::move(*r));
}

}  // namespace

core::awaitable<Result> accept_shadowsocks_inbound(core::BoxedStream client, const ServeContext& ctx) {
  const auto& settings = ctx.listener->shadowsocks;
  if (!settings) co_return std::unexpected(AcceptError::handshake("shadowsocks listener requires shadowsocks config"));
  core::BoxedStream stream = std::move(client);
  ShadowsocksTcpStats* stats = ctx.shadowsocks_stats.get();
  ss::InboundCounts counts;
  if (stats)
    counts = {&stats->tcp_unsupported_method_rejects, &stats->tcp_decrypt_failures, &stats->tcp_frame_parse_failures};
  // A client on this host may be one of our own hops chained to this
  // listener: its salt is then one we sent ourselves. A flight of ours
  // played back from elsewhere is refused.
  const ss::ReplayGuard guard{settings->seen_salts.get(), !is_local_peer(ctx.peer)};
  auto r =
      co_await ss::accept_shadowsocks(std::move(stream), settings->method, settings->password.expose(), guard, counts);
  if (!r) {
    std::string text = ss::fmt_shadowsocks_error(r.error());
    // The first chunk's tag is all that tells a wrong key apart, and a key
    // comes from the password and the method.
    if (r.error().kind == ss::ShadowsocksErrorKind::DecryptionFailed) {
      log_inbound_failure(ctx, "shadowsocks: first chunk did not open: wrong password or method");
    } else {
      log_inbound_failure(ctx, fmt::format("shadowsocks: {}", text));
    }
    co_return std::unexpected(AcceptError::handshake(std::move(text)));
  }
  if (stats) {
    stats->tcp_sessions_active.fetch_add(1, std::memory_order_relaxed);
    stats->tcp_sessions_total.fetch_add(1, std::memory_order_relaxed);
    stats->tcp_active_flows.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectRequest req{std::nullopt, std::move(r->target), core::BoxedStream(std::move(r->stream)),
                     ReplyContext::Shadowsocks, RequestProtocol::Shadowsocks};
  co_return Result(std::move(req));
}

core::awaitable<core::HopResult> ShadowsocksHopHandler::connect(core::BoxedStream stream,
                                                                const core::TargetAddr& target,
                                                                const core::ChainHop& hop, std::size_t) const {
  return run_hop(stats_, std::move(stream), target, hop.credentials);
}

}  // namespace corvane::server
