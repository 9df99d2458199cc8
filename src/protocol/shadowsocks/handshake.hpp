#pragma once
// Opening Shadowsocks TCP sessions: the listening-side handshake (salt, first
// chunk, address header) and the client side used by upstream hops (salt and
// a first chunk naming the target, sent at once; no reply is awaited).

#include "core/chain.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/replay.hpp"
#include "protocol/shadowsocks/stream.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane::protocol::shadowsocks {

// Counts the handshake adds to; any may be absent.
struct InboundCounts {
  std::atomic<std::uint64_t>* unsupported_method = nullptr;
  std::atomic<std::uint64_t>* decrypt_failures = nullptr;
  std::atomic<std::uint64_t>* frame_parse_failures = nullptr;
};

struct ShadowsocksAccepted {
  core::TargetAddr target;
  std::unique_ptr<AeadStream> stream;  // the first data of the client comes first
};

// How a listener guards against recorded first flights.
struct ReplayGuard {
  SaltFilter* seen = nullptr;  // the listener's memory; null: none
  // Also refuse the salts this process sent itself. Off for a client on
  // this host, which may be one of our own hops chained to this listener.
  bool refuse_own_salts = true;
};

// Reads exactly the salt, 18 bytes and the first chunk; writes nothing. A
// salt the guard knows is refused like a wrong password.
core::awaitable<SsResult<ShadowsocksAccepted>> accept_shadowsocks(core::BoxedStream client,
                                                                  std::string_view method_name,
                                                                  std::string_view password, ReplayGuard guard,
                                                                  InboundCounts counts = {});

struct HopCounts {
  std::atomic<std::uint64_t>* unsupported_method = nullptr;
  std::atomic<std::uint64_t>* upstream_sessions = nullptr;
};

// The client side over the previous hop's stream: the credentials' user is
// the method, the password the password. Returns as soon as the salt and
// the header chunk are written and flushed.
core::awaitable<SsResult<std::unique_ptr<AeadStream>>> connect_shadowsocks_hop(
    core::BoxedStream previous, std::optional<core::HopCredentials> credentials, core::TargetAddr target,
    HopCounts counts = {});

}  // namespace corvane::protocol::shadowsocks
