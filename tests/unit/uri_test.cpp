#include "uri/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane::uri;
using corvane::core::ChainHop;
using corvane::core::HopCredentials;
using corvane::core::ProtocolKind;
using corvane::core::SecretString;

namespace {

// Fluent builder for the expected hops of the tables below.
struct H {
  ChainHop hop;
  H(std::vector<ProtocolKind> protocols, std::string host, std::uint16_t port) {
    hop.protocols = std::move(protocols);
    hop.host = std::move(host);
    hop.port = port;
  }
  H&& tls() && {
    hop.tls = true;
    return std::move(*this);
  }
  H&& creds(std::string user, std::string password) && {
    hop.credentials = HopCredentials{std::move(user), SecretString(std::move(password))};
    return std::move(*this);
  }
  H&& rule(std::string r) && {
    hop.rule = std::move(r);
    return std::move(*this);
  }
  H&& insecure() && {
    hop.insecure = true;
    return std::move(*this);
  }
  H&& bind(std::string b) && {
    hop.local_bind = std::move(b);
    return std::move(*this);
  }
  H&& plugins(std::vector<std::string> p) && {
    hop.ssr_plugins = std::move(p);
    return std::move(*this);
  }
  H&& prefix(std::string p) && {
    hop.ssr_auth_prefix = std::move(p);
    return std::move(*this);
  }
  operator ChainHop() && { return std::move(hop); }
};

constexpr auto Http = ProtocolKind::Http;
constexpr auto Socks4 = ProtocolKind::Socks4;
constexpr auto Socks5 = ProtocolKind::Socks5;
constexpr auto Ss = ProtocolKind::Shadowsocks;
constexpr auto Ssr = ProtocolKind::ShadowsocksR;
constexpr auto Trojan = ProtocolKind::Trojan;
constexpr auto H2 = ProtocolKind::Http2;
constexpr auto H3 = ProtocolKind::Http3;
constexpr auto Quic = ProtocolKind::Quic;
constexpr auto Ws = ProtocolKind::WebSocket;
constexpr auto Unix = ProtocolKind::Unix;

ChainHop unix_hop(std::string path) {
  ChainHop h;
  h.protocols = {Unix};
  h.host = std::move(path);
  return h;
}

std::string describe(const ChainHop& h) {
  std::string s = corvane::core::join_protocol_names(h.protocols);
  s += h.tls ? " tls" : "";
  if (h.credentials) s += " user='" + h.credentials->user + "' pw='" + h.credentials->password.expose() + "'";
  s += " host='" + h.host + "' port=" + std::to_string(h.port);
  if (h.rule) s += " rule='" + *h.rule + "'";
  if (h.insecure) s += " insecure";
  if (h.local_bind) s += " bind='" + *h.local_bind + "'";
  for (const auto& p : h.ssr_plugins) s += " plugin=" + p;
  if (h.ssr_auth_prefix) s += " prefix='" + *h.ssr_auth_prefix + "'";
  return s;
}

std::string describe(const std::vector<ChainHop>& hops) {
  std::string s;
  for (const auto& h : hops) s += "[" + describe(h) + "] ";
  return s;
}

struct ParseCase {
  std::string input;
  std::vector<ChainHop> hops;  // expected on success
  std::string error;           // expected display text; empty means success
};

}  // namespace

TEST(ParseProxyUri, Table) {
  const std::vector<ParseCase> cases = {
      // What the kestal renderer writes.
      {"socks5://u%40x:p%3A%20w@h:1080", {H({Socks5}, "h", 1080).creds("u@x", "p: w")}, ""},
      {"http+tls://192.0.2.1:8443", {H({Http}, "192.0.2.1", 8443).tls()}, ""},
      {"socks4+tls://h:1", {H({Socks4}, "h", 1).tls()}, ""},
      {"ws+tls://h:443", {H({Ws}, "h", 443).tls()}, ""},
      {"ssr://m:pw@h:1/,origin,plain?rule=r1@0.0.0.0#name",
       {H({Ssr}, "h", 1).creds("m", "pw").plugins({"origin", "plain"}).rule("r1").bind("0.0.0.0").prefix("name")},
       ""},
      {"h3://h:1?insecure=true", {H({H3}, "h", 1).insecure()}, ""},
      {"quic+http://h:1?rule=r&insecure=true", {H({Quic, Http}, "h", 1).rule("r").insecure()}, ""},
      {"unix:///run/p.sock", {unix_hop("/run/p.sock")}, ""},
      {"http://a:1__socks5://b:2", {H({Http}, "a", 1), H({Socks5}, "b", 2)}, ""},
      {"trojan://pw@h:443", {H({Trojan}, "h", 443).creds("", "pw")}, ""},
      {"socks5://u@h:1", {H({Socks5}, "h", 1).creds("", "u")}, ""},
      {"socks5://:pw@h:1", {H({Socks5}, "h", 1).creds("", "pw")}, ""},
      {"socks5://@h:1", {H({Socks5}, "h", 1).creds("", "")}, ""},
      // Scheme words and modifiers.
      {"wss://h:443", {H({Ws}, "h", 443).tls()}, ""},
      {"https://h:443", {H({Http}, "h", 443).tls()}, ""},
      {"tls+h2://h:443", {H({H2}, "h", 443).tls()}, ""},
      {"http+socks5://h:1", {H({Http, Socks5}, "h", 1)}, ""},
      {"ss://aes-256-gcm:k@h:8388", {H({Ss}, "h", 8388).creds("aes-256-gcm", "k")}, ""},
      // Raw '@' and ':' in a password; IPv6 endpoints and binds.
      {"socks5://u:p@ss:w@h:1", {H({Socks5}, "h", 1).creds("u", "p@ss:w")}, ""},
      {"socks5://u:p@[::1]:1080", {H({Socks5}, "::1", 1080).creds("u", "p")}, ""},
      {"socks5://h:1@0.0.0.0", {H({Socks5}, "h", 1).bind("0.0.0.0")}, ""},
      {"socks5://u:p@[2001:db8::1]:1@::1#x", {H({Socks5}, "2001:db8::1", 1).creds("u", "p").bind("::1")}, ""},
      {"socks5://pw@1.2.3.4:1", {H({Socks5}, "1.2.3.4", 1).creds("", "pw")}, ""},
      // A bind is an IP literal, bare or with port 0; any other port is an endpoint.
      {"socks5://h:1@127.0.0.1:0", {H({Socks5}, "h", 1).bind("127.0.0.1:0")}, ""},
      {"socks5://u:p@h:1@[::1]:0", {H({Socks5}, "h", 1).creds("u", "p").bind("[::1]:0")}, ""},
      {"socks5://h:1@127.0.0.1:5", {H({Socks5}, "127.0.0.1", 5).creds("h", "1")}, ""},
      {"socks5://h:1@[::1:0", {}, "invalid URI format: unmatched '['"},
      // A rule is percent-decoded like the credentials.
      {"h3://h:1?rule=a%26b%5F%5F%40c", {H({H3}, "h", 1).rule("a&b__@c")}, ""},
      {"socks5://u:p%zz%4@h:1", {H({Socks5}, "h", 1).creds("u", "p%zz%4")}, ""},
      {"socks5://h:+80", {H({Socks5}, "h", 80)}, ""},
      {"socks5://h:65535", {H({Socks5}, "h", 65535)}, ""},
      {"ssr://h:1/", {H({Ssr}, "h", 1)}, ""},
      {"ssr://h:1/,", {H({Ssr}, "h", 1)}, ""},
      {"ssr://h:1/origin", {H({Ssr}, "h", 1).plugins({"origin"})}, ""},
      {"h3://h:1?insecure=0&rule=", {H({H3}, "h", 1).rule("")}, ""},
      {"raw://h:1#frag@0.0.0.0", {H({ProtocolKind::Raw}, "h", 1)}, ""},
      // A ShadowsocksR hop's fragment is its prefix, percent-decoded (kestal
      // writes structural bytes that way); an empty one is none.
      {"ssr://h:1/,origin#p%23re%40fix%25", {H({Ssr}, "h", 1).plugins({"origin"}).prefix("p#re@fix%")}, ""},
      {"ssr://h:1#", {H({Ssr}, "h", 1)}, ""},
      {"socks5://h:1__ssr://h:2#pfx", {H({Socks5}, "h", 1), H({Ssr}, "h", 2).prefix("pfx")}, ""},
      // The base64 user information other Shadowsocks tools export, in
      // either alphabet, with or without padding.
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0@h:8388", {H({Ss}, "h", 8388).creds("aes-256-gcm", "secret")}, ""},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOnc@h:1",
       {H({Ss}, "h", 1).creds("chacha20-ietf-poly1305", "p@ss:w")},
       ""},
      {"ss://YWVzLTEyOC1nY206eA==@h:1", {H({Ss}, "h", 1).creds("aes-128-gcm", "x")}, ""},
      // Not that form: no ':' inside, not base64, stray bits, another protocol.
      {"ss://YWJj@h:1", {H({Ss}, "h", 1).creds("", "YWJj")}, ""},
      {"ss://not-base64!@h:1", {H({Ss}, "h", 1).creds("", "not-base64!")}, ""},
      {"ss://OmE@h:1", {H({Ss}, "h", 1).creds("", "OmE")}, ""},
      {"ss://YR@h:1", {H({Ss}, "h", 1).creds("", "YR")}, ""},
      {"socks5://YWVzLTI1Ni1nY206c2VjcmV0@h:1", {H({Socks5}, "h", 1).creds("", "YWVzLTI1Ni1nY206c2VjcmV0")}, ""},

      // SOCKS4 has a user ID and no password: a lone word is the user ID.
      // Every other scheme reads it as a password (Trojan's only secret).
      {"socks4://alice@h:1080", {H({Socks4}, "h", 1080).creds("alice", "")}, ""},
      {"socks4a://al%40ice@h:1080", {H({Socks4}, "h", 1080).creds("al@ice", "")}, ""},
      {"socks4+tls://alice@h:1", {H({Socks4}, "h", 1).creds("alice", "").tls()}, ""},
      {"socks4://alice:@h:1", {H({Socks4}, "h", 1).creds("alice", "")}, ""},
      {"socks4://:pw@h:1", {H({Socks4}, "h", 1).creds("", "pw")}, ""},
      {"socks4://@h:1", {H({Socks4}, "h", 1).creds("", "")}, ""},
      {"socks5://h:1__socks4://bob@h:2", {H({Socks5}, "h", 1), H({Socks4}, "h", 2).creds("bob", "")}, ""},
      {"trojan://secret@h:443", {H({Trojan}, "h", 443).creds("", "secret")}, ""},
      {"socks5://alice@h:1", {H({Socks5}, "h", 1).creds("", "alice")}, ""},
      {"socks4+socks5://alice@h:1", {H({Socks4, Socks5}, "h", 1).creds("", "alice")}, ""},

      // Chain structure.
      {"", {}, "invalid URI format: empty URI"},
      {"http://a:1____socks5://b:2", {}, "duplicate hop separator"},
      {"__http://a:1", {}, "invalid URI format: empty hop"},
      {"http://a:1__", {}, "invalid URI format: empty hop"},
      {"http://[::1:1", {}, "invalid URI format: unmatched '['"},
      {"http://a]:1", {}, "invalid URI format: unmatched ']'"},
      {"http://a:1__b:2", {}, "invalid URI format: missing '://' in 'b:2'"},
      {"u:p@h", {}, "invalid URI format: missing '://' in '****@h'"},
      // Scheme.
      {"bogus://h:1", {}, "unsupported protocol: bogus"},
      {"HTTP://h:1", {}, "unsupported protocol: HTTP"},
      {"http++socks5://h:1", {}, "invalid URI format: empty protocol word"},
      {"+http://h:1", {}, "invalid URI format: empty protocol word"},
      {"://h:1", {}, "invalid URI format: empty protocol word"},
      {"tls://h:1", {}, "invalid URI format: no protocol in scheme"},
      {"unix://", {}, "missing host"},
      // Host and port.
      {"socks5://", {}, "missing host"},
      {"socks5://u:p@", {}, "missing host"},
      {"socks5://:1080", {}, "empty host not allowed"},
      {"socks5://[]:1", {}, "empty host not allowed"},
      {"socks5://h", {}, "invalid port: missing port"},
      {"socks5://h:", {}, "invalid port: empty port"},
      {"socks5://h:abc", {}, "invalid port: invalid digit found in string"},
      {"socks5://h:-1", {}, "invalid port: invalid digit found in string"},
      {"socks5://h:+", {}, "invalid port: invalid digit found in string"},
      {"socks5://h:65536", {}, "invalid port: number too large to fit in target type"},
      {"socks5://h:99999x", {}, "invalid port: number too large to fit in target type"},
      {"socks5://h:0", {}, "invalid port: port cannot be 0"},
      {"socks5://h\x01x:1", {}, "invalid URI format: host contains invalid characters"},
      {"socks5://h x:1", {}, "invalid URI format: host contains invalid characters"},
      {"socks5://h\x7f:1", {}, "invalid URI format: host contains invalid characters"},
      {"socks5://[1.2.3.4]:1", {}, "invalid URI format: invalid IPv6 address '1.2.3.4'"},
      {"socks5://[fe80::1%eth0]:1", {}, "invalid URI format: invalid IPv6 address 'fe80::1%eth0'"},
      {"socks5://[::1]", {}, "invalid URI format: expected ':' after IPv6 bracket"},
      {"socks5://::1:1",
       {},
       "invalid URI format: endpoint '::1:1' contains multiple ':' separators; use [ipv6]:port "
       "form for IPv6 literals"},
      // Plugins and query.
      {"ssr://h:1/,a,,b", {}, "invalid URI format: empty plugin name"},
      {"h3://h:1?", {}, "invalid URI format: query item '' has no '='"},
      {"h3://h:1?insecure", {}, "invalid URI format: query item 'insecure' has no '='"},
      {"h3://h:1?insecure=yes", {}, "invalid URI format: invalid insecure value 'yes'"},
      {"h3://h:1?sni=x", {}, "invalid URI format: unknown query key 'sni'"},
      {"h3://h:1?rule=a&rule=b", {}, "invalid URI format: duplicate query key 'rule'"},
      {"h3://h:1?insecure=1&insecure=1", {}, "invalid URI format: duplicate query key 'insecure'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parse_proxy_uri(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << fmt_uri_error(got.error());
      EXPECT_EQ(got->hops, c.hops) << "got " << describe(got->hops) << "\nwant " << describe(c.hops);
    } else {
      ASSERT_FALSE(got.has_value()) << "parsed as " << describe(got->hops);
      EXPECT_EQ(fmt_uri_error(got.error()), c.error);
    }
  }
}

TEST(ParseProxyUri, ErrorTextsNeverCarryThePassword) {
  const char* inputs[] = {
      "socks5:/u:s3cr3t@h:1",
      "u:s3cr3t@h:1",
      "socks5://u:s3cr3t@h",
      "socks5://u:s3cr3t@h:0",
      "socks5://u:s3cr3t@:1",
      "socks5://u:s3cr3t@[zz]:1",
      "socks5://u:s3cr3t@h:1?x=y",
      "socks5://u:s3cr3t@h:1____http://a:1",
      "bogus://u:s3cr3t@h:1",
      "u:s3cr3t@h+socks5://x:1",
      "socks5://u:s3cr3t@h:1__x",
      "socks5://u:s3cr3t@h x:1",
      // Port 0 makes the tail a local bind; the login is then the endpoint.
      "socks5://u:s3:cr3t@127.0.0.1:0",
      "socks5://u:s3cr3t:@0.0.0.0:0",
  };
  for (const char* in : inputs) {
    auto got = parse_proxy_uri(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(fmt_uri_error(got.error()).find("s3cr3t"), std::string::npos)
        << in << " -> " << fmt_uri_error(got.error());
  }
}

TEST(UriError, DisplayTexts) {
  EXPECT_EQ(fmt_uri_error({UriErrorKind::InvalidFormat, "x"}), "invalid URI format: x");
  EXPECT_EQ(fmt_uri_error({UriErrorKind::MissingHost, {}}), "missing host");
  EXPECT_EQ(fmt_uri_error({UriErrorKind::EmptyHost, {}}), "empty host not allowed");
  EXPECT_EQ(fmt_uri_error({UriErrorKind::InvalidPort, "y"}), "invalid port: y");
  EXPECT_EQ(fmt_uri_error({UriErrorKind::UnsupportedProtocol, "z"}), "unsupported protocol: z");
  EXPECT_EQ(fmt_uri_error({UriErrorKind::DuplicateHopSeparator, {}}), "duplicate hop separator");
}

TEST(RedactProxyUri, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"socks5://u:p@h:1", "socks5://****@h:1"},
      {"http://a:b@h:1__socks5://c:d@x:2", "http://****@x:2"},
      {"u:p@h", "****@h"},
      {"socks5://h:1", "socks5://h:1"},
      {"socks5://u:p@[fe80::1@x]:1", "socks5://****@[fe80::1@x]:1"},
      {"socks5://[a@b]:1", "socks5://[a@b]:1"},
      {"socks5://u:p@ss@h:1", "socks5://****@h:1"},
      {"socks5://@h:1", "socks5://****@h:1"},
      {"", ""},
      // An '@' before the scheme separator still hides what precedes it.
      {"u:p@h://x", "****@h://x"},
      // ... also when a later '@' ends the part hidden (a mistyped first hop).
      {"socks5:/u:p@h:1__socks5://c:d@x:2", "****@x:2"},
      // A bracket never closed hides nothing behind it.
      {"socks5://u:p@[::1__http://c:d@x:2", "socks5://****@x:2"},
      // A ShadowsocksR hop's fragment (its prefix) is hidden to the end of
      // its hop, also when it holds an '@'.
      {"ssr://h:1/,origin#secret-prefix", "ssr://h:1/,origin#****"},
      {"ss+ssr://h:1#pfx", "ss+ssr://h:1#****"},
      {"http://h:1#frag__ssr://h:2#pfx__socks5://h:3#x", "http://h:1#frag__ssr://h:2#****__socks5://h:3#x"},
      // Other hops ignore their fragment: nothing secret, nothing hidden.
      {"http://h:80#frag", "http://h:80#frag"},
      {"socks5://h:1#a:b", "socks5://h:1#a:b"},
      {"ssrx://h:1#frag", "ssrx://h:1#frag"},
      {"h:1#frag", "h:1#frag"},
      {"socks5://u:p@h:1#frag", "socks5://****@h:1#frag"},
      {"socks5://h:1__ssr://h:2#pfx", "socks5://h:1__ssr://h:2#****"},
      {"ssr://h:1#pre__fix__http://h:2", "ssr://h:1#****__fix__http://h:2"},
      {"ssr://h:1#pre@fix", "ssr://****@"},
      {"ssr://u:p@h:1#pfx", "ssr://****@h:1#****"},
      {"ssr://h:1#[pfx__x]@y", "ssr://****@"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_proxy_uri(c.in), c.out) << c.in;
}

TEST(FmtUriHop, WritesChainWithMaskedCredentials) {
  const std::vector<ChainHop> chain = {
      H({Http}, "a", 1).creds("user", "secret").tls(),
      H({Socks5}, "::1", 1080).creds("", "secret").bind("0.0.0.0"),
      H({Ssr}, "h", 2).creds("m", "secret").plugins({"origin", "plain"}).rule("r1").prefix("secret"),
      H({H3}, "h", 3).insecure(),
      H({Quic, Http}, "h", 4).rule("r").insecure(),
      unix_hop("/run/p.sock"),
  };
  const std::string text = fmt_uri_hop(chain);
  EXPECT_EQ(text,
            "http+tls://****:****@a:1__socks5://****@[::1]:1080@0.0.0.0__"
            "ssr://****:****@h:2/,origin,plain?rule=r1#****__h3://h:3?insecure=true__"
            "quic+http://h:4?rule=r&insecure=true__unix:///run/p.sock");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(fmt_uri_hop(std::vector<ChainHop>{}), "");
}

TEST(FmtUriHop, RoundTripsThroughTheParserExceptCredentials) {
  const std::vector<std::vector<ChainHop>> chains = {
      {H({Socks5}, "h", 1080)},
      {H({Ws}, "2001:db8::2", 443).tls().creds("u@x", "p: w").bind("::1")},
      {H({Http}, "a", 1).creds("only-user", ""), H({Trojan}, "b", 443).creds("", "pw"),
       H({Ssr}, "c", 3).plugins({"origin"}).rule("r").bind("10.0.0.1").prefix("secret")},
      {H({Ss, H2}, "d", 4).insecure(), unix_hop("/tmp/corvane.sock")},
  };
  for (const auto& chain : chains) {
    const std::string text = fmt_uri_hop(chain);
    SCOPED_TRACE(text);
    auto parsed = parse_proxy_uri(text);
    ASSERT_TRUE(parsed.has_value()) << fmt_uri_error(parsed.error());
    auto want = chain;
    for (auto& h : want) {
      if (h.ssr_auth_prefix) h.ssr_auth_prefix = "****";
      if (!h.credentials) continue;
      const bool both = !h.credentials->user.empty() && !h.credentials->password.empty();
      h.credentials = HopCredentials{both ? "****" : "", SecretString("****")};
    }
    EXPECT_EQ(parsed->hops, want) << describe(parsed->hops);
  }
}

TEST(UriTextHelpers, FindCredentialsSeparator) {
  EXPECT_EQ(find_credentials_separator("a@b@c"), 3u);
  EXPECT_EQ(find_credentials_separator("a@[b@c]"), 1u);
  EXPECT_EQ(find_credentials_separator("]]a@b"), 3u);  // depth never below zero
  EXPECT_EQ(find_credentials_separator("[a@b"), std::nullopt);
  EXPECT_EQ(find_credentials_separator("abc"), std::nullopt);
}

TEST(UriTextHelpers, SplitOutsideBrackets) {
  using S = BracketSplit;
  EXPECT_EQ(split_outside_brackets("a?b?c", '?'), (S{"a", "b?c"}));
  EXPECT_EQ(split_outside_brackets("[a?]{b?}?c", '?'), (S{"[a?]{b?}", "c"}));
  EXPECT_EQ(split_outside_brackets("a?", '?'), (S{"a", ""}));
  EXPECT_EQ(split_outside_brackets("abc", '?'), (S{"abc", std::nullopt}));
  EXPECT_EQ(split_outside_brackets("}a?b", '?'), (S{"}a", "b"}));
}

TEST(UriTextHelpers, SplitHops) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_hops("a__b"), (V{"a", "b"}));
  EXPECT_EQ(split_hops("a___b"), (V{"a", "_b"}));
  EXPECT_EQ(split_hops("a____b"), (V{"a", "", "b"}));
  EXPECT_EQ(split_hops(""), (V{""}));
  EXPECT_EQ(split_hops("__"), (V{"", ""}));
  EXPECT_EQ(split_hops("[a__b]__{c__d}"), (V{"[a__b]", "{c__d}"}));
  EXPECT_EQ(split_hops("a]"), std::unexpected(std::string("unmatched ']'")));
  EXPECT_EQ(split_hops("a}"), std::unexpected(std::string("unmatched '}'")));
  EXPECT_EQ(split_hops("{[a"), std::unexpected(std::string("unmatched '['")));
  EXPECT_EQ(split_hops("{a"), std::unexpected(std::string("unmatched '{'")));
}

TEST(UriTextHelpers, ParseEndpointAndPort) {
  EXPECT_EQ(parse_endpoint(""), (Endpoint{"", std::nullopt, false}));
  EXPECT_EQ(parse_endpoint("h"), (Endpoint{"h", std::nullopt, false}));
  EXPECT_EQ(parse_endpoint("h:80"), (Endpoint{"h", 80, true}));
  EXPECT_EQ(parse_endpoint("[::1]:0"), (Endpoint{"::1", 0, true}));
  EXPECT_EQ(parse_endpoint("[::1"), std::unexpected(std::string("unterminated IPv6 bracket")));
  EXPECT_EQ(parse_endpoint("[::1]x"), std::unexpected(std::string("expected ':' after IPv6 bracket")));
  EXPECT_EQ(parse_endpoint("a:b:1"),
            std::unexpected(std::string("endpoint 'a:b:1' contains multiple ':' separators; use "
                                        "[ipv6]:port form for IPv6 literals")));
  EXPECT_EQ(parse_endpoint("h:"), std::unexpected(std::string("empty port")));

  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("+65535"), 65535);
  EXPECT_EQ(parse_port(""), std::unexpected(std::string("empty port")));
  EXPECT_EQ(parse_port("8o"), std::unexpected(std::string("invalid port '8o': invalid digit found in string")));
  EXPECT_EQ(parse_port("65536"),
            std::unexpected(std::string("invalid port '65536': number too large to fit in target type")));
}

TEST(UriTextHelpers, UserPasswordAndBrackets) {
  EXPECT_EQ(split_user_password("u:p:q"), (UserPassword{"u", "p:q", true}));
  EXPECT_EQ(split_user_password(":p"), (UserPassword{"", "p", true}));
  EXPECT_EQ(split_user_password("pw"), (UserPassword{"", "pw", false}));
  EXPECT_EQ(split_user_password("u%3Ax"), (UserPassword{"", "u%3Ax", false}));
  EXPECT_EQ(bracket_ipv6_host("::1"), "[::1]");
  EXPECT_EQ(bracket_ipv6_host("h"), "h");
}

TEST(UriTextHelpers, PercentCoding) {
  EXPECT_EQ(percent_encode_userinfo("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode_userinfo("p@:w /%+"), "p%40%3Aw%20%2F%25%2B");
  EXPECT_EQ(percent_encode_userinfo("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_decode("p%40%3aw%20"), "p@:w ");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4g%%41"), "%4g%A");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  EXPECT_EQ(percent_decode(percent_encode_userinfo(all)), all);
}
