// One descriptor per record: its name and its keys in declared order, with
// the presence rule of each. The order is the order of the array form, of the
// key list in the unknown-key message and of the missing-key checks.

#include "config/reader.hpp"

namespace corvane::config::detail {

template <>
const RecordDesc<ConfigFile>& record_desc<ConfigFile>();
template <>
const RecordDesc<ProcessConfig>& record_desc<ProcessConfig>();
template <>
const RecordDesc<TimeoutConfig>& record_desc<TimeoutConfig>();
template <>
const RecordDesc<RoutingConfig>& record_desc<RoutingConfig>();
template <>
const RecordDesc<ListenerConfig>& record_desc<ListenerConfig>();
template <>
const RecordDesc<AuthConfig>& record_desc<AuthConfig>();
template <>
const RecordDesc<ListenerUdpConfig>& record_desc<ListenerUdpConfig>();
template <>
const RecordDesc<ListenerTlsConfig>& record_desc<ListenerTlsConfig>();
template <>
const RecordDesc<ShadowsocksListenerConfig>& record_desc<ShadowsocksListenerConfig>();
template <>
const RecordDesc<SsrListenerConfig>& record_desc<SsrListenerConfig>();
template <>
const RecordDesc<ListenerTrojanConfig>& record_desc<ListenerTrojanConfig>();
template <>
const RecordDesc<TransparentConfig>& record_desc<TransparentConfig>();
template <>
const RecordDesc<UnixListenerConfig>& record_desc<UnixListenerConfig>();
template <>
const RecordDesc<UpstreamConfig>& record_desc<UpstreamConfig>();
template <>
const RecordDesc<HealthConfigToml>& record_desc<HealthConfigToml>();
template <>
const RecordDesc<H2UpstreamConfig>& record_desc<H2UpstreamConfig>();
template <>
const RecordDesc<UpstreamGroupConfig>& record_desc<UpstreamGroupConfig>();
template <>
const RecordDesc<RuleConfig>& record_desc<RuleConfig>();
template <>
const RecordDesc<AdminConfig>& record_desc<AdminConfig>();
template <>
const RecordDesc<AdminAuthConfig>& record_desc<AdminAuthConfig>();
template <>
const RecordDesc<AdminBasicAuthConfig>& record_desc<AdminBasicAuthConfig>();
template <>
const RecordDesc<PacConfigToml>& record_desc<PacConfigToml>();
template <>
const RecordDesc<StaticContentToml>& record_desc<StaticContentToml>();
template <>
const RecordDesc<ReverseServerConfig>& record_desc<ReverseServerConfig>();
template <>
const RecordDesc<ReverseServerTlsConfig>& record_desc<ReverseServerTlsConfig>();
template <>
const RecordDesc<ReverseClientConfig>& record_desc<ReverseClientConfig>();
template <>
const RecordDesc<ReverseClientTlsConfig>& record_desc<ReverseClientTlsConfig>();

namespace {
constexpr Presence kReq = Presence::required;
constexpr Presence kOpt = Presence::optional;
constexpr Presence kDef = Presence::defaulted;
}  // namespace

#define CORVANE_RECORD(Type, ...)                       \
  template <>                                           \
  const RecordDesc<Type>& record_desc<Type>() {         \
    using R = Type;                                     \
    static constexpr Field<R> fields[] = {__VA_ARGS__}; \
    static constexpr RecordDesc<R> desc{#Type, fields}; \
    return desc;                                        \
  }

// The array form needs `version` to `admin`; the two reverse-tunnel lists may
// be left off its end.
CORVANE_RECORD(ConfigFile, field<&R::version>("version", kOpt), field<&R::process>("process", kOpt),
               field<&R::timeouts>("timeouts", kOpt), field<&R::listeners>("listeners", kOpt),
               field<&R::upstreams>("upstreams", kOpt), field<&R::upstream_groups>("upstream_groups", kOpt),
               field<&R::rules>("rules", kOpt), field<&R::rules_file>("rules_file", kOpt),
               field<&R::routing>("routing", kOpt), field<&R::admin>("admin", kOpt),
               field<&R::reverse_servers>("reverse_servers", kDef), field<&R::reverse_clients>("reverse_clients", kDef))

CORVANE_RECORD(ProcessConfig, field<&R::log_format>("log_format", kOpt), field<&R::log_level>("log_level", kOpt),
               field<&R::shutdown_grace>("shutdown_grace", kOpt))

CORVANE_RECORD(TimeoutConfig, field<&R::handshake>("handshake", kOpt), field<&R::connect>("connect", kOpt))

CORVANE_RECORD(RoutingConfig, field<&R::default_>("default", kOpt))

CORVANE_RECORD(ListenerConfig, field<&R::name>("name", kReq), field<&R::bind>("bind", kReq),
               field<&R::protocols>("protocols", kReq), field<&R::reuse_port>("reuse_port", kDef),
               field<&R::connection_limit>("connection_limit", kOpt), field<&R::auth>("auth", kOpt),
               field<&R::udp_enabled>("udp_enabled", kDef), field<&R::udp>("udp", kDef), field<&R::tls>("tls", kDef),
               field<&R::shadowsocks>("shadowsocks", kDef), field<&R::ssr>("ssr", kDef),
               field<&R::trojan>("trojan", kDef), field<&R::transparent>("transparent", kDef),
               field<&R::unix>("unix", kDef), field<&R::fixed_target>("fixed_target", kDef),
               field<&R::local_bind>("local_bind", kDef))

CORVANE_RECORD(AuthConfig, field<&R::type>("type", kReq), field<&R::username>("username", kOpt),
               field<&R::password>("password", kOpt), field<&R::password_env>("password_env", kOpt))

// Only `fixed_target` may be left off the end of the array form.
CORVANE_RECORD(ListenerUdpConfig, field<&R::enabled>("enabled", kOpt), field<&R::mode>("mode", kOpt),
               field<&R::bind>("bind", kOpt), field<&R::advertise>("advertise", kOpt),
               field<&R::idle_timeout>("idle_timeout", kOpt),
               field<&R::target_idle_timeout>("target_idle_timeout", kOpt),
               field<&R::max_associations>("max_associations", kOpt),
               field<&R::max_targets_per_association>("max_targets_per_association", kOpt),
               field<&R::max_datagram_size>("max_datagram_size", kOpt), field<&R::client_pin>("client_pin", kOpt),
               field<&R::allow_private_egress>("allow_private_egress", kOpt),
               field<&R::max_associations_global>("max_associations_global", kOpt),
               field<&R::fixed_target>("fixed_target", kDef),
               field<&R::upstream_connect_timeout>("upstream_connect_timeout", kOpt),
               field<&R::upstream_udp_bind>("upstream_udp_bind", kOpt))

CORVANE_RECORD(ListenerTlsConfig, field<&R::cert>("cert", kReq), field<&R::key>("key", kReq),
               field<&R::alpn>("alpn", kDef))

CORVANE_RECORD(ShadowsocksListenerConfig, field<&R::method>("method", kReq), field<&R::password>("password", kReq),
               field<&R::auth_prefix>("auth_prefix", kDef), field<&R::plugins>("plugins", kDef))

CORVANE_RECORD(SsrListenerConfig, field<&R::auth_prefix>("auth_prefix", kDef), field<&R::plugins>("plugins", kDef))

CORVANE_RECORD(ListenerTrojanConfig, field<&R::password>("password", kReq), field<&R::fallback>("fallback", kDef))

CORVANE_RECORD(TransparentConfig, field<&R::enabled>("enabled", kOpt), field<&R::protocol>("protocol", kOpt))

CORVANE_RECORD(UnixListenerConfig, field<&R::path>("path", kReq), field<&R::unlink_existing>("unlink_existing", kOpt),
               field<&R::mode>("mode", kOpt))

CORVANE_RECORD(UpstreamConfig, field<&R::id>("id", kReq), field<&R::uri>("uri", kReq),
               field<&R::health>("health", kDef), field<&R::h2>("h2", kDef))

CORVANE_RECORD(HealthConfigToml, field<&R::mode>("mode", kOpt), field<&R::interval>("interval", kOpt),
               field<&R::timeout>("timeout", kOpt), field<&R::failures_to_unhealthy>("failures_to_unhealthy", kOpt),
               field<&R::successes_to_healthy>("successes_to_healthy", kOpt),
               field<&R::initial_state>("initial_state", kOpt))

CORVANE_RECORD(H2UpstreamConfig, field<&R::max_concurrent_streams>("max_concurrent_streams", kOpt),
               field<&R::pool_size>("pool_size", kOpt), field<&R::idle_timeout>("idle_timeout", kOpt),
               field<&R::keepalive_interval>("keepalive_interval", kOpt),
               field<&R::keepalive_timeout>("keepalive_timeout", kOpt),
               field<&R::stream_receive_window>("stream_receive_window", kOpt),
               field<&R::connection_receive_window>("connection_receive_window", kOpt),
               field<&R::max_frame_size>("max_frame_size", kOpt),
               field<&R::max_header_list_size>("max_header_list_size", kOpt))

CORVANE_RECORD(UpstreamGroupConfig, field<&R::id>("id", kReq), field<&R::scheduler>("scheduler", kOpt),
               field<&R::members>("members", kReq), field<&R::fallback>("fallback", kOpt))

// `any` and `match` may be left off, but the three actions after them may
// not, so a short array always fails.
CORVANE_RECORD(RuleConfig, field<&R::id>("id", kReq), field<&R::host_exact>("host_exact", kOpt),
               field<&R::host_suffix>("host_suffix", kOpt), field<&R::host_regex>("host_regex", kOpt),
               field<&R::destination_port_regex>("destination_port_regex", kOpt),
               field<&R::destination_port>("destination_port", kOpt), field<&R::any>("any", kDef),
               field<&R::match>("match", kDef), field<&R::direct>("direct", kOpt),
               field<&R::upstream_group>("upstream_group", kOpt), field<&R::reject>("reject", kOpt))

CORVANE_RECORD(AdminConfig, field<&R::bind>("bind", kOpt), field<&R::enabled>("enabled", kOpt),
               field<&R::metrics>("metrics", kOpt), field<&R::auth>("auth", kOpt), field<&R::pac>("pac", kOpt),
               field<&R::static_content>("static_content", kOpt))

CORVANE_RECORD(AdminAuthConfig, field<&R::bearer_token>("bearer_token", kOpt),
               field<&R::bearer_token_env>("bearer_token_env", kOpt), field<&R::basic_auth>("basic_auth", kOpt))

CORVANE_RECORD(AdminBasicAuthConfig, field<&R::user>("user", kReq), field<&R::password>("password", kOpt),
               field<&R::password_env>("password_env", kOpt))

CORVANE_RECORD(PacConfigToml, field<&R::path>("path", kOpt), field<&R::proxy>("proxy", kReq),
               field<&R::direct_fallback>("direct_fallback", kOpt), field<&R::direct_hosts>("direct_hosts", kOpt),
               field<&R::direct_suffixes>("direct_suffixes", kOpt))

CORVANE_RECORD(StaticContentToml, field<&R::path>("path", kReq), field<&R::content_type>("content_type", kOpt),
               field<&R::body>("body", kOpt))

CORVANE_RECORD(ReverseServerConfig, field<&R::id>("id", kReq), field<&R::control_bind>("control_bind", kReq),
               field<&R::external_bind>("external_bind", kReq), field<&R::auth_username>("auth_username", kOpt),
               field<&R::auth_password>("auth_password", kOpt), field<&R::auth_password_env>("auth_password_env", kOpt),
               field<&R::max_streams>("max_streams", kOpt), field<&R::heartbeat_interval>("heartbeat_interval", kOpt),
               field<&R::kestal_compat>("kestal_compat", kDef), field<&R::tls>("tls", kDef))

CORVANE_RECORD(ReverseServerTlsConfig, field<&R::cert>("cert", kReq), field<&R::key>("key", kReq),
               field<&R::client_ca>("client_ca", kDef), field<&R::require_client_cert>("require_client_cert", kDef))

// `server_uri` may be left off only together with everything after it, and
// `auth_username` after it is needed, so a two-element array fails at place 3.
CORVANE_RECORD(ReverseClientConfig, field<&R::id>("id", kReq), field<&R::server_addr>("server_addr", kReq),
               field<&R::server_uri>("server_uri", kDef), field<&R::auth_username>("auth_username", kOpt),
               field<&R::auth_password>("auth_password", kOpt), field<&R::auth_password_env>("auth_password_env", kOpt),
               field<&R::reconnect_initial>("reconnect_initial", kOpt), field<&R::reconnect_max>("reconnect_max", kOpt),
               field<&R::heartbeat_interval>("heartbeat_interval", kOpt),
               field<&R::parallel_connections>("parallel_connections", kOpt),
               field<&R::default_target_host>("default_target_host", kOpt),
               field<&R::default_target_port>("default_target_port", kOpt),
               field<&R::kestal_compat>("kestal_compat", kDef), field<&R::tls>("tls", kDef))

CORVANE_RECORD(ReverseClientTlsConfig, field<&R::ca>("ca", kDef), field<&R::server_name>("server_name", kReq),
               field<&R::client_cert>("client_cert", kDef), field<&R::client_key>("client_key", kDef))

#undef CORVANE_RECORD

Status deserialize_config_file(Ctx& c, const toml::node& item, ConfigFile& out) { return read_record(c, item, out); }

void collect_config_secrets(Ctx& c, const toml::node& root) { collect_secrets<ConfigFile>(c, root); }

namespace {

template <class... R>
bool any_record_has_field(std::string_view name) {
  auto has = [&]<class T>(const RecordDesc<T>& d) {
    for (const auto& f : d.fields) {
      if (f.name == name) return true;
    }
    return false;
  };
  return (has(record_desc<R>()) || ...);
}

}  // namespace

bool is_known_config_key(std::string_view name) {
  return any_record_has_field<ConfigFile, ProcessConfig, TimeoutConfig, RoutingConfig, ListenerConfig, AuthConfig,
                              ListenerUdpConfig, ListenerTlsConfig, ShadowsocksListenerConfig, SsrListenerConfig,
                              ListenerTrojanConfig, TransparentConfig, UnixListenerConfig, UpstreamConfig,
                              HealthConfigToml, H2UpstreamConfig, UpstreamGroupConfig, RuleConfig, AdminConfig,
                              AdminAuthConfig, AdminBasicAuthConfig, PacConfigToml, StaticContentToml,
                              ReverseServerConfig, ReverseServerTlsConfig, ReverseClientConfig, ReverseClientTlsConfig>(
      name);
}

}  // namespace corvane::config::detail

namespace corvane::config {

std::string describe(const ConfigFile& file) {
  std::string out;
  detail::describe_record(file, out);
  return out;
}

}  // namespace corvane::config
