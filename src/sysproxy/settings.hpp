#pragma once
// The proxy settings found before an apply, and what an apply keeps so that
// it can put them back.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sysproxy {

// Raw values by setting name, exactly as the platform's program printed
// them; no value means the setting did not exist.
using RawValues = std::map<std::string, std::optional<std::string>>;

struct SystemProxySettings {
  // The proxies in force as host:port texts (Windows: as the registry holds
  // them), and the bypass list in the platform's own syntax.
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> socks;
  std::optional<std::string> bypass;
  RawValues raw_values;
  // Windows: the registry type of every value found, by name.
  std::map<std::string, std::string> value_types;
  // macOS: the enabled network services, in the order listed.
  std::vector<std::string> services;
};

struct SystemProxySnapshot {
  std::string platform;  // "windows", "linux", "macos": selects the restore plan
  std::vector<std::string> services;
  RawValues raw_values;
  std::map<std::string, std::string> value_types;
};

}  // namespace corvane::sysproxy
