#include "kestal/native.hpp"

#include "kestal/emit.hpp"

#include "config/compile.hpp"
#include "config/validate.hpp"

namespace corvane::kestal {

namespace {

using config::SecretString;

std::optional<SecretString> secret(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return SecretString(*text);
}

config::ListenerConfig listener(const TranslatedListener& l) {
  config::ListenerConfig out;
  out.name = l.name;
  out.bind = l.bind;
  out.protocols = l.protocols;
  out.reuse_port = l.reuse_port;
  if (l.auth) {
    config::AuthConfig a;
    a.type = l.auth->type;
    a.username = l.auth->username;
    a.password = secret(l.auth->password);
    out.auth = std::move(a);
  }
  if (l.udp) {
    config::ListenerUdpConfig u;
    u.mode = l.udp->mode;
    u.bind = l.udp->bind;
    u.fixed_target = l.udp->fixed_target;
    out.udp = std::move(u);
  }
  if (l.shadowsocks) {
    config::ShadowsocksListenerConfig s;
    s.method = l.shadowsocks->method;
    s.password = SecretString(l.shadowsocks->password);
    out.shadowsocks = std::move(s);
  }
  if (l.ssr) {
    config::SsrListenerConfig s;
    if (l.ssr->auth_prefix) s.auth_prefix = SecretString(*l.ssr->auth_prefix);
    s.plugins = l.ssr->plugins;
    out.ssr = std::move(s);
  }
  if (l.trojan) {
    config::ListenerTrojanConfig t;
    t.password = SecretString(l.trojan->password);
    out.trojan = std::move(t);
  }
  if (l.transparent) {
    config::TransparentConfig t;
    t.enabled = l.transparent->enabled;
    t.protocol = l.transparent->protocol;
    out.transparent = std::move(t);
  }
  if (l.unix) {
    config::UnixListenerConfig u;
    u.path = l.unix->path;
    u.unlink_existing = l.unix->unlink_existing;
    out.unix = std::move(u);
  }
  if (l.tls) {
    config::ListenerTlsConfig t;
    t.cert = l.tls->cert;
    t.key = l.tls->key.value_or(std::string());
    t.alpn = l.tls->alpn;
    out.tls = std::move(t);
  }
  out.fixed_target = l.fixed_target;
  out.local_bind = l.local_bind;
  return out;
}

config::RuleConfig rule(const TranslatedRule& r) {
  config::RuleConfig out;
  out.id = r.id;
  out.host_regex = r.host_regex;
  out.reject = r.reject;
  out.any = r.any;
  out.direct = r.direct;
  if (!r.upstream_group.empty()) out.upstream_group = r.upstream_group;
  if (r.match) out.match = convert_translated_match(*r.match);
  return out;
}

}  // namespace

config::MatchExprConfig convert_translated_match(const TranslatedMatch& node) {
  config::MatchExprConfig out;
  if (!node.any_of.empty()) {
    config::CompositeMatcher c;
    std::vector<config::MatchExprConfig> children;
    for (const auto& child : node.any_of) children.push_back(convert_translated_match(child));
    c.any_of = std::move(children);
    out.node = std::move(c);
    return out;
  }
  config::LeafMatcher leaf;
  leaf.transport = node.transport;
  leaf.host_regex = node.host_regex;
  leaf.destination_port_regex = node.destination_port_regex;
  out.node = config::Box<config::LeafMatcher>(std::move(leaf));
  return out;
}

config::ConfigFile build_config_file(const TranslatedConfig& model) {
  config::ConfigFile f;
  f.version = 1;
  auto& listeners = f.listeners.emplace();
  for (const auto& l : model.listeners) listeners.push_back(listener(l));
  auto& upstreams = f.upstreams.emplace();
  for (const auto& u : model.upstreams) {
    config::UpstreamConfig out;
    out.id = u.id;
    out.uri = u.uri;
    if (u.health) {
      config::HealthConfigToml h;
      h.interval = u.health->interval;
      out.health = std::move(h);
    }
    upstreams.push_back(std::move(out));
  }
  auto& groups = f.upstream_groups.emplace();
  for (const auto& g : model.upstream_groups) {
    config::UpstreamGroupConfig out;
    out.id = g.id;
    out.scheduler = g.scheduler;
    out.members = g.members;
    out.fallback = g.fallback;
    groups.push_back(std::move(out));
  }
  auto& rules = f.rules.emplace();
  for (const auto& r : model.rules) rules.push_back(rule(r));
  auto& servers = f.reverse_servers.emplace();
  for (const auto& s : model.reverse_servers) {
    config::ReverseServerConfig out;
    out.id = s.id;
    out.control_bind = s.control_bind;
    out.external_bind = s.external_bind;
    out.auth_username = s.auth_username;
    out.auth_password = secret(s.auth_password);
    out.kestal_compat = s.kestal_compat;
    servers.push_back(std::move(out));
  }
  auto& clients = f.reverse_clients.emplace();
  for (const auto& c : model.reverse_clients) {
    config::ReverseClientConfig out;
    out.id = c.id;
    out.server_addr = c.server_addr;
    out.server_uri = c.server_uri;
    out.auth_username = c.auth_username;
    out.auth_password = secret(c.auth_password);
    out.parallel_connections = c.parallel_connections;
    out.kestal_compat = c.kestal_compat;
    clients.push_back(std::move(out));
  }
  if (model.pac_enabled || !model.static_content.empty()) {
    config::AdminConfig admin;
    config::PacConfigToml pac;
    pac.path = model.pac_path.value_or("/proxy.pac");
    pac.proxy = pac_proxy_address(model);
    pac.direct_fallback = true;
    admin.pac = std::move(pac);
    std::vector<config::StaticContentToml> statics;
    for (const auto& s : model.static_content) {
      config::StaticContentToml out;
      out.path = s.path;
      out.body = s.body;
      statics.push_back(std::move(out));
    }
    if (!statics.empty()) admin.static_content = std::move(statics);
    f.admin = std::move(admin);
  }
  // Empty tables are left out, as the text leaves them out.
  if (upstreams.empty()) f.upstreams.reset();
  if (groups.empty()) f.upstream_groups.reset();
  if (rules.empty()) f.rules.reset();
  if (servers.empty()) f.reverse_servers.reset();
  if (clients.empty()) f.reverse_clients.reset();
  return f;
}

CompatError join_validation_errors(std::vector<config::ConfigLoadError> problems) {
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += "; ";
    text += config::format_config_error(p);
  }
  return CompatError::config_validation(std::move(text));
}

CompatError wrap_compile_error(config::ConfigLoadError error) {
  return CompatError::config_validation("native compile failed: " + config::format_config_error(error));
}

std::expected<config::CompiledConfig, CompatError> check_native_config(const TranslatedConfig& model) {
  const config::ConfigFile file = build_config_file(model);
  if (auto valid = config::validate_config(file); !valid) {
    return std::unexpected(join_validation_errors(std::move(valid.error())));
  }
  auto compiled = config::compile_config(file);
  if (!compiled) return std::unexpected(wrap_compile_error(std::move(compiled.error())));
  return std::move(*compiled);
}

}  // namespace corvane::kestal
