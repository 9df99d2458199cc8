#include "config/compile_detail.hpp"

#include "core/target_addr.hpp"
#include "tls/config.hpp"
#include "tls/stream.hpp"
#include "uri/uri.hpp"

#include <fmt/format.h>

namespace corvane::config {

namespace {

std::unexpected<ConfigLoadError> fail(std::string path, std::string message) {
  return std::unexpected(config_error_at(std::move(path), std::move(message)));
}

CompileResult<boost::asio::ip::tcp::endpoint> socket_address_at(const std::string& text, std::string path) {
  auto ep = parse_socket_address(text);
  if (!ep) return fail(std::move(path), "invalid socket address: " + text);
  return *ep;
}

CompileResult<std::uint64_t> millis_or(const std::optional<std::string>& text, std::uint64_t fallback,
                                       const std::string& path) {
  if (!text) return fallback;
  auto d = detail::duration_or(text, Duration{}, path);
  if (!d) return std::unexpected(d.error());
  return duration_millis(*d);
}

bool loopback(const boost::asio::ip::tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

constexpr std::string_view kKestalTls =
    "reverse TLS is not supported with kestal_compat (wire must remain byte-compatible plaintext)";

}  // namespace

CompileResult<CompiledReverseServer> compile_reverse_server(std::size_t index, const ReverseServerConfig& s) {
  const std::string at = fmt::format("reverse_servers[{}]", index);
  CompiledReverseServer out;

  auto control = socket_address_at(s.control_bind, at + ".control_bind");
  if (!control) return std::unexpected(control.error());
  auto external = socket_address_at(s.external_bind, at + ".external_bind");
  if (!external) return std::unexpected(external.error());

  auto password = resolve_password_env(s.auth_password, s.auth_password_env, at);
  if (!password) return std::unexpected(password.error());
  if (s.auth_username.has_value() != password->has_value()) {
    return fail(at, "reverse server auth requires both auth_username and auth_password");
  }

  auto heartbeat = millis_or(s.heartbeat_interval, 300000, at + ".heartbeat_interval");
  if (!heartbeat) return std::unexpected(heartbeat.error());

  if (s.kestal_compat && s.tls) return fail(at + ".tls", std::string(kKestalTls));

  if (s.tls) {
    const auto& t = *s.tls;
    if (t.require_client_cert && !t.client_ca) {
      return fail(at + ".tls", "reverse server mTLS requires client_ca when require_client_cert is set");
    }
    auto cert = detail::read_whole_file(t.cert);
    if (!cert) return fail(at + ".tls.cert", "failed to read cert file: " + cert.error());
    auto key = detail::read_whole_file(t.key);
    if (!key) return fail(at + ".tls.key", "failed to read key file: " + key.error());
    SecretString key_pem(std::move(*key));
    std::optional<std::string> client_ca;
    if (t.client_ca) {
      auto ca = detail::read_whole_file(*t.client_ca);
      if (!ca) return fail(at + ".tls.client_ca", "failed to read client CA file: " + ca.error());
      client_ca = std::move(*ca);
    }
    // Built only to prove the material; the server builds its own at start.
    auto settings = tls::with_certificate_chain_pem(tls::TlsServerSettings{}, *cert);
    if (settings) settings = tls::with_private_key_pem(std::move(*settings), key_pem.expose());
    if (settings && client_ca) settings = tls::with_client_ca_pem(std::move(*settings), *client_ca);
    if (!settings) {
      return fail(at + ".tls", "invalid TLS config: " + tls::fmt_tls_transport_error(settings.error()));
    }
    out.tls =
        CompiledReverseServerTls{std::move(*cert), std::move(key_pem), std::move(client_ca), t.require_client_cert};
  }

  // The compatible form's credential is one text, user name, ':' and
  // password: a kestal peer's lone password (an empty user name) guards it.
  const bool has_password = *password && !(*password)->expose().empty();
  const bool authenticated = has_password && (s.kestal_compat || (s.auth_username && !s.auth_username->empty()));
  // Anyone who reaches an open control listener receives the external
  // clients' traffic. The compatible form has no TLS, so only a login or
  // loopback protects it.
  const bool mutual_tls = s.tls && s.tls->require_client_cert;
  if (!loopback(*control) && !authenticated && !mutual_tls) {
    return fail(at + ".control_bind",
                s.kestal_compat
                    ? fmt::format("reverse server control_bind={} is non-loopback but no authentication is "
                                  "configured; set auth_username/auth_password or bind to loopback",
                                  core::fmt_endpoint(*control))
                    : fmt::format("reverse server control_bind={} is non-loopback but neither authentication nor "
                                  "mutual TLS is configured; set auth_username/auth_password, require client "
                                  "certificates, or bind to loopback",
                                  core::fmt_endpoint(*control)));
  }
  // The native server binds its external side to loopback only (it has no
  // allowlist that could admit another address), so anything else could
  // never start. The compatible form binds what it is given, as its peers
  // expect: a wide external side there is warned about, not refused.
  // A login does not change that, so the advice is the same with or without one.
  if (!s.kestal_compat && !loopback(*external)) {
    return fail(at + ".external_bind",
                fmt::format("reverse server external_bind={} is non-loopback, and no configuration key can "
                            "allow that; bind external_bind to loopback (127.0.0.1 or ::1) and let outside "
                            "clients reach it through a listener, such as a raw listener whose fixed_target "
                            "is that address",
                            core::fmt_endpoint(*external)));
  }

  out.id = s.id;
  out.control_bind = *control;
  out.external_bind = *external;
  out.auth_username = s.auth_username;
  out.auth_password = std::move(*password);
  out.heartbeat_interval_ms = *heartbeat;
  out.max_streams_per_listener = s.max_streams.value_or(1024);
  out.kestal_compat = s.kestal_compat;
  return out;
}

CompileResult<CompiledReverseClient> compile_reverse_client(std::size_t index, const ReverseClientConfig& c) {
  const std::string at = fmt::format("reverse_clients[{}]", index);
  CompiledReverseClient out;

  auto server = socket_address_at(c.server_addr, at + ".server_addr");
  if (!server) return std::unexpected(server.error());

  if (c.server_uri) {
    auto chain = uri::parse_proxy_uri(*c.server_uri);
    if (!chain) return fail(at + ".server_uri", "invalid backward chain: " + uri::fmt_uri_error(chain.error()));
    out.backward_chain = std::move(chain->hops);
  }

  auto password = resolve_password_env(c.auth_password, c.auth_password_env, at);
  if (!password) return std::unexpected(password.error());

  // A zero back-off would retry a failing server in a tight loop.
  auto backoff = [&](const std::optional<std::string>& text, std::uint64_t fallback,
                     const std::string& path) -> CompileResult<std::uint64_t> {
    auto ms = millis_or(text, fallback, path);
    if (ms && *ms == 0) return fail(path, "must be at least 1ms");
    return ms;
  };
  auto initial = backoff(c.reconnect_initial, 1000, at + ".reconnect_initial");
  if (!initial) return std::unexpected(initial.error());
  auto max = backoff(c.reconnect_max, 30000, at + ".reconnect_max");
  if (!max) return std::unexpected(max.error());
  auto heartbeat = millis_or(c.heartbeat_interval, 60000, at + ".heartbeat_interval");
  if (!heartbeat) return std::unexpected(heartbeat.error());

  if (!c.default_target_host || !c.default_target_port) {
    return fail(at, "reverse client requires default_target_host and default_target_port");
  }
  if (c.kestal_compat && c.tls) return fail(at + ".tls", std::string(kKestalTls));

  if (c.tls) {
    const auto& t = *c.tls;
    if (t.server_name.empty()) {
      return fail(at + ".tls.server_name", "reverse client TLS requires a server_name for SNI/verification");
    }
    if (!tls::parse_server_name(t.server_name)) {
      return fail(at + ".tls.server_name", fmt::format("invalid server_name '{}'", t.server_name));
    }
    if (t.client_cert.has_value() != t.client_key.has_value()) {
      return fail(at + ".tls", "reverse client mTLS requires both client_cert and client_key");
    }
    CompiledReverseClientTls material;
    material.server_name = t.server_name;
    if (t.ca) {
      auto ca = detail::read_whole_file(*t.ca);
      if (!ca) return fail(at + ".tls.ca", "failed to read CA file: " + ca.error());
      material.ca = std::move(*ca);
    }
    if (t.client_cert) {
      auto cert = detail::read_whole_file(*t.client_cert);
      if (!cert) return fail(at + ".tls.client_cert", "failed to read client cert file: " + cert.error());
      material.client_cert = std::move(*cert);
    }
    if (t.client_key) {
      auto key = detail::read_whole_file(*t.client_key);
      if (!key) return fail(at + ".tls.client_key", "failed to read client key file: " + key.error());
      material.client_key = SecretString(std::move(*key));
    }

    tls::TlsClientSettings settings;
    if (material.ca) {
      auto roots = tls::load_pem_root_store(*material.ca);
      if (!roots) return fail(at + ".tls.ca", "invalid CA PEM: " + tls::fmt_tls_transport_error(roots.error()));
      settings.pem_roots = std::move(*roots);
    }
    if (material.client_cert) {
      settings = tls::with_client_identity(std::move(settings), *material.client_cert, material.client_key->expose());
    }
    // Built only to prove the material; the client builds its own at start.
    auto built = tls::build_tls_client_config(settings);
    if (!built) {
      // Without a CA file the only root store is the platform's.
      if (!material.ca && built.error().kind == tls::TlsTransportErrorKind::RootStore) {
        return fail(at + ".tls", "TLS system roots unavailable: " + tls::fmt_tls_transport_error(built.error()));
      }
      return fail(at + ".tls", "invalid TLS config: " + tls::fmt_tls_transport_error(built.error()));
    }
    out.tls = std::move(material);
  }

  out.id = c.id;
  out.auth_username = c.auth_username;
  out.auth_password = std::move(*password);
  out.default_target_host = *c.default_target_host;
  out.default_target_port = *c.default_target_port;
  out.server_addr = *server;
  out.reconnect_initial_ms = *initial;
  out.reconnect_max_ms = *max;
  out.heartbeat_interval_ms = *heartbeat;
  out.parallel_connections = c.parallel_connections.value_or(1);
  out.kestal_compat = c.kestal_compat;
  return out;
}

}  // namespace corvane::config
