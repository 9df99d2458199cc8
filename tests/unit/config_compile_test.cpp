// Configuration compilation: configuration texts read with the loader's
// reader and compiled, checked against the compiled fields they give or the
// error (key path and message) they are refused with.

#include "config/compile.hpp"
#include "config/entry.hpp"
#include "routing/matcher.hpp"
#include "tls_test_support.hpp"
#include "uri/uri.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::config;
using core::ListenerProtocol;
namespace fs = std::filesystem;

namespace {

CompileResult<CompiledConfig> compile_text(const std::string& toml) {
  auto file = read_config_for_loader(toml);
  if (!file) {
    ADD_FAILURE() << "reading failed: " << file.error().text << "\n" << toml;
    return std::unexpected(config_error_at("<read>", file.error().text));
  }
  return compile_config(*file);
}

CompiledConfig compile_ok(const std::string& toml) {
  auto c = compile_text(toml);
  if (!c) {
    ADD_FAILURE() << format_config_error(c.error()) << "\n" << toml;
    return {};
  }
  return std::move(*c);
}

// A readable rendering of a match tree for comparisons.
std::string show(const routing::MatchExpr& m) {
  using routing::MatchKind;
  auto list = [&](const char* name) {
    std::string out = std::string(name) + "(";
    bool first = true;
    for (const auto& c : m.children()) {
      if (!first) out += ",";
      first = false;
      out += show(c);
    }
    return out + ")";
  };
  auto ports = [](const routing::PortMatcher& p) {
    switch (p.kind()) {
      case routing::PortMatcher::Kind::Single: return std::to_string(p.port());
      case routing::PortMatcher::Kind::Range: return std::to_string(p.start()) + "-" + std::to_string(p.end());
      case routing::PortMatcher::Kind::Set: {
        std::string out = "{";
        for (auto v : p.set()) out += (out.size() > 1 ? "," : "") + std::to_string(v);
        return out + "}";
      }
    }
    return std::string();
  };
  switch (m.kind()) {
    case MatchKind::Always: return "Always";
    case MatchKind::All: return list("All");
    case MatchKind::AnyOf: return list("AnyOf");
    case MatchKind::Not: return "Not(" + show(m.child()) + ")";
    case MatchKind::HostExact: return "HostExact(" + m.text() + ")";
    case MatchKind::HostSuffix: return "HostSuffix(" + m.text() + ")";
    case MatchKind::HostRegex: return "HostRegex";
    case MatchKind::DestinationCidr: return "DestinationCidr";
    case MatchKind::DestinationPort: return "DestinationPort(" + ports(m.ports()) + ")";
    case MatchKind::DestinationPortRegex: return "DestinationPortRegex";
    case MatchKind::SourceCidr: return "SourceCidr";
    case MatchKind::SourcePort: return "SourcePort(" + ports(m.ports()) + ")";
    case MatchKind::Listener: return "Listener(" + m.text() + ")";
    case MatchKind::Protocol: return "Protocol(" + std::string(core::fmt_listener_protocol(m.protocol_value())) + ")";
    case MatchKind::Identity: return "Identity(" + m.text() + ")";
    case MatchKind::Transport:
      return "Transport(" + std::string(routing::fmt_route_transport(m.transport_value())) + ")";
    case MatchKind::ReverseListener: return "ReverseListener(" + m.text() + ")";
  }
  return "?";
}

struct ErrorCase {
  std::string toml;
  std::string path;
  std::string message;  // exact, or a prefix when `prefix_only`
  bool prefix_only = false;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto r = compile_text(c.toml);
    ASSERT_FALSE(r.has_value()) << "compiled, expected " << c.path << ": " << c.message;
    EXPECT_EQ(r.error().kind, ConfigLoadErrorKind::Validation);
    EXPECT_EQ(r.error().path, c.path) << r.error().message;
    if (c.prefix_only) {
      EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// Sets a variable for the life of the object.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) { ::setenv(name.c_str(), value, 1); }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

// TLS files made at test time in a private directory.
class TlsFiles {
public:
  static const TlsFiles& get() {
    static TlsFiles files;
    return files;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string text(const std::string& name) const { return test::read_text_file(dir_ / name); }
  ~TlsFiles() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

private:
  TlsFiles() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-compile-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const auto& pki = test::TestPki::get();
    fs::copy_file(pki.path("server.pem"), dir_ / "cert.pem");
    fs::copy_file(pki.path("server.key"), dir_ / "key.pem");
    fs::copy_file(pki.path("ca.pem"), dir_ / "ca.pem");
    fs::copy_file(pki.path("client.pem"), dir_ / "client.pem");
    fs::copy_file(pki.path("client.key"), dir_ / "client.key");
    fs::copy_file(pki.path("other-server.pem"), dir_ / "other.pem");  // does not match key.pem
    std::ofstream(dir_ / "garbage.pem") << "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n"
                                           "-----END CERTIFICATE-----\n";
    std::ofstream(dir_ / "nocert.pem") << "just some text, no PEM sections at all\n";
  }
  fs::path dir_;
};

std::string listener_tls(const std::string& cert, const std::string& key) {
  return "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"http\"]\n"
         "[listeners.tls]\ncert = \"" +
         cert + "\"\nkey = \"" + key + "\"\n";
}

const std::string kSocksListener = "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\"]\n";

}  // namespace

// ---- whole file, process, timeouts, routing default, admin ----------------

TEST(ConfigCompile, VersionOnlyGivesEveryDefault) {
  auto c = compile_ok("version = 1\n");
  EXPECT_EQ(c.process, default_process_config());
  EXPECT_EQ(c.process.log_format, "text");
  EXPECT_EQ(c.process.log_level, "info");
  EXPECT_EQ(c.process.shutdown_grace, (Duration{30, 0}));
  EXPECT_EQ(c.timeouts.handshake, (Duration{10, 0}));
  EXPECT_EQ(c.timeouts.connect, (Duration{30, 0}));
  EXPECT_TRUE(c.listeners.empty() && c.upstreams.empty() && c.upstream_groups.empty() && c.rules.empty() &&
              c.reverse_servers.empty() && c.reverse_clients.empty());
  EXPECT_EQ(c.default_action, routing::RouteAction::direct());
  EXPECT_FALSE(c.admin.has_value());
}

TEST(ConfigCompile, DefaultProcessConfigIsFreshEachCall) {
  auto a = default_process_config();
  auto b = default_process_config();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.log_format.data(), b.log_format.data());
  EXPECT_EQ(a.shutdown_grace.nanos, 0u);
}

TEST(ConfigCompile, ProcessTimeoutsAndRoutingDefault) {
  struct Case {
    std::string toml;
    std::function<void(const CompiledConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"[process]\nshutdown_grace = \"abc\"\nlog_level = \"LOUD\"\n",
       [](const CompiledConfig& c) {
         EXPECT_EQ(c.process.shutdown_grace, (Duration{30, 0}));
         EXPECT_EQ(c.process.log_level, "LOUD");  // checked by validation, not here
       }},
      {"[process]\nshutdown_grace = \"1500ms\"\nlog_format = \"json\"\n",
       [](const CompiledConfig& c) {
         EXPECT_EQ(c.process.shutdown_grace, (Duration{1, 500'000'000}));
         EXPECT_EQ(c.process.log_format, "json");
       }},
      {"[timeouts]\nconnect = \"2m\"\n",
       [](const CompiledConfig& c) {
         EXPECT_EQ(c.timeouts.handshake, (Duration{10, 0}));
         EXPECT_EQ(c.timeouts.connect, (Duration{120, 0}));
       }},
      {"[routing]\ndefault = \"reject\"\n",
       [](const CompiledConfig& c) {
         EXPECT_EQ(c.default_action, routing::RouteAction::reject(core::RejectReason::Blocked));
       }},
      {"[routing]\ndefault = \"Reject\"\n",
       [](const CompiledConfig& c) {
         EXPECT_EQ(c.default_action, routing::RouteAction::upstream_group(routing::UpstreamGroupId("Reject")));
       }},
      {"[routing]\ndefault = \"direct\"\n",
       [](const CompiledConfig& c) { EXPECT_EQ(c.default_action, routing::RouteAction::direct()); }},
      {"[routing]\n", [](const CompiledConfig& c) { EXPECT_EQ(c.default_action, routing::RouteAction::direct()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    c.check(compile_ok(c.toml));
  }
}

TEST(ConfigCompile, AdminDefaults) {
  auto c = compile_ok("[admin]\n");
  ASSERT_TRUE(c.admin);
  EXPECT_EQ(*c.admin, CompiledAdmin{});
  EXPECT_EQ(c.admin->bind, "127.0.0.1:9090");
  EXPECT_TRUE(c.admin->enabled && c.admin->metrics);

  c = compile_ok(
      "[admin]\n[admin.pac]\nproxy = \"PROXY 127.0.0.1:8080\"\n"
      "[[admin.static_content]]\npath = \"/hello\"\n");
  ASSERT_TRUE(c.admin && c.admin->pac);
  EXPECT_EQ(c.admin->pac->path, "/pac");
  EXPECT_EQ(c.admin->pac->proxy, "PROXY 127.0.0.1:8080");
  EXPECT_TRUE(c.admin->pac->direct_fallback);
  EXPECT_TRUE(c.admin->pac->direct_hosts.empty() && c.admin->pac->direct_suffixes.empty());
  ASSERT_EQ(c.admin->static_content.size(), 1u);
  EXPECT_EQ(c.admin->static_content[0].content_type, "text/plain");
  EXPECT_EQ(c.admin->static_content[0].body, "");
}

TEST(ConfigCompile, AdminAuthentication) {
  EnvVar token("CORVANE_TEST_ADMIN_TOKEN", "from-env");
  EnvVar empty("CORVANE_TEST_ADMIN_EMPTY", "");
  ::unsetenv("CORVANE_TEST_ADMIN_UNSET");

  auto c = compile_ok(
      "[admin]\nenabled = false\n[admin.auth]\nbearer_token = \"lit\"\n"
      "bearer_token_env = \"CORVANE_TEST_ADMIN_TOKEN\"\n");
  ASSERT_TRUE(c.admin && c.admin->auth);
  ASSERT_TRUE(std::holds_alternative<AdminBearerAuth>(*c.admin->auth));
  EXPECT_EQ(std::get<AdminBearerAuth>(*c.admin->auth).token.expose(), "from-env");  // the variable wins

  c = compile_ok("[admin]\n[admin.auth.basic_auth]\nuser = \"u\"\npassword = \"p\"\n");
  ASSERT_TRUE(c.admin && c.admin->auth);
  ASSERT_TRUE(std::holds_alternative<AdminBasicAuth>(*c.admin->auth));
  EXPECT_EQ(std::get<AdminBasicAuth>(*c.admin->auth).user, "u");
  EXPECT_EQ(std::get<AdminBasicAuth>(*c.admin->auth).password.expose(), "p");

  const std::string unset_message =
      "environment variable 'CORVANE_TEST_ADMIN_UNSET' not set (referenced by auth_password_env)";
  expect_errors({
      {"[admin]\n[admin.auth]\nbearer_token_env = \"CORVANE_TEST_ADMIN_EMPTY\"\n", "admin.auth.bearer_token",
       "bearer token must not be empty"},
      {"[admin]\nenabled = false\n[admin.auth]\nbearer_token_env = \"CORVANE_TEST_ADMIN_UNSET\"\n",
       "admin.auth.bearer_token", unset_message},
      {"[admin]\n[admin.auth]\nbearer_token = \"t\"\n[admin.auth.basic_auth]\nuser = \"u\"\npassword = \"p\"\n",
       "admin.auth", "configure either bearer_token or basic_auth, not both"},
      {"[admin]\n[admin.auth.basic_auth]\nuser = \"u\"\n", "admin.auth.basic_auth",
       "basic_auth requires password or password_env"},
      {"[admin]\n[admin.auth.basic_auth]\nuser = \"\"\npassword = \"p\"\n", "admin.auth.basic_auth",
       "basic_auth user and password must not be empty"},
      {"[admin]\n[admin.auth.basic_auth]\nuser = \"u\"\npassword_env = \"CORVANE_TEST_ADMIN_UNSET\"\n",
       "admin.auth.basic_auth", unset_message},
      {"[admin]\n[admin.auth]\n", "admin.auth", "authentication requires bearer_token or basic_auth"},
  });
}

TEST(ConfigCompile, TimeoutErrorsAndSectionOrder) {
  auto bad_handshake = compile_text("[timeouts]\nhandshake = \"abc\"\n");
  ASSERT_FALSE(bad_handshake);
  EXPECT_EQ(bad_handshake.error().path, "duration");
  EXPECT_EQ(bad_handshake.error(), parse_duration_field("abc").error());

  // A listener error comes before an upstream error; an upstream error is
  // found when the listeners are fine.
  const std::string bad_upstream = "[[upstreams]]\nid = \"bad id\"\nuri = \"socks5://h:1\"\n";
  auto r = compile_text("[[listeners]]\nname = \"l\"\nbind = \"b\"\nprotocols = []\n" + bad_upstream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "listeners[0]");
  r = compile_text(kSocksListener + bad_upstream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "upstream bad id");
}

// ---- listeners -----------------------------------------------------------

TEST(ConfigCompile, ListenerFields) {
  EnvVar pw("CORVANE_TEST_LISTENER_PW", "env-secret");
  EnvVar empty("CORVANE_TEST_LISTENER_EMPTY", "");
  struct Case {
    std::string toml;
    std::function<void(const CompiledListener&)> check;
  };
  const std::string head = "[[listeners]]\nname = \"main\"\nbind = \"0.0.0.0:1080\"\n";
  const std::vector<Case> cases = {
      {head + "protocols = [\"socks5\"]\n",
       [](const CompiledListener& l) {
         EXPECT_EQ(l.name, "main");
         EXPECT_EQ(l.bind, "0.0.0.0:1080");
         EXPECT_EQ(l.protocols, std::vector<ListenerProtocol>{ListenerProtocol::Socks5});
         EXPECT_FALSE(l.reuse_port || l.connection_limit || l.auth || l.udp || l.tls || l.shadowsocks || l.trojan ||
                      l.transparent || l.unix || l.fixed_target || l.local_bind);
       }},
      {head + "protocols = [\"http\", \"httponly\", \"ws\", \"tunnel\", \"echo\", \"h2\"]\n"
              "reuse_port = false\nconnection_limit = 0\nlocal_bind = \"10.0.0.1\"\nfixed_target = \"[::1]:443\"\n",
       [](const CompiledListener& l) {
         EXPECT_EQ(l.protocols, (std::vector<ListenerProtocol>{ListenerProtocol::Http, ListenerProtocol::Http,
                                                               ListenerProtocol::WebSocket, ListenerProtocol::Raw,
                                                               ListenerProtocol::Echo, ListenerProtocol::H2}));
         EXPECT_EQ(l.reuse_port, std::optional<bool>(false));
         EXPECT_EQ(l.connection_limit, std::optional<std::uint32_t>(0));
         EXPECT_EQ(l.local_bind, std::optional<std::string>("10.0.0.1"));
         ASSERT_TRUE(l.fixed_target);
         EXPECT_EQ(core::fmt_target_addr(*l.fixed_target), "[::1]:443");
       }},
      {head + "protocols = [\"socks5\"]\nudp_enabled = true\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.udp);
         EXPECT_EQ(*l.udp, default_udp_listener());
         EXPECT_EQ(l.udp->bind.address().to_string(), "127.0.0.1");
       }},
      {head + "protocols = [\"socks5\"]\nudp_enabled = false\n[listeners.udp]\nenabled = false\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.udp);
         EXPECT_FALSE(l.udp->enabled);
       }},
      {head + "protocols = [\"socks5\"]\nudp_enabled = false\n",
       [](const CompiledListener& l) { EXPECT_FALSE(l.udp); }},
      {head + "protocols = [\"socks5\"]\n[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"lit\"\n"
              "password_env = \"CORVANE_TEST_LISTENER_PW\"\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.auth);
         EXPECT_EQ(l.auth->auth_type, "password");
         EXPECT_EQ(l.auth->username, std::optional<std::string>("u"));
         ASSERT_TRUE(l.auth->password);
         EXPECT_EQ(l.auth->password->expose(), "env-secret");
       }},
      {head + "protocols = [\"socks5\"]\n[listeners.auth]\ntype = \"password\"\n"
              "password_env = \"CORVANE_TEST_LISTENER_EMPTY\"\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.auth && l.auth->password);
         EXPECT_EQ(l.auth->password->expose(), "");
       }},
      {head + "protocols = [\"socks5\"]\n[listeners.auth]\ntype = \"none\"\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.auth);
         EXPECT_FALSE(l.auth->password || l.auth->username);
       }},
      // Plugins of an ssr table are copied untested when ssr is not served.
      {head + "protocols = [\"socks5\"]\n[listeners.ssr]\nplugins = [\"plain\", \"Origin\"]\nauth_prefix = \"p\"\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.shadowsocks);
         EXPECT_EQ(l.shadowsocks->method, "ssr");
         EXPECT_TRUE(l.shadowsocks->password.empty());
         EXPECT_EQ(l.shadowsocks->plugins, (std::vector<std::string>{"plain", "Origin"}));
         ASSERT_TRUE(l.shadowsocks->auth_prefix);
         EXPECT_EQ(l.shadowsocks->auth_prefix->expose(), "p");
       }},
      {head + "protocols = [\"shadowsocks\", \"ssr\"]\n[listeners.shadowsocks]\nmethod = \"aes-256-gcm\"\n"
              "password = \"pw\"\n[listeners.ssr]\nplugins = [\"origin\"]\n[listeners.trojan]\npassword = \"t\"\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.shadowsocks);
         EXPECT_EQ(l.shadowsocks->method, "aes-256-gcm");
         EXPECT_EQ(l.shadowsocks->password.expose(), "pw");
         EXPECT_TRUE(l.shadowsocks->plugins.empty());
         ASSERT_TRUE(l.trojan);
         EXPECT_EQ(l.trojan->password.expose(), "t");
         EXPECT_FALSE(l.trojan->fallback);
       }},
      {head + "protocols = [\"http\"]\n[listeners.transparent]\n[listeners.unix]\npath = \"./proxy.sock\"\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.transparent && l.unix);
         EXPECT_EQ(*l.transparent, (TransparentSettings{false, "redir"}));
         EXPECT_EQ(l.unix->path, "./proxy.sock");
         EXPECT_TRUE(l.unix->unlink_existing);
         EXPECT_EQ(l.unix->mode, 432u);
       }},
      {head + "protocols = [\"http\"]\n[listeners.transparent]\nenabled = true\nprotocol = \"pf\"\n"
              "[listeners.unix]\npath = \"/run/p.sock\"\nunlink_existing = false\nmode = 384\n",
       [](const CompiledListener& l) {
         ASSERT_TRUE(l.transparent && l.unix);
         EXPECT_EQ(*l.transparent, (TransparentSettings{true, "pf"}));
         EXPECT_FALSE(l.unix->unlink_existing);
         EXPECT_EQ(l.unix->mode, 384u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto cfg = compile_ok(c.toml);
    ASSERT_EQ(cfg.listeners.size(), 1u);
    c.check(cfg.listeners[0]);
  }
}

TEST(ConfigCompile, ListenerErrors) {
  ::unsetenv("CORVANE_TEST_LISTENER_UNSET");
  EnvVar latin1("CORVANE_TEST_LISTENER_LATIN1", "caf\xe9");  // not UTF-8
  const std::string head = "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\n";
  expect_errors({
      {head + "protocols = []\n", "listeners[0]", "protocols must not be empty"},
      {head + "protocols = [\"socks5\", \"gopher\"]\n", "protocols", "unknown protocol: gopher"},
      {head + "protocols = [\"HTTP\"]\n", "protocols", "unknown protocol: HTTP"},
      {head + "protocols = [\"reverse\"]\n", "protocols", "unknown protocol: reverse"},
      {head + "protocols = [\"h3\"]\n[listeners.tls]\ncert = \"/nonexistent\"\nkey = \"/nonexistent\"\n", "protocols",
       "HTTP/3 requires the optional 'quic' feature"},
      {head + "protocols = [\"quic\"]\n", "protocols", "QUIC requires the optional 'quic' feature"},
      {head + "protocols = [\"ssr\"]\n", "listeners[0].ssr", "ssr protocol requires an [listeners.ssr] section"},
      {head + "protocols = [\"ssr\"]\n[listeners.ssr]\nplugins = [\"plain\", \"Origin\"]\n",
       "listeners[0].ssr.plugins[1]",
       "unknown kestal plugin; expected plain, origin, http_simple, tls1.2_ticket_auth, verify_simple, or "
       "verify_deflate"},
      {head + "protocols = [\"socks5\"]\nudp_enabled = false\n[listeners.udp]\n", "listeners[0]",
       "udp_enabled = false conflicts with [listeners.udp] enabled = true"},
      {head + "protocols = [\"http\"]\nudp_enabled = true\n", "listeners[0]",
       "udp_enabled = true requires socks5 protocol"},
      {head + "protocols = [\"shadowsocks\"]\n[listeners.udp]\nmode = \"shadowsocks\"\n", "listeners[0]",
       "shadowsocks_udp mode requires [listeners.shadowsocks] section with method and password"},
      {head + "protocols = [\"shadowsocks\"]\n[listeners.udp]\nmode = \"shadowsocks_udp\"\n"
              "[listeners.shadowsocks]\nmethod = \"\"\npassword = \"p\"\n",
       "listeners[0].shadowsocks.method", "shadowsocks method must not be empty"},
      {head + "protocols = [\"shadowsocks\"]\n[listeners.udp]\nmode = \"shadowsocks_udp\"\n"
              "[listeners.shadowsocks]\nmethod = \"m\"\npassword = \"\"\n",
       "listeners[0].shadowsocks.password", "shadowsocks password must not be empty"},
      // A TCP Shadowsocks listener keyed with the empty password is refused too.
      {head + "protocols = [\"shadowsocks\"]\n[listeners.shadowsocks]\nmethod = \"aes-128-gcm\"\npassword = \"\"\n",
       "listeners[0].shadowsocks.password", "shadowsocks password must not be empty"},
      {head + "protocols = [\"http\"]\n[listeners.transparent]\nprotocol = \"PF\"\n", "transparent.protocol",
       "unknown transparent protocol 'PF'; expected 'redir' or 'pf'"},
      {head + "protocols = [\"http\"]\n[listeners.unix]\npath = \"proxy.sock\"\n", "unix.path",
       "socket path must be absolute or have a valid parent directory: proxy.sock"},
      {head + "protocols = [\"http\"]\n[listeners.unix]\npath = \"/\"\n", "unix.path",
       "socket path must be absolute or have a valid parent directory: /"},
      {head + "protocols = [\"http\"]\n[listeners.unix]\npath = \"sockets/\"\n", "unix.path",
       "socket path must be absolute or have a valid parent directory: sockets/"},
      {head + "protocols = [\"http\"]\n[listeners.auth]\ntype = \"password\"\n"
              "password_env = \"CORVANE_TEST_LISTENER_LATIN1\"\n",
       "listeners[0]", "environment variable 'CORVANE_TEST_LISTENER_LATIN1' not set (referenced by auth_password_env)"},
      {head + "protocols = [\"http\"]\nfixed_target = \"no-port\"\n", "listeners[0].fixed_target",
       core::parse_target_addr("no-port").error().message},
      {head + "protocols = [\"http\"]\n[listeners.auth]\ntype = \"password\"\npassword = \"p\"\n"
              "password_env = \"CORVANE_TEST_LISTENER_UNSET\"\n",
       "listeners[0]", "environment variable 'CORVANE_TEST_LISTENER_UNSET' not set (referenced by auth_password_env)"},
      // The first listener compiles; the second names its own position.
      {kSocksListener + head + "protocols = []\n", "listeners[1]", "protocols must not be empty"},
  });
}

TEST(ConfigCompile, DefaultUdpListenerValues) {
  const auto u = default_udp_listener();
  EXPECT_TRUE(u.enabled);
  EXPECT_EQ(u.mode, UdpMode::Socks5UdpAssociate);
  EXPECT_EQ(u.bind, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(u.upstream_udp_bind);
  EXPECT_FALSE(u.advertise || u.fixed_target);
  EXPECT_EQ(u.idle_timeout, (Duration{60, 0}));
  EXPECT_EQ(u.target_idle_timeout, (Duration{30, 0}));
  EXPECT_EQ(u.upstream_connect_timeout, (Duration{10, 0}));
  EXPECT_EQ(u.max_associations, 1024u);
  EXPECT_EQ(u.max_targets_per_association, 64u);
  EXPECT_EQ(u.max_datagram_size, 65535u);
  EXPECT_EQ(u.max_associations_global, 1024u);
  EXPECT_TRUE(u.client_pin && u.allow_private_egress);
}

TEST(ConfigCompile, ListenerUdpFields) {
  struct Case {
    std::string toml;  // the [listeners.udp] table and the protocols
    std::function<void(const CompiledUdpListener&)> check;
  };
  auto listener = [](const std::string& protocols, const std::string& udp) {
    return "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\nprotocols = " + protocols + "\n[listeners.udp]\n" +
           udp;
  };
  const std::vector<Case> cases = {
      {listener("[\"socks5\"]", ""), [](const CompiledUdpListener& u) { EXPECT_EQ(u, default_udp_listener()); }},
      {listener("[\"socks5\"]", "mode = \"socks5_udp_associate\"\n"),
       [](const CompiledUdpListener& u) { EXPECT_EQ(u, default_udp_listener()); }},
      {listener("[\"http\"]", "mode = \"fixed-target\"\nfixed_target = \"example.com:53\"\n"),
       [](const CompiledUdpListener& u) {
         EXPECT_EQ(u.mode, UdpMode::FixedTarget);
         ASSERT_TRUE(u.fixed_target);
         EXPECT_EQ(core::fmt_target_addr(*u.fixed_target), "example.com:53");
       }},
      {listener("[\"http\"]", "mode = \"standalone\"\n"),
       [](const CompiledUdpListener& u) { EXPECT_EQ(u.mode, UdpMode::StandaloneKestalUdp); }},
      {listener("[\"echo\"]", "mode = \"echo\"\n"),
       [](const CompiledUdpListener& u) { EXPECT_EQ(u.mode, UdpMode::Echo); }},
      {listener("[\"shadowsocks\"]",
                "mode = \"shadowsocks\"\n[listeners.shadowsocks]\nmethod = \"m\"\npassword = \"p\"\n"),
       [](const CompiledUdpListener& u) {
         EXPECT_EQ(u.mode, UdpMode::ShadowsocksUdp);
         EXPECT_TRUE(u.client_pin);
       }},
      // A disabled table is the default record switched off, whatever else it says.
      {listener("[\"socks5\"]", "enabled = false\nmode = \"standalone\"\nbind = \"nowhere\"\nmax_associations = 0\n"),
       [](const CompiledUdpListener& u) {
         auto expected = default_udp_listener();
         expected.enabled = false;
         EXPECT_EQ(u, expected);
       }},
      {listener("[\"socks5\"]",
                "bind = \"[::1]:5353\"\nadvertise = \"2001:db8::1\"\nidle_timeout = \"2m\"\n"
                "target_idle_timeout = \"500ms\"\nupstream_connect_timeout = \"3s\"\nmax_associations = 7\n"
                "max_targets_per_association = 1\nmax_datagram_size = 257\nmax_associations_global = 9\n"
                "client_pin = false\nallow_private_egress = false\nupstream_udp_bind = \"10.1.2.3:0\"\n"),
       [](const CompiledUdpListener& u) {
         EXPECT_EQ(u.bind.address().to_string(), "::1");
         EXPECT_EQ(u.bind.port(), 5353);
         ASSERT_TRUE(u.advertise);
         EXPECT_EQ(u.advertise->to_string(), "2001:db8::1");
         EXPECT_EQ(u.idle_timeout, (Duration{120, 0}));
         EXPECT_EQ(u.target_idle_timeout, (Duration{0, 500'000'000}));
         EXPECT_EQ(u.upstream_connect_timeout, (Duration{3, 0}));
         EXPECT_EQ(u.max_associations, 7u);
         EXPECT_EQ(u.max_targets_per_association, 1u);
         EXPECT_EQ(u.max_datagram_size, 257u);
         EXPECT_EQ(u.max_associations_global, 9u);
         EXPECT_FALSE(u.client_pin);
         EXPECT_FALSE(u.allow_private_egress);
         ASSERT_TRUE(u.upstream_udp_bind);
         EXPECT_EQ(u.upstream_udp_bind->address().to_string(), "10.1.2.3");
       }},
      {listener("[\"socks5\"]", "max_datagram_size = 65535\n"),
       [](const CompiledUdpListener& u) { EXPECT_EQ(u.max_datagram_size, 65535u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto cfg = compile_ok(c.toml);
    ASSERT_EQ(cfg.listeners.size(), 1u);
    ASSERT_TRUE(cfg.listeners[0].udp);
    c.check(*cfg.listeners[0].udp);
  }
}

TEST(ConfigCompile, ListenerUdpErrors) {
  auto listener = [](const std::string& protocols, const std::string& udp) {
    return "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\nprotocols = " + protocols + "\n[listeners.udp]\n" +
           udp;
  };
  const std::string duration_error = format_config_error(parse_duration_field("5 parsecs").error());
  expect_errors({
      {listener("[\"http\"]", ""), "listeners[0]", "UDP config requires socks5 protocol"},
      {listener("[\"http\"]", "enabled = false\n"), "listeners[0]", "UDP config requires socks5 protocol"},
      {listener("[\"socks5\"]", "mode = \"SOCKS5\"\n"), "listeners[0].udp.mode",
       "unknown UDP mode 'SOCKS5'; expected 'socks5_udp_associate', 'standalone_kestal_udp', 'shadowsocks_udp', "
       "or 'echo'"},
      {listener("[\"socks5\"]", "mode = \"echo\"\n"), "listeners[0]", "echo UDP mode requires echo protocol"},
      {listener("[\"socks5\"]", "fixed_target = \"bad\"\n"), "listeners[0].udp.fixed_target",
       core::parse_target_addr("bad").error().message},
      {listener("[\"http\"]", "mode = \"fixed-target\"\n"), "listeners[0].udp.fixed_target",
       "fixed_target UDP mode requires a target"},
      {listener("[\"socks5\"]", "mode = \"shadowsocks_udp\"\n"), "listeners[0]",
       "shadowsocks_udp mode requires shadowsocks protocol"},
      {listener("[\"shadowsocks\"]", "mode = \"shadowsocks\"\nclient_pin = false\n"), "listeners[0].udp.client_pin",
       "shadowsocks_udp mode requires client_pin = true for security"},
      {listener("[\"socks5\"]", "bind = \"localhost:53\"\n"), "listeners[0].udp.bind",
       "invalid socket address: localhost:53"},
      {listener("[\"socks5\"]", "bind = \"::1:53\"\n"), "listeners[0].udp.bind", "invalid socket address: ::1:53"},
      {listener("[\"socks5\"]", "advertise = \"[::1]\"\n"), "listeners[0].udp.advertise", "invalid IP address: [::1]"},
      {listener("[\"socks5\"]", "idle_timeout = \"5 parsecs\"\n"), "listeners[0].udp.idle_timeout", duration_error},
      {listener("[\"socks5\"]", "target_idle_timeout = \"5 parsecs\"\n"), "listeners[0].udp.target_idle_timeout",
       duration_error},
      // Zero periods would make the relay's sweep timers spin.
      {listener("[\"socks5\"]", "idle_timeout = \"0s\"\n"), "listeners[0].udp.idle_timeout", "must be greater than 0"},
      {listener("[\"socks5\"]", "target_idle_timeout = \"0ms\"\n"), "listeners[0].udp.target_idle_timeout",
       "must be greater than 0"},
      {listener("[\"socks5\"]", "max_associations = 0\n"), "listeners[0].udp.max_associations",
       "must be greater than 0"},
      {listener("[\"socks5\"]", "max_targets_per_association = 0\n"), "listeners[0].udp.max_targets_per_association",
       "must be greater than 0"},
      {listener("[\"socks5\"]", "max_datagram_size = 256\n"), "listeners[0].udp.max_datagram_size",
       "must be between 257 and 65535, got 256"},
      {listener("[\"socks5\"]", "max_datagram_size = 65536\n"), "listeners[0].udp.max_datagram_size",
       "must be between 257 and 65535, got 65536"},
      {listener("[\"socks5\"]", "max_associations_global = 0\n"), "listeners[0].udp.max_associations_global",
       "must be greater than 0"},
      {listener("[\"socks5\"]", "upstream_connect_timeout = \"5 parsecs\"\n"),
       "listeners[0].udp.upstream_connect_timeout", duration_error},
      {listener("[\"socks5\"]", "upstream_udp_bind = \"host:0\"\n"), "listeners[0].udp.upstream_udp_bind",
       "invalid socket address: host:0"},
  });
}

TEST(ConfigCompile, ListenerTlsFiles) {
  const auto& f = TlsFiles::get();
  auto c = compile_ok(listener_tls(f.path("cert.pem"), f.path("key.pem")));
  ASSERT_EQ(c.listeners.size(), 1u);
  ASSERT_TRUE(c.listeners[0].tls);
  EXPECT_EQ(c.listeners[0].tls->cert_pem, f.text("cert.pem"));
  EXPECT_EQ(c.listeners[0].tls->key_pem.expose(), f.text("key.pem"));
  EXPECT_TRUE(c.listeners[0].tls->alpn.empty());

  c = compile_ok(listener_tls(f.path("cert.pem"), f.path("key.pem")) + "alpn = [\"h2\", \"http/1.1\"]\n");
  ASSERT_TRUE(c.listeners.size() == 1 && c.listeners[0].tls);
  EXPECT_EQ(c.listeners[0].tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));

  const std::string missing = f.path("missing.pem");
  expect_errors({
      // The key file is not read when the certificate cannot be.
      {listener_tls(missing, missing), "listeners[0].tls.cert", "failed to read cert file: No such file or directory"},
      {listener_tls(f.path("cert.pem"), missing), "listeners[0].tls.key",
       "failed to read key file: No such file or directory"},
      {listener_tls(f.path("key.pem"), f.path("key.pem")), "listeners[0].tls",
       "invalid TLS config: no certificates found in PEM data"},
      {listener_tls(f.path("cert.pem"), f.path("cert.pem")), "listeners[0].tls",
       "invalid TLS config: no private key found in PEM data"},
      {listener_tls(f.path("nocert.pem"), f.path("key.pem")), "listeners[0].tls",
       "invalid TLS config: no certificates found in PEM data"},
      {listener_tls(f.path("garbage.pem"), f.path("key.pem")), "listeners[0].tls",
       "invalid TLS config: PEM parsing error: ", true},
  });
}

// ---- upstreams and groups -------------------------------------------------

TEST(ConfigCompile, UpstreamFields) {
  auto c = compile_ok("[[upstreams]]\nid = \"a\"\nuri = \"socks5://user:pw@10.0.0.1:1080\"\n");
  ASSERT_EQ(c.upstreams.size(), 1u);
  const auto& u = c.upstreams[0];
  EXPECT_EQ(u.id, "a");
  EXPECT_EQ(u.chain, uri::parse_proxy_uri("socks5://user:pw@10.0.0.1:1080")->hops);
  EXPECT_EQ(u.health, CompiledHealthSettings{});
  EXPECT_EQ(u.health.interval, (Duration{30, 0}));
  EXPECT_EQ(u.health.timeout, (Duration{5, 0}));
  EXPECT_EQ(u.health.failures_to_unhealthy, 3u);
  EXPECT_EQ(u.health.successes_to_healthy, 2u);
  EXPECT_EQ(u.health.initial_state, routing::HealthState::Unknown);
  EXPECT_FALSE(u.h2);

  const std::string id64 = "9" + std::string(63, 'x');
  c = compile_ok("[[upstreams]]\nid = \"" + id64 +
                 "\"\nuri = \"http://h:1__socks5://h:2__quic://h:3\"\n"
                 "[upstreams.health]\nmode = \"anything\"\ninterval = \"10s\"\ntimeout = \"250ms\"\n"
                 "failures_to_unhealthy = 1\nsuccesses_to_healthy = 5\ninitial_state = \"disabled\"\n"
                 "[upstreams.h2]\n");
  ASSERT_EQ(c.upstreams.size(), 1u);
  const auto& v = c.upstreams[0];
  EXPECT_EQ(v.chain.size(), 3u);
  EXPECT_EQ(v.health, (CompiledHealthSettings{{10, 0}, {0, 250'000'000}, 1, 5, routing::HealthState::Disabled}));
  EXPECT_EQ(to_health_settings(v.health).timeout, std::chrono::milliseconds(250));
  ASSERT_TRUE(v.h2);
  EXPECT_EQ(*v.h2, (CompiledH2Settings{100, 4, {60, 0}, {30, 0}, {10, 0}, 65535, 65535, 16384, 65535}));

  c = compile_ok(
      "[[upstreams]]\nid = \"a\"\nuri = \"h2://h:443\"\n[upstreams.h2]\nmax_frame_size = 16777215\n"
      "stream_receive_window = 2147483647\nconnection_receive_window = 1\nkeepalive_interval = \"0s\"\n"
      "max_header_list_size = 4294967295\n");
  ASSERT_TRUE(c.upstreams.size() == 1 && c.upstreams[0].h2);
  EXPECT_EQ(c.upstreams[0].h2->max_frame_size, 16777215u);
  EXPECT_EQ(c.upstreams[0].h2->stream_receive_window, 2147483647u);
  EXPECT_EQ(c.upstreams[0].h2->connection_receive_window, 1u);
  EXPECT_TRUE(c.upstreams[0].h2->keepalive_interval.is_zero());
  EXPECT_EQ(c.upstreams[0].h2->max_header_list_size, 4294967295u);
}

TEST(ConfigCompile, UpstreamErrors) {
  auto up = [](const std::string& id, const std::string& uri, const std::string& more = "") {
    return "[[upstreams]]\nid = \"" + id + "\"\nuri = \"" + uri + "\"\n" + more;
  };
  const std::string pattern_message = "must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";
  const auto duration_error = parse_duration_field("nope").error();
  expect_errors({
      {up("bad id", "::::"), "upstream bad id", "upstream ID 'bad id' " + pattern_message},
      {up(std::string(65, 'a'), "socks5://h:1"), "upstream " + std::string(65, 'a'),
       "upstream ID '" + std::string(65, 'a') + "' " + pattern_message},
      {up("a", "nonsense"), "upstream a", "invalid upstream URI"},
      {up("a", "socks5://h:1__http://h:2__quic://h:3?insecure=true"), "upstream a hop 2",
       "insecure QUIC/H3 requires the insecure-quic feature; rebuild with --features insecure-quic"},
      {up("a", "socks5://h:1", "[upstreams.health]\nfailures_to_unhealthy = 0\n"),
       "upstream a.health.failures_to_unhealthy", "must be greater than 0"},
      {up("a", "socks5://h:1", "[upstreams.health]\nsuccesses_to_healthy = 0\n"),
       "upstream a.health.successes_to_healthy", "must be greater than 0"},
      {up("a", "socks5://h:1", "[upstreams.health]\ninitial_state = \"Healthy\"\n"), "upstream a.health.initial_state",
       "unknown state 'Healthy', must be one of: unknown, healthy, unhealthy, disabled"},
      {up("a", "socks5://h:1", "[upstreams.health]\ninterval = \"nope\"\n"), "upstream a.duration",
       duration_error.message},
      {up("a", "socks5://h:1", "[upstreams.health]\ntimeout = \"nope\"\n"), "upstream a.duration",
       duration_error.message},
      // A zero interval would probe back to back.
      {up("a", "socks5://h:1", "[upstreams.health]\ninterval = \"0s\"\n"), "upstream a.health.interval",
       "must be greater than 0"},
      {up("a", "h2://h:1", "[upstreams.h2]\nmax_concurrent_streams = 0\n"), "upstream a.max_concurrent_streams",
       "must be greater than 0"},
      {up("a", "h2://h:1", "[upstreams.h2]\npool_size = 0\n"), "upstream a.pool_size", "must be greater than 0"},
      {up("a", "h2://h:1", "[upstreams.h2]\nidle_timeout = \"nope\"\n"), "upstream a.idle_timeout",
       format_config_error(duration_error)},
      {up("a", "h2://h:1", "[upstreams.h2]\nkeepalive_interval = \"nope\"\n"), "upstream a.keepalive_interval",
       format_config_error(duration_error)},
      {up("a", "h2://h:1", "[upstreams.h2]\nkeepalive_timeout = \"nope\"\n"), "upstream a.keepalive_timeout",
       format_config_error(duration_error)},
      {up("a", "h2://h:1", "[upstreams.h2]\nstream_receive_window = 0\n"), "upstream a.stream_receive_window",
       "must be greater than 0"},
      {up("a", "h2://h:1", "[upstreams.h2]\nconnection_receive_window = 0\n"), "upstream a.connection_receive_window",
       "must be greater than 0"},
      {up("a", "h2://h:1", "[upstreams.h2]\nmax_frame_size = 0\n"), "upstream a.max_frame_size",
       "must be greater than 0"},
      {up("a", "h2://h:1", "[upstreams.h2]\nmax_header_list_size = 0\n"), "upstream a.max_header_list_size",
       "must be greater than 0"},
      // Above what HTTP/2 allows: every connection would fail later.
      {up("a", "h2://h:1", "[upstreams.h2]\nmax_frame_size = 16777216\n"), "upstream a.max_frame_size",
       "must be at most 16777215 (the HTTP/2 limit), got 16777216"},
      {up("a", "h2://h:1", "[upstreams.h2]\nstream_receive_window = 2147483648\n"), "upstream a.stream_receive_window",
       "must be at most 2147483647 (the HTTP/2 limit), got 2147483648"},
      {up("a", "h2://h:1", "[upstreams.h2]\nconnection_receive_window = 4294967295\n"),
       "upstream a.connection_receive_window", "must be at most 2147483647 (the HTTP/2 limit), got 4294967295"},
      // The first faulty entry is reported; the second is never compiled.
      {up("first", "nonsense") + up("second", "nonsense"), "upstream first", "invalid upstream URI"},
  });
}

TEST(ConfigCompile, UpstreamGroups) {
  auto c = compile_ok(
      "[[upstream_groups]]\nid = \"g\"\nmembers = [\"b\", \"a\", \"b\"]\n"
      "[[upstream_groups]]\nid = \"h\"\nmembers = [\"x\"]\nscheduler = \"least-connections\"\n"
      "fallback = \"use-unhealthy\"\n");
  ASSERT_EQ(c.upstream_groups.size(), 2u);
  EXPECT_EQ(c.upstream_groups[0], (CompiledUpstreamGroup{routing::UpstreamGroupId("g"),
                                                         {"b", "a", "b"},
                                                         routing::SchedulerKind::RoundRobin,
                                                         routing::GroupFallback::Reject}));
  EXPECT_EQ(c.upstream_groups[1].scheduler, routing::SchedulerKind::LeastConnections);
  EXPECT_EQ(c.upstream_groups[1].fallback, routing::GroupFallback::UseUnhealthy);

  auto group = [](const std::string& more) { return "[[upstream_groups]]\nid = \"g\"\nmembers = [\"a\"]\n" + more; };
  expect_errors({
      {group("scheduler = \"Round-Robin\"\n"), "group g", "unknown scheduler: Round-Robin"},
      {group("scheduler = \"round_robin\"\nfallback = \"nope\"\n"), "group g", "unknown scheduler: round_robin"},
      {group("fallback = \"unhealthy\"\n"), "group g", "unknown fallback: unhealthy"},
      // A group without members could only refuse every request it gets.
      {"[[upstream_groups]]\nid = \"empty\"\nmembers = []\n", "group empty", "group must have at least one member"},
  });
  auto r = compile_text(group("scheduler = \"Round-Robin\"\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(format_config_error(r.error()), "configuration error at group g: unknown scheduler: Round-Robin");
}

// ---- rules -----------------------------------------------------------------

TEST(ConfigCompile, RuleConditionsAndActions) {
  struct Case {
    std::string rule;  // keys of one [[rules]] entry
    std::string matcher;
    routing::RouteAction action;
  };
  const auto direct = routing::RouteAction::direct();
  const std::vector<Case> cases = {
      {"any = true\nhost_exact = \"a.example\"\ndirect = true\n", "Always", direct},
      {"any = false\ndirect = true\n", "Always", direct},
      {"host_exact = \"Example.COM.\"\ndirect = true\n", "HostExact(example.com)", direct},
      {"host_suffix = \"::ffff:10.0.0.1\"\ndirect = true\n", "HostSuffix(10.0.0.1)", direct},
      {"destination_port = 443\ndirect = true\n", "DestinationPort(443)", direct},
      {"destination_port_regex = \"^44\"\ndirect = true\n", "DestinationPortRegex", direct},
      {"host_regex = \"\\\\.example$\"\ndirect = true\n", "HostRegex", direct},
      {"match = { host_suffix = \"example.com\", destination_port = 443 }\nhost_regex = \"[\"\ndirect = true\n",
       "All(HostSuffix(example.com),DestinationPort(443))", direct},
      {"match = { all = [{ listener = \"main\" }], any_of = [] }\ndirect = true\n", "All(Listener(main))", direct},
      {"match = { not = { any_of = [{ protocol = \"ws\" }, { transport = \"reverse_tcp\" }] } }\ndirect = true\n",
       "Not(AnyOf(Protocol(websocket),Transport(reverse_tcp)))", direct},
      {"match = { destination_port_range = [80, 80] }\ndirect = true\n", "DestinationPort(80-80)", direct},
      {"match = { destination_port_set = [443, 80, 443] }\ndirect = true\n", "DestinationPort({80,443})", direct},
      {"match = { destination_cidr = \"10.0.0.0/8\", source_cidr = \"::/0\", source_port = 9 }\ndirect = true\n",
       "All(DestinationCidr,SourceCidr,SourcePort(9))", direct},
      {"match = { identity = \"alice\", reverse_listener = \"r\" }\ndirect = true\n",
       "All(Identity(alice),ReverseListener(r))", direct},
      {"any = true\ndirect = true\nupstream_group = \"missing\"\n", "Always", direct},
      {"any = true\nupstream_group = \"g\"\n", "Always",
       routing::RouteAction::upstream_group(routing::UpstreamGroupId("g"))},
      {"any = true\nreject = \"blocked\"\n", "Always", routing::RouteAction::reject(core::RejectReason::Blocked)},
      {"any = true\nreject = \"auth-required\"\n", "Always",
       routing::RouteAction::reject(core::RejectReason::AuthRequired)},
      {"any = true\nreject = \"unsupported-protocol\"\n", "Always",
       routing::RouteAction::reject(core::RejectReason::UnsupportedProtocol)},
      {"any = true\nreject = \"access-denied\"\n", "Always",
       routing::RouteAction::reject(core::RejectReason::AccessDenied)},
      {"any = true\nreject = \"internal-error\"\n", "Always",
       routing::RouteAction::reject(core::RejectReason::InternalError)},
  };
  const std::string group = "[[upstream_groups]]\nid = \"g\"\nmembers = [\"u\"]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto cfg = compile_ok(group + "[[rules]]\nid = \"r1\"\n" + c.rule);
    ASSERT_EQ(cfg.rules.size(), 1u);
    EXPECT_EQ(*cfg.rules[0].id, "r1");
    EXPECT_EQ(show(cfg.rules[0].matcher), c.matcher);
    EXPECT_EQ(cfg.rules[0].action, c.action);
  }
}

TEST(ConfigCompile, RuleErrors) {
  auto rule = [](const std::string& keys) { return "[[rules]]\nid = \"r1\"\n" + keys; };
  expect_errors({
      {rule("host_regex = \"[\"\nhost_exact = \"a\"\ndirect = true\n"), "r1", "ambiguous matcher"},
      {rule("destination_port_regex = \"[\"\nhost_exact = \"a\"\nany = true\ndirect = true\n"),
       "destination_port_regex", "invalid regex '[': ", true},
      {rule("host_regex = \"(\"\ndirect = true\n"), "host_regex", "invalid regex '(': ", true},
      {rule("host_regex = \"[\"\nreject = \"nope\"\n"), "host_regex", "invalid regex '[': ", true},
      {rule("any = true\ndirect = false\n"), "r1", "direct action must be true"},
      {rule("any = true\nupstream_group = \"g\"\n"), "r1", "unknown upstream group: g"},
      {rule("any = true\nreject = \"Blocked\"\n"), "reject", "unknown reject reason: Blocked"},
      {rule("any = true\n"), "r1", "missing action"},
      {rule("match = {}\ndirect = true\n"), "match", "composite must have exactly one of: all, any_of, not"},
      {rule("match = { all = [] }\ndirect = true\n"), "match.all", "must not be empty"},
      {rule("match = { any_of = [] }\ndirect = true\n"), "match.any_of", "must not be empty"},
      {rule("match = { destination_port_range = [81, 80] }\ndirect = true\n"), "destination_port_range",
       "PortMatcher::Range start (81) must be <= end (80)"},
      {rule("match = { destination_port_range = [80] }\ndirect = true\n"), "destination_port_range",
       "must have exactly 2 elements [start, end]"},
      {rule("match = { destination_port_set = [] }\ndirect = true\n"), "destination_port_set", "must not be empty"},
      {rule("match = { destination_cidr = \"10.0.0.1\" }\ndirect = true\n"), "destination_cidr",
       "invalid CIDR '10.0.0.1': invalid IP address syntax"},
      {rule("match = { source_cidr = \"10.0.0.0/33\" }\ndirect = true\n"), "source_cidr",
       "invalid CIDR '10.0.0.0/33': invalid IP address syntax"},
      {rule("match = { protocol = \"HTTP\" }\ndirect = true\n"), "protocols", "unknown protocol: HTTP"},
      {rule("match = { protocol = \"reverse\" }\ndirect = true\n"), "protocols", "unknown protocol: reverse"},
      {rule("match = { transport = \"TCP\" }\ndirect = true\n"), "transport", "unknown transport: TCP"},
  });
}

TEST(ConfigCompile, MatchTreeLimits) {
  auto nested_not = [](int levels) {
    std::string m = "{ host_exact = \"a\" }";
    for (int i = 0; i < levels; ++i) m = "{ not = " + m + " }";
    return "[[rules]]\nid = \"r\"\ndirect = true\nmatch = " + m + "\n";
  };
  auto wide_all = [](int leaves) {
    std::string m = "{ all = [";
    for (int i = 0; i < leaves; ++i) m += std::string(i ? ", " : "") + "{ destination_port = 1 }";
    return "[[rules]]\nid = \"r\"\ndirect = true\nmatch = " + m + "] }\n";
  };
  EXPECT_TRUE(compile_text(nested_not(9)).has_value());
  EXPECT_TRUE(compile_text(wide_all(99)).has_value());
  expect_errors({
      {nested_not(10), "match", "expression exceeds maximum depth (10)"},
      {wide_all(100), "match", "expression exceeds maximum node count (100)"},
  });
}

TEST(ConfigCompile, ProtocolWords) {
  const std::vector<std::pair<std::string, ListenerProtocol>> words = {
      {"http", ListenerProtocol::Http},
      {"httponly", ListenerProtocol::Http},
      {"socks4", ListenerProtocol::Socks4},
      {"socks5", ListenerProtocol::Socks5},
      {"shadowsocks", ListenerProtocol::Shadowsocks},
      {"ssr", ListenerProtocol::Ssr},
      {"trojan", ListenerProtocol::Trojan},
      {"h2", ListenerProtocol::H2},
      {"ws", ListenerProtocol::WebSocket},
      {"wss", ListenerProtocol::WebSocket},
      {"websocket", ListenerProtocol::WebSocket},
      {"raw", ListenerProtocol::Raw},
      {"tunnel", ListenerProtocol::Raw},
      {"echo", ListenerProtocol::Echo},
  };
  for (const auto& [word, value] : words) {
    auto p = parse_protocol_name(word);
    ASSERT_TRUE(p) << word;
    EXPECT_EQ(*p, value) << word;
  }
  for (const char* word : {"socks4a", "ss", " http", "Echo"}) {
    auto p = parse_protocol_name(word);
    ASSERT_FALSE(p) << word;
    EXPECT_EQ(p.error().path, "protocols");
    EXPECT_EQ(p.error().message, std::string("unknown protocol: ") + word);
  }
}

// ---- rules file --------------------------------------------------------------

class RulesFile : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-rules-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(RulesFile, RulesFollowTheRulesOfTheFile) {
  const auto path = write("rules.txt", "a\r\n\n# c\n  b  \n");
  const std::string group = "[[upstream_groups]]\nid = \"g\"\nmembers = [\"u\"]\n";
  // rules_file written first: its rules still come after [[rules]].
  auto c = compile_ok("rules_file = \"" + path + "\"\n" + group + group +
                      "[[rules]]\nid = \"own\"\nany = true\nreject = \"blocked\"\n");
  ASSERT_EQ(c.rules.size(), 3u);
  EXPECT_EQ(*c.rules[0].id, "own");
  EXPECT_EQ(*c.rules[1].id, "rules-file-1");
  EXPECT_EQ(*c.rules[2].id, "rules-file-2");
  EXPECT_EQ(show(c.rules[1].matcher), "HostRegex");
  EXPECT_EQ(c.rules[1].matcher.regex().pattern(), "a");
  EXPECT_EQ(c.rules[2].matcher.regex().pattern(), "b");
  EXPECT_EQ(c.rules[2].action, routing::RouteAction::upstream_group(routing::UpstreamGroupId("g")));

  c = compile_ok("rules_file = \"" + path + "\"\n");
  ASSERT_EQ(c.rules.size(), 2u);
  EXPECT_EQ(c.rules[0].action, routing::RouteAction::direct());
}

TEST_F(RulesFile, SizeLimitAndErrors) {
  // Exactly 1 MiB of pattern lines is read; one byte more is refused.
  std::string text;
  while (text.size() + 8 <= 1'048'576) text += "abcdefg\n";
  text += std::string(1'048'576 - text.size(), '#');
  ASSERT_EQ(text.size(), 1'048'576u);
  const auto at_limit = write("limit.txt", text);
  auto c = compile_ok("rules_file = \"" + at_limit + "\"\n");
  EXPECT_EQ(c.rules.size(), 1'048'576u / 8);

  const auto over = write("over.txt", text + "#");
  const auto missing = (dir_ / "missing.txt").string();
  const auto bad_utf8 = write("utf8.txt", "ok\n\xff\xfe\n");
  const auto bad_regex = write("regex.txt", "fine\n\n(\n");
  const std::string two_groups =
      "[[upstream_groups]]\nid = \"g\"\nmembers = [\"u\"]\n[[upstream_groups]]\nid = \"h\"\nmembers = [\"u\"]\n";
  expect_errors({
      {"rules_file = \"" + over + "\"\n", "rules_file",
       "failed to read '" + over + "': failed to read config file: rules file exceeds maximum size of 1048576 bytes"},
      {"rules_file = \"" + missing + "\"\n", "rules_file",
       "failed to read '" + missing + "': failed to read config file: No such file or directory"},
      {"rules_file = \"" + bad_utf8 + "\"\n", "rules_file",
       "failed to read '" + bad_utf8 + "': failed to read config file: stream did not contain valid UTF-8"},
      {"rules_file = \"" + bad_regex + "\"\n", "rules_file",
       "failed to parse '" + bad_regex + "': invalid regex at line 3: ", true},
      {"rules_file = \"" + at_limit + "\"\n" + two_groups, "rules_file",
       "rules_file routes all rules to a single group; multiple groups are not supported with rules_file \u2014 use "
       "explicit [[rules]] instead"},
  });
}

// ---- reverse tunnels ----------------------------------------------------------

TEST(ConfigCompile, ReverseServers) {
  EnvVar pw("CORVANE_TEST_REVERSE_PW", "server-secret");
  ::unsetenv("CORVANE_TEST_REVERSE_UNSET");
  const auto& f = TlsFiles::get();
  const std::string head =
      "[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"127.0.0.1:7000\"\nexternal_bind = \"[::1]:7001\"\n";

  auto c = compile_ok(head);
  ASSERT_EQ(c.reverse_servers.size(), 1u);
  const auto& s = c.reverse_servers[0];
  EXPECT_EQ(s.id, "rs");
  EXPECT_EQ(s.control_bind, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7000));
  EXPECT_EQ(s.external_bind, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 7001));
  EXPECT_FALSE(s.auth_username || s.auth_password || s.allow_bind || s.tls);
  EXPECT_EQ(s.heartbeat_interval_ms, 300000u);
  EXPECT_EQ(s.max_control_connections, 256u);
  EXPECT_EQ(s.reserved_limit, 1u);
  EXPECT_EQ(s.max_streams_per_listener, 1024u);
  EXPECT_EQ(s.max_pending_external, 1024u);
  EXPECT_FALSE(s.kestal_compat);

  c = compile_ok(head +
                 "auth_username = \"u\"\nauth_password = \"lit\"\nauth_password_env = \"CORVANE_TEST_REVERSE_PW\"\n"
                 "max_streams = 0\nheartbeat_interval = \"90s\"\n[reverse_servers.tls]\ncert = \"" +
                 f.path("cert.pem") + "\"\nkey = \"" + f.path("key.pem") + "\"\nclient_ca = \"" + f.path("ca.pem") +
                 "\"\nrequire_client_cert = true\n");
  ASSERT_EQ(c.reverse_servers.size(), 1u);
  const auto& t = c.reverse_servers[0];
  ASSERT_TRUE(t.auth_password);
  EXPECT_EQ(t.auth_password->expose(), "server-secret");
  EXPECT_EQ(t.max_streams_per_listener, 0u);
  EXPECT_EQ(t.heartbeat_interval_ms, 90000u);
  ASSERT_TRUE(t.tls);
  EXPECT_EQ(*t.tls,
            (CompiledReverseServerTls{f.text("cert.pem"), SecretString(f.text("key.pem")), f.text("ca.pem"), true}));

  c = compile_ok(head + "heartbeat_interval = \"1500us\"\n");
  ASSERT_EQ(c.reverse_servers.size(), 1u);
  EXPECT_EQ(c.reverse_servers[0].heartbeat_interval_ms, 1u);

  auto tls = [&](const std::string& cert, const std::string& key, const std::string& more = "") {
    return head + "[reverse_servers.tls]\ncert = \"" + cert + "\"\nkey = \"" + key + "\"\n" + more;
  };
  const std::string missing = f.path("missing.pem");
  // An open control listener, or an external side that can never start.
  const std::string open_control =
      "[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"0.0.0.0:7000\"\nexternal_bind = \"127.0.0.1:7001\"\n";
  const std::string wide_external =
      "[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"127.0.0.1:7000\"\nexternal_bind = \"0.0.0.0:7001\"\n";
  const std::string control_refused =
      "reverse server control_bind=0.0.0.0:7000 is non-loopback but neither authentication nor mutual TLS is "
      "configured; set auth_username/auth_password, require client certificates, or bind to loopback";
  const std::string compat_control_refused =
      "reverse server control_bind=0.0.0.0:7000 is non-loopback but no authentication is configured; set "
      "auth_username/auth_password or bind to loopback";
  const std::string external_refused =
      "reverse server external_bind=0.0.0.0:7001 is non-loopback, and no configuration key can allow that; bind "
      "external_bind to loopback (127.0.0.1 or ::1) and let outside clients reach it through a listener, such as a "
      "raw listener whose fixed_target is that address";
  expect_errors({
      {open_control, "reverse_servers[0].control_bind", control_refused},
      {open_control + "[reverse_servers.tls]\ncert = \"" + f.path("cert.pem") + "\"\nkey = \"" + f.path("key.pem") +
           "\"\n",
       "reverse_servers[0].control_bind", control_refused},
      // No key admits a wide external side, so a login is no advice to give:
      // with or without one, the refusal points to loopback.
      {wide_external, "reverse_servers[0].external_bind", external_refused},
      {wide_external + "auth_username = \"u\"\nauth_password = \"p\"\n", "reverse_servers[0].external_bind",
       external_refused},
      // The compatible form has no TLS: only a login or loopback protects
      // its control channel, whatever its peers are used to.
      {open_control + "kestal_compat = true\n", "reverse_servers[0].control_bind", compat_control_refused},
      {open_control + "kestal_compat = true\nauth_username = \"u\"\nauth_password = \"\"\n",
       "reverse_servers[0].control_bind", compat_control_refused},
      {"[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"[::]:7000\"\nexternal_bind = \"[::]:7001\"\n"
       "kestal_compat = true\n",
       "reverse_servers[0].control_bind",
       "reverse server control_bind=[::]:7000 is non-loopback but no authentication is configured; set "
       "auth_username/auth_password or bind to loopback"},
      {"[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"[::ffff:127.0.0.1]:7000\"\nexternal_bind = "
       "\"127.0.0.1:7001\"\n",
       "reverse_servers[0].control_bind",
       "reverse server control_bind=[::ffff:127.0.0.1]:7000 is non-loopback but neither authentication nor mutual "
       "TLS is configured; set auth_username/auth_password, require client certificates, or bind to loopback"},
  });
  // Protected control listeners, loopback in 127/8, and the compatible form
  // with a login or a wide external side (its peers' layout; warned of at
  // load) pass.
  for (const std::string& ok :
       {open_control + "auth_username = \"u\"\nauth_password = \"p\"\n",
        open_control + "[reverse_servers.tls]\ncert = \"" + f.path("cert.pem") + "\"\nkey = \"" + f.path("key.pem") +
            "\"\nclient_ca = \"" + f.path("ca.pem") + "\"\nrequire_client_cert = true\n",
        std::string("[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"127.0.0.2:7000\"\n"
                    "external_bind = \"127.9.9.9:7001\"\n"),
        open_control + "kestal_compat = true\nauth_username = \"u\"\nauth_password = \"p\"\n",
        open_control + "kestal_compat = true\nauth_username = \"\"\nauth_password = \"p\"\n",
        wide_external + "kestal_compat = true\n",
        std::string("[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"0.0.0.0:0\"\nexternal_bind = \"0.0.0.0:0\"\n"
                    "kestal_compat = true\nauth_username = \"u\"\nauth_password = \"p\"\n")}) {
    EXPECT_EQ(compile_ok(ok).reverse_servers.size(), 1u) << ok;
  }
  expect_errors({
      {"[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"localhost:7000\"\nexternal_bind = \"0.0.0.0:1\"\n",
       "reverse_servers[0].control_bind", "invalid socket address: localhost:7000"},
      {"[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"0.0.0.0:1\"\nexternal_bind = \"0.0.0.0\"\n",
       "reverse_servers[0].external_bind", "invalid socket address: 0.0.0.0"},
      {"[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"0.0.0.0:1\"\nexternal_bind = \"0.0.0.0:+1\"\n",
       "reverse_servers[0].external_bind", "invalid socket address: 0.0.0.0:+1"},
      {"[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"0.0.0.0:1\"\nexternal_bind = \"[fe80::1%eth0]:1\"\n",
       "reverse_servers[0].external_bind", "invalid socket address: [fe80::1%eth0]:1"},
      {head + "auth_username = \"u\"\n", "reverse_servers[0]",
       "reverse server auth requires both auth_username and auth_password"},
      {head + "auth_password = \"p\"\n", "reverse_servers[0]",
       "reverse server auth requires both auth_username and auth_password"},
      {head + "auth_username = \"u\"\nauth_password = \"p\"\nauth_password_env = \"CORVANE_TEST_REVERSE_UNSET\"\n",
       "reverse_servers[0]",
       "environment variable 'CORVANE_TEST_REVERSE_UNSET' not set (referenced by auth_password_env)"},
      {head + "heartbeat_interval = \"soon\"\n", "reverse_servers[0].heartbeat_interval",
       format_config_error(parse_duration_field("soon").error())},
      {head + "kestal_compat = true\n[reverse_servers.tls]\ncert = \"" + missing + "\"\nkey = \"" + missing + "\"\n",
       "reverse_servers[0].tls",
       "reverse TLS is not supported with kestal_compat (wire must remain byte-compatible plaintext)"},
      {tls(missing, missing, "require_client_cert = true\n"), "reverse_servers[0].tls",
       "reverse server mTLS requires client_ca when require_client_cert is set"},
      {tls(missing, missing), "reverse_servers[0].tls.cert", "failed to read cert file: No such file or directory"},
      {tls(f.path("cert.pem"), missing), "reverse_servers[0].tls.key",
       "failed to read key file: No such file or directory"},
      {tls(f.path("cert.pem"), f.path("key.pem"), "client_ca = \"" + missing + "\"\n"),
       "reverse_servers[0].tls.client_ca", "failed to read client CA file: No such file or directory"},
      {tls(f.path("key.pem"), f.path("key.pem")), "reverse_servers[0].tls",
       "invalid TLS config: no certificates found in PEM data"},
      {tls(f.path("cert.pem"), f.path("cert.pem")), "reverse_servers[0].tls",
       "invalid TLS config: no private key found in PEM data"},
      {tls(f.path("cert.pem"), f.path("key.pem"), "client_ca = \"" + f.path("nocert.pem") + "\"\n"),
       "reverse_servers[0].tls", "invalid TLS config: no certificates found in PEM root material"},
      {tls(f.path("garbage.pem"), f.path("key.pem")), "reverse_servers[0].tls",
       "invalid TLS config: PEM parsing error: ", true},
      {head + "[[reverse_servers]]\nid = \"b\"\ncontrol_bind = \"x\"\nexternal_bind = \"0.0.0.0:1\"\n",
       "reverse_servers[1].control_bind", "invalid socket address: x"},
  });
}

TEST(ConfigCompile, ReverseClients) {
  EnvVar pw("CORVANE_TEST_CLIENT_PW", "client-secret");
  ::unsetenv("CORVANE_TEST_CLIENT_UNSET");
  const auto& f = TlsFiles::get();
  const std::string head = "[[reverse_clients]]\nid = \"rc\"\nserver_addr = \"10.0.0.1:7000\"\n";
  const std::string target = "default_target_host = \"127.0.0.1\"\ndefault_target_port = 80\n";

  auto c = compile_ok(head + target);
  ASSERT_EQ(c.reverse_clients.size(), 1u);
  const auto& r = c.reverse_clients[0];
  EXPECT_EQ(r.id, "rc");
  EXPECT_EQ(r.server_addr, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 7000));
  EXPECT_EQ(r.reconnect_initial_ms, 1000u);
  EXPECT_EQ(r.reconnect_max_ms, 30000u);
  EXPECT_EQ(r.heartbeat_interval_ms, 60000u);
  EXPECT_EQ(r.reserved_interval_ms, 5000u);
  EXPECT_EQ(r.parallel_connections, 1u);
  EXPECT_EQ(r.default_target_host, "127.0.0.1");
  EXPECT_EQ(r.default_target_port, 80);
  EXPECT_FALSE(r.backward_chain || r.tls || r.auth_username || r.auth_password || r.kestal_compat);

  // No CA: the platform trust store, and nothing read for the roots.
  c = compile_ok(head +
                 "default_target_host = \"\"\ndefault_target_port = 0\nauth_username = \"u\"\n"
                 "auth_password_env = \"CORVANE_TEST_CLIENT_PW\"\nserver_uri = \"socks5://10.0.0.9:1080\"\n"
                 "reconnect_initial = \"5s\"\nreconnect_max = \"2s\"\nheartbeat_interval = \"0s\"\n"
                 "parallel_connections = 0\n[reverse_clients.tls]\nserver_name = \"10.0.0.1\"\n");
  ASSERT_EQ(c.reverse_clients.size(), 1u);
  const auto& s = c.reverse_clients[0];
  ASSERT_TRUE(s.auth_password);
  EXPECT_EQ(s.auth_password->expose(), "client-secret");
  ASSERT_TRUE(s.backward_chain);
  EXPECT_EQ(*s.backward_chain, uri::parse_proxy_uri("socks5://10.0.0.9:1080")->hops);
  EXPECT_EQ(s.reconnect_initial_ms, 5000u);
  EXPECT_EQ(s.reconnect_max_ms, 2000u);
  EXPECT_EQ(s.heartbeat_interval_ms, 0u);  // no idle limit
  EXPECT_EQ(s.parallel_connections, 0u);
  ASSERT_TRUE(s.tls);
  EXPECT_EQ(*s.tls, (CompiledReverseClientTls{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt}));

  c = compile_ok(head + target + "[reverse_clients.tls]\nserver_name = \"localhost\"\nca = \"" + f.path("ca.pem") +
                 "\"\nclient_cert = \"" + f.path("client.pem") + "\"\nclient_key = \"" + f.path("client.key") + "\"\n");
  ASSERT_TRUE(c.reverse_clients.size() == 1 && c.reverse_clients[0].tls);
  EXPECT_EQ(*c.reverse_clients[0].tls, (CompiledReverseClientTls{"localhost", f.text("ca.pem"), f.text("client.pem"),
                                                                 SecretString(f.text("client.key"))}));

  auto tls = [&](const std::string& keys) { return head + target + "[reverse_clients.tls]\n" + keys; };
  const std::string missing = f.path("missing.pem");
  const std::string duration_error = format_config_error(parse_duration_field("later").error());
  expect_errors({
      {head + "default_target_host = \"h\"\n", "reverse_clients[0]",
       "reverse client requires default_target_host and default_target_port"},
      {"[[reverse_clients]]\nid = \"rc\"\nserver_addr = \"localhost:7000\"\nserver_uri = \"socks5://h:1\"\n" + target,
       "reverse_clients[0].server_addr", "invalid socket address: localhost:7000"},
      {head + target + "server_uri = \"socks5://:1\"\n", "reverse_clients[0].server_uri",
       "invalid backward chain: " + uri::fmt_uri_error(uri::parse_proxy_uri("socks5://:1").error())},
      {head + target + "auth_password = \"p\"\nauth_password_env = \"CORVANE_TEST_CLIENT_UNSET\"\n",
       "reverse_clients[0]",
       "environment variable 'CORVANE_TEST_CLIENT_UNSET' not set (referenced by auth_password_env)"},
      {head + target + "reconnect_initial = \"later\"\n", "reverse_clients[0].reconnect_initial", duration_error},
      {head + target + "reconnect_max = \"later\"\n", "reverse_clients[0].reconnect_max", duration_error},
      {head + target + "heartbeat_interval = \"later\"\n", "reverse_clients[0].heartbeat_interval", duration_error},
      // A zero back-off would retry a failing server in a tight loop.
      {head + target + "reconnect_initial = \"0s\"\n", "reverse_clients[0].reconnect_initial", "must be at least 1ms"},
      {head + target + "reconnect_max = \"500us\"\n", "reverse_clients[0].reconnect_max", "must be at least 1ms"},
      {head + target + "kestal_compat = true\n[reverse_clients.tls]\nserver_name = \"\"\n", "reverse_clients[0].tls",
       "reverse TLS is not supported with kestal_compat (wire must remain byte-compatible plaintext)"},
      {tls("server_name = \"\"\nca = \"" + missing + "\"\n"), "reverse_clients[0].tls.server_name",
       "reverse client TLS requires a server_name for SNI/verification"},
      {tls("server_name = \"bad name!\"\n"), "reverse_clients[0].tls.server_name", "invalid server_name 'bad name!'"},
      {tls("server_name = \"h\"\nclient_cert = \"" + missing + "\"\n"), "reverse_clients[0].tls",
       "reverse client mTLS requires both client_cert and client_key"},
      {tls("server_name = \"h\"\nca = \"" + missing + "\"\n"), "reverse_clients[0].tls.ca",
       "failed to read CA file: No such file or directory"},
      {tls("server_name = \"h\"\nclient_cert = \"" + missing + "\"\nclient_key = \"" + missing + "\"\n"),
       "reverse_clients[0].tls.client_cert", "failed to read client cert file: No such file or directory"},
      {tls("server_name = \"h\"\nclient_cert = \"" + f.path("client.pem") + "\"\nclient_key = \"" + missing + "\"\n"),
       "reverse_clients[0].tls.client_key", "failed to read client key file: No such file or directory"},
      {tls("server_name = \"h\"\nca = \"" + f.path("nocert.pem") + "\"\n"), "reverse_clients[0].tls.ca",
       "invalid CA PEM: no certificates found in PEM root material"},
      {tls("server_name = \"h\"\nca = \"" + f.path("key.pem") + "\"\n"), "reverse_clients[0].tls.ca",
       "invalid CA PEM: no certificates found in PEM root material"},
      {tls("server_name = \"h\"\nclient_cert = \"" + f.path("client.key") + "\"\nclient_key = \"" +
           f.path("client.key") + "\"\n"),
       "reverse_clients[0].tls", "invalid TLS config: no certificates found in PEM data"},
      {tls("server_name = \"h\"\nclient_cert = \"" + f.path("client.pem") + "\"\nclient_key = \"" +
           f.path("client.pem") + "\"\n"),
       "reverse_clients[0].tls", "invalid TLS config: no private key found in PEM data"},
      {tls("server_name = \"h\"\nclient_cert = \"" + f.path("other.pem") + "\"\nclient_key = \"" +
           f.path("client.key") + "\"\n"),
       "reverse_clients[0].tls", "invalid TLS config: ", true},
  });
}

// ---- a full configuration -------------------------------------------------------

TEST(ConfigCompile, FullExample) {
  EnvVar pw("CORVANE_TEST_FULL_PW", "listener-pw");
  EnvVar token("CORVANE_TEST_FULL_TOKEN", "admin-token");
  const auto& f = TlsFiles::get();
  const auto dir = fs::temp_directory_path() / ("corvane-full-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto rules_path = (dir / "hosts.txt").string();
  std::ofstream(rules_path) << "# blocked hosts\n\\.ads\\.example$\n";

  const std::string toml = R"(version = 1
rules_file = ")" + rules_path +
                           R"("

[process]
log_format = "json"
log_level = "debug"
shutdown_grace = "5s"

[timeouts]
handshake = "3s"
connect = "7s"

[[listeners]]
name = "socks"
bind = "127.0.0.1:1080"
protocols = ["socks5", "http"]
connection_limit = 100
[listeners.auth]
type = "password"
username = "alice"
password_env = "CORVANE_TEST_FULL_PW"
[listeners.udp]
idle_timeout = "90s"

[[listeners]]
name = "tls"
bind = "0.0.0.0:8443"
protocols = ["http"]
[listeners.tls]
cert = ")" + f.path("cert.pem") +
                           R"("
key = ")" + f.path("key.pem") +
                           R"("
alpn = ["http/1.1"]

[[upstreams]]
id = "up-1"
uri = "socks5://10.0.0.2:1080"
[upstreams.health]
interval = "15s"

[[upstreams]]
id = "up-2"
uri = "h2://10.0.0.3:443"
[upstreams.h2]
pool_size = 2

[[upstream_groups]]
id = "pool"
members = ["up-1", "up-2"]
scheduler = "random"
fallback = "direct"

[[rules]]
id = "internal"
match = { destination_cidr = "10.0.0.0/8" }
direct = true

[[rules]]
id = "via-pool"
host_suffix = "Example.ORG"
upstream_group = "pool"

[routing]
default = "pool"

[admin]
bind = "127.0.0.1:9999"
metrics = false
[admin.auth]
bearer_token_env = "CORVANE_TEST_FULL_TOKEN"
[admin.pac]
proxy = "PROXY 127.0.0.1:1080"
direct_hosts = ["localhost"]

[[reverse_servers]]
id = "edge"
control_bind = "0.0.0.0:7000"
external_bind = "0.0.0.0:7001"
auth_username = "edge-user"
auth_password = "edge-pw"
kestal_compat = true

[[reverse_clients]]
id = "home"
server_addr = "192.0.2.1:7000"
default_target_host = "127.0.0.1"
default_target_port = 22
[reverse_clients.tls]
server_name = "localhost"
ca = ")" + f.path("ca.pem") +
                           R"("
)";
  auto c = compile_ok(toml);
  fs::remove_all(dir);

  EXPECT_EQ(c.process, (ProcessSettings{"json", "debug", {5, 0}}));
  EXPECT_EQ(c.timeouts, (TimeoutSettings{{3, 0}, {7, 0}}));

  ASSERT_EQ(c.listeners.size(), 2u);
  const auto& socks = c.listeners[0];
  EXPECT_EQ(socks.name, "socks");
  EXPECT_EQ(socks.protocols, (std::vector<ListenerProtocol>{ListenerProtocol::Socks5, ListenerProtocol::Http}));
  EXPECT_EQ(socks.connection_limit, std::optional<std::uint32_t>(100));
  ASSERT_TRUE(socks.auth && socks.auth->password);
  EXPECT_EQ(socks.auth->password->expose(), "listener-pw");
  ASSERT_TRUE(socks.udp);
  auto udp = default_udp_listener();
  udp.idle_timeout = Duration{90, 0};
  EXPECT_EQ(*socks.udp, udp);
  const auto& tls = c.listeners[1];
  ASSERT_TRUE(tls.tls);
  EXPECT_EQ(tls.tls->cert_pem, f.text("cert.pem"));
  EXPECT_EQ(tls.tls->alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_FALSE(tls.udp);

  ASSERT_EQ(c.upstreams.size(), 2u);
  EXPECT_EQ(c.upstreams[0].id, "up-1");
  EXPECT_EQ(c.upstreams[0].health.interval, (Duration{15, 0}));
  EXPECT_FALSE(c.upstreams[0].h2);
  ASSERT_TRUE(c.upstreams[1].h2);
  EXPECT_EQ(c.upstreams[1].h2->pool_size, 2u);
  EXPECT_EQ(c.upstreams[1].h2->max_concurrent_streams, 100u);

  ASSERT_EQ(c.upstream_groups.size(), 1u);
  EXPECT_EQ(c.upstream_groups[0], (CompiledUpstreamGroup{routing::UpstreamGroupId("pool"),
                                                         {"up-1", "up-2"},
                                                         routing::SchedulerKind::Random,
                                                         routing::GroupFallback::Direct}));

  ASSERT_EQ(c.rules.size(), 3u);
  EXPECT_EQ(*c.rules[0].id, "internal");
  EXPECT_EQ(show(c.rules[0].matcher), "DestinationCidr");
  EXPECT_EQ(c.rules[0].action, routing::RouteAction::direct());
  EXPECT_EQ(*c.rules[1].id, "via-pool");
  EXPECT_EQ(show(c.rules[1].matcher), "HostSuffix(example.org)");
  EXPECT_EQ(c.rules[1].action, routing::RouteAction::upstream_group(routing::UpstreamGroupId("pool")));
  EXPECT_EQ(*c.rules[2].id, "rules-file-1");
  EXPECT_EQ(c.rules[2].action, routing::RouteAction::upstream_group(routing::UpstreamGroupId("pool")));
  EXPECT_EQ(c.default_action, routing::RouteAction::upstream_group(routing::UpstreamGroupId("pool")));

  ASSERT_TRUE(c.admin);
  EXPECT_EQ(c.admin->bind, "127.0.0.1:9999");
  EXPECT_TRUE(c.admin->enabled);
  EXPECT_FALSE(c.admin->metrics);
  ASSERT_TRUE(c.admin->auth && std::holds_alternative<AdminBearerAuth>(*c.admin->auth));
  EXPECT_EQ(std::get<AdminBearerAuth>(*c.admin->auth).token.expose(), "admin-token");
  ASSERT_TRUE(c.admin->pac);
  EXPECT_EQ(c.admin->pac->direct_hosts, std::vector<std::string>{"localhost"});
  EXPECT_TRUE(c.admin->static_content.empty());

  ASSERT_EQ(c.reverse_servers.size(), 1u);
  EXPECT_EQ(c.reverse_servers[0].id, "edge");
  EXPECT_TRUE(c.reverse_servers[0].kestal_compat);
  EXPECT_EQ(c.reverse_servers[0].auth_username, std::optional<std::string>("edge-user"));
  EXPECT_FALSE(c.reverse_servers[0].tls);

  ASSERT_EQ(c.reverse_clients.size(), 1u);
  EXPECT_EQ(c.reverse_clients[0].id, "home");
  EXPECT_EQ(c.reverse_clients[0].default_target_port, 22);
  ASSERT_TRUE(c.reverse_clients[0].tls);
  EXPECT_EQ(c.reverse_clients[0].tls->ca, std::optional<std::string>(f.text("ca.pem")));
}
