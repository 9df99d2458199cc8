#pragma once
// The kestal-compatible backward server and client: plain TCP, credentials
// as bare bytes without terminator and without answer, then raw bytes. One
// control connection carries one external client. The client may reach the
// server through HTTP CONNECT and SOCKS5 jump proxies.

#include "core/cancel.hpp"
#include "core/chain.hpp"
#include "core/target_addr.hpp"
#include "protocol/reverse/wire.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol::reverse {

struct KestalServerSettings {
  std::string credentials;  // empty: no authentication
  tcp::endpoint control_bind;
  tcp::endpoint external_bind;
  std::uint64_t max_control_connections = 256;
  std::uint64_t heartbeat_interval_ms = 300000;
  // How long a control connection may take to send its credentials.
  std::chrono::milliseconds credential_deadline = std::chrono::seconds(10);
  // Where each control connection is checked and later relayed (its
  // external client moves there too); empty: the server's own executor.
  WorkerPicker workers;
};

// Binds both listeners and serves until `stop` is cancelled; fails only
// when a listener cannot be bound.
core::awaitable<ReverseResult<void>> run_kestal_backward_server(std::shared_ptr<const KestalServerSettings> settings,
                                                                core::CancellationToken stop);

// The server's task: stops the server with the service and logs "kestal
// backward server error" when it cannot run.
core::awaitable<void> run_kestal_backward_server_task(std::shared_ptr<const KestalServerSettings> settings,
                                                      core::CancellationToken service_shutdown,
                                                      core::CancellationToken stop);

struct KestalClientSettings {
  std::string credentials;
  std::optional<std::vector<core::ChainHop>> server_chain;  // hop 0 is the server, the last the first jump
  tcp::endpoint server_addr;
  std::uint64_t reconnect_initial_ms = 1000;
  std::uint64_t reconnect_max_ms = 30000;
  std::uint64_t heartbeat_interval_ms = 60000;
  std::uint64_t target_connect_timeout_ms = 10000;
  core::CancellationToken stop_token;
  std::shared_ptr<const TargetResolver> resolver;
};

// The SOCKS5 form of a jump target (type, address, port).
ReverseResult<std::string> encode_socks5_jump_target(const core::TargetAddr& target);

// Asks the proxy at the far end of `s` to connect to `target`.
core::awaitable<ReverseResult<void>> http_connect_jump(core::ProxyStream& s, const core::ChainHop& proxy,
                                                       const core::TargetAddr& target,
                                                       std::uint64_t heartbeat_interval_ms);
core::awaitable<ReverseResult<void>> socks5_jump(core::ProxyStream& s, const core::ChainHop& proxy,
                                                 const core::TargetAddr& target);

// One control connection from dialling to the end of its relay.
core::awaitable<ReverseResult<void>> open_kestal_backward_channel(const KestalClientSettings& settings);
// The reconnect loop; returns once stop_token is cancelled.
core::awaitable<void> run_kestal_backward_client(const KestalClientSettings& settings);
// The client task: races the loop against the service's shutdown.
core::awaitable<void> run_kestal_backward_client_task(std::shared_ptr<const KestalClientSettings> settings,
                                                      core::CancellationToken service_shutdown);

}  // namespace corvane::protocol::reverse
