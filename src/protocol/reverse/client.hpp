#pragma once
// The native reverse client: keeps one control connection at a time open to
// a native reverse server, connects its target as soon as the connection is
// accepted, and relays the two until either side ends.

#include "core/cancel.hpp"
#include "core/secret.hpp"
#include "protocol/reverse/wire.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::tls {
class TlsClientConfig;
}

namespace corvane::protocol::reverse {

struct ReverseClientTlsSettings {
  std::optional<std::string> ca;  // absent: the platform trust store
  std::string server_name;
  std::optional<std::string> client_cert;
  std::optional<core::SecretString> client_key;
};

struct ReverseClientSettings {
  tcp::endpoint server_addr;
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  std::optional<ReverseClientTlsSettings> tls;
  std::optional<std::string> default_target_host;
  std::optional<std::uint16_t> default_target_port;
  std::uint64_t reconnect_initial_ms = 1000;
  std::uint64_t reconnect_max_ms = 30000;
  std::uint64_t heartbeat_interval_ms = 60000;
  std::uint64_t connect_timeout_ms = 10000;  // 0: 30 s
  std::uint32_t parallel_connections = 1;
};

struct ReverseClient {
  std::shared_ptr<const ReverseClientSettings> settings;
  core::CancellationToken stop;
  std::shared_ptr<ReverseStats> stats;
  std::shared_ptr<const TargetResolver> resolver;
};

ReverseClient new_reverse_client(ReverseClientSettings settings);

struct ReverseTlsConnector {
  std::shared_ptr<const tls::TlsClientConfig> config;
  std::string server_name;
};
ReverseResult<ReverseTlsConnector> build_reverse_client_tls(const ReverseClientTlsSettings& tls);

// One control connection from connect to the end of its relay.
core::awaitable<ReverseResult<void>> run_reverse_session(const ReverseClient& client,
                                                         const std::optional<ReverseTlsConnector>& tls);

// The client task: sessions with back-off until the stop token, or the
// service's shutdown token, ends it. Logs "reverse client error" when the
// TLS set-up fails.
core::awaitable<void> run_reverse_client(ReverseClient client, std::string client_id, std::uint32_t conn,
                                         core::CancellationToken service_shutdown);

}  // namespace corvane::protocol::reverse
