/*
 * Builds a native configuration from parsed kestal arguments, listeners and chains. The sections
 * run in a fixed order and share two objects: the configuration being built, whose report gathers
 * the notes, and Work, which carries settled options and route entries forward. Options come first
 * because listeners need the TLS and UDP settings and upstreams need the health interval; rules
 * come last because they read the finished listeners and routes. A feature that cannot be carried
 * over usually becomes an unsupported note and translation goes on, while an unreadable rule file
 * or a malformed UDP URI ends it with an error.
 */
#include "kestal/translate.hpp"

#include "kestal/render.hpp"
#include "kestal/rules.hpp"

#include "config/validate.hpp"
#include "core/text.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace corvane::kestal {

// One kestal pattern may name a host or a port, so it is tried against both: the node holds two
// alternatives, each repeating the transport. For "^(?:443)" the second alternative takes
// connections to port 443.
TranslatedMatch pattern_match(const std::string& transport, const std::string& pattern) {
  TranslatedMatch node;
  TranslatedMatch host;
  host.transport = transport;
  host.host_regex = pattern;
  TranslatedMatch port;
  port.transport = transport;
  port.destination_port_regex = pattern;
  node.any_of.push_back(std::move(host));
  node.any_of.push_back(std::move(port));
  return node;
}

namespace {

constexpr std::string_view kDebugTarget = "corvane_kestal_compat::translate::intermediates";

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// What a generated upstream contributes to routing.
struct RouteEntry {
  std::string upstream_id;
  // Unset for an upstream without a rule; rule_section puts those into the shared default group.
  std::optional<std::string> pattern;
  // Where the pattern came from, "inline:N" or "file:PATH"; it becomes part of the rule id and
  // stays empty without a pattern.
  std::string label;
  // Position of the chain or UDP remote in its input list; it keeps group and rule ids apart, and
  // dropped chains leave gaps in it.
  std::size_t index = 0;
};

// The values the option section sets for the later ones.
struct Work {
  // Unset both when no scheduler was given and when the name was unknown; rule_section then uses
  // first-available.
  std::optional<std::string> scheduler;
  std::optional<std::string> health_interval;
  std::optional<TranslatedTls> tls;
  std::vector<std::string> block_patterns;
  std::optional<std::string> udp_listen;
  std::vector<std::string> udp_remote;
  bool reuse = false;
  std::vector<RouteEntry> tcp_routes;
  std::vector<RouteEntry> udp_routes;
};

using Fail = std::unexpected<CompatError>;

// A rule file's patterns folded into one host pattern.
std::expected<std::string, CompatError> rule_file_pattern(TranslationResult& report, const std::string& path) {
  // The patterns become alternatives of a single expression, so one file makes one pattern however
  // many lines it has.
  auto patterns = translate_rule_file(report, path);
  if (!patterns) return Fail(std::move(patterns.error()));
  return build_host_regex(*patterns);
}

// ---- option section -----------------------------------------------------

void flag_notes(const KestalArgs& args, const std::vector<KestalChain>& chains, TranslationResult& r) {
  // The daemon flag is the one unsupported note in this function; the others are warnings, which
  // leave the result ok.
  if (args.daemon) {
    push_unsupported_note(r, "daemon", "--daemon mode requires the optional daemon compatibility feature");
  }
  if (args.system_proxy) {
    push_warning_note(r, "system-proxy",
                      "--sys applies the selected local HTTP or SOCKS5 listener and restores prior settings on "
                      "shutdown");
  }
  if (args.auth_timeout) {
    push_warning_note(
        r, "auth-timeout",
        fmt::format("--auth {}s enables kestal-compatible source-IP authentication reuse", args.auth_timeout->count()));
  }
  if (args.verbose_level != 0) {
    push_warning_note(r, "verbose-mode",
                      fmt::format("kestal -v flag detected; set {}=debug environment variable for equivalent behavior",
                                  log::kFilterVariable));
  }
  if (args.debug) {
    push_warning_note(r, "debug-mode",
                      "kestal -d detected; Corvane enables debug-level default tracing, but does not reproduce "
                      "Python traceback semantics");
  }
  if (args.reuse) {
    push_warning_note(r, "reuse-port", "kestal --reuse enables SO_REUSEPORT on listener sockets (platform-dependent)");
  }
  // Looks through the hops of all chains because a single QUIC hop makes the renderer add
  // insecure=true to its URI; the note is pushed once however many there are.
  const bool quic = std::any_of(chains.begin(), chains.end(), [](const KestalChain& c) {
    return std::any_of(c.hops.begin(), c.hops.end(),
                       [](const KestalUri& h) { return has(h.protocols, "h3") || has(h.protocols, "quic"); });
  });
  if (quic) {
    push_warning_note(r, "quic-insecure",
                      "kestal QUIC/H3 compatibility uses an explicit insecure certificate verifier; generated "
                      "upstream URIs carry insecure=true");
  }
}

// Takes the short and the long kestal names: "rr" and "round_robin" both give "round-robin".
// Nothing means the name is unknown, which the caller reports.
std::optional<std::string> map_scheduler(std::string_view value) {
  if (value == "fa" || value == "first_available") return "first-available";
  if (value == "rr" || value == "round_robin") return "round-robin";
  if (value == "rc" || value == "random_choice") return "random";
  if (value == "lc" || value == "least_connection") return "least-connections";
  return std::nullopt;
}

// The whole of a --get file, or why it cannot be served.
std::expected<std::string, std::string> read_get_file(const std::string& path) {
  // Opening a FIFO for reading would block until a writer came; O_NONBLOCK avoids that, and the
  // regular-file test below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the open descriptor and not the path, so what is tested is what is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxGetFileBytes) {
    return std::unexpected(fmt::format("file is larger than {} bytes", kMaxGetFileBytes));
  }
  std::string body;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the size check.
    if (body.size() > kMaxGetFileBytes) {
      return std::unexpected(fmt::format("file is larger than {} bytes", kMaxGetFileBytes));
    }
  }
  if (body.empty()) return std::unexpected(std::string("file is empty; there is nothing to serve"));
  if (!core::is_valid_utf8(body)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return body;
}

// Settles the options into Work and the configuration. The order of the steps is also the order of
// the notes in the report, and rule files and block entries are read at once, so a bad one stops
// the translation before a listener is built.
std::expected<void, CompatError> option_section(const KestalArgs& args, const std::vector<KestalChain>& chains,
                                                const TranslateOptions& options, TranslatedConfig& out, Work& w) {
  TranslationResult& r = out.report;
  flag_notes(args, chains, r);

  // The last value wins here, while the UDP remotes are all kept.
  if (!args.udp_listen.empty()) w.udp_listen = args.udp_listen.back();
  w.udp_remote = args.udp_remote;
  w.reuse = args.reuse;

  for (const auto& path : args.rulefile) {
    auto pattern = rule_file_pattern(r, path);
    if (!pattern) return Fail(std::move(pattern.error()));
    w.block_patterns.push_back(std::move(*pattern));
  }

  if (args.scheduler) {
    w.scheduler = map_scheduler(*args.scheduler);
    if (!w.scheduler) {
      push_warning_note(r, "scheduler",
                        fmt::format("kestal scheduler '{}' is not recognized; using first-available", *args.scheduler));
    }
  }

  if (args.alive) {
    // "10" becomes "10s"; chain_section and udp_remote_section put it on each upstream they make.
    w.health_interval = *args.alive + "s";
    push_warning_note(r, "alive-check",
                      fmt::format("kestal -a {0} (alive check interval) maps to corvane health probes; configure "
                                  "'health.interval' on each [[upstreams]] entry (e.g., interval = \"{0}s\")",
                                  *args.alive));
  }

  if (args.ssl) {
    TranslatedTls tls;
    const std::string_view v = *args.ssl;
    // The value is cut at the commas: "c.pem,k.pem,x" gives cert "c.pem" and key "k.pem", and the
    // rest is ignored. Without a comma the whole value is the certificate and the key is not set.
    const std::size_t comma = v.find(',');
    tls.cert = std::string(v.substr(0, comma));
    if (comma != std::string_view::npos) {
      const std::string_view rest = v.substr(comma + 1);
      tls.key = std::string(rest.substr(0, rest.find(',')));
    }
    w.tls = std::move(tls);
  }

  for (const auto& entry : args.block) {
    // Braces mark an inline expression, otherwise the entry is a rule file path: "{ads}" becomes
    // "^(?:ads)", while "ads.txt" is opened as a file.
    if (entry.size() >= 2 && entry.front() == '{' && entry.back() == '}') {
      std::string pattern = "^(?:" + entry.substr(1, entry.size() - 2) + ")";
      if (auto compiled = compile_rule_pattern(pattern); !compiled) {
        return Fail(
            CompatError::config_validation("block regex is invalid: " + format_pattern_error(compiled.error())));
      }
      w.block_patterns.push_back(std::move(pattern));
    } else {
      auto pattern = rule_file_pattern(r, entry);
      if (!pattern) return Fail(std::move(pattern.error()));
      w.block_patterns.push_back(std::move(*pattern));
    }
  }

  if (args.pac) {
    out.pac_path = args.pac->starts_with('/') ? *args.pac : "/" + *args.pac;
    out.pac_enabled = true;
    push_warning_note(r, "pac-serving", fmt::format("kestal --pac {} maps to the Corvane admin PAC path", *args.pac));
  }

  if (args.test) {
    push_warning_note(r, "test-mode",
                      fmt::format("kestal --test {} will run an upstream request and exit", *args.test));
  }

  for (std::size_t i = 0; i < args.log.size(); ++i) {
    push_warning_note(r, "log-file",
                      fmt::format("kestal --log flag detected; corvane logs to stderr via {}; redirect stderr with "
                                  "shell redirection for file logging",
                                  log::kFormatterName));
  }

  for (const auto& v : args.get) {
    // Cut at the first comma, so the file name may hold more of them: "/a,b,c" means file "b,c" at
    // path "/a".
    const std::size_t comma = v.find(',');
    const std::string path = comma == std::string::npos ? v : v.substr(0, comma);
    const std::string file = comma == std::string::npos ? std::string() : v.substr(comma + 1);
    // The ".." test looks at the whole text of the path, so a name such as "/a..b" is refused as
    // well.
    if (comma == std::string::npos || path.empty() || !path.starts_with('/') || file.empty() ||
        path.find("..") != std::string::npos) {
      push_unsupported_note(r, "get-file",
                            fmt::format("--get value '{}' must be PATH,FILE with an absolute safe PATH", v));
    } else if (options.read_get_files) {
      // An unreadable file leaves a note and no content entry, and translation goes on. With
      // read_get_files off the file is not opened at all and no content is added.
      auto body = read_get_file(file);
      if (!body) {
        push_unsupported_note(r, "get-file", fmt::format("--get file '{}' could not be read: {}", file, body.error()));
      } else {
        out.static_content.push_back({path, std::move(*body)});
      }
    }
    push_warning_note(r, "get-static-content", fmt::format("kestal --get {} is served as admin static content", v));
  }
  return {};
}

// ---- listeners and reverse servers --------------------------------------

std::string address_of(const KestalUri& u) {
  return u.host.empty() ? fmt::format("0.0.0.0:{}", u.port) : format_uri_endpoint(u);
}

// Only the protocol word is mapped; what the word also implied is set elsewhere in
// listener_section, TLS for "https" and the transparent mode for "redir". A Unix listener speaks
// SOCKS5, and unlisted words pass through unchanged.
std::string map_listener_protocol(const std::string& token) {
  if (token == "ss" || token == "shadowsocks") return "shadowsocks";
  if (token == "ws" || token == "wss") return "websocket";
  if (token == "raw" || token == "tunnel") return "raw";
  if (token == "https" || token == "redir") return "http";
  if (token == "socks4a") return "socks4";
  if (token == "unix") return "socks5";
  return token;
}

// The local address of outgoing connections: an address literal gets the
// port 0 it binds with; anything else is left for validation to refuse.
std::string listener_local_bind(const std::string& text) {
  if (config::is_ip_addr_literal(text)) {
    return text.find(':') != std::string::npos ? "[" + text + "]:0" : text + ":0";
  }
  return text;
}

// Makes a reverse server out of a listener in a reverse role. Control and external address are the
// same text, so only a port of 0 gets past the check below; otherwise a note is left and no server
// is added.
void reverse_server(const KestalUri& u, std::size_t i, TranslatedConfig& out) {
  TranslatedReverseServer s;
  s.id = fmt::format("kestal-reverse-server-{}", i);
  s.control_bind = address_of(u);
  s.external_bind = s.control_bind;
  // One address cannot take both the control channel and the public side;
  // port 0 gives two different ports.
  if (!s.control_bind.ends_with(":0")) {
    push_unsupported_note(out.report, "reverse-server-bind",
                          fmt::format("Reverse server '{}': external address {} equals its control address; the "
                                      "server cannot bind both",
                                      s.id, s.control_bind));
    return;
  }
  s.auth_username = u.username;
  s.auth_password = u.password;
  s.kestal_compat = true;
  out.reverse_servers.push_back(std::move(s));
  if (u.username) {
    push_warning_note(
        out.report, "credential-in-toml",
        fmt::format("Reverse server 'kestal-reverse-server-{}' has plaintext credentials in generated TOML", i));
  }
}

// Appends the token notes; false when the URI is dropped.
bool check_listener_tokens(const KestalUri& u, const std::string& shown, TranslationResult& r) {
  static constexpr std::array<std::string_view, 9> kPlain = {"http", "https", "socks4", "socks4a", "socks5",
                                                             "h2",   "h3",    "quic",   "echo"};
  bool ok = true;
  // Records the problem and lets the loop go on, so a listener with two bad tokens gets two notes.
  auto refuse = [&](std::string_view feature, std::string message) {
    push_unsupported_note(r, feature, std::move(message));
    ok = false;
  };
  for (const auto& token : u.protocols) {
    // These first cases are accepted with a debug line and no note; listener_section tests
    // methods, passwords and certificates afterwards.
    if (token == "ss" || token == "shadowsocks") {
      CORVANE_EVENT(log::Level::Debug, kDebugTarget,
                    fmt::format("shadowsocks listener '{}' accepted (explicit protocol mode)", shown));
    } else if (token == "trojan") {
      CORVANE_EVENT(log::Level::Debug, kDebugTarget,
                    fmt::format("Trojan listener '{}' accepted (TLS required)", shown));
    } else if (token == "unix") {
      CORVANE_EVENT(log::Level::Debug, kDebugTarget,
                    fmt::format("unix socket listener '{}' accepted (unix socket mode)", shown));
    } else if (token == "redir") {
      CORVANE_EVENT(log::Level::Debug, kDebugTarget,
                    fmt::format("redir listener '{}' accepted (transparent proxy mode)", shown));
    } else if (one_of(token, kPlain)) {
    } else if ((token == "raw" || token == "tunnel") && u.fixed_target) {
    } else if (token == "ws" || token == "wss") {
      if (!u.fixed_target) {
        refuse("listener-fixed-target",
               fmt::format("{} listener '{}' requires a fixed target such as ws{{target}}://:port", token, shown));
      }
    } else if (token == "ssr") {
      if (auto bad = check_ssr_plugins(u.plugins)) refuse("plugin", *bad);
    } else if (token == "ssh") {
      refuse("ssh-listener", fmt::format("SSH listener '{}': SSH transport is not supported", shown));
    } else if (token == "direct") {
      refuse("direct-listener", fmt::format("Direct listener '{}': 'direct' is not a valid listener protocol", shown));
    } else if (token == "httponly") {
      refuse("unsupported-role",
             fmt::format("httponly listener '{}' is unsupported: httponly is an upstream request adapter only", shown));
    } else {
      // A raw or tunnel token without a fixed target also ends here, because the case for it above
      // asks for the target.
      refuse("scheme", fmt::format("unknown scheme '{}' in listener URI", token));
    }
  }
  return ok;
}

void credential_warning(TranslationResult& r, const std::string& name) {
  push_warning_note(r, "credential-in-toml",
                    fmt::format("Listener '{}' has plaintext credentials in generated TOML", name));
}

// Turns listener URIs into listeners. A URI in a reverse role goes to reverse_server; a refused
// one is skipped with its notes, while a missing certificate, a missing Trojan password or a
// legacy cipher is noted and the listener still generated. The --ssl settings are applied after
// the loop, and the UDP listen address goes to the first listener that was generated.
std::expected<void, CompatError> listener_section(const std::vector<KestalUri>& listeners, std::size_t chain_count,
                                                  TranslatedConfig& out, Work& w) {
  static constexpr std::array<std::string_view, 4> kReverseRoles = {"bind", "backward", "listen", "rebind"};
  TranslationResult& r = out.report;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const KestalUri& u = listeners[i];
    if (one_of(u.scheme, kReverseRoles)) {
      reverse_server(u, i, out);
      continue;
    }
    const std::string shown = format_redacted_uri(u);
    if (!check_listener_tokens(u, shown, r)) continue;

    TranslatedListener l;
    for (const auto& token : u.protocols) l.protocols.push_back(map_listener_protocol(token));
    // Tested on the mapped words, so "ss" and "shadowsocks" are caught alike: "http+ss" is
    // refused, while "http+socks5" passes, as does "ss" alone.
    if (l.protocols.size() > 1 &&
        (has(l.protocols, "ssr") || has(l.protocols, "trojan") || has(l.protocols, "shadowsocks"))) {
      push_unsupported_note(
          r, "mixed-listener",
          fmt::format("mixed listener '{}' includes a non-sniffable protocol; use only http+socks4+socks5", shown));
      continue;
    }
    // Catches plugins on the other schemes; for an "ssr" token the check above has already refused
    // bad ones.
    if (auto bad = check_ssr_plugins(u.plugins)) {
      push_unsupported_note(r, "plugin", *bad);
      continue;
    }
    // Numbered by position in the input, so a skipped URI leaves a gap and later names do not
    // shift.
    l.name = fmt::format("kestal-local-{}", i);
    l.bind = address_of(u);
    if (w.reuse) l.reuse_port = true;
    l.fixed_target = u.fixed_target;
    if (u.local_bind) l.local_bind = listener_local_bind(*u.local_bind);

    // "https" asks for TLS as "+tls" and "wss" (which sets the flag) do;
    // only --ssl gives a certificate to serve it with.
    const bool wants_tls = u.tls || has(u.protocols, "https");
    // The note marks the result as not ok; the listener is still added below, without TLS
    // settings.
    if (wants_tls && !w.tls) {
      push_unsupported_note(r, "tls-listener-cert", fmt::format("TLS listener '{}' requires --ssl CERT,KEY", shown));
    }

    // Shadowsocks and plain authentication need both parts; Trojan below asks for the password
    // alone.
    const bool both = u.username && u.password;
    if (u.scheme == "ss" || u.scheme == "shadowsocks") {
      // For Shadowsocks the user name is the cipher method. A legacy one is noted, yet the
      // settings are still written.
      if (u.username && is_legacy_cipher(*u.username)) {
        push_unsupported_note(r, "legacy-cipher",
                              fmt::format("Shadowsocks listener '{}': legacy stream cipher method '{}' requires the "
                                          "optional legacy-crypto feature; use an AEAD method otherwise",
                                          shown, *u.username));
      }
      if (both) {
        l.shadowsocks = TranslatedShadowsocks{*u.username, *u.password};
        credential_warning(r, l.name);
      }
    } else if (u.scheme == "ssr") {
      TranslatedSsr ssr;
      ssr.auth_prefix = u.fragment;
      for (const auto& p : u.plugins) ssr.plugins.push_back(p.name);
      l.ssr = std::move(ssr);
    } else if (u.scheme == "trojan") {
      // Both halves are needed: the URI must ask for TLS and --ssl must supply the certificate.
      if (!(wants_tls && w.tls)) {
        push_unsupported_note(r, "trojan-tls-config",
                              fmt::format("Trojan listener '{}': TLS is required; provide --ssl CERT,KEY with the "
                                          "kestal compatibility command",
                                          l.name));
      }
      if (!u.password) {
        push_unsupported_note(r, "trojan-no-password",
                              fmt::format("Trojan listener '{}': password is required", shown));
      } else {
        l.trojan = TranslatedTrojan{*u.password};
        credential_warning(r, l.name);
      }
    } else if (both) {
      l.auth = TranslatedListenerAuth{"password", u.username, u.password};
      credential_warning(r, l.name);
    }
    if (u.scheme == "unix") l.unix = TranslatedUnix{u.unix_path.value_or("/tmp/corvane.sock"), false};
    if (u.scheme == "redir") l.transparent = TranslatedTransparent{true, "redir"};

    const std::string name = l.name;
    out.listeners.push_back(std::move(l));
    // UDP remotes count as upstreams here, so a listener with nothing but those draws no warning.
    if (chain_count == 0 && w.udp_remote.empty()) {
      push_warning_note(r, "direct-mode", fmt::format("Listener '{}' has no upstream; traffic will be direct", name));
    }
  }

  // Runs once the loop is done: --ssl applies to the listeners generated so far, also to those
  // whose URI did not ask for TLS.
  if (w.tls) {
    if (out.listeners.empty()) {
      push_warning_note(r, "ssl-no-listener",
                        "--ssl specified but no compatible TCP listener was generated; cert/key are recorded as a "
                        "no-op");
    }
    for (auto& l : out.listeners) {
      TranslatedTls tls = *w.tls;
      // HTTP/2 is looked for first, so a listener with both h2 and websocket offers h2 alone.
      if (has(l.protocols, "h2")) {
        tls.alpn = std::vector<std::string>{"h2"};
      } else if (has(l.protocols, "websocket")) {
        tls.alpn = std::vector<std::string>{"http/1.1"};
      }
      l.tls = std::move(tls);
    }
  }

  if (w.udp_listen) {
    const std::string& v = *w.udp_listen;
    std::optional<KestalUri> parsed;
    if (v.find("://") != std::string::npos) {
      auto u = parse_kestal_uri(v);
      if (!u) return Fail(std::move(u.error()));
      parsed = std::move(*u);
    }
    const std::string bind = normalize_listen_address(v);
    // UDP settings hang on a listener, so the first one takes them; if none was generated, a
    // SOCKS5 listener on port 1080 is made to carry them.
    if (!out.listeners.empty()) {
      TranslatedListenerUdp udp;
      udp.bind = bind;
      if (parsed && parsed->scheme == "echo") {
        udp.mode = "echo";
      } else if (parsed && (parsed->scheme == "tunnel" || parsed->scheme == "raw")) {
        if (!parsed->fixed_target) {
          return Fail(CompatError::invalid_uri("UDP fixed-target listener requires a brace target"));
        }
        udp.mode = "fixed_target";
        udp.fixed_target = parsed->fixed_target;
      } else {
        udp.mode = "standalone_kestal_udp";
      }
      out.listeners.front().udp = std::move(udp);
    } else {
      TranslatedListener l;
      l.name = "kestal-local-0";
      l.bind = "0.0.0.0:1080";
      l.protocols = {"socks5"};
      if (w.reuse) l.reuse_port = true;
      l.udp = TranslatedListenerUdp{"standalone_kestal_udp", bind, std::nullopt};
      out.listeners.push_back(std::move(l));
      push_warning_note(r, "ul-no-listener",
                        "-ul specified without a compatible -l listener; added default SOCKS5 listener on :1080");
    }
  }
  return {};
}

// ---- remote chains, reverse clients, UDP remotes -------------------------

std::expected<void, CompatError> route_entry(const KestalUri& first, std::string upstream_id, std::size_t index,
                                             TranslationResult& r, std::vector<RouteEntry>& routes) {
  // The callers pass the first hop, so its rule decides for the whole chain. An entry without a
  // rule is queued too, with no pattern, and becomes a member of the default group.
  RouteEntry e{std::move(upstream_id), std::nullopt, {}, index};
  // An inline rule wins over a rule file, and the rule field over extra_query.
  const std::optional<std::string>& inline_rule = first.rule ? first.rule : first.extra_query;
  if (inline_rule) {
    std::string text = *inline_rule;
    // One enclosing pair of braces goes, then the text is anchored at the start: "{a|b}" gives
    // "^(?:a|b)". Without the group, '^' would hold for a alone.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    e.pattern = "^(?:" + text + ")";
    e.label = fmt::format("inline:{}", index);
  } else if (first.rules_file) {
    auto pattern = rule_file_pattern(r, *first.rules_file);
    if (!pattern) return Fail(std::move(pattern.error()));
    e.pattern = std::move(*pattern);
    e.label = "file:" + *first.rules_file;
  }
  routes.push_back(std::move(e));
  return {};
}

// Makes a reverse client from a chain with a backward hop. The first hop gives the server address,
// the whole chain the server URI, and the credentials may come from another hop. A hop with the
// ssl flag leaves an unsupported note, but the client is still added.
void reverse_client(const KestalChain& chain, std::size_t c, TranslatedConfig& out) {
  const auto& hops = chain.hops;
  if (std::any_of(hops.begin(), hops.end(), [](const KestalUri& h) { return h.ssl; })) {
    push_unsupported_note(out.report, "backward-tls",
                          fmt::format("Backward upstream '{}': TLS on backward connections is not supported",
                                      format_redacted_uri(hops.front())));
  }
  // The last hop that is not "direct" supplies the credentials; if there is none, the first hop
  // does. For http, socks5, direct the socks5 hop is taken.
  const KestalUri* cred = &hops.front();
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (it->scheme != "direct") {
      cred = &*it;
      break;
    }
  }
  // Summed in 64 bits so that large counts do not wrap, then capped at the 32-bit maximum. Two
  // hops with 2 and 3 give 5; a sum of 0 or 1 leaves the field at its default.
  std::uint64_t parallel = 0;
  for (const auto& h : hops) parallel += h.backward_num;
  TranslatedReverseClient rc;
  rc.id = fmt::format("kestal-reverse-client-{}", c);
  rc.server_addr = format_uri_endpoint(hops.front());
  rc.server_uri = render_native_chain_uri(hops);
  rc.auth_username = cred->username;
  rc.auth_password = cred->password;
  if (parallel > 1) rc.parallel_connections = static_cast<std::uint32_t>(std::min<std::uint64_t>(parallel, UINT32_MAX));
  rc.kestal_compat = true;
  out.reverse_clients.push_back(std::move(rc));
  if (cred->username) {
    push_warning_note(
        out.report, "credential-in-toml",
        fmt::format("Reverse client 'kestal-reverse-client-{}' has plaintext credentials in generated TOML", c));
  }
}

std::optional<TranslatedHealth> health_of(const Work& w) {
  if (!w.health_interval) return std::nullopt;
  return TranslatedHealth{*w.health_interval};
}

// Makes one upstream and one route entry per accepted forward chain. The tests resemble those of
// convert_kestal_chain, but they leave notes and drop the chain, where the conversion returns its
// first error. They must come before rendering, which reports no problems of its own.
std::expected<void, CompatError> chain_section(const std::vector<KestalChain>& chains, TranslatedConfig& out, Work& w) {
  static constexpr std::array<std::string_view, 21> kUpstreamSchemes = {
      "ss",      "shadowsocks", "ssr",    "http",   "https",     "httponly",  "socks4",
      "socks4a", "socks5",      "trojan", "direct", "tunnel",    "raw",       "ws",
      "wss",     "h2",          "h3",     "quic",   "quic+http", "http+quic", "unix"};
  TranslationResult& r = out.report;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const KestalChain& chain = chains[c];
    // One inbound hop is enough to make the whole chain a reverse client; the tests below are then
    // not run on it.
    if (std::any_of(chain.hops.begin(), chain.hops.end(), [](const KestalUri& h) { return h.inbound; })) {
      reverse_client(chain, c, out);
      continue;
    }
    // Set instead of leaving the loop, so the remaining hops are tested as well and their notes
    // are not lost.
    bool marked = false;
    for (const auto& hop : chain.hops) {
      const std::string shown = format_redacted_uri(hop);
      if (hop.local_bind) {
        if (hop.scheme == "unix") {
          push_unsupported_note(
              r, "local-bind",
              fmt::format("local bind '{}' cannot be applied to Unix upstream '{}'", *hop.local_bind, shown));
          marked = true;
        } else if (!config::is_ip_addr_literal(*hop.local_bind)) {
          push_unsupported_note(
              r, "local-bind",
              fmt::format("local bind '{}' must be an IP address for upstream '{}'", *hop.local_bind, shown));
          marked = true;
        }
      }
      if (auto bad = check_ssr_plugins(hop.plugins)) {
        push_unsupported_note(r, "plugin", *bad);
        marked = true;
      }
      if (one_of(hop.scheme, kUpstreamSchemes)) {
      } else if (hop.scheme == "ssh") {
        push_unsupported_note(r, "ssh-upstream",
                              fmt::format("SSH upstream '{}': SSH transport is not supported", shown));
        marked = true;
      } else if (hop.scheme == "redir") {
        push_unsupported_note(
            r, "redir-upstream",
            fmt::format("Redir upstream '{}': transparent proxy redirect is not supported as upstream", shown));
        marked = true;
      } else {
        push_unsupported_note(r, "scheme", fmt::format("unknown scheme '{}' in upstream URI", hop.scheme));
        marked = true;
      }
    }
    if (marked) continue;
    // An empty chain passes the loop unmarked and must stop here, because front() below needs a
    // hop.
    if (chain.hops.empty()) return Fail(CompatError::invalid_args("remote URI contains no proxy hop"));
    TranslatedUpstream up{fmt::format("kestal-upstream-{}", c), render_native_chain_uri(chain.hops), health_of(w)};
    const std::string id = up.id;
    out.upstreams.push_back(std::move(up));
    if (auto e = route_entry(chain.hops.front(), id, c, r, w.tcp_routes); !e) return e;
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> udp_hop_problem(const KestalUri& hop) {
  static constexpr std::array<std::string_view, 7> kTcpOnly = {"h2", "h3", "ws", "wss", "raw", "quic", "tunnel"};
  const std::string& s = hop.scheme;
  if (s == "ss" || s == "shadowsocks" || s == "socks5") return std::nullopt;
  const std::string shown = format_redacted_uri(hop);
  if (one_of(s, kTcpOnly)) {
    return std::pair{std::string("unsupported-role"),
                     fmt::format("{} UDP upstream '{}' is recognized but only supports TCP", s, shown)};
  }
  if (s == "ssr") {
    return std::pair{std::string("ssr-udp"),
                     fmt::format("ShadowsocksR (SSR) UDP upstream '{}': only bounded SSR TCP framing/plugins are "
                                 "supported; SSR UDP is not implemented",
                                 shown)};
  }
  if (s == "http" || s == "https") {
    return std::pair{std::string("udp-http-transport"),
                     fmt::format("HTTP/HTTPS UDP upstream '{}': HTTP CONNECT does not support UDP relay; use "
                                 "direct://, socks5://, or ss:// for UDP upstreams",
                                 shown)};
  }
  if (s == "socks4" || s == "socks4a") {
    return std::pair{std::string("udp-socks4-transport"),
                     fmt::format("SOCKS4 UDP upstream '{}': SOCKS4 does not support UDP relay; use socks5:// for UDP "
                                 "upstreams",
                                 shown)};
  }
  if (s == "trojan") {
    return std::pair{std::string("udp-trojan-transport"),
                     fmt::format("Trojan UDP upstream '{}': Trojan does not support UDP relay; use direct://, "
                                 "socks5://, or ss://",
                                 shown)};
  }
  return std::pair{std::string("scheme"), fmt::format("unknown scheme '{}' in UDP upstream URI", s)};
}

// Works like chain_section with two differences: the values are still text and are split here, and
// a value that does not split ends the translation. The group and upstream ids carry "udp", so
// they cannot collide with those of the TCP chains.
std::expected<void, CompatError> udp_remote_section(TranslatedConfig& out, Work& w) {
  for (std::size_t k = 0; k < w.udp_remote.size(); ++k) {
    const std::string& v = w.udp_remote[k];
    // The value is quoted back; it may hold credentials.
    const std::string shown = redact_kestal_input(v);
    auto chain = split_kestal_chain(v);
    if (!chain) {
      return Fail(CompatError::invalid_args(
          fmt::format("invalid UDP remote URI '{}': {}", shown, format_compat_error(chain.error()))));
    }
    if (chain->hops.empty()) {
      return Fail(CompatError::invalid_args(fmt::format("invalid UDP remote URI '{}': no proxy hop", shown)));
    }
    bool dropped = false;
    for (const auto& hop : chain->hops) {
      if (auto problem = udp_hop_problem(hop)) {
        push_unsupported_note(out.report, problem->first, std::move(problem->second));
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    TranslatedUpstream up{fmt::format("kestal-udp-upstream-{}", k), render_native_chain_uri(chain->hops), health_of(w)};
    const std::string id = up.id;
    out.upstreams.push_back(std::move(up));
    if (auto e = route_entry(chain->hops.front(), id, k, out.report, w.udp_routes); !e) return e;
  }
  return {};
}

// The relay socket of a listener's associations, on the listener's own
// address: a wildcard listener relays on the wildcard address (loopback
// clients are told the loopback address), a listener on one address relays
// there. A host name is left to the relay's default address.
std::optional<std::string> relay_bind_of(const std::string& listener_bind) {
  const std::size_t colon = listener_bind.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view host = std::string_view(listener_bind).substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!config::is_ip_addr_literal(bracketed ? host.substr(1, host.size() - 2) : host)) return std::nullopt;
  return std::string(host) + ":0";
}

// UDP upstreams are reached through SOCKS5 UDP ASSOCIATE; a SOCKS5 listener
// without UDP settings would refuse every association, and the UDP routes
// could never be used.
void udp_associate_section(TranslatedConfig& out, const Work& w) {
  if (w.udp_routes.empty()) return;
  for (auto& l : out.listeners) {
    // Listeners that already got UDP settings from -ul keep them; Unix listeners and those without
    // SOCKS5 are passed over.
    if (l.udp || l.unix || !has(l.protocols, "socks5")) continue;
    l.udp = TranslatedListenerUdp{"socks5_udp_associate", relay_bind_of(l.bind), std::nullopt};
  }
}

// ---- groups and rules ---------------------------------------------------

TranslatedGroup group(std::string id, std::string scheduler, std::vector<std::string> members) {
  return TranslatedGroup{std::move(id), std::move(scheduler), std::move(members), "reject"};
}

TranslatedRule route_rule(std::string id, std::string group, TranslatedMatch match) {
  TranslatedRule rule;
  rule.id = std::move(id);
  rule.upstream_group = std::move(group);
  rule.match = std::move(match);
  return rule;
}

// An empty group name asks for a direct connection; otherwise the rule points at the group. The
// any flag lets it take both TCP and UDP until rule_section narrows it.
TranslatedRule catch_all(std::string id, std::string group) {
  TranslatedRule rule;
  rule.id = std::move(id);
  rule.any = true;
  if (group.empty()) {
    rule.direct = true;
  } else {
    rule.upstream_group = std::move(group);
  }
  return rule;
}

// Writes groups and rules. The TCP and UDP rules are gathered in a local list first, because the
// match of the TCP catch-all can only be settled once the UDP rules are known; block rules then go
// out ahead of them. Within a transport, pattern rules come before the default, which would
// otherwise take their traffic.
void rule_section(TranslatedConfig& out, const Work& w) {
  // The chosen scheduler applies to the default groups, TCP and UDP; a pattern group has a single
  // member, so there is nothing to schedule in it.
  const std::string chain_scheduler = w.scheduler.value_or("first-available");
  std::vector<TranslatedRule> rules;
  // Holds positions and not pointers, which would dangle when the list grows.
  std::vector<std::size_t> tcp_catch_alls;

  if (!w.tcp_routes.empty()) {
    std::vector<std::string> members;
    for (const auto& e : w.tcp_routes) {
      if (e.pattern) {
        const std::string gid = fmt::format("kestal-route-{}", e.index);
        out.upstream_groups.push_back(group(gid, "first-available", {e.upstream_id}));
        // For chain 2 with the inline rule "{a}" the group is "kestal-route-2" and the rule id
        // "kestal-route-2-inline:2-pattern=^(?:a)".
        rules.push_back(route_rule(fmt::format("kestal-route-{}-{}-pattern={}", e.index, e.label, *e.pattern), gid,
                                   pattern_match("tcp", *e.pattern)));
      } else {
        members.push_back(e.upstream_id);
      }
    }
    tcp_catch_alls.push_back(rules.size());
    if (!members.empty()) {
      out.upstream_groups.push_back(group("kestal-chain", chain_scheduler, std::move(members)));
      rules.push_back(catch_all("kestal-default", "kestal-chain"));
    } else {
      // The upstreams all have a pattern in this case, so traffic that matches none of them goes
      // direct.
      rules.push_back(catch_all("kestal-direct-fallback", ""));
    }
  } else if (!out.listeners.empty()) {
    tcp_catch_alls.push_back(rules.size());
    rules.push_back(catch_all("kestal-default", ""));
  }

  bool udp_rules = false;
  if (!w.udp_routes.empty()) {
    std::vector<std::string> members;
    for (const auto& e : w.udp_routes) {
      if (e.pattern) {
        const std::string gid = fmt::format("kestal-udp-route-{}", e.index);
        out.upstream_groups.push_back(group(gid, "first-available", {e.upstream_id}));
        rules.push_back(route_rule(fmt::format("kestal-udp-route-{}-{}-pattern={}", e.index, e.label, *e.pattern), gid,
                                   pattern_match("udp", *e.pattern)));
        udp_rules = true;
      } else {
        members.push_back(e.upstream_id);
      }
    }
    if (!members.empty()) {
      out.upstream_groups.push_back(group("kestal-udp-chain", chain_scheduler, std::move(members)));
      TranslatedRule rule;
      rule.id = "kestal-udp-default";
      rule.upstream_group = "kestal-udp-chain";
      // Names the transport instead of using the any flag, so it leaves TCP to the rules above.
      rule.match = TranslatedMatch{"udp", std::nullopt, std::nullopt, {}};
      rules.push_back(std::move(rule));
      udp_rules = true;
    }
  }

  // A catch-all before the UDP rules would take UDP traffic too, and the UDP
  // upstreams would never be used: it keeps to TCP.
  if (udp_rules) {
    for (std::size_t i : tcp_catch_alls) {
      // The target stays as it was, direct or the default group; only the match changes from
      // anything to TCP.
      rules[i].any = false;
      rules[i].match = TranslatedMatch{"tcp", std::nullopt, std::nullopt, {}};
    }
  }

  // Block rules go in first so that a blocked host is rejected before a route can take it.
  for (std::size_t n = 0; n < w.block_patterns.size(); ++n) {
    TranslatedRule rule;
    rule.id = fmt::format("kestal-block-{}-pattern={}", n, w.block_patterns[n]);
    rule.host_regex = w.block_patterns[n];
    rule.reject = "blocked";
    out.rules.push_back(std::move(rule));
  }
  for (auto& rule : rules) out.rules.push_back(std::move(rule));
}

}  // namespace

// Runs the sections in the order they depend on and stops at the first error, in which case the
// partly built configuration and its notes are discarded. Success does not mean that everything
// was carried over: the report's ok() tells that.
std::expected<TranslatedConfig, CompatError> translate_intermediates(const KestalArgs& args,
                                                                     const std::vector<KestalUri>& listeners,
                                                                     const std::vector<KestalChain>& chains,
                                                                     const TranslateOptions& options) {
  TranslatedConfig out;
  Work w;
  if (auto r = option_section(args, chains, options, out, w); !r) return Fail(std::move(r.error()));
  if (auto r = listener_section(listeners, chains.size(), out, w); !r) return Fail(std::move(r.error()));
  if (auto r = chain_section(chains, out, w); !r) return Fail(std::move(r.error()));
  if (auto r = udp_remote_section(out, w); !r) return Fail(std::move(r.error()));
  udp_associate_section(out, w);
  rule_section(out, w);
  return out;
}

}  // namespace corvane::kestal
