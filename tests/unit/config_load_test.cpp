// The native loader and the embedding layer's loader: the stages in order,
// the version rule, the byte-order mark, the joined problem list and the
// warnings.

#include "config/entry.hpp"
#include "config/load.hpp"
#include "config/validate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace corvane::config;

namespace {

const std::string kVersionWarning = "config version is omitted; add `version = 1` to make the schema contract explicit";

// Warnings come from the checked records; these texts need not compile
// (they name certificate files that do not exist).
std::vector<ConfigWarning> warnings_of(const std::string& toml) {
  auto r = check_config_from_str(toml);
  if (!r) {
    ADD_FAILURE() << toml << "\n" << format_config_error(r.error());
    return {};
  }
  return r->warnings;
}

TEST(LoadConfig, VersionRule) {
  EXPECT_EQ(warnings_of("version = 1\n"), std::vector<ConfigWarning>{});
  EXPECT_EQ(warnings_of(""), (std::vector<ConfigWarning>{{"version", kVersionWarning}}));

  // Another version is refused before validation: the problems are never seen.
  for (const auto& [toml, number] :
       {std::pair{"version = 2\n[process]\nlog_level = \"loud\"\n", 2u}, std::pair{"version = 0\n", 0u}}) {
    SCOPED_TRACE(toml);
    auto r = load_config_from_str(toml);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigLoadErrorKind::UnsupportedVersion);
    EXPECT_EQ(r.error().version, number);
    EXPECT_EQ(format_config_error(r.error()), "unsupported config version: " + std::to_string(number));
  }
  // A version that is no unsigned number is the record reader's refusal.
  for (const char* toml : {"version = \"1\"\n", "version = -1\n"}) {
    SCOPED_TRACE(toml);
    auto r = load_config_from_str(toml);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigLoadErrorKind::Parse);
  }
}

TEST(LoadConfig, ByteOrderMark) {
  auto with_mark = load_config_from_str("\xEF\xBB\xBFversion = 1\n");
  ASSERT_TRUE(with_mark.has_value());
  EXPECT_TRUE(with_mark->warnings.empty());

  // Only the whole mark is skipped, and only at the very start.
  for (const char* toml : {"\xEF\xBBversion = 1\n", " \xEF\xBB\xBFversion = 1\n"}) {
    auto r = load_config_from_str(toml);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigLoadErrorKind::Parse);
  }

  // Positions count from after the mark.
  auto bad = load_config_from_str("\xEF\xBB\xBFversion = 1\nnope = 1\n");
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().position.has_value());
  EXPECT_EQ(bad.error().position->line, 2u);
  EXPECT_EQ(bad.error().position->column, 1u);
}

TEST(LoadConfig, ParseErrorCarriesThePrefixOnce) {
  auto r = load_config_from_str("version = = 1\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigLoadErrorKind::Parse);
  const std::string shown = format_config_error(r.error());
  EXPECT_TRUE(shown.starts_with("failed to parse TOML: ")) << shown;
  EXPECT_EQ(shown.find("failed to parse TOML: ", 1), std::string::npos) << shown;
}

TEST(LoadConfig, ProblemsJoinedUnderConfig) {
  const std::string toml =
      "version = 1\n[timeouts]\nconnect = \"0ms\"\n[process]\nlog_level = \"INFO\"\n"
      "[routing]\ndefault = \"g\"\n[[listeners]]\nname = \"l\"\nbind = \"0.0.0.0:1\"\nprotocols = []\n";
  auto r = load_config_from_str(toml);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigLoadErrorKind::Validation);
  EXPECT_EQ(r.error().path, "config");
  EXPECT_EQ(format_config_error(r.error()),
            "configuration error at config: "
            "configuration error at listeners[0]: protocols must not be empty; "
            "configuration error at timeouts.connect: must be greater than 0, got: 0ms; "
            "configuration error at process.log_level: unknown log level: INFO; "
            "configuration error at routing.default: unknown upstream group or action: g");
}

TEST(LoadConfig, SecurityAndAliasWarnings) {
  const std::string exposed = "[[listeners]]\nname = \"open\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"socks5\"]\n";
  const std::string listener_warning =
      "listener 'open' binds to 0.0.0.0:1080 without authentication \u2014 this may expose the "
      "proxy to untrusted networks";
  EXPECT_EQ(warnings_of(exposed),
            (std::vector<ConfigWarning>{{"listeners[0].bind", listener_warning}, {"version", kVersionWarning}}));

  // Loopback binds and authenticating tables silence it; TLS alone does not.
  for (const std::string& quiet :
       {std::string("bind = \"127.0.0.1:1080\"\n"), std::string("bind = \"[::1]:1080\"\n"),
        std::string(
            "bind = \"0.0.0.0:1\"\n[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"p\"\n"),
        std::string("bind = \"0.0.0.0:1\"\n[listeners.shadowsocks]\nmethod = \"aes-128-gcm\"\npassword = \"p\"\n"),
        std::string("bind = \"0.0.0.0:1\"\n[listeners.trojan]\npassword = \"p\"\n")}) {
    SCOPED_TRACE(quiet);
    EXPECT_EQ(warnings_of("version = 1\n[[listeners]]\nname = \"q\"\nprotocols = [\"http\"]\n" + quiet),
              std::vector<ConfigWarning>{});
  }
  // A host name is refused as a bind by validation; the warning alone
  // counts it as loopback.
  auto named = read_config_for_loader(
      "version = 1\n[[listeners]]\nname = \"q\"\nbind = \"localhost:1080\"\nprotocols = [\"http\"]\n");
  ASSERT_TRUE(named);
  EXPECT_EQ(collect_security_warnings(*named), std::vector<ConfigWarning>{});
  // The ShadowsocksR mode has no cipher and sends its prefix in the clear:
  // its table authenticates nobody.
  for (const std::string& ssr :
       {std::string("protocols = [\"ssr\"]\n[listeners.ssr]\nauth_prefix = \"p\"\nplugins = [\"verify_simple\"]\n"),
        std::string("protocols = [\"http\"]\n[listeners.ssr]\n")}) {
    SCOPED_TRACE(ssr);
    EXPECT_EQ(warnings_of("version = 1\n[[listeners]]\nname = \"s\"\nbind = \"0.0.0.0:8388\"\n" + ssr),
              (std::vector<ConfigWarning>{{"listeners[0].bind",
                                           "listener 's' binds to 0.0.0.0:8388 without authentication \u2014 this may "
                                           "expose the proxy to untrusted networks"}}));
  }
  EXPECT_EQ(warnings_of("version = 1\n[[listeners]]\nname = \"t\"\nbind = \"0.0.0.0:8443\"\n"
                        "protocols = [\"http\"]\n[listeners.tls]\ncert = \"c\"\nkey = \"k\"\n")
                .size(),
            1u);

  // Grouped: listeners, admin, reverse servers, aliases; each in file order.
  const std::string all = R"T(version = 1
[admin]
bind = "0.0.0.0:9090"
enabled = false
[[reverse_servers]]
id = "lone"
control_bind = "0.0.0.0:7000"
external_bind = "0.0.0.0:7001"
auth_password = "p"
[[reverse_servers]]
id = "ok"
control_bind = "0.0.0.0:7002"
external_bind = "0.0.0.0:7003"
auth_username = "u"
auth_password_env = "P"
[[rules]]
id = "a"
direct = true
match = { protocol = "httponly" }
[[rules]]
id = "b"
direct = true
match = { any_of = [{ protocol = "httponly" }, { all = [{ not = { protocol = "httponly" } }] }, { protocol = "http" }] }
[[listeners]]
name = "x"
bind = "10.0.0.1:1"
protocols = ["http"]
[[listeners]]
name = "y"
bind = "[::]:2"
protocols = ["http"]
)T";
  const std::string alias =
      "'httponly' is a kestal compatibility alias for 'http' and does not select distinct "
      "protocol semantics";
  EXPECT_EQ(warnings_of(all), (std::vector<ConfigWarning>{
                                  {"listeners[0].bind",
                                   "listener 'x' binds to 10.0.0.1:1 without authentication \u2014 this may expose the "
                                   "proxy to untrusted networks"},
                                  {"listeners[1].bind",
                                   "listener 'y' binds to [::]:2 without authentication \u2014 this may expose the "
                                   "proxy to untrusted networks"},
                                  {"admin.bind",
                                   "admin server binds to 0.0.0.0:9090 without authentication \u2014 this may expose "
                                   "admin endpoints to untrusted networks"},
                                  {"reverse_servers[0].control_bind",
                                   "reverse server 'lone' control channel binds to 0.0.0.0:7000 without "
                                   "authentication \u2014 any client can connect and request proxying"},
                                  {"rules[0].match.protocol", alias},
                                  {"rules[1].match.any_of[0].protocol", alias},
                                  {"rules[1].match.any_of[1].all[0].not.protocol", alias},
                              }));
}

// A service started from a compiled configuration, however it was loaded,
// logs the loader's exposure warnings: same keys, same texts. A unix socket
// listener is the one difference: it is reached through the file system.
TEST(LoadConfig, ExposureWarningsOfACompiledConfigMatchTheLoader) {
  const std::string l = "[[listeners]]\nprotocols = [\"http\"]\n";
  const std::string texts[] = {
      l + "name = \"open\"\nbind = \"0.0.0.0:1080\"\n",
      l + "name = \"v6\"\nbind = \"[::]:2\"\n" + l + "name = \"lo\"\nbind = \"127.0.0.1:3\"\n",
      l + "name = \"a\"\nbind = \"0.0.0.0:1\"\n[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = "
          "\"p\"\n",
      "[[listeners]]\nprotocols = [\"shadowsocks\"]\nname = \"ss\"\nbind = \"0.0.0.0:1\"\n"
      "[listeners.shadowsocks]\nmethod = \"aes-128-gcm\"\npassword = \"p\"\n",
      "[[listeners]]\nprotocols = [\"ssr\"]\nname = \"ssr\"\nbind = \"0.0.0.0:1\"\n[listeners.ssr]\nauth_prefix = "
      "\"p\"\n",
      // Compilation refuses an open control channel unless mutual TLS guards it.
      "[[reverse_servers]]\nid = \"ok\"\ncontrol_bind = \"0.0.0.0:7004\"\nexternal_bind = \"127.0.0.1:7005\"\n"
      "auth_username = \"u\"\nauth_password = \"p\"\n",
      // The compatible form binds a wide external side that the native one refuses.
      "[[reverse_servers]]\nid = \"kc\"\ncontrol_bind = \"127.0.0.1:7006\"\nexternal_bind = \"[::]:7007\"\n"
      "kestal_compat = true\n",
  };
  std::size_t warned = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto loaded = load_config_from_str("version = 1\n" + text);
    ASSERT_TRUE(loaded) << format_config_error(loaded.error());
    const auto exposure = collect_exposure_warnings(loaded->compiled);
    EXPECT_EQ(exposure, loaded->warnings);
    warned += exposure.size();
  }
  EXPECT_EQ(warned, 4u);  // open, v6, ssr and kc

  auto unix_socket = load_config_from_str(
      "version = 1\n" + l + "name = \"u\"\nbind = \"0.0.0.0:1\"\n[listeners.unix]\npath = \"/tmp/x.sock\"\n");
  ASSERT_TRUE(unix_socket) << format_config_error(unix_socket.error());
  EXPECT_EQ(unix_socket->warnings.size(), 1u);
  EXPECT_EQ(collect_exposure_warnings(unix_socket->compiled), std::vector<ConfigWarning>{});
}

// An upstream whose first hop is one of the service's own listeners brings
// what it carries back in; while that listener's traffic takes the same
// route, one client connection goes round until descriptors run out.
TEST(LoadConfig, WarnsOfAnUpstreamThatLeadsIntoAListener) {
  const std::string listener = "[[listeners]]\nname = \"in\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\"]\n";
  // "self" (first, the one judged) and "far"; the default route goes to
  // `fallback`.
  const auto via = [](const std::string& uri, const std::string& fallback = "g") {
    return "[[upstreams]]\nid = \"self\"\nuri = \"" + uri +
           "\"\n[[upstreams]]\nid = \"far\"\nuri = \"socks5://192.0.2.1:1080\"\n"
           "[[upstream_groups]]\nid = \"g\"\nmembers = [\"self\"]\n"
           "[[upstream_groups]]\nid = \"both\"\nmembers = [\"far\", \"self\"]\n"
           "[[upstream_groups]]\nid = \"other\"\nmembers = [\"far\"]\n[routing]\ndefault = \"" +
           fallback + "\"\n";
  };
  const auto rule = [](const std::string& id, const std::string& body) {
    return "[[rules]]\nid = \"" + id + "\"\n" + body;
  };
  const std::string self = "socks5://127.0.0.1:1080";
  const auto warning = [](const std::string& target, const std::string& name = "in") {
    return ConfigWarning{"upstreams[0].uri",
                         "upstream 'self' connects first to listener '" + name + "' at " + target +
                             ", and that listener's own traffic may be routed to it: a connection through the "
                             "upstream can come back through the listener and go round in a loop"};
  };
  const std::vector<ConfigWarning> warned = {warning("127.0.0.1:1080")};
  struct Case {
    const char* name;
    std::string toml;
    std::vector<ConfigWarning> expected;
  };
  const std::vector<Case> cases = {
      {"default route into the listener", listener + via(self), warned},
      {"a later hop does not count", listener + via("socks5://192.0.2.2:1080__http://127.0.0.1:1080"), {}},
      {"wildcard bind reached over loopback",
       "[[listeners]]\nname = \"wide\"\nbind = \"[::]:1080\"\nprotocols = [\"socks5\"]\n"
       "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"p\"\n" +
           via("http://u:p@[::1]:1080"),
       {warning("[::1]:1080", "wide")}},
      {"another port", listener + via("socks5://127.0.0.1:1081"), {}},
      {"a name reaching the listener", listener + via("socks5://localhost:1080"), {warning("localhost:1080")}},
      {"a name reaching a wildcard bind",
       "[[listeners]]\nname = \"wide\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"socks5\"]\n"
       "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"p\"\n" +
           via("socks5://localhost:1080"),
       {warning("localhost:1080", "wide")}},
      {"a name on another port", listener + via("socks5://localhost:1081"), {}},
      {"a name that does not resolve", listener + via("socks5://nowhere.invalid:1080"), {}},
      {"the listener's traffic goes direct",
       listener + via(self) + rule("r", "match = { listener = \"in\" }\ndirect = true\n"),
       {}},
      {"... or is refused, named as one choice of an any_of",
       listener + via(self) +
           rule("r", "match = { any_of = [{ host_exact = \"x\" }, { listener = \"in\" }] }\nreject = \"blocked\"\n"),
       {}},
      {"... or goes to a group without the upstream",
       listener + via(self) + rule("r", "match = { listener = \"in\" }\nupstream_group = \"other\"\n"),
       {}},
      {"a group holding the upstream is no way out",
       listener + via(self) + rule("r", "match = { listener = \"in\" }\nupstream_group = \"both\"\n"), warned},
      {"part of the listener's traffic sent elsewhere leaves the rest on the default route",
       listener + via(self) +
           rule("r", "match = { all = [{ listener = \"in\" }, { destination_port = 443 }] }\ndirect = true\n"),
       warned},
      {"a rule naming another listener leaves it on the default route",
       listener + via(self) + rule("r", "match = { listener = \"out\" }\ndirect = true\n"), warned},
      {"the first rule taking all of the traffic decides",
       listener + via(self) + rule("r", "any = true\nupstream_group = \"g\"\n") +
           rule("late", "match = { listener = \"in\" }\ndirect = true\n"),
       warned},
      {"before it, a rule sending part of any traffic to the upstream counts",
       listener + via(self, "other") + rule("r", "match = { destination_port = 443 }\nupstream_group = \"both\"\n") +
           rule("all", "any = true\nreject = \"blocked\"\n"),
       warned},
      {"... unless it is confined to another listener",
       listener + via(self, "other") +
           rule("r",
                "match = { all = [{ listener = \"out\" }, { destination_port = 443 }] }\nupstream_group = \"g\"\n") +
           rule("o", "match = { listener = \"out\" }\nupstream_group = \"g\"\n"),
       {}},
      {"an upstream the listener's traffic never reaches", listener + via(self, "other"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_config_from_str("version = 1\n" + c.toml);
    ASSERT_TRUE(loaded) << format_config_error(loaded.error());
    std::vector<ConfigWarning> looped;
    for (const auto& w : collect_exposure_warnings(loaded->compiled)) {
      if (w.key.starts_with("upstreams[")) looped.push_back(w);
    }
    EXPECT_EQ(looped, c.expected) << c.toml;
  }
}

// A running service's listeners are judged where they are bound: a bind to
// port 0 says nothing of the port an upstream may name.
TEST(LoadConfig, LoopWarningsJudgeTheBoundAddresses) {
  auto loaded = load_config_from_str(
      "version = 1\n[[listeners]]\nname = \"in\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n"
      "[[listeners]]\nname = \"u\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n"
      "[listeners.unix]\npath = \"/tmp/x.sock\"\n"
      "[[upstreams]]\nid = \"self\"\nuri = \"socks5://localhost:4567\"\n"
      "[[upstream_groups]]\nid = \"g\"\nmembers = [\"self\"]\n[routing]\ndefault = \"g\"\n");
  ASSERT_TRUE(loaded) << format_config_error(loaded.error());
  const auto& c = loaded->compiled;
  const auto at = [](const char* ip, unsigned short port) {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), port);
  };
  const ConfigWarning looped{"upstreams[0].uri",
                             "upstream 'self' connects first to listener 'in' at localhost:4567, and that listener's "
                             "own traffic may be routed to it: a connection through the upstream can come back "
                             "through the listener and go round in a loop"};
  EXPECT_EQ(collect_loop_warnings(c, {}), std::vector<ConfigWarning>{});
  EXPECT_EQ(collect_loop_warnings(c, {at("127.0.0.1", 4567)}), std::vector<ConfigWarning>{looped});
  EXPECT_EQ(collect_loop_warnings(c, {at("0.0.0.0", 4567)}), std::vector<ConfigWarning>{looped});
  EXPECT_EQ(collect_loop_warnings(c, {at("127.0.0.1", 4568)}), std::vector<ConfigWarning>{});
  // A unix socket listener has no address to reach, whatever is said of it.
  EXPECT_EQ(collect_loop_warnings(c, {std::nullopt, at("127.0.0.1", 4567)}), std::vector<ConfigWarning>{});
}

TEST(LoadConfig, CompilesWhatPassedValidation) {
  auto r = load_config_from_str(
      "version = 1\n[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"http\"]\n");
  ASSERT_TRUE(r.has_value()) << format_config_error(r.error());
  ASSERT_EQ(r->compiled.listeners.size(), 1u);
  EXPECT_EQ(r->compiled.listeners[0].name, "l");

  // Valid records that compilation refuses: the compile error comes back as
  // it is and the warnings go with it.
  auto empty_group = load_config_from_str("version = 1\n[[upstream_groups]]\nid = \"g\"\nmembers = []\n");
  ASSERT_FALSE(empty_group.has_value());
  EXPECT_EQ(empty_group.error().kind, ConfigLoadErrorKind::Validation);
}

TEST(LoadConfig, QuicWordsPassValidationAndCompilationRefusesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"h3", "configuration error at protocols: HTTP/3 requires the optional 'quic' feature"},
      {"quic", "configuration error at protocols: QUIC requires the optional 'quic' feature"},
  };
  for (const auto& [word, text] : cases) {
    SCOPED_TRACE(word);
    const std::string toml = fmt::format(
        "version = 1\n[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"http\", \"{}\"]\n", word);
    EXPECT_TRUE(check_config_from_str(toml).has_value());
    auto loaded = load_config_from_str(toml);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(format_config_error(loaded.error()), text);
    EXPECT_EQ(load_config_toml(toml).error(), text);
  }
}

TEST(LoadConfig, ValidationAndCompilationAgreeOnSocketAddresses) {
  struct Case {
    const char* bind;
    std::optional<unsigned> scope;  // the compiled zone; none when validation refuses the text
  };
  const Case cases[] = {
      {"[fe80::1%2]:0", 2u},
      {"[fe80::1%4294967295]:53", 4294967295u},
      {"[::1]:0", 0u},
      {"[fe80::1%eth0]:0", std::nullopt},  // an interface name is no literal
      {"[fe80::1%]:0", std::nullopt},
      {"[fe80::1%4294967296]:0", std::nullopt},
      {"[fe80::1%-1]:0", std::nullopt},
      {"127.0.0.1%2:0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const std::string toml = fmt::format(
        "version = 1\n[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"socks5\"]\n"
        "udp = {{ bind = \"{}\" }}\n",
        c.bind);
    auto loaded = load_config_from_str(toml);
    if (c.scope) {
      ASSERT_TRUE(loaded.has_value()) << format_config_error(loaded.error());
      const auto& udp = loaded->compiled.listeners[0].udp;
      ASSERT_TRUE(udp.has_value());
      ASSERT_TRUE(udp->bind.address().is_v6());
      EXPECT_EQ(udp->bind.address().to_v6().scope_id(), *c.scope);
      continue;
    }
    // Refused where validation names the key, never first by compilation.
    EXPECT_FALSE(check_config_from_str(toml).has_value());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ConfigLoadErrorKind::Validation);
    EXPECT_EQ(format_config_error(loaded.error()),
              fmt::format("configuration error at config: configuration error at listeners[0].udp.bind: invalid "
                          "socket address: {}",
                          c.bind));
  }
}

TEST(LoadConfigToml, PlainTextErrorsAndNoWarnings) {
  auto parse = load_config_toml("version = = 1\n");
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().find("failed to parse TOML"), std::string::npos) << parse.error();
  EXPECT_FALSE(parse.error().empty());

  EXPECT_EQ(load_config_toml("version = 3\n").error(), "unsupported config version: 3");

  EXPECT_EQ(load_config_toml("[process]\nlog_level = \"x\"\n[timeouts]\nconnect = \"y\"\n").error(),
            "configuration error at timeouts.connect: invalid duration: y; "
            "configuration error at process.log_level: unknown log level: x");

  // An exposed listener without a version loads with nothing to remark.
  auto ok = load_config_toml("[[listeners]]\nname = \"o\"\nbind = \"0.0.0.0:1\"\nprotocols = [\"http\"]\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->listeners.size(), 1u);
}

}  // namespace
