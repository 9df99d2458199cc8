#pragma once
// The compiled configuration: what the runtime runs on. Every default is
// filled in, every word mapped, every duration parsed, TLS files and
// password variables read in. Built once by compile_config and never changed
// afterwards; a reload builds a new one.
//
// Passwords, tokens and private keys are held as SecretString so that they
// are wiped when released and never printed by accident.

#include "config/values.hpp"
#include "core/chain.hpp"
#include "core/protocol.hpp"
#include "core/secret.hpp"
#include "core/target_addr.hpp"
#include "routing/matcher.hpp"
#include "routing/types.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::config {

using core::SecretString;

// ---- process and timeouts -----------------------------------------------

struct ProcessSettings {
  std::string log_format = "text";
  std::string log_level = "info";
  Duration shutdown_grace{30, 0};
  friend bool operator==(const ProcessSettings&, const ProcessSettings&) = default;
};

struct TimeoutSettings {
  Duration handshake{10, 0};
  Duration connect{30, 0};
  friend bool operator==(const TimeoutSettings&, const TimeoutSettings&) = default;
};

// ---- listeners ----------------------------------------------------------

enum class UdpMode : std::uint8_t {
  Socks5UdpAssociate = 0,
  StandaloneKestalUdp = 1,
  ShadowsocksUdp = 2,
  Echo = 3,
  FixedTarget = 4,
};

struct CompiledUdpListener {
  bool enabled = true;
  UdpMode mode = UdpMode::Socks5UdpAssociate;
  boost::asio::ip::udp::endpoint bind{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  std::optional<core::IpAddr> advertise;
  Duration idle_timeout{60, 0};
  Duration target_idle_timeout{30, 0};
  Duration upstream_connect_timeout{10, 0};
  std::uint64_t max_associations = 1024;
  std::uint64_t max_targets_per_association = 64;
  std::uint64_t max_datagram_size = 65535;
  std::uint64_t max_associations_global = 1024;
  bool client_pin = true;
  bool allow_private_egress = true;
  std::optional<core::TargetAddr> fixed_target;
  // Absent: outbound sockets bind the unspecified address of their peer's
  // family.
  std::optional<boost::asio::ip::udp::endpoint> upstream_udp_bind;
  friend bool operator==(const CompiledUdpListener&, const CompiledUdpListener&) = default;
};

struct ListenerAuthSettings {
  std::string auth_type;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  friend bool operator==(const ListenerAuthSettings&, const ListenerAuthSettings&) = default;
};

struct ListenerTlsMaterial {
  std::string cert_pem;
  SecretString key_pem;
  std::vector<std::string> alpn;
  friend bool operator==(const ListenerTlsMaterial&, const ListenerTlsMaterial&) = default;
};

struct ListenerShadowsocksSettings {
  std::string method;
  SecretString password;
  std::vector<std::string> plugins;
  std::optional<SecretString> auth_prefix;
  friend bool operator==(const ListenerShadowsocksSettings&, const ListenerShadowsocksSettings&) = default;
};

struct ListenerTrojanSettings {
  SecretString password;
  std::optional<std::string> fallback;
  friend bool operator==(const ListenerTrojanSettings&, const ListenerTrojanSettings&) = default;
};

struct TransparentSettings {
  bool enabled = false;
  std::string protocol = "redir";  // "redir" or "pf"
  friend bool operator==(const TransparentSettings&, const TransparentSettings&) = default;
};

struct UnixSocketSettings {
  std::string path;
  // Compilation only records the flag. Whoever binds must remove an existing
  // file only when it is a socket and otherwise refuse, naming the path:
  // a configuration typo must never delete a regular file.
  bool unlink_existing = true;
  std::uint32_t mode = 0660;
  friend bool operator==(const UnixSocketSettings&, const UnixSocketSettings&) = default;
};

struct CompiledListener {
  std::string name;
  std::string bind;  // parsed where the listener binds
  std::vector<core::ListenerProtocol> protocols;
  std::optional<bool> reuse_port;
  std::optional<std::uint32_t> connection_limit;
  std::optional<ListenerAuthSettings> auth;
  std::optional<CompiledUdpListener> udp;
  std::optional<ListenerTlsMaterial> tls;
  std::optional<ListenerShadowsocksSettings> shadowsocks;
  std::optional<ListenerTrojanSettings> trojan;
  std::optional<TransparentSettings> transparent;
  std::optional<UnixSocketSettings> unix;
  std::optional<core::TargetAddr> fixed_target;
  std::optional<std::string> local_bind;
  friend bool operator==(const CompiledListener&, const CompiledListener&) = default;
};

// ---- upstreams and groups -----------------------------------------------

struct CompiledHealthSettings {
  Duration interval{30, 0};
  Duration timeout{5, 0};
  std::uint32_t failures_to_unhealthy = 3;
  std::uint32_t successes_to_healthy = 2;
  routing::HealthState initial_state = routing::HealthState::Unknown;
  friend bool operator==(const CompiledHealthSettings&, const CompiledHealthSettings&) = default;
};

// The routing side's form of the same settings.
routing::HealthSettings to_health_settings(const CompiledHealthSettings& s);

struct CompiledH2Settings {
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t pool_size = 4;
  Duration idle_timeout{60, 0};
  Duration keepalive_interval{30, 0};
  Duration keepalive_timeout{10, 0};
  std::uint32_t stream_receive_window = 65535;
  std::uint32_t connection_receive_window = 65535;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 65535;
  friend bool operator==(const CompiledH2Settings&, const CompiledH2Settings&) = default;
};

struct CompiledUpstream {
  std::string id;
  core::UpstreamChain chain;
  CompiledHealthSettings health;
  std::optional<CompiledH2Settings> h2;
  friend bool operator==(const CompiledUpstream&, const CompiledUpstream&) = default;
};

struct CompiledUpstreamGroup {
  routing::UpstreamGroupId id;
  std::vector<std::string> members;
  routing::SchedulerKind scheduler = routing::SchedulerKind::RoundRobin;
  routing::GroupFallback fallback = routing::GroupFallback::Reject;
  friend bool operator==(const CompiledUpstreamGroup&, const CompiledUpstreamGroup&) = default;
};

// ---- admin --------------------------------------------------------------

struct AdminBearerAuth {
  SecretString token;
  friend bool operator==(const AdminBearerAuth&, const AdminBearerAuth&) = default;
};

struct AdminBasicAuth {
  std::string user;
  SecretString password;
  friend bool operator==(const AdminBasicAuth&, const AdminBasicAuth&) = default;
};

// Texts are never empty.
using AdminAuth = std::variant<AdminBearerAuth, AdminBasicAuth>;

struct PacSettings {
  std::string path = "/pac";
  std::string proxy;
  bool direct_fallback = true;
  std::vector<std::string> direct_hosts;
  std::vector<std::string> direct_suffixes;
  friend bool operator==(const PacSettings&, const PacSettings&) = default;
};

struct StaticContent {
  std::string path;
  std::string content_type = "text/plain";
  std::string body;
  friend bool operator==(const StaticContent&, const StaticContent&) = default;
};

struct CompiledAdmin {
  std::string bind = "127.0.0.1:9090";  // parsed where the admin server binds
  bool enabled = true;
  bool metrics = true;
  std::optional<AdminAuth> auth;
  std::optional<PacSettings> pac;
  std::vector<StaticContent> static_content;
  friend bool operator==(const CompiledAdmin&, const CompiledAdmin&) = default;
};

// ---- reverse tunnels ----------------------------------------------------

struct CompiledReverseServerTls {
  std::string cert;
  SecretString key;
  std::optional<std::string> client_ca;
  bool require_client_cert = false;
  friend bool operator==(const CompiledReverseServerTls&, const CompiledReverseServerTls&) = default;
};

struct CompiledReverseServer {
  std::string id;
  boost::asio::ip::tcp::endpoint control_bind;
  boost::asio::ip::tcp::endpoint external_bind;
  std::optional<std::string> auth_username;
  std::optional<SecretString> auth_password;
  std::optional<std::vector<core::IpAddr>> allow_bind;  // never set from a file
  std::optional<CompiledReverseServerTls> tls;
  std::uint64_t heartbeat_interval_ms = 300000;
  std::uint32_t max_control_connections = 256;
  std::uint32_t reserved_limit = 1;  // carried to the reverse server unused
  std::uint32_t max_streams_per_listener = 1024;
  std::uint32_t max_pending_external = 1024;
  bool kestal_compat = false;
  friend bool operator==(const CompiledReverseServer&, const CompiledReverseServer&) = default;
};

struct CompiledReverseClientTls {
  std::string server_name;
  std::optional<std::string> ca;  // absent: the platform trust store
  std::optional<std::string> client_cert;
  std::optional<SecretString> client_key;  // present exactly when client_cert is
  friend bool operator==(const CompiledReverseClientTls&, const CompiledReverseClientTls&) = default;
};

struct CompiledReverseClient {
  std::string id;
  std::optional<std::vector<core::UriHop>> backward_chain;
  std::optional<std::string> auth_username;
  std::optional<SecretString> auth_password;
  std::string default_target_host;
  std::optional<CompiledReverseClientTls> tls;
  boost::asio::ip::tcp::endpoint server_addr;
  std::uint64_t reconnect_initial_ms = 1000;
  std::uint64_t reconnect_max_ms = 30000;
  std::uint64_t heartbeat_interval_ms = 60000;
  std::uint64_t reserved_interval_ms = 5000;  // carried to the reverse client unused
  std::uint16_t default_target_port = 0;
  std::uint32_t parallel_connections = 1;
  bool kestal_compat = false;
  friend bool operator==(const CompiledReverseClient&, const CompiledReverseClient&) = default;
};

// ---- the whole configuration --------------------------------------------

struct CompiledConfig {
  ProcessSettings process;
  TimeoutSettings timeouts;
  std::vector<CompiledListener> listeners;
  std::vector<CompiledUpstream> upstreams;
  std::vector<CompiledUpstreamGroup> upstream_groups;
  std::vector<routing::CompiledRule> rules;  // [[rules]] first, then the rules file
  routing::RouteAction default_action;
  std::optional<CompiledAdmin> admin;
  std::vector<CompiledReverseServer> reverse_servers;
  std::vector<CompiledReverseClient> reverse_clients;
};

// Milliseconds of a duration, the sub-millisecond remainder dropped;
// saturates instead of wrapping.
std::uint64_t duration_millis(const Duration& d) noexcept;

}  // namespace corvane::config
