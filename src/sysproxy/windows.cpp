// Windows: the proxy of the current user's Internet Settings, read with
// `reg query` and written with `reg add` / `reg delete`.

#include "sysproxy/backends.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace corvane::sysproxy {

namespace {

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

SystemCommand reg(std::vector<std::string> args) { return {reg_program(), std::move(args)}; }

SystemCommand reg_add(std::string_view name, std::string_view type, std::string_view data) {
  return reg({"add", std::string(kInternetSettingsKey), "/v", std::string(name), "/t", std::string(type), "/d",
              std::string(data), "/f"});
}

SystemCommand reg_delete(std::string_view name) {
  return reg({"delete", std::string(kInternetSettingsKey), "/v", std::string(name), "/f"});
}

// "0x1" as reg prints a REG_DWORD, in decimal.
std::optional<std::string> dword_decimal(std::string_view text) {
  text = trim(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return std::to_string(v);
}

std::string server_list(const OptText& http, const OptText& https, const OptText& socks) {
  std::string list;
  auto piece = [&](std::string_view prefix, const OptText& v) {
    if (!v) return;
    if (!list.empty()) list += ';';
    list += prefix;
    list += *v;
  };
  piece("http=", http);
  piece("https=", https);
  piece("socks=", socks);
  return list;
}

}  // namespace

std::string reg_program() {
  const char* root = std::getenv("SystemRoot");
  std::string base = root && *root ? root : "C:\\Windows";
  while (!base.empty() && base.back() == '\\') base.pop_back();
  return base + "\\System32\\reg.exe";
}

std::optional<RegValue> parse_reg_query_output(std::string_view output, std::string_view name) {
  const std::string text = core::utf8_lossy(output);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A value line: the name, blanks, the type word, blanks, the data.
    std::string_view l = trim(line);
    if (!l.starts_with(name) || l.size() == name.size() || (l[name.size()] != ' ' && l[name.size()] != '\t')) continue;
    l = trim(l.substr(name.size()));
    auto end = l.find_first_of(" \t");
    std::string_view type = l.substr(0, end);
    std::string_view data = end == std::string_view::npos ? std::string_view{} : trim(l.substr(end));
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") return RegValue{std::string(type), std::string(data)};
    if (type == "REG_DWORD") {
      auto dec = dword_decimal(data);
      if (!dec) continue;
      return RegValue{std::string(type), *dec};
    }
  }
  return std::nullopt;
}

std::expected<std::optional<RegValue>, std::string> run_reg_query(CommandRunner& runner, std::string_view name) {
  const SystemCommand q = reg({"query", std::string(kInternetSettingsKey), "/v", std::string(name)});
  auto ran = runner.run(q.program, q.args);
  if (!ran) return std::unexpected(fmt::format("failed to run reg: {}", ran.error()));
  // reg answers a missing value with a failure status.
  if (!ran->succeeded()) return std::optional<RegValue>{};
  return parse_reg_query_output(ran->out, name);
}

std::expected<SystemProxySettings, std::string> inspect_windows_proxy(CommandRunner& runner) {
  SystemProxySettings s;
  for (std::string_view name : {kProxyEnable, kProxyServer, kProxyOverride}) {
    auto v = run_reg_query(runner, name);
    if (!v) return std::unexpected(v.error());
    auto& slot = s.raw_values[std::string(name)];
    if (*v) {
      slot = (*v)->data;
      s.value_types[std::string(name)] = (*v)->type;
    }
  }
  const auto& enable = s.raw_values[std::string(kProxyEnable)];
  if (enable && *enable == "1") {
    const auto& server = s.raw_values[std::string(kProxyServer)];
    std::string_view list = server ? std::string_view(*server) : std::string_view{};
    while (true) {
      auto semi = list.find(';');
      std::string_view piece = trim(list.substr(0, semi));
      if (!piece.empty()) {
        if (piece.starts_with("http=")) {
          s.http = std::string(piece.substr(5));
        } else if (piece.starts_with("https=")) {
          s.https = std::string(piece.substr(6));
        } else if (piece.starts_with("socks=")) {
          s.socks = std::string(piece.substr(6));
        } else {
          if (!s.http) s.http = std::string(piece);
          if (!s.https) s.https = std::string(piece);
        }
      }
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  if (const auto& o = s.raw_values[std::string(kProxyOverride)]) s.bypass = *o;
  return s;
}

CommandPlan windows_proxy_commands(const OptText& http, const OptText& https, const OptText& socks,
                                   const OptText& bypass) {
  CommandPlan plan;
  const std::string list = server_list(http, https, socks);
  if (!list.empty()) {
    plan.push_back(reg_add(kProxyServer, "REG_SZ", list));
    plan.push_back(reg_add(kProxyEnable, "REG_DWORD", "1"));
  }
  if (bypass) plan.push_back(reg_add(kProxyOverride, "REG_SZ", *bypass));
  return plan;
}

std::vector<std::string> windows_written_settings(const SystemCommand& command) {
  if (command.args.size() < 4 || (command.args[0] != "add" && command.args[0] != "delete")) return {};
  return {command.args[3]};
}

CommandPlan windows_disable_command() { return {reg_add(kProxyEnable, "REG_DWORD", "0")}; }

CommandPlan windows_restore_plan(const SystemProxySnapshot& snapshot) {
  CommandPlan plan = windows_disable_command();
  auto held = [&](std::string_view name) { return snapshot.raw_values.contains(std::string(name)); };
  auto raw = [&](std::string_view name) { return snapshot.raw_values.at(std::string(name)); };
  auto type_of = [&](std::string_view name, std::string_view fallback) {
    auto it = snapshot.value_types.find(std::string(name));
    return it == snapshot.value_types.end() ? std::string(fallback) : it->second;
  };
  if (held(kProxyServer)) {
    if (const OptText server = raw(kProxyServer)) {
      plan.push_back(reg_add(kProxyServer, type_of(kProxyServer, "REG_SZ"), *server));
    } else {
      // Written first so that the delete finds it, whatever the apply got to.
      plan.push_back(reg_add(kProxyServer, "REG_SZ", ""));
      plan.push_back(reg_delete(kProxyServer));
    }
  }
  if (held(kProxyEnable)) {
    if (const OptText enable = raw(kProxyEnable)) {
      if (*enable != "0") plan.push_back(reg_add(kProxyEnable, type_of(kProxyEnable, "REG_DWORD"), *enable));
    } else {
      plan.push_back(reg_delete(kProxyEnable));
    }
  }
  return plan;
}

}  // namespace corvane::sysproxy
