#pragma once
// The platform backends: reading the settings in force and planning the
// commands that set a proxy and that put the earlier settings back.

#include "sysproxy/command.hpp"
#include "sysproxy/settings.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::sysproxy {

using OptText = std::optional<std::string>;

// Host and port of a proxy text: one leading http://, https://, socks:// or
// socks5:// removed, an IPv6 host in brackets; anything else gives nothing.
std::optional<std::pair<std::string, std::uint16_t>> split_proxy_host_port(std::string_view text);

// ---- Windows: the current user's Internet Settings ------------------------

inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// %SystemRoot%\System32\reg.exe (C:\Windows when SystemRoot is not set).
std::string reg_program();

struct RegValue {
  std::string type;  // "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD"
  std::string data;  // a REG_DWORD in decimal
};

// The data of one value; nothing when it does not exist (the query fails);
// the error is "failed to run reg: {reason}" when reg cannot be run.
std::expected<std::optional<RegValue>, std::string> run_reg_query(CommandRunner& runner, std::string_view name);
// Reads a reg query's output for `name`; nothing when no line holds it.
std::optional<RegValue> parse_reg_query_output(std::string_view output, std::string_view name);

// ProxyEnable, ProxyServer and ProxyOverride, in this order.
std::expected<SystemProxySettings, std::string> inspect_windows_proxy(CommandRunner& runner);

CommandPlan windows_proxy_commands(const OptText& http, const OptText& https, const OptText& socks,
                                   const OptText& bypass);
CommandPlan windows_disable_command();
std::vector<std::string> windows_written_settings(const SystemCommand& command);
// ProxyEnable off first, then ProxyServer and ProxyEnable as they were where
// the snapshot holds them; a value that did not exist is deleted again.
CommandPlan windows_restore_plan(const SystemProxySnapshot& snapshot);

// ---- Linux: the GNOME proxy settings --------------------------------------

inline constexpr std::string_view kGsettings = "/usr/bin/gsettings";

// Every (schema, key) an apply can change, in reading order.
std::span<const std::pair<std::string_view, std::string_view>> gnome_proxy_keys();
// The raw-value name of a GNOME key: "schema key".
std::string gnome_value_name(std::string_view schema, std::string_view key);

// `gsettings get` of every key above; any failure is an error.
std::expected<SystemProxySettings, std::string> inspect_gnome_proxy(CommandRunner& runner);

// "'text'" with every apostrophe preceded by a backslash.
std::string quote_list_item(std::string_view text);

CommandPlan gnome_proxy_commands(const OptText& http, const OptText& https, const OptText& socks,
                                 const OptText& bypass);
CommandPlan gnome_disable_command();
std::vector<std::string> gnome_written_settings(const SystemCommand& command);
// Mode "none" first, then every key the snapshot holds as it was read, the
// mode last.
CommandPlan gnome_restore_plan(const SystemProxySnapshot& snapshot);

// ---- macOS: the proxies of every enabled network service ------------------

inline constexpr std::string_view kNetworksetup = "/usr/sbin/networksetup";

// The services of `networksetup -listallnetworkservices` output, without
// its heading and without the disabled ones (marked with "*").
std::vector<std::string> parse_network_services(std::string_view output);

// Every enabled service, and the web, secure web and SOCKS proxy of each.
std::expected<SystemProxySettings, std::string> inspect_macos_proxy(CommandRunner& runner);

CommandPlan macos_proxy_commands(const std::string& service, const OptText& http, const OptText& https,
                                 const OptText& socks, const OptText& bypass);
// For every service, each proxy the snapshot holds: its server as it was,
// then its state as it was.
CommandPlan macos_restore_plan(const SystemProxySnapshot& snapshot);
std::vector<std::string> macos_written_settings(const SystemCommand& command);

}  // namespace corvane::sysproxy
