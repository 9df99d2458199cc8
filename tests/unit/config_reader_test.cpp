// The configuration reader: one corpus of texts, each with the record it
// reads as or the error it is refused with, run through every entry point.

#include "config/document.hpp"
#include "config/entry.hpp"
#include "config/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace corvane::config;

namespace {

struct Case {
  std::string toml;
  std::string reads_as;           // describe() of the result; empty when refused
  std::string message;            // when refused
  std::string path;               // key path joined by "."
  std::optional<std::string> at;  // the text the error points at; nullopt: no position
};

Case ok(std::string toml, std::string described) { return {std::move(toml), std::move(described), {}, {}, {}}; }

Case bad(std::string toml, std::string message, std::string path, std::optional<std::string> at) {
  return {std::move(toml), {}, std::move(message), std::move(path), std::move(at)};
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += '.';
    out += s;
  }
  return out;
}

struct Entry {
  const char* name;
  std::function<std::expected<ConfigFile, ReadFailure>(std::string_view)> read;
  std::string_view prefix;
};

const Entry kEntries[] = {
    {"loader", read_config_for_loader, "failed to parse TOML: "},
    {"embedding", read_config_for_embedding, ""},
    {"route explain", read_config_for_route_explain, "failed to parse TOML: "},
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (const auto& entry : kEntries) {
      SCOPED_TRACE(std::string(entry.name) + " reading:\n" + c.toml);
      auto r = entry.read(c.toml);
      if (!c.reads_as.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(describe(*r), c.reads_as);
        continue;
      }
      ASSERT_FALSE(r.has_value()) << describe(*r);
      const ReadError& e = r.error().error;
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(join(e.key_path), c.path);
      if (c.at) {
        ASSERT_TRUE(e.span.has_value());
        ASSERT_LE(e.span->end, c.toml.size());
        EXPECT_EQ(c.toml.substr(e.span->begin, e.span->end - e.span->begin), *c.at);
      } else {
        EXPECT_FALSE(e.span.has_value());
      }
      EXPECT_TRUE(r.error().text.starts_with(entry.prefix)) << r.error().text;
      EXPECT_NE(r.error().text.find(c.message + "\n"), std::string::npos) << r.error().text;
    }
  }
}

const std::string kRootKeys =
    "one of `version`, `process`, `timeouts`, `listeners`, `upstreams`, `upstream_groups`, `rules`, "
    "`rules_file`, `routing`, `admin`, `reverse_servers`, `reverse_clients`";
const std::string kListenerKeys =
    "one of `name`, `bind`, `protocols`, `reuse_port`, `connection_limit`, `auth`, `udp_enabled`, `udp`, "
    "`tls`, `shadowsocks`, `ssr`, `trojan`, `transparent`, `unix`, `fixed_target`, `local_bind`";
const std::string kUdpKeys =
    "one of `enabled`, `mode`, `bind`, `advertise`, `idle_timeout`, `target_idle_timeout`, "
    "`max_associations`, `max_targets_per_association`, `max_datagram_size`, `client_pin`, "
    "`allow_private_egress`, `max_associations_global`, `fixed_target`, `upstream_connect_timeout`, "
    "`upstream_udp_bind`";
const std::string kRuleKeys =
    "one of `id`, `host_exact`, `host_suffix`, `host_regex`, `destination_port_regex`, "
    "`destination_port`, `any`, `match`, `direct`, `upstream_group`, `reject`";
const std::string kNoMatch = "data did not match any variant of untagged enum MatchExprConfig";

// A listener entry with its three required keys, for tables hung below it.
const std::string kListener = "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\"]\n";
const std::string kListenerRead = "name: \"l\", bind: \"127.0.0.1:1080\", protocols: [\"socks5\"]";
std::string listener_with(const std::string& rest) { return "{listeners: [{" + kListenerRead + rest + "}]}"; }

TEST(ConfigReader, RootAndScalarKinds) {
  run({
      ok("", "{}"),
      ok("# nothing but a comment\n", "{}"),
      ok("version = 1\n", "{version: 1}"),
      ok("version = 0\n", "{version: 0}"),
      ok("version = 4294967295\n", "{version: 4294967295}"),
      ok("version = 0x10\n", "{version: 16}"),
      bad("version = 4294967296\n", "invalid value: integer `4294967296`, expected u32", "version", "4294967296"),
      bad("version = -1\n", "invalid value: integer `-1`, expected u32", "version", "-1"),
      bad("version = 1.0\n", "invalid type: floating point `1.0`, expected u32", "version", "1.0"),
      bad("version = \"1\"\n", "invalid type: string \"1\", expected u32", "version", "\"1\""),
      bad("version = true\n", "invalid type: boolean `true`, expected u32", "version", "true"),
      bad("version = [1]\n", "invalid type: sequence, expected u32", "version", "[1]"),
      bad("version = {}\n", "invalid type: map, expected u32", "version", "{}"),
      bad("version = 1979-05-27\n", "invalid type: map, expected u32", "version", "1979-05-27"),
      bad("Version = 1\n", "unknown field `Version`, expected " + kRootKeys, "", "Version"),
      bad("listener = []\n", "unknown field `listener`, expected " + kRootKeys, "", "listener"),
      bad("\"Version\" = 1\n", "unknown field `Version`, expected " + kRootKeys, "", "\"Version\""),
      bad("rules_file = 5\n", "invalid type: integer `5`, expected a string", "rules_file", "5"),
      bad("rules_file = 5.0\n", "invalid type: floating point `5.0`, expected a string", "rules_file", "5.0"),
      bad("rules_file = [\"a.txt\"]\n", "invalid type: sequence, expected a string", "rules_file", "[\"a.txt\"]"),
      ok("rules_file = 'rules.txt'\n", "{rules_file: \"rules.txt\"}"),
      // The first problem in the order of the text wins, not in key order.
      bad("version = \"x\"\nadmin = 1\n", "invalid type: string \"x\", expected u32", "version", "\"x\""),
      bad("zzz = 1\nversion = \"x\"\n", "unknown field `zzz`, expected " + kRootKeys, "", "zzz"),
      bad("version = \"x\"\naaa = 1\n", "invalid type: string \"x\", expected u32", "version", "\"x\""),
  });
}

TEST(ConfigReader, FoundValueTexts) {
  run({
      bad("rules_file = 1e300\n", "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected a string",
          "rules_file", "1e300"),
      bad("rules_file = 1.5e-7\n", "invalid type: floating point `0.00000015`, expected a string", "rules_file",
          "1.5e-7"),
      bad("rules_file = 2.5\n", "invalid type: floating point `2.5`, expected a string", "rules_file", "2.5"),
      bad("rules_file = 0.1\n", "invalid type: floating point `0.1`, expected a string", "rules_file", "0.1"),
      bad("rules_file = 1e16\n", "invalid type: floating point `10000000000000000.0`, expected a string", "rules_file",
          "1e16"),
      bad("rules_file = -0.0\n", "invalid type: floating point `-0.0`, expected a string", "rules_file", "-0.0"),
      bad("rules_file = inf\n", "invalid type: floating point `inf`, expected a string", "rules_file", "inf"),
      bad("rules_file = -inf\n", "invalid type: floating point `-inf`, expected a string", "rules_file", "-inf"),
      bad("rules_file = nan\n", "invalid type: floating point `NaN`, expected a string", "rules_file", "nan"),
      bad("rules_file = false\n", "invalid type: boolean `false`, expected a string", "rules_file", "false"),
      bad("rules_file = -9223372036854775808\n", "invalid type: integer `-9223372036854775808`, expected a string",
          "rules_file", "-9223372036854775808"),
      // Quotes, backslashes, control characters, non-printing characters and
      // combining marks are escaped; other characters stay as they are.
      bad("version = \"a\\\"b\\\\c\\td\\u0001\\u0000\\r\\n\"\n",
          "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\\0\\r\\n\", expected u32", "version",
          "\"a\\\"b\\\\c\\td\\u0001\\u0000\\r\\n\""),
      bad("version = \"é\\u0301 \\u00a0\\u007f\\u2028 'x' 日本\"\n",
          "invalid type: string \"é\\u{301} \\u{a0}\\u{7f}\\u{2028} 'x' 日本\", expected u32", "version",
          "\"é\\u0301 \\u00a0\\u007f\\u2028 'x' 日本\""),
  });
}

TEST(ConfigReader, ProcessTimeoutsRouting) {
  run({
      ok("[process]\n", "{process: {}}"),
      ok("[process]\nlog_format = \"json\"\nlog_level = \"debug\"\nshutdown_grace = \"10s\"\n",
         "{process: {log_format: \"json\", log_level: \"debug\", shutdown_grace: \"10s\"}}"),
      ok("process.log_level = \"debug\"\n", "{process: {log_level: \"debug\"}}"),
      ok("process = [\"json\", \"debug\", \"10s\"]\n",
         "{process: {log_format: \"json\", log_level: \"debug\", shutdown_grace: \"10s\"}}"),
      bad("process = [\"text\", \"info\"]\n", "invalid length 2, expected struct ProcessConfig with 3 elements",
          "process", "[\"text\", \"info\"]"),
      bad("process = []\n", "invalid length 0, expected struct ProcessConfig with 3 elements", "process", "[]"),
      bad("process = [1, 2, 3]\n", "invalid type: integer `1`, expected a string", "process", "1"),
      bad("[process]\nlog_level = 5\n", "invalid type: integer `5`, expected a string", "process.log_level", "5"),
      bad("[process]\nlog_level = 1979-05-27\n", "invalid type: map, expected a string", "process.log_level",
          "1979-05-27"),
      bad("[process]\nshutdown_grace = 30\n", "invalid type: integer `30`, expected a string", "process.shutdown_grace",
          "30"),
      bad("[process]\nlevel = \"x\"\n",
          "unknown field `level`, expected one of `log_format`, `log_level`, `shutdown_grace`", "process", "level"),
      bad("process = 1979-05-27T07:32:00Z\n",
          "unknown field `$__toml_private_datetime`, expected one of `log_format`, `log_level`, "
          "`shutdown_grace`",
          "process", "1979-05-27T07:32:00Z"),
      bad("process = \"x\"\n", "invalid type: string \"x\", expected struct ProcessConfig", "process", "\"x\""),
      bad("[[process]]\n", "invalid type: map, expected a string", "process", "[[process]]"),

      ok("[timeouts]\n", "{timeouts: {}}"),
      ok("timeouts = {}\n", "{timeouts: {}}"),
      ok("timeouts = { handshake = \"5s\" }\n", "{timeouts: {handshake: \"5s\"}}"),
      ok("timeouts = [\"5s\", \"10s\"]\n", "{timeouts: {handshake: \"5s\", connect: \"10s\"}}"),
      ok("timeouts = [\"5s\", \"10s\", 7]\n", "{timeouts: {handshake: \"5s\", connect: \"10s\"}}"),
      bad("timeouts = [\"5s\"]\n", "invalid length 1, expected struct TimeoutConfig with 2 elements", "timeouts",
          "[\"5s\"]"),
      bad("timeouts = []\n", "invalid length 0, expected struct TimeoutConfig with 2 elements", "timeouts", "[]"),
      bad("version = 1\n[timeouts]\nread = \"5s\"\n", "unknown field `read`, expected `handshake` or `connect`",
          "timeouts", "read"),
      bad("[timeouts]\nhandshake = 10\n", "invalid type: integer `10`, expected a string", "timeouts.handshake", "10"),
      bad("[timeouts]\nhandshake = 2.5\n", "invalid type: floating point `2.5`, expected a string",
          "timeouts.handshake", "2.5"),
      bad("[timeouts]\nconnect = 1\nabc = 2\n", "invalid type: integer `1`, expected a string", "timeouts.connect",
          "1"),
      bad("[timeouts]\nabc = 2\nconnect = 1\n", "unknown field `abc`, expected `handshake` or `connect`", "timeouts",
          "abc"),
      bad("timeouts = 10\n", "invalid type: integer `10`, expected struct TimeoutConfig", "timeouts", "10"),
      bad("timeouts = true\n", "invalid type: boolean `true`, expected struct TimeoutConfig", "timeouts", "true"),
      bad("timeouts = 1979-05-27\n", "unknown field `$__toml_private_datetime`, expected `handshake` or `connect`",
          "timeouts", "1979-05-27"),
      bad("[[timeouts]]\n", "invalid type: map, expected a string", "timeouts", "[[timeouts]]"),

      ok("[routing]\ndefault = \"direct\"\n", "{routing: {default: \"direct\"}}"),
      ok("routing = [\"direct\"]\n", "{routing: {default: \"direct\"}}"),
      ok("routing = [\"direct\", \"ignored\"]\n", "{routing: {default: \"direct\"}}"),
      bad("routing = []\n", "invalid length 0, expected struct RoutingConfig with 1 element", "routing", "[]"),
      bad("routing = \"direct\"\n", "invalid type: string \"direct\", expected struct RoutingConfig", "routing",
          "\"direct\""),
      bad("[routing]\nfallback = \"x\"\n", "unknown field `fallback`, expected `default`", "routing", "fallback"),
      bad("routing = 07:32:00\n", "unknown field `$__toml_private_datetime`, expected `default`", "routing",
          "07:32:00"),
  });
}

TEST(ConfigReader, ListsOfRecords) {
  run({
      ok("listeners = []\n", "{listeners: []}"),
      ok("reverse_servers = []\nreverse_clients = []\n", "{reverse_servers: [], reverse_clients: []}"),
      bad("listeners = 5\n", "invalid type: integer `5`, expected a sequence", "listeners", "5"),
      bad("listeners = {}\n", "invalid type: map, expected a sequence", "listeners", "{}"),
      bad("[listeners]\n", "invalid type: map, expected a sequence", "listeners", "[listeners]"),
      bad("[upstreams]\n", "invalid type: map, expected a sequence", "upstreams", "[upstreams]"),
      bad("upstream_groups = 1979-05-27\n", "invalid type: map, expected a sequence", "upstream_groups", "1979-05-27"),
      bad("[rules]\nid = \"r\"\n", "invalid type: map, expected a sequence", "rules", "[rules]"),
      bad("[reverse_servers]\n", "invalid type: map, expected a sequence", "reverse_servers", "[reverse_servers]"),
      bad("[reverse_clients]\n", "invalid type: map, expected a sequence", "reverse_clients", "[reverse_clients]"),
      // A table made only by a deeper header has no text of its own: the
      // error points at its key.
      bad("[rules_file.x]\n", "invalid type: map, expected a string", "rules_file", "rules_file"),
      bad("[rules_file]\n", "invalid type: map, expected a string", "rules_file", "[rules_file]"),
      // Of several entries the failing one ends the read; none survives.
      bad("[[upstreams]]\nid = \"a\"\nuri = \"http://a:1\"\n[[upstreams]]\nid = \"b\"\n[[upstreams]]\nid = \"c\"\n"
          "uri = \"http://c:1\"\n",
          "missing field `uri`", "upstreams", "[[upstreams]]"),
  });
}

TEST(ConfigReader, ListenerEntries) {
  const std::string l = kListener;
  run({
      ok(l, listener_with("")),
      ok("listeners = [{ name = \"l\", bind = \"127.0.0.1:1080\", protocols = [\"socks5\"] }]\n", listener_with("")),
      ok(l + "reuse_port = false\nudp_enabled = true\n", listener_with(", reuse_port: false, udp_enabled: true")),
      ok(l + "connection_limit = 0\n", listener_with(", connection_limit: 0")),
      ok(l + "connection_limit = 4294967295\n", listener_with(", connection_limit: 4294967295")),
      ok(l + "fixed_target = \"1.2.3.4:80\"\nlocal_bind = \"10.0.0.1\"\n",
         listener_with(", fixed_target: \"1.2.3.4:80\", local_bind: \"10.0.0.1\"")),
      ok("[[listeners]]\nname = \"l\"\nbind = \"b\"\nprotocols = []\n",
         "{listeners: [{name: \"l\", bind: \"b\", protocols: []}]}"),
      bad("[[listeners]]\nprotocols = []\n", "missing field `name`", "listeners", "[[listeners]]"),
      bad("[[listeners]]\nname = \"l\"\n", "missing field `bind`", "listeners", "[[listeners]]"),
      bad("[[listeners]]\nname = \"l\"\nbind = \"b\"\n", "missing field `protocols`", "listeners", "[[listeners]]"),
      bad("[[listeners]]\nname = \"l\"\nprotocols = []\n[listeners.unix]\npath = \"/run/s\"\n", "missing field `bind`",
          "listeners", "[[listeners]]"),
      bad("[[listeners]]\nname = \"l\"\nbind = \"b\"\nprotocols = \"http\"\n",
          "invalid type: string \"http\", expected a sequence", "listeners.protocols", "\"http\""),
      bad("[[listeners]]\nname = \"l\"\nbind = \"b\"\nprotocols = [\"http\", 1]\n",
          "invalid type: integer `1`, expected a string", "listeners.protocols", "1"),
      bad(l + "connection_limit = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
          "listeners.connection_limit", "4294967296"),
      bad(l + "connection_limit = -1\n", "invalid value: integer `-1`, expected u32", "listeners.connection_limit",
          "-1"),
      bad(l + "connection_limit = \"10\"\n", "invalid type: string \"10\", expected u32", "listeners.connection_limit",
          "\"10\""),
      bad(l + "connection_limit = 1.5\n", "invalid type: floating point `1.5`, expected u32",
          "listeners.connection_limit", "1.5"),
      bad(l + "reuse_port = \"yes\"\n", "invalid type: string \"yes\", expected a boolean", "listeners.reuse_port",
          "\"yes\""),
      bad(l + "udp = true\n", "invalid type: boolean `true`, expected struct ListenerUdpConfig", "listeners.udp",
          "true"),
      bad(l + "tls = \"server.pem\"\n", "invalid type: string \"server.pem\", expected struct ListenerTlsConfig",
          "listeners.tls", "\"server.pem\""),
      bad(l + "listen = \"x\"\n", "unknown field `listen`, expected " + kListenerKeys, "listeners", "listen"),
      bad("[[listeners]]\nName = \"l\"\n", "unknown field `Name`, expected " + kListenerKeys, "listeners", "Name"),
      bad("[[listeners]]\nconnection_limit = -1\nabc = 1\n", "invalid value: integer `-1`, expected u32",
          "listeners.connection_limit", "-1"),
      bad("[[listeners]]\nabc = 1\nconnection_limit = -1\n", "unknown field `abc`, expected " + kListenerKeys,
          "listeners", "abc"),
      bad("listeners = [\"x\"]\n", "invalid type: string \"x\", expected struct ListenerConfig", "listeners", "\"x\""),
      bad("listeners = [5]\n", "invalid type: integer `5`, expected struct ListenerConfig", "listeners", "5"),
      bad("listeners = [1979-05-27]\n", "unknown field `$__toml_private_datetime`, expected " + kListenerKeys,
          "listeners", "1979-05-27"),
      // Array form: places 3 and 6 to 15 may be left off, 4 and 5 may not.
      bad("listeners = [[]]\n", "invalid length 0, expected struct ListenerConfig with 16 elements", "listeners", "[]"),
      bad("listeners = [[\"a\", \"b\", [\"http\"]]]\n",
          "invalid length 4, expected struct ListenerConfig with 16 elements", "listeners",
          "[\"a\", \"b\", [\"http\"]]"),
      bad("listeners = [[\"a\", \"b\", [\"http\"], true, 10]]\n",
          "invalid length 5, expected struct ListenerConfig with 16 elements", "listeners",
          "[\"a\", \"b\", [\"http\"], true, 10]"),
      ok("listeners = [[\"a\", \"b\", [\"http\"], true, 10, { type = \"password\" }]]\n",
         "{listeners: [{name: \"a\", bind: \"b\", protocols: [\"http\"], reuse_port: true, connection_limit: 10, "
         "auth: {type: \"password\"}}]}"),
      ok("listeners = [[\"a\", \"b\", [], false, 1, [\"password\", \"u\", \"p\", \"E\"], true, {}, [\"c\", \"k\"], "
         "[\"m\", \"p\"], [], [\"t\"], {}, [\"/s\", true, 0], \"1.1.1.1:1\", \"0.0.0.0\", \"ignored\", 42]]\n",
         "{listeners: [{name: \"a\", bind: \"b\", protocols: [], reuse_port: false, connection_limit: 1, auth: "
         "{type: \"password\", username: \"u\", password: ****, password_env: \"E\"}, udp_enabled: true, udp: {}, "
         "tls: {cert: \"c\", key: \"k\"}, shadowsocks: {method: \"m\", password: ****, plugins: []}, ssr: "
         "{plugins: []}, trojan: {password: ****}, transparent: {}, unix: {path: \"/s\", unlink_existing: true, "
         "mode: 0}, fixed_target: \"1.1.1.1:1\", local_bind: \"0.0.0.0\"}]}"),
      bad("listeners = [[1, \"b\", []]]\n", "invalid type: integer `1`, expected a string", "listeners", "1"),
      bad(l + "[[listeners]]\nname = \"m\"\nbind = 5\n" + l, "invalid type: integer `5`, expected a string",
          "listeners.bind", "5"),
  });
}

TEST(ConfigReader, ListenerUdpTable) {
  const std::string l = kListener;
  const std::string fifteen =
      "[true, \"echo\", \"0.0.0.0:0\", \"1.2.3.4\", \"60s\", \"30s\", 1, 2, 1500, false, true, 3, \"9.9.9.9:53\", "
      "\"5s\", \"0.0.0.0:0\"";
  const std::string fifteen_read =
      ", udp: {enabled: true, mode: \"echo\", bind: \"0.0.0.0:0\", advertise: \"1.2.3.4\", idle_timeout: \"60s\", "
      "target_idle_timeout: \"30s\", max_associations: 1, max_targets_per_association: 2, max_datagram_size: "
      "1500, client_pin: false, allow_private_egress: true, max_associations_global: 3, fixed_target: "
      "\"9.9.9.9:53\", upstream_connect_timeout: \"5s\", upstream_udp_bind: \"0.0.0.0:0\"}";
  run({
      ok(l + "[listeners.udp]\n", listener_with(", udp: {}")),
      ok(l + "udp = {}\n", listener_with(", udp: {}")),
      ok(l + "udp.mode = \"echo\"\n", listener_with(", udp: {mode: \"echo\"}")),
      ok(l + "[listeners.udp]\nenabled = false\nclient_pin = false\nallow_private_egress = false\n",
         listener_with(", udp: {enabled: false, client_pin: false, allow_private_egress: false}")),
      ok(l + "[listeners.udp]\nmax_associations = 0\nmax_datagram_size = 9223372036854775807\n",
         listener_with(", udp: {max_associations: 0, max_datagram_size: 9223372036854775807}")),
      ok(l + "[listeners.udp]\nidle_timeout = \"not a duration\"\n",
         listener_with(", udp: {idle_timeout: \"not a duration\"}")),
      bad(l + "[listeners.udp]\nmax_associations = -1\n", "invalid value: integer `-1`, expected usize",
          "listeners.udp.max_associations", "-1"),
      bad(l + "[listeners.udp]\nmax_datagram_size = 1500.0\n", "invalid type: floating point `1500.0`, expected usize",
          "listeners.udp.max_datagram_size", "1500.0"),
      bad(l + "[listeners.udp]\nidle_timeout = 60\n", "invalid type: integer `60`, expected a string",
          "listeners.udp.idle_timeout", "60"),
      bad(l + "[listeners.udp]\nenabled = \"true\"\n", "invalid type: string \"true\", expected a boolean",
          "listeners.udp.enabled", "\"true\""),
      bad(l + "udp = \"socks5_udp_associate\"\n",
          "invalid type: string \"socks5_udp_associate\", expected struct ListenerUdpConfig", "listeners.udp",
          "\"socks5_udp_associate\""),
      bad(l + "[listeners.udp]\nMode = \"echo\"\n", "unknown field `Mode`, expected " + kUdpKeys, "listeners.udp",
          "Mode"),
      bad(l + "[listeners.udp]\nmax_association = 10\n", "unknown field `max_association`, expected " + kUdpKeys,
          "listeners.udp", "max_association"),
      bad(l + "udp = 1979-05-27\n", "unknown field `$__toml_private_datetime`, expected " + kUdpKeys, "listeners.udp",
          "1979-05-27"),
      // Array form: only `fixed_target` (place 12) may be left off.
      ok(l + "udp = " + fifteen + "]\n", listener_with(fifteen_read)),
      ok(l + "udp = " + fifteen + ", \"extra\"]\n", listener_with(fifteen_read)),
      bad(l + "udp = [true, \"echo\", \"a\", \"b\", \"1s\", \"1s\", 1, 2, 3, false, true, 4, \"t\", \"5s\"]\n",
          "invalid length 14, expected struct ListenerUdpConfig with 15 elements", "listeners.udp",
          "[true, \"echo\", \"a\", \"b\", \"1s\", \"1s\", 1, 2, 3, false, true, 4, \"t\", \"5s\"]"),
      bad(l + "udp = [true, \"echo\", \"a\", \"b\", \"1s\", \"1s\", 1, 2, 3, false, true, 4]\n",
          "invalid length 13, expected struct ListenerUdpConfig with 15 elements", "listeners.udp",
          "[true, \"echo\", \"a\", \"b\", \"1s\", \"1s\", 1, 2, 3, false, true, 4]"),
      bad(l + "udp = []\n", "invalid length 0, expected struct ListenerUdpConfig with 15 elements", "listeners.udp",
          "[]"),
      bad(l + "[[listeners.udp]]\n", "invalid type: map, expected a boolean", "listeners.udp", "[[listeners.udp]]"),
  });
}

TEST(ConfigReader, ListenerOptionTables) {
  const std::string l = kListener;
  run({
      bad(l + "[listeners.tls]\ncert = \"c.pem\"\n", "missing field `key`", "listeners.tls", "[listeners.tls]"),
      bad(l + "[listeners.tls]\nkey = \"k.pem\"\n", "missing field `cert`", "listeners.tls", "[listeners.tls]"),
      bad(l + "tls = {}\n", "missing field `cert`", "listeners.tls", "{}"),
      ok(l + "[listeners.tls]\ncert = \"c.pem\"\nkey = \"k.pem\"\n",
         listener_with(", tls: {cert: \"c.pem\", key: \"k.pem\"}")),
      ok(l + "tls = { cert = \"c.pem\", key = \"k.pem\", alpn = [] }\n",
         listener_with(", tls: {cert: \"c.pem\", key: \"k.pem\", alpn: []}")),
      ok(l + "tls = [\"c.pem\", \"k.pem\"]\n", listener_with(", tls: {cert: \"c.pem\", key: \"k.pem\"}")),
      bad(l + "tls = [\"c.pem\"]\n", "invalid length 1, expected struct ListenerTlsConfig with 3 elements",
          "listeners.tls", "[\"c.pem\"]"),
      bad(l + "[listeners.tls]\ncert = \"c\"\nkey = \"k\"\nalpn = \"h2\"\n",
          "invalid type: string \"h2\", expected a sequence", "listeners.tls.alpn", "\"h2\""),
      bad(l + "tls = { cert = \"c\", key = \"k\", ca = \"x\" }\n",
          "unknown field `ca`, expected one of `cert`, `key`, `alpn`", "listeners.tls", "ca"),
      bad(l + "[listeners.tls]\ncertificate = \"c\"\n",
          "unknown field `certificate`, expected one of `cert`, `key`, `alpn`", "listeners.tls", "certificate"),

      ok(l + "[listeners.auth]\ntype = \"basic\"\n", listener_with(", auth: {type: \"basic\"}")),
      ok(l + "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"p\"\npassword_env = \"P\"\n",
         listener_with(", auth: {type: \"password\", username: \"u\", password: ****, password_env: \"P\"}")),
      bad(l + "auth = { username = \"u\" }\n", "missing field `type`", "listeners.auth", "{ username = \"u\" }"),
      bad(l + "auth = [\"password\"]\n", "invalid length 1, expected struct AuthConfig with 4 elements",
          "listeners.auth", "[\"password\"]"),
      bad(l + "[listeners.auth]\nuser = \"u\"\n",
          "unknown field `user`, expected one of `type`, `username`, `password`, `password_env`", "listeners.auth",
          "user"),
      bad(l + "auth = 1979-05-27\n",
          "unknown field `$__toml_private_datetime`, expected one of `type`, `username`, `password`, "
          "`password_env`",
          "listeners.auth", "1979-05-27"),

      ok(l + "[listeners.shadowsocks]\nmethod = \"aes-256-gcm\"\npassword = \"p\"\n",
         listener_with(", shadowsocks: {method: \"aes-256-gcm\", password: ****, plugins: []}")),
      ok(l + "shadowsocks = [\"aes-256-gcm\", \"p\"]\n",
         listener_with(", shadowsocks: {method: \"aes-256-gcm\", password: ****, plugins: []}")),
      ok(l + "shadowsocks = [\"m\", \"p\", \"pre\", [\"plain\"], 1, 2]\n",
         listener_with(", shadowsocks: {method: \"m\", password: ****, auth_prefix: ****, plugins: [\"plain\"]}")),
      bad(l + "shadowsocks = [\"m\"]\n", "invalid length 1, expected struct ShadowsocksListenerConfig with 4 elements",
          "listeners.shadowsocks", "[\"m\"]"),
      bad(l + "[listeners.shadowsocks]\npassword = \"p\"\n", "missing field `method`", "listeners.shadowsocks",
          "[listeners.shadowsocks]"),
      bad(l + "[listeners.shadowsocks]\nmethod = \"m\"\n", "missing field `password`", "listeners.shadowsocks",
          "[listeners.shadowsocks]"),
      bad(l + "[listeners.shadowsocks]\nmethod = \"m\"\npassword = \"p\"\nplugins = \"plain\"\n",
          "invalid type: string \"plain\", expected a sequence", "listeners.shadowsocks.plugins", "\"plain\""),

      ok(l + "[listeners.ssr]\n", listener_with(", ssr: {plugins: []}")),
      ok(l + "ssr = {}\n", listener_with(", ssr: {plugins: []}")),
      ok(l + "ssr = []\n", listener_with(", ssr: {plugins: []}")),
      ok(l + "ssr = [\"pre\"]\n", listener_with(", ssr: {auth_prefix: ****, plugins: []}")),
      ok(l + "ssr = [\"pre\", [\"http_simple\"], 3]\n",
         listener_with(", ssr: {auth_prefix: ****, plugins: [\"http_simple\"]}")),
      bad(l + "[listeners.ssr]\nplugins = [\"plain\", 1]\n", "invalid type: integer `1`, expected a string",
          "listeners.ssr.plugins", "1"),
      bad(l + "[listeners.ssr]\nauth-prefix = \"x\"\n",
          "unknown field `auth-prefix`, expected `auth_prefix` or `plugins`", "listeners.ssr", "auth-prefix"),

      ok(l + "trojan = [\"secret\"]\n", listener_with(", trojan: {password: ****}")),
      ok(l + "[listeners.trojan]\npassword = \"p\"\nfallback = \"127.0.0.1:80\"\n",
         listener_with(", trojan: {password: ****, fallback: \"127.0.0.1:80\"}")),
      bad(l + "trojan = []\n", "invalid length 0, expected struct ListenerTrojanConfig with 2 elements",
          "listeners.trojan", "[]"),
      bad(l + "[listeners.trojan]\npassword = \"p\"\npassword_env = \"P\"\n",
          "unknown field `password_env`, expected `password` or `fallback`", "listeners.trojan", "password_env"),
      bad(l + "[listeners.trojan]\nfallback = \"x\"\n", "missing field `password`", "listeners.trojan",
          "[listeners.trojan]"),
      bad(l + "trojan = 1979-05-27\n", "unknown field `$__toml_private_datetime`, expected `password` or `fallback`",
          "listeners.trojan", "1979-05-27"),

      ok(l + "[listeners.transparent]\n", listener_with(", transparent: {}")),
      ok(l + "transparent = [false, \"redir\"]\n",
         listener_with(", transparent: {enabled: false, protocol: \"redir\"}")),
      bad(l + "transparent = [true]\n", "invalid length 1, expected struct TransparentConfig with 2 elements",
          "listeners.transparent", "[true]"),
      bad(l + "transparent = []\n", "invalid length 0, expected struct TransparentConfig with 2 elements",
          "listeners.transparent", "[]"),
      bad(l + "transparent = true\n", "invalid type: boolean `true`, expected struct TransparentConfig",
          "listeners.transparent", "true"),
      bad(l + "[listeners.transparent]\nEnabled = true\n", "unknown field `Enabled`, expected `enabled` or `protocol`",
          "listeners.transparent", "Enabled"),

      ok(l + "[listeners.unix]\npath = \"/run/p.sock\"\nmode = 0o660\n",
         listener_with(", unix: {path: \"/run/p.sock\", mode: 432}")),
      ok(l + "unix = { path = \"/s\", mode = 4294967295 }\n",
         listener_with(", unix: {path: \"/s\", mode: 4294967295}")),
      bad(l + "[listeners.unix]\npath = \"/s\"\nmode = 4294967296\n",
          "invalid value: integer `4294967296`, expected u32", "listeners.unix.mode", "4294967296"),
      bad(l + "[listeners.unix]\npath = \"/s\"\nmode = -1\n", "invalid value: integer `-1`, expected u32",
          "listeners.unix.mode", "-1"),
      bad(l + "[listeners.unix]\npath = \"/s\"\nmode = \"0660\"\n", "invalid type: string \"0660\", expected u32",
          "listeners.unix.mode", "\"0660\""),
      bad(l + "[listeners.unix]\nunlink_existing = true\nmode = 1\n", "missing field `path`", "listeners.unix",
          "[listeners.unix]"),
      bad(l + "unix = [\"/s\", true]\n", "invalid length 2, expected struct UnixListenerConfig with 3 elements",
          "listeners.unix", "[\"/s\", true]"),
      bad(l + "unix = 0\n", "invalid type: integer `0`, expected struct UnixListenerConfig", "listeners.unix", "0"),
  });
}

TEST(ConfigReader, UpstreamsAndGroups) {
  const std::string u = "[[upstreams]]\nid = \"a\"\nuri = \"socks5://1.2.3.4:1080\"\n";
  const std::string ur = "{upstreams: [{id: \"a\", uri: \"socks5://1.2.3.4:1080\"";
  const std::string health_keys =
      "one of `mode`, `interval`, `timeout`, `failures_to_unhealthy`, `successes_to_healthy`, `initial_state`";
  const std::string h2_keys =
      "one of `max_concurrent_streams`, `pool_size`, `idle_timeout`, `keepalive_interval`, `keepalive_timeout`, "
      "`stream_receive_window`, `connection_receive_window`, `max_frame_size`, `max_header_list_size`";
  run({
      ok(u, ur + "}]}"),
      ok("upstreams = [{ id = \"a\", uri = \"socks5://1.2.3.4:1080\" }, [\"b\", \"http://b:1\"]]\n",
         ur + "}, {id: \"b\", uri: \"http://b:1\"}]}"),
      ok("upstreams = [[\"a\", \"socks5://1.2.3.4:1080\", {}]]\n", ur + ", health: {}}]}"),
      ok("upstreams = [[\"a\", \"socks5://1.2.3.4:1080\", {}, {}, \"ignored\"]]\n", ur + ", health: {}, h2: {}}]}"),
      ok(u + "[upstreams.health]\n[upstreams.h2]\n", ur + ", health: {}, h2: {}}]}"),
      ok(u + "[upstreams.health]\nmode = \"tcp_connect\"\ninterval = \"5s\"\nfailures_to_unhealthy = 0\n"
             "successes_to_healthy = 4294967295\n",
         ur + ", health: {mode: \"tcp_connect\", interval: \"5s\", failures_to_unhealthy: 0, successes_to_healthy: "
              "4294967295}}]}"),
      ok(u + "h2 = [1, 2, \"90s\", \"30s\", \"10s\", 3, 4, 5, 6]\n",
         ur + ", h2: {max_concurrent_streams: 1, pool_size: 2, idle_timeout: \"90s\", keepalive_interval: \"30s\", "
              "keepalive_timeout: \"10s\", stream_receive_window: 3, connection_receive_window: 4, max_frame_size: "
              "5, max_header_list_size: 6}}]}"),
      bad("[[upstreams]]\nuri = \"x\"\n", "missing field `id`", "upstreams", "[[upstreams]]"),
      bad("[[upstreams]]\n", "missing field `id`", "upstreams", "[[upstreams]]"),
      bad("[[upstreams]]\nid = \"a\"\n", "missing field `uri`", "upstreams", "[[upstreams]]"),
      bad("upstreams = [[\"a\"]]\n", "invalid length 1, expected struct UpstreamConfig with 4 elements", "upstreams",
          "[\"a\"]"),
      bad("upstreams = [[]]\n", "invalid length 0, expected struct UpstreamConfig with 4 elements", "upstreams", "[]"),
      bad(u + "health = [\"tcp_connect\", \"5s\", \"1s\", 1, 2]\n",
          "invalid length 5, expected struct HealthConfigToml with 6 elements", "upstreams.health",
          "[\"tcp_connect\", \"5s\", \"1s\", 1, 2]"),
      bad(u + "h2 = [1, 2, \"a\", \"b\", \"c\", 3, 4, 5]\n",
          "invalid length 8, expected struct H2UpstreamConfig with 9 elements", "upstreams.h2",
          "[1, 2, \"a\", \"b\", \"c\", 3, 4, 5]"),
      bad(u + "h2 = [\"1\", 2, \"a\", \"b\", \"c\", 3, 4, 5, 6]\n", "invalid type: string \"1\", expected u32",
          "upstreams.h2", "\"1\""),
      bad(u + "[upstreams.health]\nfailures_to_unhealthy = -1\n", "invalid value: integer `-1`, expected u32",
          "upstreams.health.failures_to_unhealthy", "-1"),
      bad(u + "[upstreams.health]\nfailures_to_unhealthy = 4294967296\n",
          "invalid value: integer `4294967296`, expected u32", "upstreams.health.failures_to_unhealthy", "4294967296"),
      bad(u + "[upstreams.health]\nsuccesses_to_healthy = \"3\"\n", "invalid type: string \"3\", expected u32",
          "upstreams.health.successes_to_healthy", "\"3\""),
      bad(u + "[upstreams.h2]\npool_size = 1.5\n", "invalid type: floating point `1.5`, expected u32",
          "upstreams.h2.pool_size", "1.5"),
      bad(u + "[upstreams.health]\ninterval = 10\n", "invalid type: integer `10`, expected a string",
          "upstreams.health.interval", "10"),
      bad(u + "health = \"tcp\"\n", "invalid type: string \"tcp\", expected struct HealthConfigToml",
          "upstreams.health", "\"tcp\""),
      bad(u + "health = 1979-05-27\n", "unknown field `$__toml_private_datetime`, expected " + health_keys,
          "upstreams.health", "1979-05-27"),
      bad(u + "h2 = 1979-05-27\n", "unknown field `$__toml_private_datetime`, expected " + h2_keys, "upstreams.h2",
          "1979-05-27"),
      bad(u + "[upstreams.health]\ninitial-state = \"up\"\n", "unknown field `initial-state`, expected " + health_keys,
          "upstreams.health", "initial-state"),
      bad(u + "Health = {}\n", "unknown field `Health`, expected one of `id`, `uri`, `health`, `h2`", "upstreams",
          "Health"),
      bad("upstreams = [\"a\"]\n", "invalid type: string \"a\", expected struct UpstreamConfig", "upstreams", "\"a\""),

      ok("[[upstream_groups]]\nid = \"g\"\nmembers = [\"a\", \"a\"]\n",
         "{upstream_groups: [{id: \"g\", members: [\"a\", \"a\"]}]}"),
      ok("[[upstream_groups]]\nid = \"g\"\nmembers = []\n", "{upstream_groups: [{id: \"g\", members: []}]}"),
      ok("upstream_groups = [[\"g\", \"round-robin\", [\"a\"], \"direct\"]]\n",
         "{upstream_groups: [{id: \"g\", scheduler: \"round-robin\", members: [\"a\"], fallback: \"direct\"}]}"),
      bad("upstream_groups = [[\"g\", \"round-robin\", [\"a\"]]]\n",
          "invalid length 3, expected struct UpstreamGroupConfig with 4 elements", "upstream_groups",
          "[\"g\", \"round-robin\", [\"a\"]]"),
      bad("[[upstream_groups]]\nmembers = []\n", "missing field `id`", "upstream_groups", "[[upstream_groups]]"),
      bad("[[upstream_groups]]\nid = \"g\"\n", "missing field `members`", "upstream_groups", "[[upstream_groups]]"),
      bad("[[upstream_groups]]\nid = \"g\"\nmembers = \"a\"\n", "invalid type: string \"a\", expected a sequence",
          "upstream_groups.members", "\"a\""),
      bad("[[upstream_groups]]\nid = \"g\"\nmembers = [\"a\", 1]\n", "invalid type: integer `1`, expected a string",
          "upstream_groups.members", "1"),
      bad("[[upstream_groups]]\nid = \"g\"\nmembers = [\"a\"]\nschedule = \"x\"\n",
          "unknown field `schedule`, expected one of `id`, `scheduler`, `members`, `fallback`", "upstream_groups",
          "schedule"),
  });
}

TEST(ConfigReader, RulesAndMatchExpressions) {
  const std::string r = "[[rules]]\nid = \"r\"\n";
  const std::string rr = "{rules: [{id: \"r\"";
  const std::string leaf15 =
      "[\"a\", \"b\", \"c\", \"d\", 1, [1, 2], [3], \"10.0.0.0/8\", \"::/0\", 2, \"l\", \"http\", \"me\", \"tcp\", "
      "\"rl\"]";
  run({
      ok(r + "direct = true\n", rr + ", direct: true}]}"),
      ok(r + "any = false\ndirect = false\nreject = \"blocked\"\n",
         rr + ", any: false, direct: false, reject: \"blocked\"}]}"),
      ok(r + "host_suffix = \".example\"\nmatch = { listener = \"l\" }\nupstream_group = \"g\"\n",
         rr + ", host_suffix: \".example\", match: leaf{listener: \"l\"}, upstream_group: \"g\"}]}"),
      ok(r + "destination_port = 65535\n", rr + ", destination_port: 65535}]}"),
      bad("[[rules]]\nhost_exact = \"x\"\n", "missing field `id`", "rules", "[[rules]]"),
      bad(r + "destination_port = 65536\n", "invalid value: integer `65536`, expected u16", "rules.destination_port",
          "65536"),
      bad(r + "destination_port = -1\n", "invalid value: integer `-1`, expected u16", "rules.destination_port", "-1"),
      bad(r + "destination_port = 443.0\n", "invalid type: floating point `443.0`, expected u16",
          "rules.destination_port", "443.0"),
      bad(r + "reject = true\n", "invalid type: boolean `true`, expected a string", "rules.reject", "true"),
      bad(r + "direct = \"true\"\n", "invalid type: string \"true\", expected a boolean", "rules.direct", "\"true\""),
      bad(r + "hosts = []\n", "unknown field `hosts`, expected " + kRuleKeys, "rules", "hosts"),
      bad("[[rules]]\nId = \"r\"\n", "unknown field `Id`, expected " + kRuleKeys, "rules", "Id"),
      bad("rules = [{ id = \"a\", direct = true }, 5]\n", "invalid type: integer `5`, expected struct RuleConfig",
          "rules", "5"),
      bad("rules = [1979-05-27]\n", "unknown field `$__toml_private_datetime`, expected " + kRuleKeys, "rules",
          "1979-05-27"),
      // Array form: `any` and `match` may be left off, the actions may not.
      ok("rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 1, true, {}, false, \"g\", \"blocked\", 12]]\n",
         "{rules: [{id: \"r\", host_exact: \"a\", host_suffix: \"b\", host_regex: \"c\", destination_port_regex: "
         "\"d\", destination_port: 1, any: true, match: composite{}, direct: false, upstream_group: \"g\", reject: "
         "\"blocked\"}]}"),
      bad("rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 1, true, {}, false, \"g\"]]\n",
          "invalid length 10, expected struct RuleConfig with 11 elements", "rules",
          "[\"r\", \"a\", \"b\", \"c\", \"d\", 1, true, {}, false, \"g\"]"),
      bad("rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 1]]\n",
          "invalid length 8, expected struct RuleConfig with 11 elements", "rules",
          "[\"r\", \"a\", \"b\", \"c\", \"d\", 1]"),
      bad("rules = [[]]\n", "invalid length 0, expected struct RuleConfig with 11 elements", "rules", "[]"),
      bad("rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 1, true, \"m\", false, \"g\", \"x\"]]\n", kNoMatch, "rules",
          "\"m\""),

      // The shape of a match expression decides composite or leaf.
      ok(r + "[rules.match]\nhost_suffix = \".ex\"\n", rr + ", match: leaf{host_suffix: \".ex\"}}]}"),
      ok(r + "match = {}\n", rr + ", match: composite{}}]}"),
      ok(r + "match = []\n", rr + ", match: composite{}}]}"),
      ok(r + "match = { all = [] }\n", rr + ", match: composite{all: []}}]}"),
      ok(r + "[rules.match.not]\nlistener = \"l\"\n", rr + ", match: composite{not: leaf{listener: \"l\"}}}]}"),
      ok(r + "[[rules.match.any_of]]\ndestination_port = 80\n[[rules.match.any_of]]\ndestination_port_range = [1, 2]\n",
         rr + ", match: composite{any_of: [leaf{destination_port: 80}, leaf{destination_port_range: [1, 2]}]}}]}"),
      ok(r + "match = { all = [{ host_suffix = \"a\" }, { not = { destination_port = 22 } }] }\n",
         rr + ", match: composite{all: [leaf{host_suffix: \"a\"}, composite{not: leaf{destination_port: 22}}]}}]}"),
      ok(r + "match = [[{ host_exact = \"a\" }, { host_exact = \"b\" }]]\n",
         rr + ", match: composite{all: [leaf{host_exact: \"a\"}, leaf{host_exact: \"b\"}]}}]}"),
      ok(r + "match = [[{ host_exact = \"a\" }], [{ listener = \"l\" }]]\n",
         rr + ", match: composite{all: [leaf{host_exact: \"a\"}], any_of: [leaf{listener: \"l\"}]}}]}"),
      ok(r + "match = " + leaf15 + "\n",
         rr + ", match: leaf{host_exact: \"a\", host_suffix: \"b\", host_regex: \"c\", destination_port_regex: "
              "\"d\", destination_port: 1, destination_port_range: [1, 2], destination_port_set: [3], "
              "destination_cidr: \"10.0.0.0/8\", source_cidr: \"::/0\", source_port: 2, listener: \"l\", protocol: "
              "\"http\", identity: \"me\", transport: \"tcp\", reverse_listener: \"rl\"}}]}"),
      ok(r + "match = { destination_port_range = [30, 20, 10], destination_port_set = [] }\n",
         rr + ", match: leaf{destination_port_range: [30, 20, 10], destination_port_set: []}}]}"),
      ok(r + "match = { destination_port = 65535 }\n", rr + ", match: leaf{destination_port: 65535}}]}"),
      bad(r + "match = { all = [], host_exact = \"x\" }\n", kNoMatch, "rules.match",
          "{ all = [], host_exact = \"x\" }"),
      bad(r + "match = \"x\"\n", kNoMatch, "rules.match", "\"x\""),
      bad(r + "match = 5\n", kNoMatch, "rules.match", "5"),
      bad(r + "match = true\n", kNoMatch, "rules.match", "true"),
      bad(r + "match = 1979-05-27\n", kNoMatch, "rules.match", "1979-05-27"),
      bad(r + "match = { destination_port = 70000 }\n", kNoMatch, "rules.match", "{ destination_port = 70000 }"),
      bad(r + "match = { destination_port = -1 }\n", kNoMatch, "rules.match", "{ destination_port = -1 }"),
      bad(r + "match = { destination_port = 80.0 }\n", kNoMatch, "rules.match", "{ destination_port = 80.0 }"),
      bad(r + "match = { destination_port = \"80\" }\n", kNoMatch, "rules.match", "{ destination_port = \"80\" }"),
      bad(r + "match = { listener = 1 }\n", kNoMatch, "rules.match", "{ listener = 1 }"),
      bad(r + "match = { hosts = \"x\" }\n", kNoMatch, "rules.match", "{ hosts = \"x\" }"),
      bad(r + "match = { not = { bogus = 1 } }\n", kNoMatch, "rules.match", "{ not = { bogus = 1 } }"),
      bad(r + "match = { any_of = { host_exact = \"x\" } }\n", kNoMatch, "rules.match",
          "{ any_of = { host_exact = \"x\" } }"),
      bad(r + "match = [1, 2, 3, 4]\n", kNoMatch, "rules.match", "[1, 2, 3, 4]"),
      bad(r + "match = [\"a\", \"b\", \"c\", \"d\", 1, [1, 2], [3], \"x\", \"y\", 2, \"l\", \"p\", \"i\", \"t\"]\n",
          kNoMatch, "rules.match",
          "[\"a\", \"b\", \"c\", \"d\", 1, [1, 2], [3], \"x\", \"y\", 2, \"l\", \"p\", \"i\", \"t\"]"),
      bad(r + "match = " + leaf15.substr(0, leaf15.size() - 1) + ", \"extra\"]\n", kNoMatch, "rules.match",
          leaf15.substr(0, leaf15.size() - 1) + ", \"extra\"]"),
      // A fault deep inside is reported once, at the whole `match` value.
      bad(r + "[rules.match]\nall = [{ any_of = [{ protocol = 1 }] }]\n", kNoMatch, "rules.match", "[rules.match]"),
      bad(r + "[rules.match.not]\nlistener = 1\n", kNoMatch, "rules.match", "match"),
  });
}

TEST(ConfigReader, AdminTables) {
  const std::string admin_keys = "one of `bind`, `enabled`, `metrics`, `auth`, `pac`, `static_content`";
  run({
      ok("[admin]\n", "{admin: {}}"),
      ok("[admin]\nbind = \"127.0.0.1:9090\"\nenabled = false\n",
         "{admin: {bind: \"127.0.0.1:9090\", enabled: false}}"),
      ok("[admin.auth]\n", "{admin: {auth: {}}}"),
      ok("[admin]\nauth = {}\n", "{admin: {auth: {}}}"),
      ok("[admin.auth]\nbearer_token = \"t\"\n", "{admin: {auth: {bearer_token: ****}}}"),
      ok("[admin.auth.basic_auth]\nuser = \"u\"\n", "{admin: {auth: {basic_auth: {user: \"u\"}}}}"),
      ok("[admin.auth]\nbasic_auth = [\"u\", \"p\", \"P\"]\n",
         "{admin: {auth: {basic_auth: {user: \"u\", password: ****, password_env: \"P\"}}}}"),
      ok("[admin.pac]\nproxy = \"PROXY 127.0.0.1:8080\"\n", "{admin: {pac: {proxy: \"PROXY 127.0.0.1:8080\"}}}"),
      ok("[admin.pac]\nproxy = \"p\"\ndirect_fallback = false\ndirect_hosts = []\ndirect_suffixes = [\".lan\"]\n",
         "{admin: {pac: {proxy: \"p\", direct_fallback: false, direct_hosts: [], direct_suffixes: [\".lan\"]}}}"),
      ok("[[admin.static_content]]\npath = \"/a\"\n[[admin.static_content]]\npath = \"/b\"\nbody = \"x\"\n",
         "{admin: {static_content: [{path: \"/a\"}, {path: \"/b\", body: \"x\"}]}}"),
      ok("[admin]\nstatic_content = []\n", "{admin: {static_content: []}}"),
      ok("[admin]\nstatic_content = [[\"/a\", \"text/plain\", \"hi\", 1]]\n",
         "{admin: {static_content: [{path: \"/a\", content_type: \"text/plain\", body: \"hi\"}]}}"),
      ok("admin = [\"b\", true, false, [\"t\", \"T\", [\"u\", \"p\", \"P\"]], [\"/pac\", \"p\", true, [], []], [], "
         "7]\n",
         "{admin: {bind: \"b\", enabled: true, metrics: false, auth: {bearer_token: ****, bearer_token_env: \"T\", "
         "basic_auth: {user: \"u\", password: ****, password_env: \"P\"}}, pac: {path: \"/pac\", proxy: \"p\", "
         "direct_fallback: true, direct_hosts: [], direct_suffixes: []}, static_content: []}}"),
      bad("admin = [\"b\", true, false, {}, { proxy = \"p\" }]\n",
          "invalid length 5, expected struct AdminConfig with 6 elements", "admin",
          "[\"b\", true, false, {}, { proxy = \"p\" }]"),
      bad("admin = [\"b\", true, false]\n", "invalid length 3, expected struct AdminConfig with 6 elements", "admin",
          "[\"b\", true, false]"),
      bad("[[admin]]\n", "invalid type: map, expected a string", "admin", "[[admin]]"),
      bad("admin = 5\n", "invalid type: integer `5`, expected struct AdminConfig", "admin", "5"),
      bad("admin = 1979-05-27\n", "unknown field `$__toml_private_datetime`, expected " + admin_keys, "admin",
          "1979-05-27"),
      bad("[admin]\nport = 1\n", "unknown field `port`, expected " + admin_keys, "admin", "port"),
      bad("[admin]\nBind = \"x\"\n", "unknown field `Bind`, expected " + admin_keys, "admin", "Bind"),
      bad("[admin]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean", "admin.enabled", "1"),
      bad("[admin]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean", "admin.enabled",
          "\"yes\""),
      bad("[admin.static_content]\npath = \"/a\"\n", "invalid type: map, expected a sequence", "admin.static_content",
          "[admin.static_content]"),
      bad("[[admin.static_content]]\npath = \"/a\"\n[[admin.static_content]]\nbody = \"x\"\n", "missing field `path`",
          "admin.static_content", "[[admin.static_content]]"),
      bad("[admin]\nstatic_content = [[\"/a\"]]\n",
          "invalid length 1, expected struct StaticContentToml with 3 elements", "admin.static_content", "[\"/a\"]"),
      bad("[admin]\nstatic_content = [5]\n", "invalid type: integer `5`, expected struct StaticContentToml",
          "admin.static_content", "5"),
      bad("[admin.auth]\ntoken = \"t\"\n",
          "unknown field `token`, expected one of `bearer_token`, `bearer_token_env`, `basic_auth`", "admin.auth",
          "token"),
      bad("[admin.auth.basic_auth]\npassword = \"p\"\n", "missing field `user`", "admin.auth.basic_auth",
          "[admin.auth.basic_auth]"),
      bad("[admin.auth]\nbasic_auth = {}\n", "missing field `user`", "admin.auth.basic_auth", "{}"),
      bad("[admin.auth.basic_auth]\nuser = 5\n", "invalid type: integer `5`, expected a string",
          "admin.auth.basic_auth.user", "5"),
      bad("[admin.auth]\nbasic_auth = [\"u\", \"p\"]\n",
          "invalid length 2, expected struct AdminBasicAuthConfig with 3 elements", "admin.auth.basic_auth",
          "[\"u\", \"p\"]"),
      bad("[admin.auth]\nbasic_auth = 1979-05-27\n",
          "unknown field `$__toml_private_datetime`, expected one of `user`, `password`, `password_env`",
          "admin.auth.basic_auth", "1979-05-27"),
      bad("[admin.pac]\npath = \"/pac\"\n", "missing field `proxy`", "admin.pac", "[admin.pac]"),
      // A table made by dotted keys is pointed at by its key.
      bad("admin.pac.path = \"/pac\"\n", "missing field `proxy`", "admin.pac", "pac"),
      bad("[admin.pac]\nproxy = \"p\"\nhosts = []\n",
          "unknown field `hosts`, expected one of `path`, `proxy`, `direct_fallback`, `direct_hosts`, "
          "`direct_suffixes`",
          "admin.pac", "hosts"),
      bad("[admin.pac]\nproxy = \"p\"\ndirect_hosts = 5\n", "invalid type: integer `5`, expected a sequence",
          "admin.pac.direct_hosts", "5"),
      bad("[admin.pac]\nproxy = \"p\"\ndirect_suffixes = [true]\n", "invalid type: boolean `true`, expected a string",
          "admin.pac.direct_suffixes", "true"),
      bad("[admin]\npac = true\n", "invalid type: boolean `true`, expected struct PacConfigToml", "admin.pac", "true"),
      bad("[admin]\npac = 1979-05-27\n",
          "unknown field `$__toml_private_datetime`, expected one of `path`, `proxy`, `direct_fallback`, "
          "`direct_hosts`, `direct_suffixes`",
          "admin.pac", "1979-05-27"),
      bad("[admin]\nauth = true\n", "invalid type: boolean `true`, expected struct AdminAuthConfig", "admin.auth",
          "true"),
  });
}

TEST(ConfigReader, ReverseTunnels) {
  const std::string s =
      "[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"0.0.0.0:7000\"\nexternal_bind = \"0.0.0.0:8000\"\n";
  const std::string sr =
      "{reverse_servers: [{id: \"s\", control_bind: \"0.0.0.0:7000\", external_bind: \"0.0.0.0:8000\"";
  const std::string c = "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"1.2.3.4:7000\"\n";
  const std::string cr = "{reverse_clients: [{id: \"c\", server_addr: \"1.2.3.4:7000\"";
  const std::string server_keys =
      "one of `id`, `control_bind`, `external_bind`, `auth_username`, `auth_password`, `auth_password_env`, "
      "`max_streams`, `heartbeat_interval`, `kestal_compat`, `tls`";
  const std::string client_keys =
      "one of `id`, `server_addr`, `server_uri`, `auth_username`, `auth_password`, `auth_password_env`, "
      "`reconnect_initial`, `reconnect_max`, `heartbeat_interval`, `parallel_connections`, `default_target_host`, "
      "`default_target_port`, `kestal_compat`, `tls`";
  run({
      ok(s, sr + ", kestal_compat: false}]}"),
      ok(s + "max_streams = 4294967295\nkestal_compat = true\nauth_password = \"p\"\n",
         sr + ", auth_password: ****, max_streams: 4294967295, kestal_compat: true}]}"),
      ok(s + "[reverse_servers.tls]\ncert = \"c\"\nkey = \"k\"\n",
         sr + ", kestal_compat: false, tls: {cert: \"c\", key: \"k\", require_client_cert: false}}]}"),
      ok(s + "tls = [\"c\", \"k\"]\n",
         sr + ", kestal_compat: false, tls: {cert: \"c\", key: \"k\", require_client_cert: false}}]}"),
      ok("reverse_servers = [[\"s\", \"c\", \"e\", \"u\", \"p\", \"P\", 8, \"5s\"]]\n",
         "{reverse_servers: [{id: \"s\", control_bind: \"c\", external_bind: \"e\", auth_username: \"u\", "
         "auth_password: ****, auth_password_env: \"P\", max_streams: 8, heartbeat_interval: \"5s\", kestal_compat: "
         "false}]}"),
      bad("reverse_servers = [[\"s\", \"c\", \"e\", \"u\", \"p\", \"P\", 8]]\n",
          "invalid length 7, expected struct ReverseServerConfig with 10 elements", "reverse_servers",
          "[\"s\", \"c\", \"e\", \"u\", \"p\", \"P\", 8]"),
      bad("reverse_servers = [[\"s\", \"c\", \"e\", \"u\", \"p\", \"P\", \"8\", \"5s\"]]\n",
          "invalid type: string \"8\", expected u32", "reverse_servers", "\"8\""),
      bad("[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"c\"\n", "missing field `external_bind`", "reverse_servers",
          "[[reverse_servers]]"),
      bad("[[reverse_servers]]\nid = \"s\"\n", "missing field `control_bind`", "reverse_servers",
          "[[reverse_servers]]"),
      bad("reverse_servers = [{}]\n", "missing field `id`", "reverse_servers", "{}"),
      bad(s + "max_streams = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
          "reverse_servers.max_streams", "4294967296"),
      bad(s + "max_streams = -1\n", "invalid value: integer `-1`, expected u32", "reverse_servers.max_streams", "-1"),
      bad(s + "kestal_compat = \"true\"\n", "invalid type: string \"true\", expected a boolean",
          "reverse_servers.kestal_compat", "\"true\""),
      bad(s + "heartbeat_interval = 30\n", "invalid type: integer `30`, expected a string",
          "reverse_servers.heartbeat_interval", "30"),
      bad(s + "heartbeat = \"5s\"\n", "unknown field `heartbeat`, expected " + server_keys, "reverse_servers",
          "heartbeat"),
      bad(s + "[reverse_servers.tls]\ncert = \"c\"\n", "missing field `key`", "reverse_servers.tls",
          "[reverse_servers.tls]"),
      bad(s + "tls = {}\n", "missing field `cert`", "reverse_servers.tls", "{}"),
      bad(s + "tls = [\"c\"]\n", "invalid length 1, expected struct ReverseServerTlsConfig with 4 elements",
          "reverse_servers.tls", "[\"c\"]"),
      bad(s + "tls = [1, \"k\"]\n", "invalid type: integer `1`, expected a string", "reverse_servers.tls", "1"),
      bad(s + "tls = { cert = \"c\", key = \"k\", ca = \"x\" }\n",
          "unknown field `ca`, expected one of `cert`, `key`, `client_ca`, `require_client_cert`",
          "reverse_servers.tls", "ca"),
      bad(s + "tls = true\n", "invalid type: boolean `true`, expected struct ReverseServerTlsConfig",
          "reverse_servers.tls", "true"),
      bad(s + "tls = 1979-05-27\n",
          "unknown field `$__toml_private_datetime`, expected one of `cert`, `key`, `client_ca`, `require_client_cert`",
          "reverse_servers.tls", "1979-05-27"),
      bad(s + "[reverse_servers.tls]\ncert = \"c\"\nkey = \"k\"\nrequire_client_cert = \"yes\"\n",
          "invalid type: string \"yes\", expected a boolean", "reverse_servers.tls.require_client_cert", "\"yes\""),
      bad("reverse_servers = [\"s\"]\n", "invalid type: string \"s\", expected struct ReverseServerConfig",
          "reverse_servers", "\"s\""),
      bad("reverse_servers = [1979-05-27]\n", "unknown field `$__toml_private_datetime`, expected " + server_keys,
          "reverse_servers", "1979-05-27"),

      ok(c, cr + ", kestal_compat: false}]}"),
      ok(c + "default_target_port = 65535\nparallel_connections = 4294967295\n",
         cr + ", parallel_connections: 4294967295, default_target_port: 65535, kestal_compat: false}]}"),
      ok(c + "[reverse_clients.tls]\nserver_name = \"example.com\"\n",
         cr + ", kestal_compat: false, tls: {server_name: \"example.com\"}}]}"),
      ok(c + "tls = [\"ca.pem\", \"example.com\"]\n",
         cr + ", kestal_compat: false, tls: {ca: \"ca.pem\", server_name: \"example.com\"}}]}"),
      ok("reverse_clients = [[\"c\", \"a\", \"u\", \"n\", \"p\", \"P\", \"1s\", \"60s\", \"5s\", 2, \"h\", 80]]\n",
         "{reverse_clients: [{id: \"c\", server_addr: \"a\", server_uri: \"u\", auth_username: \"n\", auth_password: "
         "****, auth_password_env: \"P\", reconnect_initial: \"1s\", reconnect_max: \"60s\", heartbeat_interval: "
         "\"5s\", parallel_connections: 2, default_target_host: \"h\", default_target_port: 80, kestal_compat: "
         "false}]}"),
      bad("reverse_clients = [[\"c\", \"a\"]]\n",
          "invalid length 3, expected struct ReverseClientConfig with 14 elements", "reverse_clients",
          "[\"c\", \"a\"]"),
      bad("reverse_clients = [[\"c\", \"a\", \"u\", \"n\", \"p\"]]\n",
          "invalid length 5, expected struct ReverseClientConfig with 14 elements", "reverse_clients",
          "[\"c\", \"a\", \"u\", \"n\", \"p\"]"),
      bad("reverse_clients = [[]]\n", "invalid length 0, expected struct ReverseClientConfig with 14 elements",
          "reverse_clients", "[]"),
      bad("[[reverse_clients]]\nid = \"c\"\nserver_uri = \"socks5://x:1\"\n", "missing field `server_addr`",
          "reverse_clients", "[[reverse_clients]]"),
      bad("[[reverse_clients]]\nserver_addr = \"a\"\n", "missing field `id`", "reverse_clients", "[[reverse_clients]]"),
      bad(c + "default_target_port = 65536\n", "invalid value: integer `65536`, expected u16",
          "reverse_clients.default_target_port", "65536"),
      bad(c + "parallel_connections = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
          "reverse_clients.parallel_connections", "4294967296"),
      bad(c + "kestal_compat = \"false\"\n", "invalid type: string \"false\", expected a boolean",
          "reverse_clients.kestal_compat", "\"false\""),
      bad("[[reverse_clients]]\nid = \"c\"\nserver_addr = 5\n", "invalid type: integer `5`, expected a string",
          "reverse_clients.server_addr", "5"),
      bad(c + "target = \"x\"\n", "unknown field `target`, expected " + client_keys, "reverse_clients", "target"),
      bad(c + "[reverse_clients.tls]\nca = \"a\"\nclient_cert = \"c\"\nclient_key = \"k\"\n",
          "missing field `server_name`", "reverse_clients.tls", "[reverse_clients.tls]"),
      bad(c + "tls = []\n", "invalid length 1, expected struct ReverseClientTlsConfig with 4 elements",
          "reverse_clients.tls", "[]"),
      bad(c + "tls = [\"ca.pem\"]\n", "invalid length 1, expected struct ReverseClientTlsConfig with 4 elements",
          "reverse_clients.tls", "[\"ca.pem\"]"),
      bad(c + "tls = { server_name = \"x\", cert = \"c\" }\n",
          "unknown field `cert`, expected one of `ca`, `server_name`, `client_cert`, `client_key`",
          "reverse_clients.tls", "cert"),
  });
}

TEST(ConfigReader, DuplicateKeysAndSyntaxErrors) {
  run({
      bad("version = 1\nversion = 2\n", "duplicate key `version` in document root", "", "version"),
      bad("[timeouts]\nconnect = \"1s\"\nconnect = \"2s\"\n", "duplicate key `connect` in table `timeouts`", "",
          "connect"),
      bad("process.log_level = \"a\"\nprocess.log_level = \"b\"\n", "duplicate key `log_level` in table `process`", "",
          "log_level"),
      bad("[admin]\n[admin]\n", "duplicate key `admin` in document root", "", "[admin]"),
      bad("[admin.pac]\nproxy = \"p\"\n[admin.pac]\n", "duplicate key `pac` in table `admin`", "", "[admin.pac]"),
      bad("[admin]\npac = { proxy = \"p\", proxy = \"q\" }\n", "duplicate key `proxy` in table `admin.pac`", "",
          "proxy"),
      bad("rules_file = \"a\"\n[rules_file]\n", "duplicate key `rules_file` in document root", "", "[rules_file]"),
      bad("[[listeners]]\nname = \"a\"\nname = \"b\"\n", "duplicate key `name` in table `listeners`", "", "name"),
      // Other syntax errors keep the parser's own words.
      bad("a = 1 b = 2\n", "Error while parsing key-value pair: expected a comment or whitespace, saw 'b'", "", "b"),
      bad("= 1\n", "Error while parsing root table: expected keys, tables, whitespace or comments, saw '='", "", "="),
      bad("version = 99999999999999999999\n",
          "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 bits", "", "\n"),
  });
}

// Positions kept on the records, for checks that run after reading.
TEST(ConfigReader, RecordsKeepWhereTheyWereWritten) {
  const std::string text = kListener +
                           "tls = { cert = \"c\", key = \"k\" }\n[listeners.udp]\nmode = \"echo\"\n"
                           "[admin]\npac.proxy = \"p\"\n";
  auto r = read_config_for_loader(text);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto at = [&](const SourceWhere& w) { return w ? text.substr(w->begin, w->end - w->begin) : std::string("<none>"); };
  const auto& l = (*r->listeners)[0];
  EXPECT_EQ(at(l.where), "[[listeners]]");
  EXPECT_EQ(at(l.tls->where), "{ cert = \"c\", key = \"k\" }");
  EXPECT_EQ(at(l.udp->where), "[listeners.udp]");
  EXPECT_EQ(at(r->admin->where), "[admin]");
  EXPECT_EQ(at(r->admin->pac->where), "pac");
}

TEST(ConfigReader, SecretsAreReadInFull) {
  auto r = read_config_for_embedding(kListener +
                                     "[listeners.auth]\ntype = \"password\"\npassword = \"pa ss\\\"word\"\n"
                                     "[admin.auth]\nbearer_token = 'tok'\n");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ((*r->listeners)[0].auth->password->expose(), "pa ss\"word");
  EXPECT_EQ(r->admin->auth->bearer_token->expose(), "tok");
}

// ---- rendering

struct Rendered {
  std::string toml;
  std::string text;                // as the embedding loader returns it (no prefix)
  bool value_hidden_only = false;  // instead of `text`: the value "hunter2" is shown as "****"
};

void run_rendered(const std::vector<Rendered>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto r = read_config_for_embedding(c.toml);
    ASSERT_FALSE(r.has_value());
    if (c.value_hidden_only) {
      EXPECT_EQ(r.error().text.find("hunter2"), std::string::npos) << r.error().text;
      EXPECT_NE(r.error().text.find(" = ****\n"), std::string::npos) << r.error().text;
      continue;
    }
    EXPECT_EQ(r.error().text, c.text);
    auto l = read_config_for_loader(c.toml);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().text, "failed to parse TOML: " + c.text);
    auto e = read_config_for_route_explain(c.toml);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text, "failed to parse TOML: " + c.text);
  }
}

TEST(ConfigReaderRendering, ExcerptWithCarets) {
  run_rendered({
      {"version = 1\n[timeouts]\nread = \"5s\"\n",
       "TOML parse error at line 3, column 1\n"
       "  |\n"
       "3 | read = \"5s\"\n"
       "  | ^^^^\n"
       "unknown field `read`, expected `handshake` or `connect`\n"},
      // Two-digit line numbers widen the gutter.
      {"\n\n\n\n\n\n\n\n\n[timeouts]\nhandshake = 5\n",
       "TOML parse error at line 11, column 13\n"
       "   |\n"
       "11 | handshake = 5\n"
       "   |             ^\n"
       "invalid type: integer `5`, expected a string\n"},
      // Columns count characters, not bytes.
      {"timeouts = { handshake = \"ä\", connect = 5 }\n",
       "TOML parse error at line 1, column 41\n"
       "  |\n"
       "1 | timeouts = { handshake = \"ä\", connect = 5 }\n"
       "  |                                         ^\n"
       "invalid type: integer `5`, expected a string\n"},
      // A range running past its line is cut at the line's end.
      {"version = \"\"\"\nabc\"\"\"\n",
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | version = \"\"\"\n"
       "  |           ^^^\n"
       "invalid type: string \"abc\", expected u32\n"},
      // Cut at the line's end in bytes, with multibyte characters before the
      // range: three carets for the three bytes left on the line.
      {"listeners = [{ name = \"ääää\", bind = \"b\", protocols = [\"http\"], connection_limit = \"\"\"\n5\"\"\" }]\n",
       "TOML parse error at line 1, column 84\n"
       "  |\n"
       "1 | listeners = [{ name = \"ääää\", bind = \"b\", protocols = [\"http\"], connection_limit = \"\"\"\n"
       "  |" +
           std::string(84, ' ') +
           "^^^\n"
           "invalid type: string \"5\", expected u32\n"},
      {"[process]\n[[listeners]]\nname = \"l\"\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [[listeners]]\n"
       "  | ^^^^^^^^^^^^^\n"
       "missing field `bind`\n"},
      // A syntax error at the end of the text.
      {"x = \"abc",
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | x = \"abc\n"
       "  |         ^\n"
       "Error while parsing string: encountered end-of-file\n"},
      // Lines ending in CR LF keep the CR in the excerpt, as the line holds it.
      {"[timeouts]\r\nhandshake = 5\r\n",
       "TOML parse error at line 2, column 13\n"
       "  |\n"
       "2 | handshake = 5\r\n"
       "  |             ^\n"
       "invalid type: integer `5`, expected a string\n"},
  });
}

// A table of one entry of an array of tables written before the array's
// first entry: the duplicate-key message stays as the parser's refusal is
// reported everywhere, and a line after it says where the table goes.
TEST(ConfigReaderRendering, AMisplacedSubTableSaysWhereItGoes) {
  const std::string entry = "[[upstreams]]\nid = \"a\"\nuri = \"socks5://127.0.0.1:1080\"\n";
  run_rendered({
      {"version = 1\n[upstreams.health]\ninterval = \"10s\"\n" + entry,
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[upstreams]]\n"
       "  | ^^^^^^^^^^^^^\n"
       "duplicate key `upstreams` in document root\n"
       "`[upstreams.health]` belongs under an `[[upstreams]]` entry: write it after that entry's `[[upstreams]]` "
       "header and keys, once for each entry it is for\n"},
      // Another array's table says so of its own array.
      {"[listeners.udp]\n[[listeners]]\nname = \"l\"\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [[listeners]]\n"
       "  | ^^^^^^^^^^^^^\n"
       "duplicate key `listeners` in document root\n"
       "`[listeners.udp]` belongs under an `[[listeners]]` entry: write it after that entry's `[[listeners]]` "
       "header and keys, once for each entry it is for\n"},
      // A plain table of the same name is no sub-table in the wrong place.
      {"[upstreams]\n" + entry,
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [[upstreams]]\n"
       "  | ^^^^^^^^^^^^^\n"
       "duplicate key `upstreams` in document root\n"},
  });
  // Written after its entry, as the documentation shows, it is that entry's.
  auto placed = read_config_for_loader("version = 1\n" + entry + "[upstreams.health]\ninterval = \"10s\"\n");
  ASSERT_TRUE(placed.has_value()) << placed.error().text;
  ASSERT_EQ(placed->upstreams->size(), 1u);
  EXPECT_TRUE((*placed->upstreams)[0].health.has_value());
}

TEST(ConfigReaderRendering, WithoutPositionTheKeyPathIsShown) {
  ReadError e{"invalid type: integer `1`, expected a string", std::nullopt, {"listeners", "tls", "cert"}, {}};
  EXPECT_EQ(render_read_error(e, nullptr), "invalid type: integer `1`, expected a string\nin `listeners.tls.cert`\n");
  const SourceText src{"x", {}};
  EXPECT_EQ(render_read_error(e, &src), "invalid type: integer `1`, expected a string\nin `listeners.tls.cert`\n");
  e.key_path.clear();
  EXPECT_EQ(render_read_error(e, nullptr), "invalid type: integer `1`, expected a string\n");
  e.span = SourceSpan{0, 1};
  EXPECT_EQ(render_read_error(e, nullptr), "invalid type: integer `1`, expected a string\n");
}

TEST(ConfigReaderRendering, SecretValuesAreMaskedInTheExcerpt) {
  run_rendered({
      {kListener + "auth = { type = 5, password = \"hunter2\" }\n",
       "TOML parse error at line 5, column 17\n"
       "  |\n"
       "5 | auth = { type = 5, password = **** }\n"
       "  |                 ^\n"
       "invalid type: integer `5`, expected a string\n"},
      // The carets follow the masked line.
      {kListener + "auth = { password = \"hunter2\", type = 5 }\n",
       "TOML parse error at line 5, column 39\n"
       "  |\n"
       "5 | auth = { password = ****, type = 5 }\n"
       "  |                                  ^\n"
       "invalid type: integer `5`, expected a string\n"},
      // With multibyte characters and a masked secret before a range that
      // runs past the line: still one caret per byte left on the line.
      {"listeners = [{ name = \"ääää\", bind = \"b\", protocols = [\"http\"], auth = { type = \"password\", "
       "username = \"u\", password = \"pw\" }, connection_limit = \"\"\"\n5\"\"\" }]\n",
       "TOML parse error at line 1, column 147\n"
       "  |\n"
       "1 | listeners = [{ name = \"ääää\", bind = \"b\", protocols = [\"http\"], auth = { type = \"password\", "
       "username = \"u\", password = **** }, connection_limit = \"\"\"\n"
       "  |" +
           std::string(147, ' ') +
           "^^^\n"
           "invalid type: string \"5\", expected u32\n"},
      {"[admin.auth]\nbearer_token = 123456\n",
       "TOML parse error at line 2, column 16\n"
       "  |\n"
       "2 | bearer_token = ****\n"
       "  |                ^^^^\n"
       "invalid type: integer `123456`, expected a string\n"},
      // A misspelt key, in any letter case, is still hidden.
      {"[admin.auth]\nPassword = \"hunter2\"\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | Password = ****\n"
       "  | ^^^^^^^^\n"
       "unknown field `Password`, expected one of `bearer_token`, `bearer_token_env`, `basic_auth`\n"},
      // Syntax errors too, and the lines of a multi-line secret.
      {"[admin.auth]\nbearer_token = \"tok\" junk\n",
       "TOML parse error at line 2, column 22\n"
       "  |\n"
       "2 | bearer_token = **** junk\n"
       "  |                     ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'j'\n"},
      {"[admin.auth]\nbearer_token = \"\"\"\nsecret-token\"\"\" bad\n",
       "TOML parse error at line 3, column 17\n"
       "  |\n"
       "3 | **** bad\n"
       "  |      ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'b'\n"},
      // In the array form a secret is known by its place.
      {kListener + "auth = [\"password\", 5, \"hunter2\", \"ENV\"]\n",
       "TOML parse error at line 5, column 21\n"
       "  |\n"
       "5 | auth = [\"password\", 5, ****, ****]\n"
       "  |                     ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"listeners = [[\"a\", \"b\", [\"http\"], true, \"x\", [\"password\", \"u\", \"hunter2\", \"ENV\"]]]\n",
       "TOML parse error at line 1, column 41\n"
       "  |\n"
       "1 | listeners = [[\"a\", \"b\", [\"http\"], true, \"x\", [\"password\", \"u\", ****, ****]]]\n"
       "  |                                         ^^^\n"
       "invalid type: string \"x\", expected u32\n"},
      {"[[reverse_clients]]\nid = \"c\"\nserver_addr = \"a\"\nauth_password = \"pw\"\nsecret = 1\n",
       "TOML parse error at line 5, column 1\n"
       "  |\n"
       "5 | secret = ****\n"
       "  | ^^^^^^\n"
       "unknown field `secret`, expected one of `id`, `server_addr`, `server_uri`, `auth_username`, "
       "`auth_password`, `auth_password_env`, `reconnect_initial`, `reconnect_max`, `heartbeat_interval`, "
       "`parallel_connections`, `default_target_host`, `default_target_port`, `kestal_compat`, `tls`\n"},
  });
}

TEST(ConfigReaderRendering, UriCredentialsAndMistypedSecretKeysAreMasked) {
  const std::string u = "[[upstreams]]\nid = \"u\"\n";
  run_rendered({
      // A syntax error on the line of a URI with user information.
      {u + "uri = \"socks5://alice:hunter2@1.2.3.4:1080\" x\n",
       "TOML parse error at line 3, column 45\n"
       "  |\n"
       "3 | uri = \"socks5://****@1.2.3.4:1080\" x\n"
       "  |                                    ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      // In an array, each hop of a chain, a bracketed host.
      {u + "uri = [\"socks5://alice:hunter2@1.2.3.4:1080\", \"http://bob:pw@[::1]:8080\"]\n",
       "TOML parse error at line 3, column 7\n"
       "  |\n"
       "3 | uri = [\"socks5://****@1.2.3.4:1080\", \"http://****@[::1]:8080\"]\n"
       "  |       ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: sequence, expected a string\n"},
      {u + "uri = \"socks5://a:b@h:1__http://c:d@h2:2\" x\n",
       "TOML parse error at line 3, column 43\n"
       "  |\n"
       "3 | uri = \"socks5://****@h:1__http://****@h2:2\" x\n"
       "  |                                             ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      // A fragment (a ShadowsocksR hop's prefix), to the end of its hop.
      {u + "uri = \"ssr://h:1/,origin#hunter2__http://c:d@h2:2\" x\n",
       "TOML parse error at line 3, column 52\n"
       "  |\n"
       "3 | uri = \"ssr://h:1/,origin#****__http://****@h2:2\" x\n"
       "  |                                                  ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      {u + "uri = \"ssr://h:1#pre@fix\" x\n",
       "TOML parse error at line 3, column 27\n"
       "  |\n"
       "3 | uri = \"ssr://****\" x\n"
       "  |                    ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      // An escaped quote and an '@' inside the password.
      {u + "uri = \"socks5://alice:pa\\\"s@s@h:1\" x\n",
       "TOML parse error at line 3, column 36\n"
       "  |\n"
       "3 | uri = \"socks5://****@h:1\" x\n"
       "  |                           ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      // The message quotes the value: masked there too.
      {kListener + "connection_limit = \"socks5://alice:hunter2@h:1\"\n",
       "TOML parse error at line 5, column 20\n"
       "  |\n"
       "5 | connection_limit = \"socks5://****@h:1\"\n"
       "  |                    ^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: string \"socks5://****@h:1\", expected u32\n"},
      // Unknown keys that look like secrets: misspelt, or named like one.
      {kListener + "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npasword = \"hunter2\"\n",
       "TOML parse error at line 8, column 1\n"
       "  |\n"
       "8 | pasword = ****\n"
       "  | ^^^^^^^\n"
       "unknown field `pasword`, expected one of `type`, `username`, `password`, `password_env`\n"},
      {"[process]\napi_token = \"hunter2\"\n", "", true},
      {"[process]\nMyKey = \"hunter2\"\n", "", true},
      {"[process]\nsecret_word = \"hunter2\"\n", "", true},
      // Known keys that name no secret stay readable.
      {kListener + "tls = { cert = \"c.pem\", key = \"k.pem\", alpn = 5 }\n",
       "TOML parse error at line 5, column 47\n"
       "  |\n"
       "5 | tls = { cert = \"c.pem\", key = \"k.pem\", alpn = 5 }\n"
       "  |                                               ^\n"
       "invalid type: integer `5`, expected a sequence\n"},
  });
}

TEST(ConfigReaderRendering, ByteOrderMark) {
  const std::string text = "\xEF\xBB\xBFversion = \"x\"\n";
  // The loaders drop the mark: positions count from after it.
  auto l = read_config_for_loader(text);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text,
            "failed to parse TOML: TOML parse error at line 1, column 11\n"
            "  |\n"
            "1 | version = \"x\"\n"
            "  |           ^^^\n"
            "invalid type: string \"x\", expected u32\n");
  // The route explainer hands the mark to the parser, which skips it; the
  // excerpt shows the line as written and counts the mark as a character.
  auto e = read_config_for_route_explain(text);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text,
            "failed to parse TOML: TOML parse error at line 1, column 12\n"
            "  |\n"
            "1 | \xEF\xBB\xBFversion = \"x\"\n"
            "  |            ^^^\n"
            "invalid type: string \"x\", expected u32\n");
  ASSERT_TRUE(read_config_for_embedding("\xEF\xBB\xBFversion = 1\n").has_value());
  ASSERT_TRUE(read_config_for_route_explain("\xEF\xBB\xBFversion = 1\n").has_value());
  // Only a whole mark is dropped.
  ASSERT_FALSE(read_config_for_loader("\xEF\xBBversion = 1\n").has_value());
}

// ---- deep nesting ends in an error, never in a crash

TEST(ConfigReaderLimits, DeepNestingIsRefused) {
  const std::string too_deep = "document nested too deeply: more than 128 levels of tables and arrays";
  std::string header = "[";
  for (int i = 0; i < 200000; ++i) header += i ? ".a" : "a";
  header += "]\n";
  std::string arrays = "rules_file = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string dotted = "admin";
  for (int i = 0; i < 100000; ++i) dotted += ".x";
  dotted += " = 1\n";
  std::string inline_tables = "[[rules]]\nid = \"r\"\nmatch = ";
  for (int i = 0; i < 5000; ++i) inline_tables += "{ not = ";
  inline_tables += "{}";
  for (int i = 0; i < 5000; ++i) inline_tables += " }";
  inline_tables += "\n";
  std::string nots = "[[rules]]\nid = \"r\"\n[rules.match";
  for (int i = 0; i < 3000; ++i) nots += ".not";
  nots += "]\nlistener = \"l\"\n";
  for (const std::string* text : {&header, &arrays, &dotted, &inline_tables, &nots}) {
    auto r = read_config_for_route_explain(*text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.message, too_deep);
    ASSERT_TRUE(r.error().error.span.has_value());
  }
}

// The one parse every caller of the TOML parser goes through.
TEST(ConfigReaderLimits, DocumentParseChecksTheNestingFirst) {
  std::string path = "a";
  for (int i = 1; i < 100000; ++i) path += ".a";
  const std::string cases[] = {
      "x = 1\n" + path + " = 1\n",
      "[" + path + "]\n",
      "[[" + path + "]]\n",
      "k = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
      "k = " +
          [] {
            std::string t;
            for (int i = 0; i < 5000; ++i) t += "{ a = ";
            return t + "1" + std::string(5000, '}');
          }() +
          "\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 12));
    auto doc = corvane::config::parse_toml_document(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().description, "document nested too deeply: more than 128 levels of tables and arrays");
    // Where the nesting passed the limit, near the start, and the same place
    // as a line and column.
    const std::size_t at = doc.error().offset;
    EXPECT_LT(at, 1000u);
    const std::size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
    const bool second_line = nl != std::string::npos && nl < at;
    EXPECT_EQ(doc.error().position.line, second_line ? 2u : 1u);
    EXPECT_EQ(doc.error().position.column, second_line ? at - nl : at + 1);
  }
  // At the limit the parser runs, and its own errors come back with their place.
  std::string deep_ok = "a";
  for (std::size_t i = 1; i < corvane::config::detail::kMaxNesting; ++i) deep_ok += ".a";
  EXPECT_TRUE(corvane::config::parse_toml_document(deep_ok + " = 1\n").has_value());
  auto bad = corvane::config::parse_toml_document("\"\xC3\xA4\" = 1\nx = \"\xC3\xA4\xC3\xA4\" junk\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().position.line, 2u);
  EXPECT_EQ(bad.error().position.column, 10u);  // characters, not bytes
  EXPECT_EQ(bad.error().offset, 20u);
}

TEST(ConfigReaderLimits, ModeratelyNestedExpressionsRead) {
  std::string text = "[[rules]]\nid = \"r\"\nmatch = ";
  for (int i = 0; i < 100; ++i) text += "{ not = ";
  text += "{ listener = \"l\" }";
  for (int i = 0; i < 100; ++i) text += " }";
  text += "\n";
  auto r = read_config_for_embedding(text);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const MatchExprConfig* m = &*(*r->rules)[0].match;
  int depth = 0;
  while (m->is_composite()) {
    m = m->composite().not_.get();
    ++depth;
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(m->leaf().listener, "l");
}

}  // namespace

// ---- the root record's array form, which no text can reach (the root of a
// document is a table), read from a parsed array

namespace {

std::expected<ConfigFile, ReadError> read_root_item(const std::string& text) {
  const auto scan = corvane::config::detail::scan_toml(text);
  const corvane::config::detail::SourceIndex index(text);
  const toml::table doc = toml::parse(text);
  corvane::config::detail::Ctx ctx(index, scan);
  ConfigFile out;
  auto st = corvane::config::detail::deserialize_config_file(ctx, *doc.get("root"), out);
  if (!st) return std::unexpected(st.error());
  return out;
}

TEST(ConfigReader, RootArrayFormMayLeaveOffTheReverseTunnelLists) {
  const std::string ten = "root = [1, {}, {}, [], [], [], [], \"r.txt\", {}, {}";
  auto r = read_root_item(ten + "]\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(describe(*r),
            "{version: 1, process: {}, timeouts: {}, listeners: [], upstreams: [], upstream_groups: [], rules: [], "
            "rules_file: \"r.txt\", routing: {}, admin: {}}");
  auto twelve = read_root_item(ten + ", [], []]\n");
  ASSERT_TRUE(twelve.has_value());
  EXPECT_TRUE(twelve->reverse_servers && twelve->reverse_clients);
  auto nine = read_root_item("root = [1, {}, {}, [], [], [], [], \"r.txt\", {}]\n");
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error().message, "invalid length 9, expected struct ConfigFile with 12 elements");
  auto scalar = read_root_item("root = 5\n");
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().message, "invalid type: integer `5`, expected struct ConfigFile");
}

}  // namespace
