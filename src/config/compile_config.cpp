#include "config/compile_detail.hpp"

#include "routing/compat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace corvane::config {

namespace {

std::unexpected<ConfigLoadError> fail(std::string path, std::string message) {
  return std::unexpected(config_error_at(std::move(path), std::move(message)));
}

constexpr std::size_t kMaxRulesFileBytes = 1'048'576;

// The rules file as text; the error is the detail behind "failed to read".
std::expected<std::string, std::string> read_rules_file(const std::string& path) {
  auto os_error = [](int err) { return std::error_code(err, std::system_category()).message(); };
  const std::string too_big = fmt::format("rules file exceeds maximum size of {} bytes", kMaxRulesFileBytes);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (st.st_size > static_cast<off_t>(kMaxRulesFileBytes)) return std::unexpected(too_big);
  // The size can change between the query and the read: read one byte more
  // than allowed to notice a file that grew.
  std::string text;
  text.resize(kMaxRulesFileBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxRulesFileBytes) return std::unexpected(too_big);
  text.resize(got);
  if (!detail::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

template <class Entry, class Compiled, class Fn>
std::optional<ConfigLoadError> compile_list(const std::optional<std::vector<Entry>>& entries,
                                            std::vector<Compiled>& out, Fn compile) {
  if (!entries) return std::nullopt;
  out.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto r = compile(i, (*entries)[i]);
    if (!r) return std::move(r.error());
    out.push_back(std::move(*r));
  }
  return std::nullopt;
}

CompileResult<CompiledAdmin> compile_admin(const AdminConfig& a) {
  CompiledAdmin out;
  if (a.auth) {
    const auto& auth = *a.auth;
    auto token = resolve_password_env(auth.bearer_token, auth.bearer_token_env, "admin.auth.bearer_token");
    if (!token) return std::unexpected(token.error());
    if (*token && (*token)->empty()) return fail("admin.auth.bearer_token", "bearer token must not be empty");
    if (auth.basic_auth && *token) return fail("admin.auth", "configure either bearer_token or basic_auth, not both");
    if (auth.basic_auth) {
      const auto& basic = *auth.basic_auth;
      auto password = resolve_password_env(basic.password, basic.password_env, "admin.auth.basic_auth");
      if (!password) return std::unexpected(password.error());
      if (!*password) return fail("admin.auth.basic_auth", "basic_auth requires password or password_env");
      if (basic.user.empty() || (*password)->empty()) {
        return fail("admin.auth.basic_auth", "basic_auth user and password must not be empty");
      }
      out.auth = AdminAuth(AdminBasicAuth{basic.user, std::move(**password)});
    } else if (*token) {
      out.auth = AdminAuth(AdminBearerAuth{std::move(**token)});
    } else {
      return fail("admin.auth", "authentication requires bearer_token or basic_auth");
    }
  }
  if (a.pac) {
    PacSettings pac;
    if (a.pac->path) pac.path = *a.pac->path;
    pac.proxy = a.pac->proxy;
    pac.direct_fallback = a.pac->direct_fallback.value_or(true);
    if (a.pac->direct_hosts) pac.direct_hosts = *a.pac->direct_hosts;
    if (a.pac->direct_suffixes) pac.direct_suffixes = *a.pac->direct_suffixes;
    out.pac = std::move(pac);
  }
  if (a.static_content) {
    for (const auto& s : *a.static_content) {
      StaticContent c;
      c.path = s.path;
      if (s.content_type) c.content_type = *s.content_type;
      if (s.body) c.body = *s.body;
      out.static_content.push_back(std::move(c));
    }
  }
  if (a.bind) out.bind = *a.bind;
  out.enabled = a.enabled.value_or(true);
  out.metrics = a.metrics.value_or(true);
  return out;
}

}  // namespace

CompileResult<CompiledConfig> compile_config(const ConfigFile& file) {
  CompiledConfig out;

  out.process = default_process_config();
  if (file.process) {
    const auto& p = *file.process;
    if (p.log_format) out.process.log_format = *p.log_format;
    if (p.log_level) out.process.log_level = *p.log_level;
    // An unreadable grace period falls back to the default rather than
    // refusing the file.
    if (p.shutdown_grace) {
      if (auto d = parse_duration_field(*p.shutdown_grace)) out.process.shutdown_grace = *d;
    }
  }

  if (file.timeouts) {
    if (file.timeouts->handshake) {
      auto d = parse_duration_field(*file.timeouts->handshake);
      if (!d) return std::unexpected(d.error());
      out.timeouts.handshake = *d;
    }
    if (file.timeouts->connect) {
      auto d = parse_duration_field(*file.timeouts->connect);
      if (!d) return std::unexpected(d.error());
      out.timeouts.connect = *d;
    }
  }

  if (auto e = compile_list(file.listeners, out.listeners, compile_listener)) return std::unexpected(std::move(*e));
  if (auto e = compile_list(file.upstreams, out.upstreams,
                            [](std::size_t, const UpstreamConfig& u) { return compile_upstream(u); })) {
    return std::unexpected(std::move(*e));
  }
  if (auto e = compile_list(file.upstream_groups, out.upstream_groups,
                            [](std::size_t, const UpstreamGroupConfig& g) { return compile_upstream_group(g); })) {
    return std::unexpected(std::move(*e));
  }

  {
    GroupIdSet group_ids;
    if (file.upstream_groups) {
      for (const auto& g : *file.upstream_groups) group_ids.insert(g.id);
    }
    if (auto e = compile_list(file.rules, out.rules,
                              [&](std::size_t, const RuleConfig& r) { return compile_rule(r, group_ids); })) {
      return std::unexpected(std::move(*e));
    }

    if (file.rules_file) {
      const auto& path = *file.rules_file;
      if (group_ids.size() > 1) {
        return fail("rules_file",
                    "rules_file routes all rules to a single group; multiple groups are not supported with "
                    "rules_file \u2014 use explicit [[rules]] instead");
      }
      auto text = read_rules_file(path);
      if (!text) {
        return fail("rules_file",
                    fmt::format("failed to read '{}': {}", path, format_config_error(config_io_error(text.error()))));
      }
      auto patterns = routing::parse_compat_rule_lines(*text);
      if (!patterns) {
        return fail("rules_file",
                    fmt::format("failed to parse '{}': {}", path, routing::fmt_compat_rule_error(patterns.error())));
      }
      const auto action = group_ids.empty()
                              ? routing::RouteAction::direct()
                              : routing::RouteAction::upstream_group(routing::UpstreamGroupId(*group_ids.begin()));
      for (std::size_t n = 0; n < patterns->size(); ++n) {
        out.rules.push_back(routing::CompiledRule{routing::make_shared_text(fmt::format("rules-file-{}", n + 1)),
                                                  routing::MatchExpr::host_regex((*patterns)[n]), action});
      }
    }
  }

  if (file.routing && file.routing->default_) {
    const auto& d = *file.routing->default_;
    if (d == "direct") {
      out.default_action = routing::RouteAction::direct();
    } else if (d == "reject") {
      out.default_action = routing::RouteAction::reject(core::RejectReason::Blocked);
    } else {
      out.default_action = routing::RouteAction::upstream_group(routing::UpstreamGroupId(d));
    }
  }

  if (file.admin) {
    auto admin = compile_admin(*file.admin);
    if (!admin) return std::unexpected(admin.error());
    out.admin = std::move(*admin);
  }

  if (auto e = compile_list(file.reverse_servers, out.reverse_servers, compile_reverse_server)) {
    return std::unexpected(std::move(*e));
  }
  if (auto e = compile_list(file.reverse_clients, out.reverse_clients, compile_reverse_client)) {
    return std::unexpected(std::move(*e));
  }
  return out;
}

}  // namespace corvane::config
