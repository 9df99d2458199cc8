#pragma once
// The native reverse server: a control listener where reverse clients leave
// authenticated control connections waiting, and an external listener whose
// clients are each relayed through one of them.

#include "core/cancel.hpp"
#include "core/secret.hpp"
#include "protocol/reverse/wire.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tls {
class TlsServerConfig;
}

namespace corvane::protocol::reverse {

struct ReverseServerTlsSettings {
  std::string cert;  // PEM chain
  core::SecretString key;
  std::optional<std::string> client_ca;
  bool require_client_cert = false;
};

struct ReverseServerSettings {
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  std::optional<std::vector<tcp::endpoint>> allow_bind;
  std::optional<ReverseServerTlsSettings> tls;
  tcp::endpoint control_bind;
  std::optional<tcp::endpoint> external_bind;
  std::uint64_t heartbeat_interval_ms = 300000;
  std::uint32_t max_control_connections = 256;
  std::uint32_t max_streams_per_listener = 1024;
  std::uint32_t max_pending_external = 1024;
  // How long a control connection may take to send its credential line.
  std::chrono::milliseconds credential_deadline = std::chrono::seconds(10);
  // How long an external client may wait for a control connection.
  std::chrono::milliseconds external_wait = std::chrono::seconds(10);
  // Where each control connection is admitted and later relayed (the
  // external client it carries moves there too); empty: the server's own
  // executor. The listeners and the pool stay on the server's executor.
  WorkerPicker workers;
};

struct ReverseServer {
  std::shared_ptr<const ReverseServerSettings> settings;
  core::CancellationToken shutdown;
  std::shared_ptr<ReverseServerCounters> counters;
  std::shared_ptr<ReverseStats> stats;  // absent until the runtime attaches one
};

ReverseServer new_reverse_server(ReverseServerSettings settings);

// True for 127.0.0.0/8 and ::1 (a v4-mapped address does not count).
bool is_loopback_bind(const boost::asio::ip::address& a) noexcept;

ReverseResult<void> check_reverse_server_tls(const ReverseServerTlsSettings& tls);
ReverseResult<void> check_reverse_server_exposure(const ReverseServerSettings& settings);
ReverseResult<std::shared_ptr<const tls::TlsServerConfig>> build_reverse_server_tls(
    const ReverseServerTlsSettings& tls);

// Runs until the server's shutdown token is cancelled, then drains. Fails
// only during start-up.
core::awaitable<ReverseResult<void>> run_reverse_server(ReverseServer server);

}  // namespace corvane::protocol::reverse
