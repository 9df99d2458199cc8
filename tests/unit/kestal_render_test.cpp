#include "kestal/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane::kestal;
using corvane::core::ChainHop;

namespace {

KestalUri uri(const std::string& text) {
  auto parsed = parse_kestal_uri(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : format_compat_error(parsed.error()));
  return parsed ? *parsed : KestalUri{};
}

std::string describe(const ChainHop& h) {
  std::string s = corvane::core::join_protocol_names(h.protocols);
  if (h.tls) s += " tls";
  if (h.credentials) s += " user='" + h.credentials->user + "' pw='" + h.credentials->password.expose() + "'";
  s += " " + h.host + ":" + std::to_string(h.port);
  if (h.rule) s += " rule='" + *h.rule + "'";
  if (h.insecure) s += " insecure";
  if (h.local_bind) s += " bind=" + *h.local_bind;
  for (const auto& p : h.ssr_plugins) s += " plugin=" + p;
  if (h.ssr_auth_prefix) s += " prefix='" + *h.ssr_auth_prefix + "'";
  return s;
}

struct RenderCase {
  std::string kestal;
  std::string native;  // render_native_hop_uri
  std::string hop;     // describe() of the native parse; empty: not parsed here
};

// Every rendered text parses back, through the native parser, to the hop
// the kestal URI describes.
TEST(NativeRender, HopsRoundTripThroughTheNativeParser) {
  const std::vector<RenderCase> cases = {
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", "Socks5 127.0.0.1:1080"},
      {"https://192.0.2.1:8443", "http+tls://192.0.2.1:8443", "Http tls 192.0.2.1:8443"},
      {"socks4a://h:1", "socks4://h:1", "Socks4 h:1"},
      {"socks4a+tls://h:1", "socks4+tls://h:1", "Socks4 tls h:1"},
      {"wss://h:1", "ws+tls://h:1", "WebSocket tls h:1"},
      {"h2://h:1", "h2+tls://h:1", "Http2 tls h:1"},
      {"http+secure://h:1", "http+tls://h:1", "Http tls h:1"},
      {"http+socks5://h:1", "http+socks5://h:1", "Http+Socks5 h:1"},
      {"http://[::1]:8080", "http://[::1]:8080", "Http ::1:8080"},
      {"http://h", "http://h:8080", "Http h:8080"},
      {"ws://{t:80}", "ws://t:80", "WebSocket t:80"},
      {"ws{t:80}://h:1", "ws://t:80", "WebSocket t:80"},
      // Credentials: every structural byte encoded, '_' included.
      {"http://us_er:p@ss:w rd@h:1", "http://us%5Fer:p%40ss%3Aw%20rd@h:1", "Http user='us_er' pw='p@ss:w rd' h:1"},
      {"http://u:[p#w]@h:1", "http://u:%5Bp%23w%5D@h:1", "Http user='u' pw='[p#w]' h:1"},
      {"http://u:[a__b/c?d&e]@h:1", "http://u:%5Ba%5F%5Fb%2Fc%3Fd%26e%5D@h:1", "Http user='u' pw='[a__b/c?d&e]' h:1"},
      {"http://secret@h:1", "http://secret@h:1", "Http user='' pw='secret' h:1"},
      {"http://:pw@h:1", "http://pw@h:1", "Http user='' pw='pw' h:1"},
      {"http://u:@h:1", "http://u:@h:1", "Http user='u' pw='' h:1"},
      {"http://@h:1", "http://@h:1", "Http user='' pw='' h:1"},
      {"http://h:1#u:p%", "http://u:p%25@h:1", "Http user='u' pw='p%' h:1"},
      {"trojan://pw\xC3\xA9@h:443", "trojan://pw%C3%A9@h:443", "Trojan user='' pw='pw\xC3\xA9' h:443"},
      // Plugins, rules, QUIC.
      {"ssr://m:pw@h:1/origin,plain", "ssr://m:pw@h:1/,origin,plain",
       "ShadowsocksR user='m' pw='pw' h:1 plugin=origin plugin=plain"},
      {"ssr://h:1/origin=x", "ssr://h:1/,origin", "ShadowsocksR h:1 plugin=origin"},
      {"h3://h:1?rule=r1", "h3://h:1?rule=r1&insecure=true", "Http3 h:1 rule='r1' insecure"},
      {"h3://h:1", "h3://h:1?insecure=true", "Http3 h:1 insecure"},
      {"quic+http://h:1", "quic+http://h:1?insecure=true", "Quic+Http h:1 insecure"},
      {"http://h:1?rule=^a.*\\.com$", "http://h:1?rule=^a.*\\.com$", "Http h:1 rule='^a.*\\.com$'"},
      {"http://h:1?rule=a@b:c/d_e%f[g{h}", "http://h:1?rule=a%40b%3Ac%2Fd%5Fe%25f%5Bg%7Bh%7D",
       "Http h:1 rule='a@b:c/d_e%f[g{h}'"},
      {"http://u:p@h:1?rule=x@y", "http://u:p@h:1?rule=x%40y", "Http user='u' pw='p' h:1 rule='x@y'"},
      // Local binds are written as ip:0, the connector's form.
      {"ssr://h:1/@127.0.0.1", "ssr://h:1@127.0.0.1:0", "ShadowsocksR h:1 bind=127.0.0.1:0"},
      {"ssr://u:p@h:1/@::1,origin", "ssr://u:p@h:1/,origin@[::1]:0",
       "ShadowsocksR user='u' pw='p' h:1 bind=[::1]:0 plugin=origin"},
      {"http://h:1/@10.0.0.1?rule=r", "http://h:1?rule=r@10.0.0.1:0", "Http h:1 rule='r' bind=10.0.0.1:0"},
      // Fragments: kept, except after ssh and when they held the credentials.
      {"http://u:p@h:1#frag", "http://u:p@h:1#frag", "Http user='u' pw='p' h:1"},
      {"http://h:1#", "http://h:1#", "Http h:1"},
      {"http://u:p@h:1#[x", "http://u:p@h:1#%5Bx", "Http user='u' pw='p' h:1"},
      {"http://u:p@h:1#a@b", "http://u:p@h:1#a%40b", "Http user='u' pw='p' h:1"},
      {"http://h:1#user:secret", "http://user:secret@h:1", "Http user='user' pw='secret' h:1"},
      {"ssh://u:p@h:22#frag", "ssh://u:p@h:22", "Ssh user='u' pw='p' h:22"},
      // A ShadowsocksR hop's fragment is its prefix, not credentials.
      {"ssr://h:1/origin#pre:fix@x%", "ssr://h:1/,origin#pre%3Afix%40x%25",
       "ShadowsocksR h:1 plugin=origin prefix='pre:fix@x%'"},
      {"ssr://h:1#pfx", "ssr://h:1#pfx", "ShadowsocksR h:1 prefix='pfx'"},
      // Unix sockets: the path only.
      {"unix:///run/p.sock", "unix:///run/p.sock", "Unix /run/p.sock:0"},
      {"unix:///run/p.sock?rule=r#u:p", "unix:///run/p.sock", "Unix /run/p.sock:0"},
  };
  for (const auto& c : cases) {
    const KestalUri hop = uri(c.kestal);
    const std::string native = render_native_hop_uri(hop);
    EXPECT_EQ(native, c.native) << c.kestal;
    auto parsed = corvane::uri::parse_proxy_uri(native);
    ASSERT_TRUE(parsed) << native << ": " << corvane::uri::fmt_uri_error(parsed.error());
    ASSERT_EQ(parsed->hops.size(), 1u) << native;
    EXPECT_EQ(describe(parsed->hops[0]), c.hop) << c.kestal;
    // No redacted view of the rendered text shows a password.
    if (hop.password && hop.password->size() > 2) {
      EXPECT_EQ(corvane::uri::redact_proxy_uri(native).find(*hop.password), std::string::npos) << native;
    }
  }
}

TEST(NativeRender, UnixWithoutPathAndChains) {
  KestalUri bare;
  bare.scheme = "unix";
  bare.protocols = {"unix"};
  EXPECT_EQ(render_native_hop_uri(bare), "unix:///tmp/corvane.sock");
  EXPECT_EQ(render_native_chain_uri({}), "");
  EXPECT_EQ(render_native_chain_uri({uri("http://a:1"), uri("socks5://u:p@b:2")}), "http://a:1__socks5://u:p@b:2");
  EXPECT_EQ(render_native_chain_uri({uri("http://a:1")}), "http://a:1");
}

TEST(NativeRender, PercentEncodesUserinfoByteByByte) {
  EXPECT_EQ(percent_encode_userinfo("aZ09-.~"), "aZ09-.~");
  EXPECT_EQ(percent_encode_userinfo("p@ss: w_"), "p%40ss%3A%20w%5F");
  EXPECT_EQ(percent_encode_userinfo("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_userinfo(""), "");
}

TEST(NativeRender, SsrPluginChecks) {
  EXPECT_EQ(check_ssr_plugins({}), std::nullopt);
  EXPECT_EQ(check_ssr_plugins({{"origin", std::nullopt}, {"plain", std::nullopt}}), std::nullopt);
  EXPECT_EQ(check_ssr_plugins({{"plain", std::nullopt}, {"origin", "x"}}),
            "kestal plugin 'origin' options are not supported by the bounded compatibility implementation");
  EXPECT_EQ(check_ssr_plugins({{"origin", ""}}),
            "kestal plugin 'origin' options are not supported by the bounded compatibility implementation");
  EXPECT_EQ(check_ssr_plugins({{"bogus", std::nullopt}, {"origin", "x"}}),
            "unknown kestal plugin 'bogus'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, "
            "verify_simple, verify_deflate");
}

TEST(NativeRender, ListenAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8080", "0.0.0.0:8080"},
      {":1080", "0.0.0.0:1080"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"", "0.0.0.0:0"},
      {":", "0.0.0.0:0"},
      {"socks5://:1080", "0.0.0.0:1080"},
      {"socks5://127.0.0.1:1080", "127.0.0.1:1080"},
      {"http://h", "h:8080"},
      {"socks5://[::1]:1", "[::1]:1"},
      {"foo://x", "0.0.0.0:0"},
      {"http://a:b:c", "0.0.0.0:0"},
      {"localhost", "0.0.0.0:localhost"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_listen_address(in), out) << in;
}

struct ConvertCase {
  std::string chain;
  std::string expected;  // describe() of each hop joined by " | ", or the error's feature and message
};

std::string run_convert(const std::string& text) {
  auto chain = split_kestal_chain(text);
  if (!chain) return "split: " + format_compat_error(chain.error());
  auto native = convert_kestal_chain(*chain);
  if (!native) {
    const auto& e = native.error();
    return e.kind == CompatErrorKind::UnsupportedFeature ? e.feature + ": " + e.text : format_compat_error(e);
  }
  std::string out;
  for (std::size_t i = 0; i < native->hops.size(); ++i) out += (i ? " | " : "") + describe(native->hops[i]);
  return out;
}

TEST(ChainConversion, AcceptsRunnableChainsAndExplainsTheFirstRefusal) {
  const std::vector<ConvertCase> cases = {
      {"socks5://127.0.0.1:1080", "Socks5 127.0.0.1:1080"},
      {"http://u:p@a:1__socks5://b:2", "Http user='u' pw='p' a:1 | Socks5 b:2"},
      {"https://h:1", "Http tls h:1"},
      {"quic+http://h:1", "Quic+Http h:1 insecure"},
      {"http+quic://h:1", "Http+Quic h:1 insecure"},
      {"unix:///run/s.sock", "Unix /run/s.sock:0"},
      {"ssr://h:1/@127.0.0.1,origin", "ShadowsocksR h:1 bind=127.0.0.1:0 plugin=origin"},
      {"ssr://h:1/@::1", "ShadowsocksR h:1 bind=[::1]:0"},
      // Backward roles are checked over every hop first.
      {"direct://h:1__socks5+in://u:p@b:2",
       "backward-upstream: kestal chain 'direct://h:1__socks5+in://****:****@b:2' uses a backward (+in) role which "
       "cannot execute outbound"},
      {"http://a:1__direct://__ssh://c:22",
       "chain-unsupported-hop: kestal chain 'http://a:1__direct://:0__ssh://c:22' contains unsupported hop role(s): "
       "direct, ssh"},
      {"redir://:1", "chain-unsupported-hop: kestal chain 'redir://:1' contains unsupported hop role(s): redir"},
      {"ssr://h:1/@127.0.0.1:0",
       "local-bind: local bind '127.0.0.1:0' must be an IP address for upstream 'ssr://h:1/@127.0.0.1:0'"},
      {"ssr://u:p@h:1/@[::1]",
       "local-bind: local bind '[::1]' must be an IP address for upstream "
       "'ssr://****:****@h:1/@[::1]'"},
      {"ssr://h:1/@localhost",
       "local-bind: local bind 'localhost' must be an IP address for upstream "
       "'ssr://h:1/@localhost'"},
      {"ssr://h:1/@fe80::1%eth0",
       "local-bind: local bind 'fe80::1%eth0' must be an IP address for upstream "
       "'ssr://h:1/@fe80::1%eth0'"},
      {"unix:///run/s.sock", "Unix /run/s.sock:0"},
      {"ssr://h:1/origin=x",
       "plugin: kestal plugin 'origin' options are not supported by the bounded compatibility "
       "implementation"},
      {"http+socks5://h:1", "scheme: unknown scheme 'http+socks5' in upstream URI"},
      {"echo://h:1", "scheme: unknown scheme 'echo' in upstream URI"},
      {"backward://h:1", "scheme: unknown scheme 'backward' in upstream URI"},
      // The native parser has the last word; its refusal names the redacted chain.
      {"http://u:secret@:1",
       "config validation failed: native chain parse failed for 'http://****:****@:1': empty "
       "host not allowed"},
      {"http://", "config validation failed: native chain parse failed for 'http://:0': empty host not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_convert(c.chain), c.expected) << c.chain;
}

TEST(ChainConversion, UnixLocalBindIsRefused) {
  // The unix form keeps everything in its path, so build the hop by hand.
  KestalChain chain;
  chain.text = "unix:///run/s.sock";
  chain.hops.push_back(uri("unix:///run/s.sock"));
  chain.hops[0].local_bind = "127.0.0.1";
  auto native = convert_kestal_chain(chain);
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().feature, "local-bind");
  EXPECT_EQ(native.error().text, "local bind '127.0.0.1' cannot be applied to Unix upstream 'unix:///run/****'");
}

TEST(ChainConversion, NoErrorShowsCredentials) {
  for (const char* text :
       {"socks5+in://user:hunter22@h:1", "direct://user:hunter22@h:1__http://a:1", "ssr://user:hunter22@h:1/@localhost",
        "ssr://user:hunter22@h:1/origin=hunter22x", "http+socks5://user:hunter22@h:1",
        "http://h:1#user:hunter22__echo://x:1", "http://user:hunter22@:1"}) {
    const std::string result = run_convert(text);
    EXPECT_EQ(result.find("hunter22"), std::string::npos) << text << " -> " << result;
  }
}

}  // namespace

namespace {

// Random texts from the syntax's own pieces: nothing crashes, and every
// chain that converts keeps each hop's credentials, rule and endpoint.
TEST(ChainConversion, RandomChainsKeepTheirHopsThroughTheNativeParser) {
  const std::vector<std::string> pieces = {
      "http", "socks5", "ssr",    "https",   "h3",  "ws", "://", "+tls", "+in", "u", "p",        ":", "@",
      "/",    "?",      "#",      "&",       "=",   "_",  "__",  "[",    "]",   "{", "}",        ";", ",",
      "%",    "rule=",  "origin", "1.2.3.4", "::1", "h",  "1",   "80",   "/@",  " ", "x\xC3\xA9"};
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::size_t converted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 2 ? "http://" : "socks5://";
    const std::size_t n = 1 + next() % 10;
    for (std::size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    (void)parse_kestal_uri(text);
    (void)redact_kestal_input(text);
    auto chain = split_kestal_chain(text);
    if (!chain) continue;
    (void)redact_kestal_chain(*chain);
    auto native = convert_kestal_chain(*chain);
    if (!native) continue;
    ++converted;
    ASSERT_EQ(native->hops.size(), chain->hops.size()) << text;
    for (std::size_t i = 0; i < chain->hops.size(); ++i) {
      const KestalUri& k = chain->hops[i];
      const ChainHop& h = native->hops[i];
      if (k.scheme == "unix") continue;
      EXPECT_EQ(h.host, k.fixed_target ? h.host : k.host) << text;
      EXPECT_EQ(h.rule, k.rule) << text;
      ASSERT_EQ(h.credentials.has_value(), k.password.has_value()) << text;
      if (k.password) {
        EXPECT_EQ(h.credentials->password.expose(), *k.password) << text;
        EXPECT_EQ(h.credentials->user, k.username->empty() ? "" : *k.username) << text;
      }
    }
  }
  EXPECT_GT(converted, 100u);
}

}  // namespace
