#include "config/compile_detail.hpp"

#include "tls/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace corvane::config {

using core::ListenerProtocol;
using detail::duration_or;

namespace {

std::unexpected<ConfigLoadError> fail(std::string path, std::string message) {
  return std::unexpected(config_error_at(std::move(path), std::move(message)));
}

bool holds(std::span<const ListenerProtocol> list, ListenerProtocol p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

constexpr std::array<std::string_view, 6> kSsrPlugins{"plain",         "origin",         "http_simple",
                                                      "verify_simple", "verify_deflate", "tls1.2_ticket_auth"};

// Zero durations would give the relay's periodic timers no period.
CompileResult<Duration> nonzero_period(const std::optional<std::string>& text, Duration fallback,
                                       const std::string& path) {
  auto d = duration_or(text, fallback, path);
  if (!d) return d;
  if (d->is_zero()) return fail(path, "must be greater than 0");
  return d;
}

}  // namespace

CompiledUdpListener default_udp_listener() { return CompiledUdpListener{}; }

CompileResult<CompiledUdpListener> compile_listener_udp(const ListenerUdpConfig& udp,
                                                        std::span<const ListenerProtocol> protocols,
                                                        std::string_view prefix_view) {
  const std::string prefix(prefix_view);
  const std::string at = prefix + ".udp";
  CompiledUdpListener out = default_udp_listener();

  // Mode and the protocol it needs.
  UdpMode mode = UdpMode::Socks5UdpAssociate;
  const std::string_view word = udp.mode ? std::string_view(*udp.mode) : std::string_view("socks5");
  if (word == "socks5_udp_associate" || word == "socks5") {
    if (!holds(protocols, ListenerProtocol::Socks5)) return fail(prefix, "UDP config requires socks5 protocol");
  } else if (word == "echo") {
    if (!holds(protocols, ListenerProtocol::Echo)) return fail(prefix, "echo UDP mode requires echo protocol");
    mode = UdpMode::Echo;
  } else if (word == "standalone_kestal_udp" || word == "standalone") {
    mode = UdpMode::StandaloneKestalUdp;
  } else if (word == "shadowsocks_udp" || word == "shadowsocks") {
    mode = UdpMode::ShadowsocksUdp;
  } else if (word == "fixed_target" || word == "fixed-target") {
    mode = UdpMode::FixedTarget;
  } else {
    return fail(at + ".mode",
                fmt::format("unknown UDP mode '{}'; expected 'socks5_udp_associate', 'standalone_kestal_udp', "
                            "'shadowsocks_udp', or 'echo'",
                            word));
  }

  std::optional<core::TargetAddr> fixed;
  if (udp.fixed_target) {
    auto t = core::parse_target_addr(*udp.fixed_target);
    if (!t) return fail(at + ".fixed_target", t.error().message);
    fixed = *t;
  }
  if (mode == UdpMode::FixedTarget && !fixed) {
    return fail(at + ".fixed_target", "fixed_target UDP mode requires a target");
  }
  if (mode == UdpMode::ShadowsocksUdp) {
    if (!holds(protocols, ListenerProtocol::Shadowsocks)) {
      return fail(prefix, "shadowsocks_udp mode requires shadowsocks protocol");
    }
    if (udp.client_pin == false) {
      return fail(at + ".client_pin", "shadowsocks_udp mode requires client_pin = true for security");
    }
  }

  // A disabled table is the default record switched off; nothing else of it
  // is read.
  if (udp.enabled == false) {
    out.enabled = false;
    return out;
  }

  auto socket_address = [&](const std::optional<std::string>& text,
                            const std::string& path) -> CompileResult<boost::asio::ip::udp::endpoint> {
    const std::string given = text ? *text : std::string("127.0.0.1:0");
    auto ep = parse_socket_address(given);
    if (!ep) return fail(path, "invalid socket address: " + given);
    return boost::asio::ip::udp::endpoint(ep->address(), ep->port());
  };

  auto bind = socket_address(udp.bind, at + ".bind");
  if (!bind) return std::unexpected(bind.error());
  out.bind = *bind;

  if (udp.advertise) {
    auto ip = core::parse_ip_literal(*udp.advertise);
    if (!ip) return fail(at + ".advertise", "invalid IP address: " + *udp.advertise);
    out.advertise = *ip;
  }

  auto idle = nonzero_period(udp.idle_timeout, out.idle_timeout, at + ".idle_timeout");
  if (!idle) return std::unexpected(idle.error());
  out.idle_timeout = *idle;
  auto target_idle = nonzero_period(udp.target_idle_timeout, out.target_idle_timeout, at + ".target_idle_timeout");
  if (!target_idle) return std::unexpected(target_idle.error());
  out.target_idle_timeout = *target_idle;

  if (udp.max_associations) {
    if (*udp.max_associations == 0) return fail(at + ".max_associations", "must be greater than 0");
    out.max_associations = *udp.max_associations;
  }
  if (udp.max_targets_per_association) {
    if (*udp.max_targets_per_association == 0) {
      return fail(at + ".max_targets_per_association", "must be greater than 0");
    }
    out.max_targets_per_association = *udp.max_targets_per_association;
  }
  if (udp.max_datagram_size) {
    const auto n = *udp.max_datagram_size;
    if (n < 257 || n > 65535) {
      return fail(at + ".max_datagram_size", fmt::format("must be between 257 and 65535, got {}", n));
    }
    out.max_datagram_size = n;
  }
  out.client_pin = udp.client_pin.value_or(true);
  out.allow_private_egress = udp.allow_private_egress.value_or(true);
  if (udp.max_associations_global) {
    if (*udp.max_associations_global == 0) return fail(at + ".max_associations_global", "must be greater than 0");
    out.max_associations_global = *udp.max_associations_global;
  }
  auto connect =
      duration_or(udp.upstream_connect_timeout, out.upstream_connect_timeout, at + ".upstream_connect_timeout");
  if (!connect) return std::unexpected(connect.error());
  out.upstream_connect_timeout = *connect;

  if (udp.upstream_udp_bind) {
    auto upstream_bind = socket_address(udp.upstream_udp_bind, at + ".upstream_udp_bind");
    if (!upstream_bind) return std::unexpected(upstream_bind.error());
    out.upstream_udp_bind = *upstream_bind;
  }

  out.enabled = true;
  out.mode = mode;
  out.fixed_target = std::move(fixed);
  return out;
}

CompileResult<CompiledListener> compile_listener(std::size_t index, const ListenerConfig& l) {
  const std::string prefix = fmt::format("listeners[{}]", index);
  CompiledListener out;

  if (l.protocols.empty()) return fail(prefix, "protocols must not be empty");
  for (const auto& word : l.protocols) {
    auto p = parse_protocol_name(word);
    if (!p) return std::unexpected(p.error());
    out.protocols.push_back(*p);
  }

  if (holds(out.protocols, ListenerProtocol::Ssr)) {
    if (!l.ssr) return fail(prefix + ".ssr", "ssr protocol requires an [listeners.ssr] section");
    for (std::size_t j = 0; j < l.ssr->plugins.size(); ++j) {
      const auto& w = l.ssr->plugins[j];
      if (std::find(kSsrPlugins.begin(), kSsrPlugins.end(), w) == kSsrPlugins.end()) {
        return fail(fmt::format("{}.ssr.plugins[{}]", prefix, j),
                    "unknown kestal plugin; expected plain, origin, http_simple, tls1.2_ticket_auth, "
                    "verify_simple, or verify_deflate");
      }
    }
  }

  // UDP: the listener's switch and its table decide together.
  if (l.udp_enabled == false) {
    if (l.udp) {
      if (l.udp->enabled != false) {
        return fail(prefix, "udp_enabled = false conflicts with [listeners.udp] enabled = true");
      }
      auto u = compile_listener_udp(*l.udp, out.protocols, prefix);
      if (!u) return std::unexpected(u.error());
      out.udp = std::move(*u);
    }
  } else if (l.udp) {
    auto u = compile_listener_udp(*l.udp, out.protocols, prefix);
    if (!u) return std::unexpected(u.error());
    out.udp = std::move(*u);
  } else if (l.udp_enabled == true) {
    if (!holds(out.protocols, ListenerProtocol::Socks5)) {
      return fail(prefix, "udp_enabled = true requires socks5 protocol");
    }
    out.udp = default_udp_listener();
  }

  if (out.udp && out.udp->enabled && out.udp->mode == UdpMode::ShadowsocksUdp) {
    if (!l.shadowsocks) {
      return fail(prefix, "shadowsocks_udp mode requires [listeners.shadowsocks] section with method and password");
    }
    if (l.shadowsocks->method.empty()) {
      return fail(prefix + ".shadowsocks.method", "shadowsocks method must not be empty");
    }
    if (l.shadowsocks->password.empty()) {
      return fail(prefix + ".shadowsocks.password", "shadowsocks password must not be empty");
    }
  }

  // An empty password keys the stream with a string anyone can guess: the
  // listener would be an open proxy.
  if (holds(out.protocols, ListenerProtocol::Shadowsocks) && l.shadowsocks && l.shadowsocks->password.empty()) {
    return fail(prefix + ".shadowsocks.password", "shadowsocks password must not be empty");
  }

  if (l.tls) {
    auto cert = detail::read_whole_file(l.tls->cert);
    if (!cert) return fail(prefix + ".tls.cert", "failed to read cert file: " + cert.error());
    auto key = detail::read_whole_file(l.tls->key);
    if (!key) return fail(prefix + ".tls.key", "failed to read key file: " + key.error());
    SecretString key_pem(std::move(*key));
    // Built only to prove the material; the runtime builds its own.
    auto settings = tls::with_certificate_chain_pem(tls::TlsServerSettings{}, *cert);
    if (settings) settings = tls::with_private_key_pem(std::move(*settings), key_pem.expose());
    if (!settings) {
      return fail(prefix + ".tls", "invalid TLS config: " + tls::fmt_tls_transport_error(settings.error()));
    }
    ListenerTlsMaterial material;
    material.cert_pem = std::move(*cert);
    material.key_pem = std::move(key_pem);
    if (l.tls->alpn) material.alpn = *l.tls->alpn;
    out.tls = std::move(material);
  }

  if (l.transparent) {
    const std::string word = l.transparent->protocol.value_or("redir");
    if (word != "redir" && word != "pf") {
      return fail("transparent.protocol",
                  fmt::format("unknown transparent protocol '{}'; expected 'redir' or 'pf'", word));
    }
    out.transparent = TransparentSettings{l.transparent->enabled.value_or(false), word};
  }

  if (l.unix) {
    // Trailing separators name the same file: "dir/" is the bare name "dir".
    std::string_view trimmed = l.unix->path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::filesystem::path path(trimmed);
    if (!path.has_relative_path() || path.parent_path().empty()) {
      return fail("unix.path",
                  fmt::format("socket path must be absolute or have a valid parent directory: {}", l.unix->path));
    }
    out.unix = UnixSocketSettings{l.unix->path, l.unix->unlink_existing.value_or(true), l.unix->mode.value_or(0660)};
  }

  if (l.fixed_target) {
    auto t = core::parse_target_addr(*l.fixed_target);
    if (!t) return fail(prefix + ".fixed_target", t.error().message);
    out.fixed_target = *t;
  }

  if (l.auth) {
    auto password = resolve_password_env(l.auth->password, l.auth->password_env, prefix);
    if (!password) return std::unexpected(password.error());
    out.auth = ListenerAuthSettings{l.auth->type, l.auth->username, std::move(*password)};
  }

  out.name = l.name;
  out.bind = l.bind;
  out.reuse_port = l.reuse_port;
  out.connection_limit = l.connection_limit;
  if (l.shadowsocks) {
    out.shadowsocks = ListenerShadowsocksSettings{l.shadowsocks->method, l.shadowsocks->password,
                                                  l.shadowsocks->plugins, l.shadowsocks->auth_prefix};
  } else if (l.ssr) {
    out.shadowsocks = ListenerShadowsocksSettings{"ssr", SecretString(), l.ssr->plugins, l.ssr->auth_prefix};
  }
  if (l.trojan) out.trojan = ListenerTrojanSettings{l.trojan->password, l.trojan->fallback};
  out.local_bind = l.local_bind;
  return out;
}

}  // namespace corvane::config
