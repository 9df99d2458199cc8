// Linux: the GNOME proxy settings, read with `gsettings get` and written
// with `gsettings set`.

#include "sysproxy/backends.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>

namespace corvane::sysproxy {

namespace {

constexpr std::string_view kProxy = "org.gnome.system.proxy";
constexpr std::string_view kHttp = "org.gnome.system.proxy.http";
constexpr std::string_view kHttps = "org.gnome.system.proxy.https";
constexpr std::string_view kSocks = "org.gnome.system.proxy.socks";

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kKeys{{
    {kProxy, "mode"},
    {kProxy, "ignore-hosts"},
    {kHttp, "host"},
    {kHttp, "port"},
    {kHttps, "host"},
    {kHttps, "port"},
    {kSocks, "host"},
    {kSocks, "port"},
}};

SystemCommand gsettings(std::string_view verb, std::string_view schema, std::string_view key) {
  return {std::string(kGsettings), {std::string(verb), std::string(schema), std::string(key)}};
}

SystemCommand gsettings_set(std::string_view schema, std::string_view key, std::string value) {
  SystemCommand c = gsettings("set", schema, key);
  c.args.push_back(std::move(value));
  return c;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The text of a printed GVariant string ('x' or "x", backslash escapes).
std::string unquote_gvariant(std::string_view v) {
  if (v.size() < 2 || (v.front() != '\'' && v.front() != '"') || v.back() != v.front()) return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// "host:port" of one schema when a host is set, IPv6 in brackets.
OptText gnome_endpoint(const SystemProxySettings& s, std::string_view schema) {
  const auto& host = s.raw_values.at(gnome_value_name(schema, "host"));
  const auto& port = s.raw_values.at(gnome_value_name(schema, "port"));
  if (!host || !port) return std::nullopt;
  std::string h = unquote_gvariant(*host);
  if (h.empty()) return std::nullopt;
  if (std::find(h.begin(), h.end(), ':') != h.end()) h = "[" + h + "]";
  return h + ":" + *port;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> split_proxy_host_port(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://", "socks://", "socks5://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    port = text.substr(colon + 1);
  }
  auto p = core::parse_u16(port);
  if (!p) return std::nullopt;
  return std::pair{std::string(host), *p};
}

std::span<const std::pair<std::string_view, std::string_view>> gnome_proxy_keys() { return kKeys; }

std::string gnome_value_name(std::string_view schema, std::string_view key) {
  std::string name(schema);
  name += ' ';
  name += key;
  return name;
}

std::expected<SystemProxySettings, std::string> inspect_gnome_proxy(CommandRunner& runner) {
  SystemProxySettings s;
  for (const auto& [schema, key] : kKeys) {
    auto out = read_command_output(gsettings("get", schema, key), runner);
    if (!out) return std::unexpected(out.error());
    s.raw_values[gnome_value_name(schema, key)] = std::string(trim(core::utf8_lossy(*out)));
  }
  if (s.raw_values.at(gnome_value_name(kProxy, "mode")) == "'manual'") {
    s.http = gnome_endpoint(s, kHttp);
    s.https = gnome_endpoint(s, kHttps);
    s.socks = gnome_endpoint(s, kSocks);
  }
  s.bypass = s.raw_values.at(gnome_value_name(kProxy, "ignore-hosts"));
  return s;
}

std::string quote_list_item(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

CommandPlan gnome_proxy_commands(const OptText& http, const OptText& https, const OptText& socks,
                                 const OptText& bypass) {
  CommandPlan plan;
  if (http || https || socks) plan.push_back(gsettings_set(kProxy, "mode", "manual"));
  for (const auto& [schema, value] : {std::pair{kHttp, &http}, std::pair{kHttps, &https}, std::pair{kSocks, &socks}}) {
    if (!*value) continue;
    auto split = split_proxy_host_port(**value);
    if (!split) continue;
    plan.push_back(gsettings_set(schema, "host", split->first));
    plan.push_back(gsettings_set(schema, "port", std::to_string(split->second)));
  }
  if (bypass) {
    std::string list = "[";
    std::string_view rest(*bypass);
    bool first = true;
    while (true) {
      auto comma = rest.find(',');
      if (!first) list += ", ";
      first = false;
      list += quote_list_item(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    list += "]";
    plan.push_back(gsettings_set(kProxy, "ignore-hosts", std::move(list)));
  }
  return plan;
}

std::vector<std::string> gnome_written_settings(const SystemCommand& command) {
  if (command.args.size() < 3 || (command.args[0] != "set" && command.args[0] != "reset")) return {};
  return {gnome_value_name(command.args[1], command.args[2])};
}

CommandPlan gnome_disable_command() { return {gsettings_set(kProxy, "mode", "none")}; }

CommandPlan gnome_restore_plan(const SystemProxySnapshot& snapshot) {
  CommandPlan plan = gnome_disable_command();
  auto write_back = [&](std::string_view schema, std::string_view key) {
    auto it = snapshot.raw_values.find(gnome_value_name(schema, key));
    if (it == snapshot.raw_values.end()) return;
    // Each value goes back in the form gsettings printed it.
    plan.push_back(it->second ? gsettings_set(schema, key, *it->second) : gsettings("reset", schema, key));
  };
  for (const auto& [schema, key] : kKeys)
    if (key != "mode") write_back(schema, key);
  write_back(kProxy, "mode");
  return plan;
}

}  // namespace corvane::sysproxy
