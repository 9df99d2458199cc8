#pragma once
// The configuration file as read: plain records, one per TOML table, with
// exactly the keys the file may hold. Reading only shapes the text; defaults,
// vocabularies and every check of content come later, so a key that was left
// out stays "not given" (an empty optional), distinct from every value.
//
// Records are plain values: the kestal translation builds them in memory and
// hands them to validation and compilation without any text.

#include "core/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::config {

using core::SecretString;

// A byte range [begin, end) of the configuration text.
struct SourceSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// Where a record was written: its table header, inline table or array, or the
// key of a table that has no text of its own (one made by dotted keys or by a
// deeper header). Empty for records built in memory. Lets later checks point
// at the text of the entry they complain about.
using SourceWhere = std::optional<SourceSpan>;

// An owning, nullable pointer with value semantics (copies deep-copy), for
// the recursive match-expression records.
template <class T>
class Box {
public:
  Box() = default;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const noexcept { return p_ != nullptr; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_.get(); }
  T* get() const noexcept { return p_.get(); }

private:
  std::unique_ptr<T> p_;
};

struct ProcessConfig {
  std::optional<std::string> log_format;
  std::optional<std::string> log_level;
  std::optional<std::string> shutdown_grace;
  SourceWhere where;
};

struct TimeoutConfig {
  std::optional<std::string> handshake;
  std::optional<std::string> connect;
  SourceWhere where;
};

struct RoutingConfig {
  std::optional<std::string> default_;  // key `default`
  SourceWhere where;
};

struct AuthConfig {
  std::string type;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<std::string> password_env;
  SourceWhere where;
};

struct ListenerUdpConfig {
  std::optional<bool> enabled;
  std::optional<std::string> mode;
  std::optional<std::string> bind;
  std::optional<std::string> advertise;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> target_idle_timeout;
  std::optional<std::uint64_t> max_associations;
  std::optional<std::uint64_t> max_targets_per_association;
  std::optional<std::uint64_t> max_datagram_size;
  std::optional<bool> client_pin;
  std::optional<bool> allow_private_egress;
  std::optional<std::uint64_t> max_associations_global;
  std::optional<std::string> fixed_target;
  std::optional<std::string> upstream_connect_timeout;
  std::optional<std::string> upstream_udp_bind;
  SourceWhere where;
};

struct ListenerTlsConfig {
  std::string cert;
  std::string key;
  std::optional<std::vector<std::string>> alpn;
  SourceWhere where;
};

struct ShadowsocksListenerConfig {
  std::string method;
  SecretString password;
  std::optional<SecretString> auth_prefix;
  std::vector<std::string> plugins;  // empty when not given
  SourceWhere where;
};

struct SsrListenerConfig {
  std::optional<SecretString> auth_prefix;
  std::vector<std::string> plugins;  // empty when not given
  SourceWhere where;
};

struct ListenerTrojanConfig {
  SecretString password;
  std::optional<std::string> fallback;
  SourceWhere where;
};

struct TransparentConfig {
  std::optional<bool> enabled;
  std::optional<std::string> protocol;
  SourceWhere where;
};

struct UnixListenerConfig {
  std::string path;
  std::optional<bool> unlink_existing;
  std::optional<std::uint32_t> mode;
  SourceWhere where;
};

struct ListenerConfig {
  std::string name;
  std::string bind;
  std::vector<std::string> protocols;
  std::optional<bool> reuse_port;
  std::optional<std::uint32_t> connection_limit;
  std::optional<AuthConfig> auth;
  std::optional<bool> udp_enabled;
  std::optional<ListenerUdpConfig> udp;
  std::optional<ListenerTlsConfig> tls;
  std::optional<ShadowsocksListenerConfig> shadowsocks;
  std::optional<SsrListenerConfig> ssr;
  std::optional<ListenerTrojanConfig> trojan;
  std::optional<TransparentConfig> transparent;
  std::optional<UnixListenerConfig> unix;
  std::optional<std::string> fixed_target;
  std::optional<std::string> local_bind;
  SourceWhere where;
};

struct HealthConfigToml {
  std::optional<std::string> mode;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::uint32_t> failures_to_unhealthy;
  std::optional<std::uint32_t> successes_to_healthy;
  std::optional<std::string> initial_state;
  SourceWhere where;
};

struct H2UpstreamConfig {
  std::optional<std::uint32_t> max_concurrent_streams;
  std::optional<std::uint32_t> pool_size;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> keepalive_interval;
  std::optional<std::string> keepalive_timeout;
  std::optional<std::uint32_t> stream_receive_window;
  std::optional<std::uint32_t> connection_receive_window;
  std::optional<std::uint32_t> max_frame_size;
  std::optional<std::uint32_t> max_header_list_size;
  SourceWhere where;
};

struct UpstreamConfig {
  std::string id;
  std::string uri;
  std::optional<HealthConfigToml> health;
  std::optional<H2UpstreamConfig> h2;
  SourceWhere where;
};

struct UpstreamGroupConfig {
  std::string id;
  std::optional<std::string> scheduler;
  std::vector<std::string> members;
  std::optional<std::string> fallback;
  SourceWhere where;
};

struct MatchExprConfig;

struct LeafMatcher {
  std::optional<std::string> host_exact;
  std::optional<std::string> host_suffix;
  std::optional<std::string> host_regex;
  std::optional<std::string> destination_port_regex;
  std::optional<std::uint16_t> destination_port;
  std::optional<std::vector<std::uint16_t>> destination_port_range;
  std::optional<std::vector<std::uint16_t>> destination_port_set;
  std::optional<std::string> destination_cidr;
  std::optional<std::string> source_cidr;
  std::optional<std::uint16_t> source_port;
  std::optional<std::string> listener;
  std::optional<std::string> protocol;
  std::optional<std::string> identity;
  std::optional<std::string> transport;
  std::optional<std::string> reverse_listener;
};

struct CompositeMatcher {
  std::optional<std::vector<MatchExprConfig>> all;
  std::optional<std::vector<MatchExprConfig>> any_of;
  Box<MatchExprConfig> not_;  // key `not`; empty when not given
};

// A match expression: a composite node (held in place) or a leaf (held
// through an owning pointer). The file writes no tag; the shape decides.
struct MatchExprConfig {
  std::variant<CompositeMatcher, Box<LeafMatcher>> node;

  bool is_composite() const noexcept { return node.index() == 0; }
  const CompositeMatcher& composite() const { return std::get<0>(node); }
  const LeafMatcher& leaf() const { return *std::get<1>(node); }
};

struct RuleConfig {
  std::string id;
  std::optional<std::string> host_exact;
  std::optional<std::string> host_suffix;
  std::optional<std::string> host_regex;
  std::optional<std::string> destination_port_regex;
  std::optional<std::uint16_t> destination_port;
  std::optional<bool> any;
  std::optional<MatchExprConfig> match;
  std::optional<bool> direct;
  std::optional<std::string> upstream_group;
  std::optional<std::string> reject;
  SourceWhere where;
};

struct AdminBasicAuthConfig {
  std::string user;
  std::optional<SecretString> password;
  std::optional<std::string> password_env;
  SourceWhere where;
};

struct AdminAuthConfig {
  std::optional<SecretString> bearer_token;
  std::optional<std::string> bearer_token_env;
  std::optional<AdminBasicAuthConfig> basic_auth;
  SourceWhere where;
};

struct PacConfigToml {
  std::optional<std::string> path;
  std::string proxy;
  std::optional<bool> direct_fallback;
  std::optional<std::vector<std::string>> direct_hosts;
  std::optional<std::vector<std::string>> direct_suffixes;
  SourceWhere where;
};

struct StaticContentToml {
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
  SourceWhere where;
};

struct AdminConfig {
  std::optional<std::string> bind;
  std::optional<bool> enabled;
  std::optional<bool> metrics;
  std::optional<AdminAuthConfig> auth;
  std::optional<PacConfigToml> pac;
  std::optional<std::vector<StaticContentToml>> static_content;
  SourceWhere where;
};

struct ReverseServerTlsConfig {
  std::string cert;
  std::string key;
  std::optional<std::string> client_ca;
  bool require_client_cert = false;
  SourceWhere where;
};

struct ReverseServerConfig {
  std::string id;
  std::string control_bind;
  std::string external_bind;
  std::optional<std::string> auth_username;
  std::optional<SecretString> auth_password;
  std::optional<std::string> auth_password_env;
  std::optional<std::uint32_t> max_streams;
  std::optional<std::string> heartbeat_interval;
  bool kestal_compat = false;
  std::optional<ReverseServerTlsConfig> tls;
  SourceWhere where;
};

struct ReverseClientTlsConfig {
  std::optional<std::string> ca;
  std::string server_name;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  SourceWhere where;
};

struct ReverseClientConfig {
  std::string id;
  std::string server_addr;
  std::optional<std::string> server_uri;
  std::optional<std::string> auth_username;
  std::optional<SecretString> auth_password;
  std::optional<std::string> auth_password_env;
  std::optional<std::string> reconnect_initial;
  std::optional<std::string> reconnect_max;
  std::optional<std::string> heartbeat_interval;
  std::optional<std::uint32_t> parallel_connections;
  std::optional<std::string> default_target_host;
  std::optional<std::uint16_t> default_target_port;
  bool kestal_compat = false;
  std::optional<ReverseClientTlsConfig> tls;
  SourceWhere where;
};

struct ConfigFile {
  std::optional<std::uint32_t> version;
  std::optional<ProcessConfig> process;
  std::optional<TimeoutConfig> timeouts;
  std::optional<std::vector<ListenerConfig>> listeners;
  std::optional<std::vector<UpstreamConfig>> upstreams;
  std::optional<std::vector<UpstreamGroupConfig>> upstream_groups;
  std::optional<std::vector<RuleConfig>> rules;
  std::optional<std::string> rules_file;
  std::optional<RoutingConfig> routing;
  std::optional<AdminConfig> admin;
  std::optional<std::vector<ReverseServerConfig>> reverse_servers;
  std::optional<std::vector<ReverseClientConfig>> reverse_clients;
};

// One-line text of everything that was given, in key order, for diagnostics
// and tests: `{version: 1, timeouts: {handshake: "5s"}}`. Keys that are not
// given are left out; secrets are written as `****`; positions are not shown.
std::string describe(const ConfigFile& file);

}  // namespace corvane::config
