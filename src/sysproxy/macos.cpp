// macOS: the web, secure web and SOCKS proxies of every enabled network
// service, read and written with `networksetup`.

#include "sysproxy/backends.hpp"

#include "core/text.hpp"

#include <array>

namespace corvane::sysproxy {

namespace {

struct ProxyVerbs {
  std::string_view name;   // in the raw-value names
  std::string_view get;    // prints Enabled, Server and Port
  std::string_view set;    // SERVICE HOST PORT
  std::string_view state;  // SERVICE on|off
};

constexpr std::array<ProxyVerbs, 3> kProxies{{
    {"web", "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {"secureweb", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {"socks", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
}};

SystemCommand networksetup(std::vector<std::string> args) { return {std::string(kNetworksetup), std::move(args)}; }

std::string value_name(std::string_view proxy, std::string_view field, std::string_view service) {
  std::string n(proxy);
  n += ' ';
  n += field;
  n += ' ';
  n += service;
  return n;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void set_proxy(CommandPlan& plan, const ProxyVerbs& verbs, const std::string& service, const OptText& text) {
  if (!text) return;
  auto split = split_proxy_host_port(*text);
  if (!split) return;
  plan.push_back(networksetup({std::string(verbs.set), service, split->first, std::to_string(split->second)}));
  plan.push_back(networksetup({std::string(verbs.state), service, "on"}));
}

}  // namespace

std::vector<std::string> parse_network_services(std::string_view output) {
  std::vector<std::string> services;
  const std::string text = core::utf8_lossy(output);
  bool first = true;
  for (std::string_view line : lines_of(text)) {
    const bool heading = first && line.starts_with("An asterisk");
    first = false;
    if (heading || line.empty() || line.front() == '*') continue;
    services.emplace_back(line);
  }
  return services;
}

std::expected<SystemProxySettings, std::string> inspect_macos_proxy(CommandRunner& runner) {
  SystemProxySettings s;
  auto listed = read_command_output(networksetup({"-listallnetworkservices"}), runner);
  if (!listed) return std::unexpected(listed.error());
  s.services = parse_network_services(*listed);
  if (s.services.empty()) return std::unexpected(std::string("no enabled network service"));
  for (const auto& service : s.services) {
    for (const auto& verbs : kProxies) {
      auto out = read_command_output(networksetup({std::string(verbs.get), service}), runner);
      if (!out) return std::unexpected(out.error());
      const std::string text = core::utf8_lossy(*out);
      for (std::string_view line : lines_of(text)) {
        for (std::string_view field : {"Enabled", "Server", "Port"}) {
          if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            s.raw_values[value_name(verbs.name, field, service)] = std::string(trim(line.substr(field.size() + 1)));
        }
      }
    }
  }
  // The proxies in force, as the first service has them.
  const std::string& main = s.services.front();
  auto endpoint = [&](std::string_view proxy) -> OptText {
    auto get = [&](std::string_view field) -> std::string {
      auto it = s.raw_values.find(value_name(proxy, field, main));
      return it == s.raw_values.end() || !it->second ? std::string() : *it->second;
    };
    if (get("Enabled") != "Yes" || get("Server").empty()) return std::nullopt;
    std::string host = get("Server");
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + get("Port");
  };
  s.http = endpoint("web");
  s.https = endpoint("secureweb");
  s.socks = endpoint("socks");
  return s;
}

CommandPlan macos_proxy_commands(const std::string& service, const OptText& http, const OptText& https,
                                 const OptText& socks, const OptText& bypass) {
  CommandPlan plan;
  set_proxy(plan, kProxies[0], service, http);
  set_proxy(plan, kProxies[1], service, https);
  set_proxy(plan, kProxies[2], service, socks);
  if (bypass) {
    std::vector<std::string> args{"-setproxybypassdomains", service};
    std::string_view rest(*bypass);
    while (!rest.empty()) {
      auto cut = rest.find_first_of(", \t");
      std::string_view item = rest.substr(0, cut);
      if (!item.empty()) args.emplace_back(item);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // networksetup's word for an empty list.
    if (args.size() == 2) args.emplace_back("Empty");
    plan.push_back(networksetup(std::move(args)));
  }
  return plan;
}

CommandPlan macos_restore_plan(const SystemProxySnapshot& snapshot) {
  CommandPlan plan;
  for (const auto& service : snapshot.services) {
    for (const auto& verbs : kProxies) {
      auto get = [&](std::string_view field) -> OptText {
        auto it = snapshot.raw_values.find(value_name(verbs.name, field, service));
        return it == snapshot.raw_values.end() ? std::nullopt : it->second;
      };
      const OptText enabled = get("Enabled");
      if (!enabled) continue;
      const OptText server = get("Server");
      const OptText port = get("Port");
      // Setting a server switches the proxy on; the state comes after it.
      if (server && !server->empty() && port)
        plan.push_back(networksetup({std::string(verbs.set), service, *server, *port}));
      plan.push_back(networksetup({std::string(verbs.state), service, *enabled == "Yes" ? "on" : "off"}));
    }
  }
  return plan;
}

std::vector<std::string> macos_written_settings(const SystemCommand& command) {
  if (command.args.size() < 2) return {};
  for (const auto& verbs : kProxies) {
    if (command.args[0] == verbs.set || command.args[0] == verbs.state) {
      std::vector<std::string> names;
      for (std::string_view field : {"Enabled", "Server", "Port"})
        names.push_back(value_name(verbs.name, field, command.args[1]));
      return names;
    }
  }
  return {};
}

}  // namespace corvane::sysproxy
