#include "config/validate_check.hpp"
#include "config/values.hpp"
#include "config/vocabulary.hpp"

#include <fmt/format.h>

namespace corvane::config::detail {
namespace {

constexpr std::array<std::string_view, 5> kLogLevels{"trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 9> kReservedAdminPaths{"/pac",      "/metrics",     "/-/ready",
                                                              "/-/health", "/-/status",    "/-/routes",
                                                              "/-/config", "/-/upstreams", "/-/route-explain"};

}  // namespace

void validate_timeouts(const TimeoutConfig& t, Checker& c) {
  c.positive_duration(t.handshake, "timeouts.handshake");
  c.positive_duration(t.connect, "timeouts.connect");
}

void validate_process(const ProcessConfig& p, Checker& c) {
  if (p.log_level && !one_of(kLogLevels, *p.log_level)) {
    c.push("process.log_level", "unknown log level: " + *p.log_level);
  }
  c.duration(p.shutdown_grace, "process.shutdown_grace");
  // Logged as text whatever this says; a misspelt word would go unnoticed.
  if (p.log_format && !one_of(kLogFormats, *p.log_format)) {
    c.push("process.log_format",
           fmt::format("unknown log format '{}', must be one of: {}", *p.log_format, join_words(kLogFormats)));
  }
}

void validate_admin(const AdminConfig& a, Checker& c) {
  if (a.bind) {
    if (!is_socket_addr_literal(*a.bind)) c.push("admin.bind", "invalid bind address: " + *a.bind);
    if (a.enabled.value_or(true) && !a.auth && !is_loopback_bind(*a.bind)) {
      c.push("admin.auth", "non-loopback admin binds require authentication");
    }
  }
  if (a.auth) {
    const auto& au = *a.auth;
    if (au.bearer_token && au.bearer_token->empty()) {
      c.push("admin.auth.bearer_token", "bearer token must not be empty");
    }
    if (au.bearer_token && au.bearer_token_env) {
      c.push("admin.auth", "configure either bearer_token or bearer_token_env, not both");
    }
    if (au.basic_auth) {
      const auto& b = *au.basic_auth;
      if (b.user.empty()) c.push("admin.auth.basic_auth.user", "basic auth username must not be empty");
      if (b.password && b.password->empty()) {
        c.push("admin.auth.basic_auth.password", "basic auth password must not be empty");
      }
      if (b.password && b.password_env) {
        c.push("admin.auth.basic_auth", "configure either password or password_env, not both");
      }
      if (au.bearer_token) c.push("admin.auth", "configure either bearer_token or basic_auth, not both");
    }
  }
  if (a.pac && a.pac->path && !a.pac->path->starts_with('/')) {
    c.push("admin.pac.path", "PAC path must start with '/': " + *a.pac->path);
  }
  if (a.static_content) {
    std::unordered_set<std::string> paths;
    for (std::size_t i = 0; i < a.static_content->size(); ++i) {
      const auto& s = (*a.static_content)[i];
      const std::string p = fmt::format("admin.static_content[{}]", i);
      if (!s.path.starts_with('/')) c.push(p, "static path must start with '/': " + s.path);
      if (!paths.insert(s.path).second) c.push(p, "duplicate static path: " + s.path);
      if (one_of(kReservedAdminPaths, s.path)) {
        c.push(p, "static path collides with reserved admin endpoint: " + s.path);
      }
      if (s.body && s.body->empty()) c.push(p, "static body must be non-empty if provided");
    }
  }
}

}  // namespace corvane::config::detail
