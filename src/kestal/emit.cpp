#include "kestal/emit.hpp"

#include <fmt/format.h>

namespace corvane::kestal {

namespace {

bool is_control(unsigned char c) { return (c <= 0x1f && c != '\t' && c != '\n') || c == 0x7f; }

// TOML escapes; `multi_line` keeps line feeds as they are.
std::string escaped(std::string_view text, bool multi_line) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += multi_line ? "\n" : "\\n"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string basic(std::string_view text, bool line_break) {
  if (line_break) return "\"\"\"\n" + escaped(text, true) + "\"\"\"";
  return "\"" + escaped(text, false) + "\"";
}

std::string multi(std::string_view quotes, std::string_view text, bool line_break) {
  std::string out(quotes);
  if (line_break) out += '\n';
  out += text;
  out += quotes;
  return out;
}

void key_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

void str(std::string& out, std::string_view key, std::string_view value) { key_line(out, key, toml_string(value)); }

void opt_str(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) str(out, key, *value);
}

void boolean(std::string& out, std::string_view key, bool value) { key_line(out, key, value ? "true" : "false"); }

void strings(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return key_line(out, key, "[]");
  if (list.size() == 1) return key_line(out, key, "[" + toml_string(list.front()) + "]");
  std::string value = "[\n";
  for (const auto& s : list) value += "    " + toml_string(s) + ",\n";
  value += "]";
  key_line(out, key, value);
}

void header(std::string& out, std::string_view path, bool array) {
  out += array ? "\n[[" : "\n[";
  out += path;
  out += array ? "]]\n" : "]\n";
}

void match_node(std::string& out, const TranslatedMatch& node, const std::string& path, bool array_entry) {
  const bool own = node.transport || node.host_regex || node.destination_port_regex;
  if (array_entry || own || node.any_of.empty()) header(out, path, array_entry);
  opt_str(out, "transport", node.transport);
  opt_str(out, "host_regex", node.host_regex);
  opt_str(out, "destination_port_regex", node.destination_port_regex);
  for (const auto& child : node.any_of) match_node(out, child, path + ".any_of", true);
}

void listener(std::string& out, const TranslatedListener& l) {
  header(out, "listeners", true);
  str(out, "name", l.name);
  str(out, "bind", l.bind);
  strings(out, "protocols", l.protocols);
  if (l.reuse_port) boolean(out, "reuse_port", *l.reuse_port);
  opt_str(out, "fixed_target", l.fixed_target);
  opt_str(out, "local_bind", l.local_bind);
  if (l.auth) {
    header(out, "listeners.auth", false);
    str(out, "type", l.auth->type);
    opt_str(out, "username", l.auth->username);
    opt_str(out, "password", l.auth->password);
  }
  if (l.udp) {
    header(out, "listeners.udp", false);
    opt_str(out, "mode", l.udp->mode);
    opt_str(out, "bind", l.udp->bind);
    opt_str(out, "fixed_target", l.udp->fixed_target);
  }
  if (l.shadowsocks) {
    header(out, "listeners.shadowsocks", false);
    str(out, "method", l.shadowsocks->method);
    str(out, "password", l.shadowsocks->password);
  }
  if (l.ssr) {
    header(out, "listeners.ssr", false);
    opt_str(out, "auth_prefix", l.ssr->auth_prefix);
    if (!l.ssr->plugins.empty()) strings(out, "plugins", l.ssr->plugins);
  }
  if (l.trojan) {
    header(out, "listeners.trojan", false);
    str(out, "password", l.trojan->password);
  }
  if (l.transparent) {
    header(out, "listeners.transparent", false);
    boolean(out, "enabled", l.transparent->enabled);
    str(out, "protocol", l.transparent->protocol);
  }
  if (l.unix) {
    header(out, "listeners.unix", false);
    str(out, "path", l.unix->path);
    boolean(out, "unlink_existing", l.unix->unlink_existing);
  }
  if (l.tls) {
    header(out, "listeners.tls", false);
    str(out, "cert", l.tls->cert);
    // The loader requires the key; an absent one is written empty, as the
    // native check builds it, so both fail the same way at compilation.
    str(out, "key", l.tls->key.value_or(std::string()));
    if (l.tls->alpn) strings(out, "alpn", *l.tls->alpn);
  }
}

}  // namespace

std::string pac_proxy_address(const TranslatedConfig& model) {
  if (model.listeners.empty()) return "127.0.0.1:8080";
  const std::string& bind = model.listeners.front().bind;
  // A browser cannot connect to a wildcard address.
  if (bind.starts_with("0.0.0.0:")) return "127.0.0.1:" + bind.substr(8);
  if (bind.starts_with("[::]:")) return "[::1]:" + bind.substr(5);
  return bind;
}

std::string toml_string(std::string_view text) {
  bool control = false, backslash = false, dquote = false, squote = false, line_break = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    control = control || is_control(c);
    backslash = backslash || ch == '\\';
    dquote = dquote || ch == '"';
    squote = squote || ch == '\'';
    line_break = line_break || ch == '\n';
  }
  if (control) return basic(text, line_break);
  if (!backslash && !dquote && !line_break) return "\"" + std::string(text) + "\"";
  if (!squote && !line_break) return "'" + std::string(text) + "'";
  if (!backslash && text.find("\"\"\"") == std::string_view::npos) return multi("\"\"\"", text, line_break);
  if (text.find("'''") == std::string_view::npos) return multi("'''", text, line_break);
  return basic(text, line_break);
}

std::expected<std::string, CompatError> emit_native_toml(const TranslatedConfig& model) {
  std::string out = "version = 1\n";
  if (model.listeners.empty()) out += "listeners = []\n";
  for (const auto& l : model.listeners) listener(out, l);
  for (const auto& u : model.upstreams) {
    header(out, "upstreams", true);
    str(out, "id", u.id);
    str(out, "uri", u.uri);
    if (u.health) {
      header(out, "upstreams.health", false);
      str(out, "interval", u.health->interval);
    }
  }
  for (const auto& g : model.upstream_groups) {
    header(out, "upstream_groups", true);
    str(out, "id", g.id);
    str(out, "scheduler", g.scheduler);
    strings(out, "members", g.members);
    str(out, "fallback", g.fallback);
  }
  for (const auto& r : model.rules) {
    header(out, "rules", true);
    str(out, "id", r.id);
    boolean(out, "any", r.any);
    if (!r.upstream_group.empty()) str(out, "upstream_group", r.upstream_group);
    if (r.direct) boolean(out, "direct", *r.direct);
    opt_str(out, "host_regex", r.host_regex);
    opt_str(out, "reject", r.reject);
    if (r.match) match_node(out, *r.match, "rules.match", false);
  }
  for (const auto& s : model.reverse_servers) {
    header(out, "reverse_servers", true);
    str(out, "id", s.id);
    str(out, "control_bind", s.control_bind);
    str(out, "external_bind", s.external_bind);
    opt_str(out, "auth_username", s.auth_username);
    opt_str(out, "auth_password", s.auth_password);
    boolean(out, "kestal_compat", s.kestal_compat);
  }
  for (const auto& c : model.reverse_clients) {
    header(out, "reverse_clients", true);
    str(out, "id", c.id);
    str(out, "server_addr", c.server_addr);
    opt_str(out, "server_uri", c.server_uri);
    opt_str(out, "auth_username", c.auth_username);
    opt_str(out, "auth_password", c.auth_password);
    if (c.parallel_connections) key_line(out, "parallel_connections", fmt::format("{}", *c.parallel_connections));
    boolean(out, "kestal_compat", c.kestal_compat);
  }
  if (model.pac_enabled || !model.static_content.empty()) {
    header(out, "admin.pac", false);
    str(out, "path", model.pac_path.value_or("/proxy.pac"));
    str(out, "proxy", pac_proxy_address(model));
    boolean(out, "direct_fallback", true);
    for (const auto& s : model.static_content) {
      header(out, "admin.static_content", true);
      str(out, "path", s.path);
      str(out, "body", s.body);
    }
  }
  return out;
}

}  // namespace corvane::kestal
