#pragma once
// The HTTP/2 CONNECT client: tunnels through an HTTP/2 proxy as streams of
// pooled connections, shared by every service of the process.
//
// A pooled connection is shared only by tunnels whose whole path to the
// proxy is the same (`H2PoolKey`): the proxy and how it is reached (TLS
// flag, server name, credentials), the hops before it, the first hop's
// local bind, and the scope, one per hop registry (a service's, an outbound
// connector's), which also stands for its TLS settings. A reload empties the
// table; connections already open keep serving their tunnels.

#include "core/cancel.hpp"
#include "core/chain.hpp"
#include "core/connect.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "core/task_tracker.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvane::protocol::http {

struct H2PoolKey {
  std::string host;
  std::optional<std::string> server_name;
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<std::array<std::uint8_t, 32>> credential_digest;  // SHA-256(user, 0x00, password)
  std::size_t hop_index = 0;
  std::uint64_t scope = 0;
  // The hops before this one and the first hop's local bind, credentials
  // digested; empty for a first hop without a bind.
  std::string path;

  friend bool operator==(const H2PoolKey&, const H2PoolKey&) = default;
  // One text per key, equal exactly when the keys are.
  std::string canonical() const;
};

// The key of hop `hop_index` of `chain`, reached with `first_hop`'s options.
H2PoolKey new_h2_pool_key(std::span<const core::ChainHop> chain, std::size_t hop_index, std::uint64_t scope,
                          const core::ConnectOptions& first_hop);

struct H2ConnectError {
  enum class Kind { Io, H2, Http, PoolExhausted, DnsRebinding };
  Kind kind = Kind::H2;
  std::string detail;
  static H2ConnectError h2(std::string text) { return {Kind::H2, std::move(text)}; }
};
// "H2 protocol error: {}", "IO error: {}", ...
std::string fmt_h2_connect_error(const H2ConnectError& e);

using H2TunnelResult = std::expected<core::BoxedStream, H2ConnectError>;

// ":authority" of the CONNECT: always host and port, an IPv6 host in
// brackets.
std::string h2_connect_authority(const core::TargetAddr& target);

// A tunnel over a connection already in the pool, or nothing when none can
// take a stream now (the caller then builds the transport and calls
// connect_h2_tunnel). Costs no TCP or TLS set-up.
core::awaitable<std::optional<H2TunnelResult>> connect_pooled_h2_tunnel(H2PoolKey key,
                                                                        std::optional<core::HopCredentials> credentials,
                                                                        core::TargetAddr target);

// Where a new pooled connection's driver runs: a serial executor (a
// worker's context), and what the driver holds while it runs (its count on
// that worker, say).
struct H2DriverPlace {
  core::asio::any_io_executor executor;
  std::shared_ptr<void> hold;
  // Set by an owner that stops the executor (a service and its workers):
  // the driver and the reaper of its pool slot are counted in `tracker`
  // while they run, and cancelling `stop` ends them, so the owner can wait
  // for them first. Without it they run until the connection or the slot
  // is gone.
  struct Tasks {
    core::TaskTracker tracker;
    core::CancellationToken stop;
  };
  std::optional<Tasks> tasks;
};
// Given the executor of the tunnel that opens the connection, and whether
// the driver may move from there (false: it runs `here`, and only its count
// there is asked for).
using H2DriverPlacement = std::function<H2DriverPlace(const core::asio::any_io_executor& here, bool may_move)>;

// Reuses a pooled connection when one can take the stream (dropping
// `transport`), else starts HTTP/2 over `transport` and pools it. With
// `placement`, a plain TCP transport and the connection's driver move to
// the executor it names, so that framing and writing the connection do not
// share a thread with the tunnel's own relay; otherwise (and for any other
// transport) the driver runs where the tunnel does.
core::awaitable<H2TunnelResult> connect_h2_tunnel(H2PoolKey key, std::optional<core::HopCredentials> credentials,
                                                  core::BoxedStream transport, core::TargetAddr target,
                                                  H2DriverPlacement placement = {});

// Drops the keys of one scope (its holder is going away).
void forget_h2_pool_scope(std::uint64_t scope);

// Empties the table; does nothing when the pool was never used.
void clear_h2_pool();

// How many times the pool has been emptied in this process.
std::uint64_t h2_pool_clear_count() noexcept;

// Observation for tests: keys in the table, and connections listed for one.
std::size_t h2_pool_key_count();
std::size_t h2_pool_connection_count(const H2PoolKey& key);

}  // namespace corvane::protocol::http
