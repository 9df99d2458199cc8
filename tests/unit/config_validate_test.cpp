// Whole-file validation: configuration texts and the exact problems each
// produces, in order, with their key paths.

#include "config/entry.hpp"
#include "config/load.hpp"
#include "config/validate.hpp"
#include "config/vocabulary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace corvane::config;

namespace {

using Problem = std::pair<std::string, std::string>;  // path, message
using Problems = std::vector<Problem>;

// Problems of a text that the reader accepts; an UnsupportedVersion shows as
// its display form with an empty path.
Problems problems_of(const std::string& toml) {
  auto file = read_config_for_loader(toml);
  if (!file) {
    ADD_FAILURE() << "reader refused:\n" << toml << "\n" << file.error().text;
    return {};
  }
  auto r = validate_config(*file);
  Problems out;
  if (r) return out;
  EXPECT_FALSE(r.error().empty());
  for (const auto& e : r.error()) {
    if (e.kind == ConfigLoadErrorKind::Validation) {
      out.emplace_back(e.path, e.message);
    } else {
      out.emplace_back("", format_config_error(e));
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string toml;
  Problems expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problems_of(c.toml), c.expected) << c.toml;
  }
}

const std::string kHttp = "name = \"a\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"http\"]\n";

TEST(ValidateConfig, EmptyAndOrder) {
  run({
      {"every section omitted", "", {}},
      {"version 1", "version = 1", {}},
      {"version 2 heads the list and the rest still runs",
       "version = 2\n[process]\nlog_level = \"loud\"\n[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:1\"\nprotocols = "
       "[]\n",
       {{"", "unsupported config version: 2"},
        {"listeners[0]", "protocols must not be empty"},
        {"process.log_level", "unknown log level: loud"}}},
      {"sections in fixed order whatever the file order",
       R"T(
[routing]
default = "nowhere"
[admin]
bind = "nope"
[process]
log_level = "INFO"
[timeouts]
connect = "0ms"
[[rules]]
id = "r"
[[upstream_groups]]
id = "g"
members = []
[[upstreams]]
id = "u"
uri = "http:/bad"
[[listeners]]
name = "l"
bind = "0.0.0.0:1"
protocols = []
)T",
       {{"listeners[0]", "protocols must not be empty"},
        {"upstreams[0]", "invalid upstream URI"},
        {"upstream_groups[0]", "upstream group must have at least one member"},
        {"rules[0]", "rule must have exactly one action field"},
        {"timeouts.connect", "must be greater than 0, got: 0ms"},
        {"process.log_level", "unknown log level: INFO"},
        {"admin.bind", "invalid bind address: nope"},
        {"admin.auth", "non-loopback admin binds require authentication"},
        {"routing.default", "unknown upstream group or action: nowhere"}}},
  });
}

TEST(ValidateConfig, Listeners) {
  const std::string three_alike = "[[listeners]]\n" + kHttp + "[[listeners]]\n" + kHttp + "[[listeners]]\n" + kHttp;
  run({
      {"duplicate names",
       three_alike,
       {{"listeners[1]", "duplicate listener name: a"}, {"listeners[2]", "duplicate listener name: a"}}},
      {"protocol words, case-sensitive, each judged",
       "[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"http\", \"HTTP\", \"reverse\", \"HTTP\"]\n",
       {{"listeners[0]", "unknown protocol: HTTP"},
        {"listeners[0]", "unknown protocol: reverse"},
        {"listeners[0]", "unknown protocol: HTTP"}}},
      {"words compilation maps are accepted",
       "[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"ssr\", \"tunnel\", \"httponly\", \"ws\", "
       "\"wss\", "
       "\"websocket\", \"raw\", \"echo\", \"h2\", \"socks4\", \"socks5\", \"shadowsocks\"]\n",
       {}},
      // Compilation refuses them, at "protocols".
      {"QUIC words pass validation",
       "[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"h3\", \"quic\"]\n",
       {}},
      {"auth: type, username, password in that order",
       "[[listeners]]\n" + kHttp + "[listeners.auth]\ntype = \"basic\"\n",
       {{"listeners[0]", "unknown auth type: basic"},
        {"listeners[0]", "auth requires a non-empty username"},
        {"listeners[0]", "auth requires at least one of password or password_env"}}},
      {"empty password beside password_env",
       "[[listeners]]\n" + kHttp +
           "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"\"\npassword_env = \"E\"\n",
       {{"listeners[0]", "auth password must not be empty"}}},
      {"password_env alone, empty username",
       "[[listeners]]\n" + kHttp + "[listeners.auth]\ntype = \"password\"\nusername = \"\"\npassword_env = \"\"\n",
       {{"listeners[0]", "auth requires a non-empty username"}}},
      {"connection limit zero",
       "[[listeners]]\n" + kHttp + "connection_limit = 0\n",
       {{"listeners[0]", "connection_limit must be greater than 0"}}},
      {"udp table: every key judged, also when disabled",
       "[[listeners]]\n" + kHttp +
           "[listeners.udp]\nenabled = false\nbind = \"localhost:1080\"\nadvertise = \"1.2.3.4:5\"\n"
           "idle_timeout = \"ten\"\ntarget_idle_timeout = \"0s\"\nmax_associations = 0\n"
           "max_targets_per_association = 0\nmax_datagram_size = 256\n",
       {{"listeners[0].udp.bind", "invalid socket address: localhost:1080"},
        {"listeners[0].udp.advertise", "invalid IP address: 1.2.3.4:5"},
        {"listeners[0].udp.idle_timeout", "invalid duration: ten"},
        {"listeners[0].udp.target_idle_timeout", "must be greater than 0, got: 0s"},
        {"listeners[0].udp.max_associations", "must be greater than 0"},
        {"listeners[0].udp.max_targets_per_association", "must be greater than 0"},
        {"listeners[0].udp.max_datagram_size", "must be between 257 and 65535, got 256"}}},
      {"udp idle timeout zero",
       "[[listeners]]\n" + kHttp + "[listeners.udp]\nidle_timeout = \"0s\"\nmax_datagram_size = 65536\n",
       {{"listeners[0].udp.idle_timeout", "must be greater than 0, got: 0s"},
        {"listeners[0].udp.max_datagram_size", "must be between 257 and 65535, got 65536"}}},
      {"udp table accepted values",
       "[[listeners]]\n" + kHttp +
           "[listeners.udp]\nbind = \"[::1]:1080\"\nadvertise = \"::1\"\nidle_timeout = \"30s\"\n"
           "max_datagram_size = 257\n[[listeners]]\nname = \"b\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"socks5\"]\n"
           "[listeners.udp]\nbind = \"0.0.0.0:0\"\nadvertise = \"1.2.3.4\"\nmax_datagram_size = 65535\n",
       {}},
      {"trojan without tls or trojan table",
       "[[listeners]]\nname = \"t\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"trojan\"]\n",
       {{"listeners[0]", "trojan protocol requires TLS configuration ([listeners.tls])"},
        {"listeners[0]", "trojan protocol requires [listeners.trojan] section with password"}}},
      {"trojan table judged on an http listener",
       "[[listeners]]\n" + kHttp + "[listeners.trojan]\npassword = \"\"\nfallback = \"backend\"\n",
       {{"listeners[0].trojan.password", "trojan password must not be empty"},
        {"listeners[0].trojan.fallback", "invalid fallback address format: 'backend' (expected host:port)"}}},
      {"trojan listener complete",
       "[[listeners]]\nname = \"t\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"trojan\"]\n"
       "[listeners.tls]\ncert = \"c\"\nkey = \"k\"\n[listeners.trojan]\npassword = \"p\"\nfallback = \"[::1]:80\"\n",
       {}},
  });
}

// What loads but could never serve: refused with the key that holds it and
// the values that would do.
TEST(ValidateConfig, RefusedBeforeServing) {
  const std::string methods = "must be one of: aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305";
  const auto ss_listener = [](const std::string& method) {
    return "[[listeners]]\nname = \"s\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"shadowsocks\"]\n"
           "[listeners.shadowsocks]\nmethod = \"" +
           method + "\"\npassword = \"pw\"\n";
  };
  const auto listener_at = [](const std::string& bind) {
    return "[[listeners]]\nname = \"web\"\nbind = \"" + bind + "\"\nprotocols = [\"http\"]\n";
  };
  const auto upstream = [](const std::string& uri) { return "[[upstreams]]\nid = \"u\"\nuri = \"" + uri + "\"\n"; };
  const auto bad_bind = [](const std::string& bind) {
    return Problem{"listeners[0].bind",
                   "listener 'web' has invalid bind address '" + bind + "' (expected ip:port or [ipv6]:port)"};
  };
  const auto bad_local_bind = [](const std::string& text) {
    return Problem{"listeners[0].local_bind", "listener 'web' has invalid local_bind '" + text +
                                                  "' (expected ip:port or [ipv6]:port, port 0 for any)"};
  };
  const auto port_out_of_range = [](const std::string& bind, const std::string& port) {
    return Problem{"listeners[0].bind", "listener 'web' has invalid bind address '" + bind + "' (port " + port +
                                            " is out of range 0-65535)"};
  };
  run({
      {"listener method misspelt",
       ss_listener("chacha20-poly1305"),
       {{"listeners[0].shadowsocks.method", "unknown shadowsocks method 'chacha20-poly1305', " + methods}}},
      {"listener method legacy",
       ss_listener("rc4-md5"),
       {{"listeners[0].shadowsocks.method", "unknown shadowsocks method 'rc4-md5', " + methods}}},
      {"listener method empty",
       ss_listener(""),
       {{"listeners[0].shadowsocks.method", "unknown shadowsocks method '', " + methods}}},
      {"listener method in capitals", ss_listener("AES-256-GCM"), {}},
      {"ssr listener names its mode as the method",
       "[[listeners]]\nname = \"r\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"ssr\"]\n"
       "[listeners.shadowsocks]\nmethod = \"ssr\"\npassword = \"pw\"\n",
       {}},
      {"log format misspelt",
       "[process]\nlog_format = \"jsn\"\n",
       {{"process.log_format", "unknown log format 'jsn', must be one of: text"}}},
      {"log format text", "[process]\nlog_format = \"text\"\n", {}},
      {"bind names a host", listener_at("localhost:0"), {bad_bind("localhost:0")}},
      {"bind without a host", listener_at(":8080"), {bad_bind(":8080")}},
      {"bind without a port", listener_at("0.0.0.0"), {bad_bind("0.0.0.0")}},
      {"bind unbracketed v6", listener_at("::1:80"), {bad_bind("::1:80")}},
      {"bind port out of range", listener_at("127.0.0.1:65536"), {port_out_of_range("127.0.0.1:65536", "65536")}},
      {"bind v6 port out of range", listener_at("[::1]:70000"), {port_out_of_range("[::1]:70000", "70000")}},
      {"bind host name, port out of range", listener_at("localhost:70000"), {bad_bind("localhost:70000")}},
      {"bind v4 and v6 literals",
       listener_at("0.0.0.0:0") + "[[listeners]]\nname = \"v6\"\nbind = \"[::1]:80\"\n"
                                  "protocols = [\"http\"]\n",
       {}},
      {"local_bind without a port",
       listener_at("127.0.0.1:0") + "local_bind = \"127.0.0.1\"\n",
       {bad_local_bind("127.0.0.1")}},
      {"local_bind names a host",
       listener_at("127.0.0.1:0") + "local_bind = \"localhost:0\"\n",
       {bad_local_bind("localhost:0")}},
      {"local_bind unbracketed v6", listener_at("127.0.0.1:0") + "local_bind = \"::1:0\"\n", {bad_local_bind("::1:0")}},
      {"local_bind with a zone index",
       listener_at("127.0.0.1:0") + "local_bind = \"[fe80::1%2]:0\"\n",
       {bad_local_bind("[fe80::1%2]:0")}},
      {"local_bind port of six digits",
       listener_at("127.0.0.1:0") + "local_bind = \"127.0.0.1:000080\"\n",
       {bad_local_bind("127.0.0.1:000080")}},
      {"local_bind on a unix listener",
       listener_at("x") + "local_bind = \"\"\n[listeners.unix]\npath = \"/tmp/c.sock\"\n",
       {bad_local_bind("")}},
      {"local_bind v4 and v6 socket addresses",
       listener_at("127.0.0.1:0") + "local_bind = \"127.0.0.1:0\"\n" +
           "[[listeners]]\nname = \"v6\"\nbind = \"[::1]:80\"\nprotocols = [\"http\"]\nlocal_bind = \"[::1]:4000\"\n",
       {}},
      {"a unix listener's bind is not used",
       listener_at("anything") + "[listeners.unix]\npath = \"/tmp/corvane-test.sock\"\n",
       {}},
      {"upstream method misspelt",
       upstream("ss://chacha20-poly1305:pw@127.0.0.1:8388"),
       {{"upstreams[0].uri", "unknown shadowsocks method 'chacha20-poly1305', " + methods + " (shadowsocks hop 1)"}}},
      {"upstream base64 user information, standard alphabet",
       upstream("ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8388"),
       {}},
      {"upstream base64 user information, URL-safe and unpadded",
       upstream("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOnc@127.0.0.1:8388"),
       {}},
      {"upstream password alone, second hop",
       upstream("socks5://127.0.0.1:1080__ss://not-base64!@127.0.0.1:8388"),
       {{"upstreams[0].uri",
         "shadowsocks hop 2 has no method: put the method and password before the host, as in "
         "method:password@host:port or in the base64 form BASE64(method:password)@host:port, with one of: "
         "aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305"}}},
      {"upstream without credentials",
       upstream("ss://127.0.0.1:8388"),
       {{"upstreams[0].uri",
         "shadowsocks hop 1 has no credentials: put the method and password before the host, "
         "as in method:password@host:port"}}},
      {"other hops unjudged", upstream("socks5://u:p@127.0.0.1:1__ssr://127.0.0.1:2"), {}},
  });
}

TEST(ValidateConfig, RawListenerAimedAtItself) {
  // A raw listener that connects to its own address fills its connection
  // slots with its own connections: one client is enough.
  auto raw = [](const std::string& bind, const std::string& target, const std::string& words = "\"raw\"") {
    return "[[listeners]]\nname = \"r\"\nbind = \"" + bind + "\"\nprotocols = [" + words + "]\nfixed_target = \"" +
           target + "\"\n";
  };
  auto refused = [](const std::string& bind, const std::string& target) {
    return Problems{{"listeners[0].fixed_target", "fixed_target " + target + " is the listener's own address " + bind +
                                                      ": every connection would connect back to the listener"}};
  };
  run({
      {"equal literal", raw("127.0.0.1:9000", "127.0.0.1:9000"), refused("127.0.0.1:9000", "127.0.0.1:9000")},
      {"equal IPv6 literal", raw("[::1]:9000", "[::1]:9000"), refused("[::1]:9000", "[::1]:9000")},
      {"the tunnel alias", raw("127.0.0.1:9000", "127.0.0.1:9000", "\"tunnel\""),
       refused("127.0.0.1:9000", "127.0.0.1:9000")},
      {"IPv4-mapped form of the bind", raw("127.0.0.1:9000", "[::ffff:127.0.0.1]:9000"),
       refused("127.0.0.1:9000", "[::ffff:127.0.0.1]:9000")},
      {"wildcard bind, loopback target", raw("0.0.0.0:9000", "127.0.0.1:9000"),
       refused("0.0.0.0:9000", "127.0.0.1:9000")},
      {"wildcard bind, another loopback address", raw("0.0.0.0:9000", "127.3.4.5:9000"),
       refused("0.0.0.0:9000", "127.3.4.5:9000")},
      {"IPv6 wildcard bind, IPv4 loopback target", raw("[::]:9000", "127.0.0.1:9000"),
       refused("[::]:9000", "127.0.0.1:9000")},
      {"IPv6 wildcard bind, IPv6 loopback target", raw("[::]:9000", "[::1]:9000"), refused("[::]:9000", "[::1]:9000")},
      {"IPv6 wildcard bind with a zone", raw("[::%1]:9000", "[::1]:9000"), refused("[::%1]:9000", "[::1]:9000")},
      {"wildcard bind, unspecified target", raw("0.0.0.0:9000", "0.0.0.0:9000"),
       refused("0.0.0.0:9000", "0.0.0.0:9000")},
      {"loopback bind, unspecified target", raw("127.0.0.1:9000", "0.0.0.0:9000"),
       refused("127.0.0.1:9000", "0.0.0.0:9000")},
      {"different port accepted", raw("127.0.0.1:9000", "127.0.0.1:9001"), {}},
      {"wildcard bind, different port accepted", raw("0.0.0.0:9000", "127.0.0.1:9001"), {}},
      {"another loopback address of a specific bind accepted", raw("127.0.0.1:9000", "127.0.0.2:9000"), {}},
      {"IPv4 wildcard bind, IPv6 loopback target accepted", raw("0.0.0.0:9000", "[::1]:9000"), {}},
      {"remote address accepted", raw("0.0.0.0:9000", "192.0.2.7:9000"), {}},
      {"name target accepted", raw("127.0.0.1:9000", "localhost:9000"), {}},
      {"port 0 bind accepted (the port is chosen when binding)", raw("127.0.0.1:0", "127.0.0.1:0"), {}},
      {"other protocols may name their own address", raw("127.0.0.1:9000", "127.0.0.1:9000", "\"http\""), {}},
  });
}

// Raw listeners aimed at each other pass one client connection between
// them until both connection limits are full.
TEST(ValidateConfig, RawListenersAimedInALoop) {
  auto raw = [](const std::string& name, const std::string& bind, const std::string& target,
                const std::string& words = "\"raw\"") {
    return "[[listeners]]\nname = \"" + name + "\"\nbind = \"" + bind + "\"\nprotocols = [" + words +
           "]\nfixed_target = \"" + target + "\"\n";
  };
  auto loop = [](std::size_t at, const std::string& target, const std::string& names) {
    return Problem{fmt::format("listeners[{}].fixed_target", at),
                   "fixed_target " + target + " leads round a loop of fixed targets through listeners " + names +
                       ": every connection would go round it until the connection limits are full"};
  };
  const std::string http = "[[listeners]]\nname = \"h\"\nbind = \"127.0.0.1:9003\"\nprotocols = [\"http\"]\n";
  run({
      {"two listeners",
       raw("a", "127.0.0.1:9001", "127.0.0.1:9002") + raw("b", "127.0.0.1:9002", "127.0.0.1:9001"),
       {loop(0, "127.0.0.1:9002", "'a' -> 'b' -> 'a'")}},
      {"three listeners through wildcard binds and the tunnel alias",
       raw("a", "0.0.0.0:9001", "127.0.0.1:9002") + raw("b", "[::]:9002", "[::ffff:127.0.0.1]:9003", "\"tunnel\"") +
           raw("c", "127.0.0.1:9003", "0.0.0.0:9001"),
       {loop(0, "127.0.0.1:9002", "'a' -> 'b' -> 'c' -> 'a'")}},
      {"a loop further down the file, entered from a listener outside it",
       raw("in", "127.0.0.1:9000", "127.0.0.1:9001") + raw("a", "127.0.0.1:9001", "127.0.0.1:9002") +
           raw("b", "127.0.0.1:9002", "127.0.0.1:9001"),
       {loop(1, "127.0.0.1:9002", "'a' -> 'b' -> 'a'")}},
      {"two loops, each reported once",
       raw("a", "127.0.0.1:9001", "127.0.0.1:9002") + raw("b", "127.0.0.1:9002", "127.0.0.1:9001") +
           raw("c", "127.0.0.1:9003", "127.0.0.1:9004") + raw("d", "127.0.0.1:9004", "127.0.0.1:9003"),
       {loop(0, "127.0.0.1:9002", "'a' -> 'b' -> 'a'"), loop(2, "127.0.0.1:9004", "'c' -> 'd' -> 'c'")}},
      {"a chain that ends",
       raw("a", "127.0.0.1:9001", "127.0.0.1:9002") + raw("b", "127.0.0.1:9002", "192.0.2.1:80"),
       {}},
      {"a raw listener aimed at another protocol's listener", raw("a", "127.0.0.1:9001", "127.0.0.1:9003") + http, {}},
      {"names and port 0 are not judged",
       raw("a", "127.0.0.1:9001", "localhost:9002") + raw("b", "127.0.0.1:9002", "127.0.0.1:9001") +
           raw("c", "127.0.0.1:0", "127.0.0.1:9004") + raw("d", "127.0.0.1:9004", "127.0.0.1:0"),
       {}},
      {"a unix listener takes no TCP connection",
       raw("a", "127.0.0.1:9001", "127.0.0.1:9002") + raw("b", "127.0.0.1:9002", "127.0.0.1:9001") +
           "[listeners.unix]\npath = \"/tmp/corvane-loop.sock\"\n",
       {}},
  });
}

TEST(ValidateConfig, UpstreamsAndGroups) {
  run({
      {"duplicate id, bad URI",
       "[[upstreams]]\nid = \"a\"\nuri = \"socks5://h:1\"\n[[upstreams]]\nid = \"a\"\nuri = \"http:/bad\"\n"
       "[[upstream_groups]]\nid = \"g\"\nmembers = [\"a\"]\n",
       {{"upstreams[1]", "duplicate upstream ID: a"}, {"upstreams[1]", "invalid upstream URI"}}},
      {"health table",
       "[[upstreams]]\nid = \"a\"\nuri = \"socks5://h:1\"\n[upstreams.health]\nmode = \"http\"\n"
       "interval = \"0s\"\ntimeout = \"5x\"\nfailures_to_unhealthy = 0\nsuccesses_to_healthy = 0\n"
       "initial_state = \"Healthy\"\n",
       {{"upstreams[0].health.mode", "unknown health mode 'http', must be one of: tcp_connect"},
        {"upstreams[0].health.interval", "must be greater than 0, got: 0s"},
        {"upstreams[0].health.timeout", "invalid duration: 5x"},
        {"upstreams[0].health.failures_to_unhealthy", "must be greater than 0"},
        {"upstreams[0].health.successes_to_healthy", "must be greater than 0"},
        {"upstreams[0].health.initial_state",
         "unknown state 'Healthy', must be one of: unknown, healthy, unhealthy, disabled"}}},
      {"h2 table",
       "[[upstreams]]\nid = \"a\"\nuri = \"h2://h:1\"\n[upstreams.h2]\nmax_concurrent_streams = 0\n"
       "pool_size = 0\nidle_timeout = \"0s\"\nkeepalive_interval = \"0s\"\nkeepalive_timeout = \"x\"\n"
       "stream_receive_window = 0\nconnection_receive_window = 0\nmax_frame_size = 0\n"
       "max_header_list_size = 0\n",
       {{"upstreams[0].h2.max_concurrent_streams", "must be greater than 0"},
        {"upstreams[0].h2.pool_size", "must be greater than 0"},
        {"upstreams[0].h2.idle_timeout", "must be greater than 0, got: 0s"},
        {"upstreams[0].h2.keepalive_interval", "must be greater than 0, got: 0s"},
        {"upstreams[0].h2.keepalive_timeout", "invalid duration: x"},
        {"upstreams[0].h2.stream_receive_window", "must be greater than 0"},
        {"upstreams[0].h2.connection_receive_window", "must be greater than 0"},
        {"upstreams[0].h2.max_frame_size", "must be greater than 0"},
        {"upstreams[0].h2.max_header_list_size", "must be greater than 0"}}},
      {"h2 accepted values",
       "[[upstreams]]\nid = \"a\"\nuri = \"h2://h:1\"\n[upstreams.h2]\nmax_frame_size = 1\n"
       "keepalive_timeout = \"0s\"\nidle_timeout = \"90s\"\n",
       {}},
      {"group words, members",
       "[[upstreams]]\nid = \"a\"\nuri = \"socks5://h:1\"\n"
       "[[upstream_groups]]\nid = \"g\"\nscheduler = \"roundrobin\"\nfallback = \"none\"\n"
       "members = [\"a\", \"b\", \"a\", \"b\"]\n"
       "[[upstream_groups]]\nid = \"g\"\nmembers = []\n",
       {{"upstream_groups[0]", "unknown scheduler: roundrobin"},
        {"upstream_groups[0]", "unknown fallback: none"},
        {"upstream_groups[0]", "member 1 references unknown upstream: b"},
        {"upstream_groups[0]", "duplicate member 'a' at index 2"},
        {"upstream_groups[0]", "duplicate member 'b' at index 3"},
        {"upstream_groups[0]", "member 3 references unknown upstream: b"},
        {"upstream_groups[1]", "duplicate group ID: g"},
        {"upstream_groups[1]", "upstream group must have at least one member"}}},
      {"groups without upstreams: every member unknown, no UDP judgement",
       "[[listeners]]\n" + kHttp +
           "udp_enabled = true\n"
           "[[upstream_groups]]\nid = \"g\"\nmembers = [\"x\", \"y\"]\n"
           "[[rules]]\nid = \"r\"\nupstream_group = \"g\"\n",
       {{"upstream_groups[0]", "member 0 references unknown upstream: x"},
        {"upstream_groups[0]", "member 1 references unknown upstream: y"}}},
  });
}

TEST(ValidateConfig, Rules) {
  run({
      {"two legacy matchers, bad regexes, two actions",
       "[[rules]]\nid = \"r\"\nhost_exact = \"a\"\nhost_regex = \"((\"\ndestination_port_regex = \"[\"\n"
       "direct = true\nreject = \"denied\"\n",
       {{"rules[0]", "rule must have exactly one matcher field"},
        {"rules[0]", "invalid host regex: (("},
        {"rules[0]", "invalid destination port regex: ["},
        {"rules[0]", "rule must have exactly one action field"},
        {"rules[0]", "unknown reject reason: denied"}}},
      {"any = false counts as no matcher; direct = false is an action",
       "[[rules]]\nid = \"r\"\nany = false\ndirect = false\n",
       {}},
      {"match combined with legacy; the expression still judged",
       "[[rules]]\nid = \"r\"\nany = true\nhost_regex = \"((\"\nmatch = { host_regex = \"(\" }\nreject = \"blocked\"\n",
       {{"rules[0]", "rule must not combine match with legacy matcher fields"},
        {"rules[0].host_regex", "invalid regex: ("}}},
      {"unknown group without any groups",
       "[[rules]]\nid = \"r\"\nupstream_group = \"g\"\n",
       {{"rules[0]", "action references unknown upstream group: g"}}},
  });
}

TEST(ValidateConfig, MatchExpressions) {
  run({
      {"leaf checks in order",
       R"T([[rules]]
id = "r"
direct = true
[rules.match]
host_regex = "("
destination_port_regex = ")"
destination_cidr = "10.0.0.0"
source_cidr = "10.0.0.0/33"
destination_port_range = [443, 80]
destination_port_set = []
protocol = "HTTP"
)T",
       {{"rules[0].host_regex", "invalid regex: ("},
        {"rules[0].destination_port_regex", "invalid regex: )"},
        {"rules[0].destination_cidr", "invalid CIDR: 10.0.0.0"},
        {"rules[0].source_cidr", "invalid CIDR: 10.0.0.0/33"},
        {"rules[0].destination_port_range", "start (443) must be <= end (80)"},
        {"rules[0].destination_port_set", "must not be empty"},
        {"rules[0].protocol", "unknown protocol: HTTP"}}},
      {"accepted leaf values",
       "[[rules]]\nid = \"r\"\ndirect = true\nmatch = { any_of = [{ destination_cidr = \"10.0.0.0/8\" }, "
       "{ source_cidr = \"fd00::/8\", destination_port_range = [80, 80] }, { protocol = \"httponly\" }, "
       "{ protocol = \"ssr\" }] }\n",
       {}},
      {"range lengths, protocol words under composites",
       "[[rules]]\nid = \"r\"\ndirect = true\nmatch = { all = [{ destination_port_range = [80] }, "
       "{ destination_port_range = [1, 2, 3] }, { not = { protocol = \"h3\" } }, { protocol = \"socks\" }] }\n",
       {{"rules[0].match.all[0].destination_port_range", "must have exactly 2 elements [start, end]"},
        {"rules[0].match.all[1].destination_port_range", "must have exactly 2 elements [start, end]"},
        {"rules[0].match.all[2].match.not.protocol", "HTTP/3 requires the optional 'quic' feature"},
        {"rules[0].match.all[3].protocol", "unknown protocol: socks"}}},
      {"empty composites",
       "[[rules]]\nid = \"a\"\ndirect = true\nmatch = {}\n"
       "[[rules]]\nid = \"b\"\ndirect = true\nmatch = { all = [] }\n"
       "[[rules]]\nid = \"c\"\ndirect = true\nmatch = { not = { all = [{}] } }\n",
       {{"rules[0].match", "composite must have exactly one of: all, any_of, not"},
        {"rules[1].match.all", "must not be empty"},
        {"rules[2].match.not.match.all[0].match", "composite must have exactly one of: all, any_of, not"}}},
  });
}

// A composite holding two or three of its keys would silently use only the
// first: refused where it stands, at the top and nested, whatever the other
// keys hold (even empty lists, which alone would be refused differently).
TEST(ValidateConfig, CompositeWithSeveralKeys) {
  const std::string all = "all = [{ host_exact = \"a.example\" }]";
  const std::string any_of = "any_of = [{ destination_port = 443 }]";
  const std::string negated = "not = { protocol = \"http\" }";
  const std::vector<std::pair<const char*, std::string>> composites = {
      {"all and any_of", all + ", " + any_of},     {"all and not", all + ", " + negated},
      {"any_of and not", any_of + ", " + negated}, {"all three", all + ", " + any_of + ", " + negated},
      {"empty lists", "all = [], any_of = []"},
  };
  const std::string several = "composite must have exactly one of: all, any_of, not";
  for (const auto& [name, keys] : composites) {
    SCOPED_TRACE(name);
    const std::string rule = "[[rules]]\nid = \"r\"\ndirect = true\nmatch = { " + keys + " }\n";
    EXPECT_EQ(problems_of(rule), (Problems{{"rules[0].match", several}})) << rule;
    const std::string nested =
        "[[rules]]\nid = \"r\"\ndirect = true\nmatch = { any_of = [{ host_exact = \"b\" }, { " + keys + " }] }\n";
    EXPECT_EQ(problems_of(nested), (Problems{{"rules[0].match.any_of[1].match", several}})) << nested;
  }
  // The whole load refuses it too, before compilation would pick one.
  auto loaded =
      load_config_from_str("[[rules]]\nid = \"r\"\ndirect = true\nmatch = { " + all + ", " + negated + " }\n");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(format_config_error(loaded.error()),
            "configuration error at config: configuration error at rules[0].match: " + several);
}

// A chain of `not` nodes ending in a bad leaf at the given depth.
std::string not_chain(int depth) {
  std::string m = "{ host_regex = \"(\" }";
  for (int i = 0; i < depth; ++i) m = "{ not = " + m + " }";
  return "[[rules]]\nid = \"r\"\ndirect = true\nmatch = " + m + "\n";
}

std::string not_path(int depth) {
  std::string p = "rules[0]";
  for (int i = 0; i < depth; ++i) p += ".match.not";
  return p;
}

TEST(ValidateConfig, MatchDepthLimit) {
  run({
      {"leaf at depth 9 examined", not_chain(9), {{not_path(9) + ".host_regex", "invalid regex: ("}}},
      {"leaf at depth 10 refused unexamined", not_chain(10), {{not_path(10), "expression exceeds maximum depth (10)"}}},
  });
}

TEST(ValidateConfig, TimeoutsProcessAdminRouting) {
  run({
      {"timeouts and process",
       "[timeouts]\nhandshake = \"soon\"\nconnect = \"0ms\"\n[process]\nlog_level = \"warning\"\n"
       "shutdown_grace = \"0s\"\n",
       {{"timeouts.handshake", "invalid duration: soon"},
        {"timeouts.connect", "must be greater than 0, got: 0ms"},
        {"process.log_level", "unknown log level: warning"}}},
      {"shutdown grace unparsable",
       "[process]\nshutdown_grace = \"x\"\n",
       {{"process.shutdown_grace", "invalid duration: x"}}},
      {"admin exposed, disabled, loopback", "[admin]\nbind = \"0.0.0.0:9090\"\nenabled = false\n", {}},
      {"admin localhost counts as loopback but is not a literal",
       "[admin]\nbind = \"localhost:9090\"\n",
       {{"admin.bind", "invalid bind address: localhost:9090"}}},
      {"admin loopback", "[admin]\nbind = \"127.0.0.1:9090\"\n", {}},
      {"admin auth conflicts",
       "[admin]\n[admin.auth]\nbearer_token = \"\"\nbearer_token_env = \"T\"\n"
       "[admin.auth.basic_auth]\nuser = \"\"\npassword = \"\"\npassword_env = \"P\"\n",
       {{"admin.auth.bearer_token", "bearer token must not be empty"},
        {"admin.auth", "configure either bearer_token or bearer_token_env, not both"},
        {"admin.auth.basic_auth.user", "basic auth username must not be empty"},
        {"admin.auth.basic_auth.password", "basic auth password must not be empty"},
        {"admin.auth.basic_auth", "configure either password or password_env, not both"},
        {"admin.auth", "configure either bearer_token or basic_auth, not both"}}},
      {"bearer env beside basic auth passes",
       "[admin]\nbind = \"0.0.0.0:1\"\n[admin.auth]\nbearer_token_env = \"T\"\n"
       "[admin.auth.basic_auth]\nuser = \"u\"\npassword_env = \"P\"\n",
       {}},
      {"pac and static content",
       R"T([admin.pac]
path = "pac"
proxy = "PROXY x:1"
[[admin.static_content]]
path = "/a"
[[admin.static_content]]
path = "/a"
[[admin.static_content]]
path = "/metrics"
body = ""
[[admin.static_content]]
path = "x"
[[admin.static_content]]
path = "x"
[[admin.static_content]]
path = "/-/health/"
)T",
       {{"admin.pac.path", "PAC path must start with '/': pac"},
        {"admin.static_content[1]", "duplicate static path: /a"},
        {"admin.static_content[2]", "static path collides with reserved admin endpoint: /metrics"},
        {"admin.static_content[2]", "static body must be non-empty if provided"},
        {"admin.static_content[3]", "static path must start with '/': x"},
        {"admin.static_content[4]", "static path must start with '/': x"},
        {"admin.static_content[4]", "duplicate static path: x"}}},
      {"empty pac path",
       "[admin.pac]\npath = \"\"\nproxy = \"p\"\n",
       {{"admin.pac.path", "PAC path must start with '/': "}}},
      {"routing default words",
       "[routing]\ndefault = \"Direct\"\n",
       {{"routing.default", "unknown upstream group or action: Direct"}}},
      {"routing default reject", "[routing]\ndefault = \"reject\"\n", {}},
      {"routing default names a group",
       "[[upstreams]]\nid = \"u\"\nuri = \"http://h:1\"\n[[upstream_groups]]\nid = \"g1\"\nmembers = [\"u\"]\n"
       "[routing]\ndefault = \"g1\"\n",
       {}},
  });
}

TEST(ValidateConfig, ReverseTimersRefuseZero) {
  run({
      {"zero heartbeats and back-off",
       "[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"127.0.0.1:1\"\nexternal_bind = \"127.0.0.1:2\"\n"
       "heartbeat_interval = \"0s\"\n"
       "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"h:1\"\nreconnect_initial = \"0ms\"\n"
       "reconnect_max = \"0s\"\nheartbeat_interval = \"0ns\"\n",
       {{"reverse_servers[0].heartbeat_interval", "must be greater than 0, got: 0s"},
        {"reverse_clients[0].reconnect_initial", "must be greater than 0, got: 0ms"},
        {"reverse_clients[0].reconnect_max", "must be greater than 0, got: 0s"},
        {"reverse_clients[0].heartbeat_interval", "must be greater than 0, got: 0ns"}}},
      {"non-zero values pass",
       "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"h:1\"\nreconnect_initial = \"1s\"\n"
       "heartbeat_interval = \"30s\"\n",
       {}},
  });
}

// UDP capability: one UDP listener, upstream "u" with the given URI in group
// "g", and one rule sending to "g" with the given extra keys.
std::string udp_case(const std::string& uri, const std::string& rule_keys,
                     const std::string& listener_keys = "udp_enabled = true\n") {
  return "[[listeners]]\n" + kHttp + listener_keys + "[[upstreams]]\nid = \"u\"\nuri = \"" + uri +
         "\"\n[[upstream_groups]]\nid = \"g\"\nmembers = [\"u\"]\n[[rules]]\nid = \"web\"\n"
         "upstream_group = \"g\"\n" +
         rule_keys;
}

const Problems kUdpProblem{{"rules[web].upstream_group",
                            "upstream group 'g' contains no UDP-capable upstreams but is referenced by a rule that "
                            "could match UDP traffic"}};

TEST(ValidateConfig, UdpCapability) {
  const std::string http = "http://proxy:8080";
  run({
      {"legacy matcher", udp_case(http, "host_suffix = \"example.com\"\n"), kUdpProblem},
      {"no UDP listener", udp_case(http, "", ""), {}},
      {"udp table disabled", udp_case(http, "", "[listeners.udp]\nenabled = false\n"), {}},
      {"udp table without enabled", udp_case(http, "", "[listeners.udp]\n"), kUdpProblem},
      {"tcp only", udp_case(http, "match = { transport = \"tcp\" }\n"), {}},
      {"udp", udp_case(http, "match = { transport = \"udp\" }\n"), kUdpProblem},
      // Negation is followed: "not tcp" selects UDP traffic.
      {"not tcp", udp_case(http, "match = { not = { transport = \"tcp\" } }\n"), kUdpProblem},
      {"not udp", udp_case(http, "match = { not = { transport = \"udp\" } }\n"), {}},
      {"not (udp and host)", udp_case(http, "match = { not = { transport = \"udp\", host_suffix = \"x\" } }\n"),
       kUdpProblem},
      {"not not tcp", udp_case(http, "match = { not = { not = { transport = \"tcp\" } } }\n"), {}},
      {"not any_of [tcp, udp]",
       udp_case(http, "match = { not = { any_of = [{ transport = \"tcp\" }, { transport = \"udp\" }] } }\n"),
       {}},
      {"not all [tcp, host]",
       udp_case(http, "match = { not = { all = [{ transport = \"udp\" }, { host_exact = \"a\" }] } }\n"), kUdpProblem},
      {"empty any_of", udp_case(http, "match = { any_of = [] }\n"), {{"rules[0].match.any_of", "must not be empty"}}},
      {"empty all",
       udp_case(http, "match = { all = [] }\n"),
       {{"rules[0].match.all", "must not be empty"}, kUdpProblem[0]}},
      {"socks5 member", udp_case("socks5://h:1", ""), {}},
      {"socks5 then shadowsocks", udp_case("socks5://h:1,ss://aes-128-gcm:pw@h:2", ""), {}},
      {"hop with two protocol words", udp_case("http+socks5://h:1", ""), kUdpProblem},
  });
}

TEST(ValidateConfig, UdpCapabilityDefaultRoute) {
  const std::string base = "[[listeners]]\n" + kHttp +
                           "udp_enabled = true\n"
                           "[[upstreams]]\nid = \"u\"\nuri = \"http://h:1\"\n"
                           "[[upstream_groups]]\nid = \"g\"\nmembers = [\"u\"]\n";
  run({
      {"incapable default",
       base + "[routing]\ndefault = \"g\"\n",
       {{"routing.default",
         "upstream group 'g' contains no UDP-capable upstreams but is the default route while UDP "
         "listeners exist"}}},
      {"direct default", base + "[routing]\ndefault = \"direct\"\n", {}},
      {"undeclared group draws both problems; the rule path carries its id",
       base + "[[rules]]\nid = \"first\"\nupstream_group = \"nope\"\n",
       {{"rules[0]", "action references unknown upstream group: nope"},
        {"rules[first].upstream_group",
         "upstream group 'nope' contains no UDP-capable upstreams but is referenced by a rule that "
         "could match UDP traffic"}}},
  });
}

TEST(AddressLiterals, Table) {
  struct L {
    const char* text;
    bool socket, ip, cidr;
  };
  const L cases[] = {
      {"0.0.0.0:0", true, false, false},
      {"127.0.0.1:65535", true, false, false},
      {"127.0.0.1:65536", false, false, false},
      {"127.0.0.1:", false, false, false},
      {"[::1]:1080", true, false, false},
      {"[fe80::1%2]:80", true, false, false},
      {"[fe80::1%eth0]:80", false, false, false},
      {"[::1]", false, false, false},
      {"::1:80", false, true, false},
      {"localhost:1080", false, false, false},
      {"1.2.3:80", false, false, false},
      {"01.2.3.4:80", false, false, false},
      {"1.2.3.4", false, true, false},
      {"256.1.1.1", false, false, false},
      {"1.2.3.4.5", false, false, false},
      {"::", false, true, false},
      {"::ffff:1.2.3.4", false, true, false},
      {"1:2:3:4:5:6:7:8", false, true, false},
      {"1:2:3:4:5:6:7:8:9", false, false, false},
      {"1::2::3", false, false, false},
      {"1:2:3:4:5:6:7::8", false, false, false},
      {":1::", false, false, false},
      {"1:", false, false, false},
      {"12345::", false, false, false},
      {"fe80::1%2", false, false, false},
      {"[::1]:80x", false, false, false},
      {"10.0.0.0/8", false, false, true},
      {"10.0.0.0/32", false, false, true},
      {"10.0.0.0/33", false, false, false},
      {"10.0.0.0", false, true, false},
      {"10.0.0.0/", false, false, false},
      {"fd00::/8", false, false, true},
      {"::/128", false, false, true},
      {"::/129", false, false, false},
      {"10.0.0.0/8x", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_socket_addr_literal(c.text), c.socket);
    EXPECT_EQ(is_ip_addr_literal(c.text), c.ip);
    EXPECT_EQ(is_cidr_literal(c.text), c.cidr);
  }
}

TEST(ProtocolWords, OneTableForValidationAndCompilation) {
  using corvane::core::ListenerProtocol;
  const std::pair<const char*, ListenerProtocol> known[] = {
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
  for (const auto& [word, protocol] : known) {
    SCOPED_TRACE(word);
    auto r = lookup_protocol_word(word);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, protocol);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"h3", "HTTP/3 requires the optional 'quic' feature"},
      {"quic", "QUIC requires the optional 'quic' feature"},
      {"reverse", "unknown protocol: reverse"},
      {"HTTP", "unknown protocol: HTTP"},
      {" http", "unknown protocol:  http"},
      {"", "unknown protocol: "},
  };
  for (const auto& [word, message] : refused) {
    SCOPED_TRACE(word);
    EXPECT_EQ(lookup_protocol_word(word).error(), message);
  }
}

}  // namespace
