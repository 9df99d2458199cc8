#include "kestal/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane::kestal;

namespace {

// The fields of a parsed URI that differ from an empty record, in a fixed
// order, so one table line states the whole expected record.
std::string describe(const KestalUri& u) {
  std::string s = "scheme=" + u.scheme;
  auto list = [&s](const char* name, const std::vector<std::string>& v) {
    if (v.empty()) return;
    s += std::string(" ") + name + "=[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    s += "]";
  };
  auto opt = [&s](const char* name, const std::optional<std::string>& v) {
    if (v) s += std::string(" ") + name + "='" + *v + "'";
  };
  if (u.protocols.size() > 1) list("protocols", u.protocols);
  list("mods", u.modifiers);
  if (u.tls) s += " tls";
  if (u.ssl) s += " ssl";
  if (u.inbound) s += " in=" + std::to_string(u.backward_num);
  opt("target", u.fixed_target);
  opt("user", u.username);
  opt("pw", u.password);
  if (!u.host.empty()) s += " host=" + u.host;
  s += " port=" + std::to_string(u.port);
  opt("unix", u.unix_path);
  opt("bind", u.local_bind);
  for (const auto& p : u.plugins) s += " plugin=" + p.name + (p.value ? "=" + *p.value : "");
  opt("rule", u.rule);
  opt("rules_file", u.rules_file);
  opt("query", u.extra_query);
  opt("frag", u.fragment);
  return s;
}

struct UriCase {
  std::string input;
  std::string expected;  // describe() on success, format_compat_error() on failure
};

TEST(KestalUri, ParsesEveryForm) {
  const std::vector<UriCase> cases = {
      // Default ports and schemes.
      {"http://h", "scheme=http host=h port=8080"},
      {"ssh://h", "scheme=ssh host=h port=22"},
      {"direct://h", "scheme=direct host=h port=0"},
      {"socks5://h:1080", "scheme=socks5 host=h port=1080"},
      {"https://h", "scheme=https host=h port=8080"},
      {"http://:8080", "scheme=http port=8080"},
      {"http://", "scheme=http port=0"},
      {"http+socks5://h", "scheme=http+socks5 protocols=[http,socks5] host=h port=8080"},
      // Modifiers.
      {"http+tls://h:1", "scheme=http mods=[tls] tls host=h port=1"},
      {"http+secure://h:1", "scheme=http mods=[secure] tls ssl host=h port=1"},
      {"http+ssl://h:1", "scheme=http mods=[ssl] tls ssl host=h port=1"},
      {"wss://h:1", "scheme=wss tls host=h port=1"},
      {"socks5+in+in://h:1", "scheme=socks5 mods=[in,in] in=2 host=h port=1"},
      {"in+socks5://h:1", "scheme=socks5 mods=[in] in=1 host=h port=1"},
      // Every accepted word that is not native.
      {"bind://:9000", "scheme=bind port=9000"},
      {"backward://h:1", "scheme=backward host=h port=1"},
      {"echo://:7", "scheme=echo port=7"},
      {"h3://h:1", "scheme=h3 host=h port=1"},
      {"listen://:1", "scheme=listen port=1"},
      {"rebind://:1", "scheme=rebind port=1"},
      {"redir://:1", "scheme=redir port=1"},
      {"httponly+socks4+socks4a+ss+shadowsocks+ssr+trojan+h2+quic+ws+raw+tunnel://h:1",
       "scheme=httponly+socks4+socks4a+ss+shadowsocks+ssr+trojan+h2+quic+ws+raw+tunnel "
       "protocols=[httponly,socks4,socks4a,ss,shadowsocks,ssr,trojan,h2,quic,ws,raw,tunnel] host=h port=1"},
      // Fixed targets.
      {"ws{t:80}://:8080", "scheme=ws target='t:80' port=8080"},
      {"ws://{t:80}", "scheme=ws target='t:80' host=t port=80"},
      {"ws{t:80}+tls://:1", "scheme=ws mods=[tls] tls target='t:80' port=1"},
      {"tunnel{[::1]:53}://:1", "scheme=tunnel target='[::1]:53' port=1"},
      // IPv6.
      {"http://[::1]:8080", "scheme=http host=::1 port=8080"},
      // Credentials.
      {"http://u:p@h:1", "scheme=http user='u' pw='p' host=h port=1"},
      {"http://u:p@ss@h:1", "scheme=http user='u' pw='p@ss' host=h port=1"},
      {"http://secret@h:1", "scheme=http user='' pw='secret' host=h port=1"},
      {"http://u:a:b@h:1", "scheme=http user='u' pw='a:b' host=h port=1"},
      {"http://@h:1", "scheme=http user='' pw='' host=h port=1"},
      {"http://h:1#u:p", "scheme=http user='u' pw='p' host=h port=1 frag='u:p'"},
      {"http://a:b@h:1#u:p", "scheme=http user='a' pw='b' host=h port=1 frag='u:p'"},
      {"http://h:1#", "scheme=http host=h port=1 frag=''"},
      {"ssh://u::/home/u/.ssh/id@h", "scheme=ssh user='u' pw=':/home/u/.ssh/id' host=h port=22"},
      // Only the first hop, or the part before ';', is parsed.
      {"http://h:1;socks5://x:2", "scheme=http host=h port=1"},
      {"http://h:1__socks5://x:2", "scheme=http host=h port=1"},
      // Paths: local bind and plugins.
      {"ssr://h:1/@0.0.0.0,origin,tls1.2_ticket_auth",
       "scheme=ssr host=h port=1 bind='0.0.0.0' plugin=origin plugin=tls1.2_ticket_auth"},
      {"ssr://h:1/origin", "scheme=ssr host=h port=1 plugin=origin"},
      {"ssr://h:1/@0.0.0.0", "scheme=ssr host=h port=1 bind='0.0.0.0'"},
      {"ssr://h:1/x/@::1,plain", "scheme=ssr host=h port=1 bind='::1' plugin=plain"},
      {"http://h:1/", "scheme=http host=h port=1"},
      {"ssr://h:1/origin=x,,plain", "scheme=ssr host=h port=1 plugin=origin=x plugin=plain"},
      {"ssr://h:1/http_simple=,verify_simple,verify_deflate",
       "scheme=ssr host=h port=1 plugin=http_simple= plugin=verify_simple plugin=verify_deflate"},
      // Queries.
      {"http://h:1?rule=a&rule=b", "scheme=http host=h port=1 rule='b'"},
      {"http://h:1?rule=", "scheme=http host=h port=1 query='rule='"},
      {"http://h:1?x=1&y", "scheme=http host=h port=1 query='x=1&y'"},
      {"http://h:1?rule=a&x=1", "scheme=http host=h port=1 rule='a'"},
      {"http://h:1?rules_file=/r.txt", "scheme=http host=h port=1 rules_file='/r.txt'"},
      {"http://h:1?rule=a#u:p", "scheme=http user='u' pw='p' host=h port=1 rule='a' frag='u:p'"},
      // Unix sockets.
      {"unix:///tmp/s.sock", "scheme=unix port=0 unix='/tmp/s.sock'"},
      {"unix://tmp/s.sock", "scheme=unix port=0 unix='/tmp/s.sock'"},
      {"unix:///tmp/a@b,c:{d", "scheme=unix port=0 unix='/tmp/a@b,c:{d'"},
      {"unix+in:///tmp/s", "scheme=unix mods=[in] in=1 port=0 unix='/tmp/s'"},
      {"unix:///tmp/s?rule=r#u:p", "scheme=unix port=0 unix='/tmp/s' rule='r' frag='u:p'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_kestal_uri(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << format_compat_error(parsed.error());
    EXPECT_EQ(describe(*parsed), c.expected) << c.input;
    EXPECT_EQ(parsed->text, c.input);
  }
}

TEST(KestalUri, RefusesWithTheTextOfTheFirstFault) {
  const std::string plugins = "plain, origin, http_simple, tls1.2_ticket_auth, verify_simple, verify_deflate";
  const std::vector<UriCase> cases = {
      {"h:1", "invalid URI: missing scheme in URI: h:1"},
      {"tls://h:1", "invalid URI: URI scheme has no protocol"},
      {"in://h:1", "invalid URI: URI scheme has no protocol"},
      {"http++socks5://h:1", "invalid URI: empty protocol or modifier in scheme"},
      {"+http://h:1", "invalid URI: empty protocol or modifier in scheme"},
      {"http+://h:1", "invalid URI: empty protocol or modifier in scheme"},
      {"://h:1", "invalid URI: empty protocol or modifier in scheme"},
      {"HTTP://h:1", "unsupported protocol: HTTP"},
      {"foo://h:1", "unsupported protocol: foo"},
      {"http+foo+bar://h:1", "unsupported protocol: foo"},
      {"socks5{a:1}://:1", "invalid URI: fixed target is not supported on 'socks5'"},
      {"ws{a:1}+h2{b:2}://:1", "invalid URI: URI contains more than one fixed-target protocol token"},
      {"ws{a}://:1", "invalid URI: fixed target must contain a non-empty host and port"},
      {"ws{:1}://:1", "invalid URI: fixed target must contain a non-empty host and port"},
      {"ws{}://:1", "invalid URI: fixed-target protocol token has an empty or malformed target"},
      {"ws{a:1}x://:1", "invalid URI: malformed fixed-target protocol token"},
      {"{a:1}://:1", "invalid URI: malformed fixed-target protocol token"},
      {"ws{a{b}}://:1", "invalid URI: nested fixed-target braces are not valid"},
      {"ws}://:1", "invalid URI: unmatched fixed-target brace"},
      {"ws{a:1://:1", "invalid URI: unterminated fixed-target brace"},
      {"ws{a:1}://{b:2}", "invalid URI: fixed target is specified both in the protocol and endpoint"},
      {"ws://{}", "invalid URI: fixed target braces are malformed or empty"},
      {"ws://{a:1", "invalid URI: fixed target braces are malformed or empty"},
      {"ws://x}", "invalid URI: fixed target braces are malformed"},
      {"ws{h:1?x}://:1", "invalid URI: invalid port '1?x': invalid digit found in string"},
      {"ws{a:b:c}://:1",
       "invalid URI: endpoint 'a:b:c' contains multiple ':' separators; use [ipv6]:port form for IPv6 "
       "literals"},
      {"http://[::1]", "invalid URI: expected ':' after IPv6 bracket"},
      {"http://[::1:80", "invalid URI: unterminated IPv6 bracket"},
      {"http://a:b:c",
       "invalid URI: endpoint 'a:b:c' contains multiple ':' separators; use [ipv6]:port form for IPv6 "
       "literals"},
      {"http://h:", "invalid URI: empty port"},
      {"http://h:70000", "invalid URI: invalid port '70000': number too large to fit in target type"},
      {"http://h:1/index", "invalid URI: unknown kestal plugin 'index'; existing plugins: " + plugins},
      {"ssr://h:1/origin,Plain", "invalid URI: unknown kestal plugin 'Plain'; existing plugins: " + plugins},
      {"unix+http:///tmp/s", "invalid URI: unknown kestal plugin 'tmp/s'; existing plugins: " + plugins},
      {"unix://", "invalid URI: unix:// URI requires a path (e.g. unix:///tmp/socket)"},
      {"http://[::1:1__socks5://b:2", "invalid URI: chain URI has unmatched '[': http://[::1:1__socks5://b:2"},
      {"http://a]:1__x", "invalid URI: chain URI has unmatched ']': http://a]:1__x"},
      // Credentials in the quoted input are masked.
      {"user:secret@h:1", "invalid URI: missing scheme in URI: ****@h:1"},
      {"h:1#user:secret", "invalid URI: missing scheme in URI: h:1#****"},
      {"user:secret@http://h:1", "unsupported protocol: ****@http"},
      // A '/' in a password cuts the credentials short: no quoted piece is shown.
      {"http://user:sec/ret@h:1", "invalid URI: invalid port '****': invalid digit found in string"},
      {"http://user:a:b/c@h:1",
       "invalid URI: endpoint '****' contains multiple ':' separators; use [ipv6]:port form for IPv6 literals"},
      {"http://us/er:secret@h:1", "invalid URI: unknown kestal plugin '****'; existing plugins: " + plugins},
      {"http://h:1//pass@h:1", "invalid URI: unknown kestal plugin '****'; existing plugins: " + plugins},
      {"ssr://h:1/@0.0.0.0,bogus", "invalid URI: unknown kestal plugin 'bogus'; existing plugins: " + plugins},
  };
  for (const auto& c : cases) {
    auto parsed = parse_kestal_uri(c.input);
    ASSERT_FALSE(parsed) << c.input << " parsed as " << describe(*parsed);
    EXPECT_EQ(format_compat_error(parsed.error()), c.expected) << c.input;
  }
}

TEST(KestalUri, DefaultPortsAndEndpointText) {
  EXPECT_EQ(default_port_for_scheme("direct"), std::nullopt);
  EXPECT_EQ(default_port_for_scheme("unix"), std::nullopt);
  EXPECT_EQ(default_port_for_scheme("ssh"), 22);
  for (const char* s : {"http", "https", "socks5", "ss", "http+socks5", "ssh+http", ""}) {
    EXPECT_EQ(default_port_for_scheme(s), 8080) << s;
  }
  EXPECT_EQ(format_uri_endpoint(*parse_kestal_uri("http://[::1]:8080")), "[::1]:8080");
  EXPECT_EQ(format_uri_endpoint(*parse_kestal_uri("http://")), ":0");
  EXPECT_EQ(format_uri_endpoint(*parse_kestal_uri("http://h")), "h:8080");
}

struct ChainCase {
  std::string input;
  std::vector<std::string> hops;  // each hop's own text on success
  std::string error;              // format_compat_error() on failure
};

TEST(KestalChain, SplitsAtDoubleUnderscoresOutsideBrackets) {
  const std::vector<ChainCase> cases = {
      {"http://a:1__socks5://b:2", {"http://a:1", "socks5://b:2"}, ""},
      {"http://a:1", {"http://a:1"}, ""},
      {"http://[::1]:1__socks5://b:2", {"http://[::1]:1", "socks5://b:2"}, ""},
      {"ws{a__b:1}://:1__socks5://b:2", {"ws{a__b:1}://:1", "socks5://b:2"}, ""},
      {"http://u:p@a:1__http://b:2#x:y", {"http://u:p@a:1", "http://b:2#x:y"}, ""},
      {"http://a:1___socks5://b:2", {}, "unsupported protocol: _socks5"},
      {"http://a:1;socks5://b:2",
       {},
       "invalid URI: semicolon and comma are not chain separators in kestal; use '__' (double "
       "underscore) to separate hops: http://a:1;socks5://b:2"},
      {"http://a:1,socks5://b:2",
       {},
       "invalid URI: endpoint 'a:1,socks5:' contains multiple ':' separators; use [ipv6]:port form "
       "for IPv6 literals"},
      {"__http://a:1", {}, "invalid URI: chain URI has leading or trailing '__' separator: __http://a:1"},
      {"http://a:1__", {}, "invalid URI: chain URI has leading or trailing '__' separator: http://a:1__"},
      {"____", {}, "invalid URI: chain URI has leading or trailing '__' separator: ____"},
      {"http://a:1____socks5://b:2",
       {},
       "invalid URI: chain URI has doubled '____' separator: http://a:1____socks5://b:2"},
      {"", {}, "invalid URI: chain URI has empty hop segment: "},
      {"http://[::1:1__socks5://b:2", {}, "invalid URI: chain URI has unmatched '[': http://[::1:1__socks5://b:2"},
      {"http://a]:1", {}, "invalid URI: chain URI has unmatched ']': http://a]:1"},
      {"ws{a:1://:1__x", {}, "invalid URI: chain URI has unmatched '{': ws{a:1://:1__x"},
      {"ws}://:1", {}, "invalid URI: chain URI has unmatched '}': ws}://:1"},
      {"http://a:1__b:2", {}, "invalid URI: missing scheme in URI: b:2"},
      // A quoted chain never shows credentials, in userinfo or fragment.
      {"http://u:secret@a:1;socks5://v:hidden@b:2",
       {},
       "invalid URI: semicolon and comma are not chain separators in kestal; use '__' (double "
       "underscore) to separate hops: http://****@a:1;socks5://****@b:2"},
      {"http://a:1#u:secret__", {}, "invalid URI: chain URI has leading or trailing '__' separator: http://a:1#****__"},
      {"http://u:secret@[::1:1__x", {}, "invalid URI: chain URI has unmatched '[': http://****@[::1:1__x"},
  };
  for (const auto& c : cases) {
    auto chain = split_kestal_chain(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(chain) << c.input;
      EXPECT_EQ(format_compat_error(chain.error()), c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(chain) << c.input << ": " << format_compat_error(chain.error());
    EXPECT_EQ(chain->text, c.input);
    ASSERT_EQ(chain->hops.size(), c.hops.size()) << c.input;
    for (std::size_t i = 0; i < c.hops.size(); ++i) EXPECT_EQ(chain->hops[i].text, c.hops[i]);
  }
}

TEST(KestalChain, SplitsHopsLikeTheNativeSplitter) {
  auto hops = split_kestal_hops("a___b");
  ASSERT_TRUE(hops);
  EXPECT_EQ(*hops, (std::vector<std::string_view>{"a", "_b"}));
  hops = split_kestal_hops("");
  ASSERT_TRUE(hops);
  EXPECT_EQ(*hops, (std::vector<std::string_view>{""}));
  hops = split_kestal_hops("[a__b]__{c__d}");
  ASSERT_TRUE(hops);
  EXPECT_EQ(*hops, (std::vector<std::string_view>{"[a__b]", "{c__d}"}));
}

TEST(KestalRedaction, ShowsNoCredentialFragmentOrPluginValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h", "http://h:8080"},
      {"http://", "http://:0"},
      {"ws{t:80}://:8080", "ws://{t:80}"},
      {"ws://{t:80}", "ws://{t:80}"},
      {"socks5+in+in://h:1", "socks5+in+in://h:1"},
      {"in+socks5://h:1", "socks5+in://h:1"},
      {"http+secure://h:1", "http+tls+ssl://h:1"},
      {"http+ssl+tls://h:1", "http+tls+ssl://h:1"},
      {"wss+tls://h:1", "wss://h:1"},
      {"socks5+tls://u:p@h:1080?rule=r1", "socks5+tls://****:****@h:1080?rule=r1"},
      {"ss://u:p@[::1]:8388", "ss://****:****@[::1]:8388"},
      {"ssr://u:p@h:1/@1.2.3.4,origin=x,plain", "ssr://****:****@h:1/@1.2.3.4,origin,plain"},
      {"ssr://u:p@h:1/origin", "ssr://****:****@h:1,origin"},
      {"http://h:1#u:p", "http://****:****@h:1"},
      {"http://secret@h:1", "http://****:****@h:1"},
      {"http://h:1?rules_file=/r.txt", "http://h:1?rules_file=/r.txt"},
      {"http://h:1?x=1&y", "http://h:1?x=1&y"},
      {"unix:///tmp/s.sock", "unix:///tmp/****"},
      {"unix:///", "unix:///****"},
      {"unix:///tmp/s#u:p", "unix:///tmp/****"},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = parse_kestal_uri(input);
    ASSERT_TRUE(parsed) << input;
    EXPECT_EQ(format_redacted_uri(*parsed), expected) << input;
  }
  auto chain = split_kestal_chain("http://u:p@a:1__socks5://b:2");
  ASSERT_TRUE(chain);
  EXPECT_EQ(redact_kestal_chain(*chain), "http://****:****@a:1__socks5://b:2");
}

TEST(KestalRedaction, MasksRawInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"-x", "-x"},
      {"u:p@h:1", "****@h:1"},
      {"http://u:p@h:1", "http://****@h:1"},
      {"http://us:p#ss@h:1", "http://****@h:1"},
      {"http://h:1#u:p", "http://h:1#****"},
      {"http://h:1#", "http://h:1#"},
      {"http://u:p@[h:1__socks5://v:q@b:2;x#y", "http://****@[h:1__socks5://****@b:2;x#****"},
      {"u:p@http://h", "****@http://h"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_kestal_input(input), expected) << input;
}

TEST(KestalChain, ListsHopsThatCannotRunOutbound) {
  auto chain = split_kestal_chain("http://a:1__direct://__ssh://c:22__http+direct://d:1");
  ASSERT_TRUE(chain);
  using Entry = std::pair<std::size_t, std::string>;
  EXPECT_EQ(unsupported_hops(*chain), (std::vector<Entry>{{1, "direct"}, {2, "ssh"}}));
  chain = split_kestal_chain("redir://:1");
  ASSERT_TRUE(chain);
  EXPECT_EQ(unsupported_hops(*chain), (std::vector<Entry>{{0, "redir"}}));
}

TEST(KestalError, DisplayTexts) {
  EXPECT_EQ(format_compat_error(CompatError::unsupported_feature("whatever it says", "legacy-cipher")),
            "unsupported feature: legacy-cipher");
  EXPECT_EQ(format_compat_error(CompatError::invalid_uri("URI scheme has no protocol")),
            "invalid URI: URI scheme has no protocol");
  EXPECT_EQ(format_compat_error(CompatError::unsupported_protocol("foo")), "unsupported protocol: foo");
  EXPECT_EQ(format_compat_error(CompatError::invalid_args("x")), "invalid kestal arguments: x");
  EXPECT_EQ(format_compat_error(CompatError::config_validation("x")), "config validation failed: x");
  EXPECT_EQ(format_compat_error(CompatError::missing_argument("-l requires a value")),
            "missing required argument: -l requires a value");
}

}  // namespace
