#include "routing/compat.hpp"
#include "routing/matcher.hpp"
#include "routing_support.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

using namespace routing_test;

namespace {

SharedRegex re(const char* pattern) {
  auto r = compile_regex(pattern);
  EXPECT_TRUE(r.has_value()) << pattern;
  return *r;
}

IpNetwork net(const char* text) {
  auto n = parse_ip_network(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(IpNetwork{});
}

Facts with_target(TargetAddr t) {
  Facts f;
  f.target = std::move(t);
  return f;
}

Facts with_source(TargetAddr t, const char* addr, std::uint16_t port) {
  Facts f;
  f.target = std::move(t);
  f.source = tcp::endpoint(ip(addr), port);
  return f;
}

Facts on(const char* listener, RouteTransport transport) {
  Facts f;
  f.listener = listener;
  f.transport = transport;
  return f;
}

Facts as_user(const char* identity) {
  Facts f;
  f.identity = identity;
  return f;
}

struct Case {
  const char* what;
  MatchExpr expr;
  Facts facts;
  bool holds;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_match(c.expr, c.facts.ctx()), c.holds) << c.what;
  }
}

MatchExpr yes() { return MatchExpr::always(); }
MatchExpr no() { return MatchExpr::negate(MatchExpr::always()); }

}  // namespace

TEST(MatchEvaluation, Composites) {
  const Facts f;
  run_cases({
      {"always", yes(), f, true},
      {"empty all holds", MatchExpr::all({}), f, true},
      {"empty any_of fails", MatchExpr::any_of({}), f, false},
      {"not over empty any_of holds", MatchExpr::negate(MatchExpr::any_of({})), f, true},
      {"all with a failing child", MatchExpr::all({yes(), no()}), f, false},
      {"all of holding children", MatchExpr::all({yes(), yes()}), f, true},
      {"any_of with one holding child", MatchExpr::any_of({no(), yes()}), f, true},
      {"double not", MatchExpr::negate(MatchExpr::negate(yes())), f, true},
      {"triple not", MatchExpr::negate(MatchExpr::negate(no())), f, false},
      // The invert flag of a Not does not leak into the children of a nested composite.
      {"not over all with a negated child",
       MatchExpr::negate(MatchExpr::all({MatchExpr::negate(MatchExpr::host_exact("other.test"))})), f, false},
      {"any_of children start with a clear flag",
       MatchExpr::negate(MatchExpr::any_of({no(), MatchExpr::host_exact("example.com")})), f, false},
  });
}

TEST(MatchEvaluation, HostLeaves) {
  run_cases({
      {"exact folds case and one trailing dot", MatchExpr::host_exact("example.com"), with_target(dom("Example.COM.")),
       true},
      {"exact drops only one dot", MatchExpr::host_exact("example.com"), with_target(dom("example.com..")), false},
      {"exact is not a suffix test", MatchExpr::host_exact("example.com"), with_target(dom("www.example.com")), false},
      {"exact on a mapped IPv6 target", MatchExpr::host_exact("10.0.0.1"), with_target(ipt("::ffff:10.0.0.1")), true},
      {"exact on an IPv4 target", MatchExpr::host_exact("10.0.0.1"), with_target(ipt("10.0.0.1")), true},
      {"exact on an IPv6 target, compressed form", MatchExpr::host_exact("2001:db8::1"),
       with_target(ipt("2001:DB8:0:0:0:0:0:1")), true},
      {"suffix of a dotted upper-case name", MatchExpr::host_suffix("com"), with_target(dom("Example.COM.")), true},
      {"suffix needs a label boundary", MatchExpr::host_suffix("example.test"), with_target(dom("badexample.test")),
       false},
      {"suffix equal to the host", MatchExpr::host_suffix("example.com"), with_target(dom("example.com")), true},
      {"suffix of a subdomain", MatchExpr::host_suffix("example.com"), with_target(dom("a.b.example.com")), true},
      {"suffix on a mapped IPv6 target", MatchExpr::host_suffix("0.0.1"), with_target(ipt("::ffff:10.0.0.1")), true},
      {"regex is an unanchored search", MatchExpr::host_regex(re("ampl")), with_target(dom("example.com")), true},
      {"regex anchors demand the whole text", MatchExpr::host_regex(re("^ample")), with_target(dom("example.com")),
       false},
      // Host patterns see the normalized host, so case and a trailing dot do not escape them.
      {"regex on an upper-case name", MatchExpr::host_regex(re("^example\\.com$")), with_target(dom("EXAMPLE.com")),
       true},
      {"regex on a name with a trailing dot", MatchExpr::host_regex(re("^example\\.com$")),
       with_target(dom("example.com.")), true},
      {"regex on a mapped IPv6 target sees the IPv4 text", MatchExpr::host_regex(re("^10\\.0\\.0\\.1$")),
       with_target(ipt("::ffff:10.0.0.1")), true},
      {"regex on a mapped IPv6 target has no ::ffff: prefix", MatchExpr::host_regex(re("^::ffff:")),
       with_target(ipt("::ffff:10.0.0.1")), false},
      {"regex on an IPv6 target sees the compressed text", MatchExpr::host_regex(re("^2001:db8::1$")),
       with_target(ipt("2001:0DB8::0001")), true},
      {"regex on a name written as an IPv6 literal", MatchExpr::host_regex(re("^2001:db8::1$")),
       with_target(dom("2001:DB8:0::1")), true},
  });
}

TEST(MatchEvaluation, DestinationCidr) {
  run_cases({
      {"host bits of the network are ignored", MatchExpr::destination_cidr(net("10.1.2.3/8")),
       with_target(ipt("10.200.0.1")), true},
      {"outside the network", MatchExpr::destination_cidr(net("10.0.0.0/8")), with_target(ipt("11.0.0.1")), false},
      {"prefix 0 matches every IPv4 target", MatchExpr::destination_cidr(net("0.0.0.0/0")),
       with_target(ipt("203.0.113.9")), true},
      {"IPv4 network never matches a plain IPv6 target", MatchExpr::destination_cidr(net("0.0.0.0/0")),
       with_target(ipt("2001:db8::1")), false},
      {"a domain target never matches", MatchExpr::destination_cidr(net("0.0.0.0/0")),
       with_target(dom("10.0.0.1.example")), false},
      {"a domain spelled as an address is not resolved", MatchExpr::destination_cidr(net("10.0.0.0/8")),
       with_target(dom("10.0.0.1")), false},
      {"/32 holds one address", MatchExpr::destination_cidr(net("10.0.0.7/32")), with_target(ipt("10.0.0.7")), true},
      {"/32 excludes its neighbour", MatchExpr::destination_cidr(net("10.0.0.7/32")), with_target(ipt("10.0.0.8")),
       false},
      // A mapped target is tested as its IPv4 address, so it cannot slip past an IPv4 rule.
      {"mapped target inside an IPv4 network", MatchExpr::destination_cidr(net("10.0.0.0/8")),
       with_target(ipt("::ffff:10.0.0.1")), true},
      {"mapped target outside an IPv4 network", MatchExpr::destination_cidr(net("10.0.0.0/8")),
       with_target(ipt("::ffff:11.0.0.1")), false},
      {"mapped target still matches its IPv6 form", MatchExpr::destination_cidr(net("::ffff:0:0/96")),
       with_target(ipt("::ffff:10.0.0.1")), true},
      {"IPv6 network never matches an IPv4 target", MatchExpr::destination_cidr(net("::/0")),
       with_target(ipt("10.0.0.1")), false},
      {"IPv6 prefix inside", MatchExpr::destination_cidr(net("2001:db8::/32")), with_target(ipt("2001:db8:ffff::1")),
       true},
      {"IPv6 prefix outside", MatchExpr::destination_cidr(net("2001:db8::/32")), with_target(ipt("2001:db9::1")),
       false},
      {"IPv6 prefix within a byte, inside", MatchExpr::destination_cidr(net("2001:db8::/127")),
       with_target(ipt("2001:db8::1")), true},
      {"IPv6 prefix within a byte, outside", MatchExpr::destination_cidr(net("2001:db8::/127")),
       with_target(ipt("2001:db8::2")), false},
  });
}

TEST(MatchEvaluation, PortsSourcesAndRequestFacts) {
  run_cases({
      {"single port", MatchExpr::destination_port(PortMatcher::single(443)), with_target(dom("a", 443)), true},
      {"single port, other", MatchExpr::destination_port(PortMatcher::single(443)), with_target(dom("a", 444)), false},
      {"port regex prefix, 443", MatchExpr::destination_port_regex(re("^44")), with_target(dom("a", 443)), true},
      {"port regex prefix, 4433", MatchExpr::destination_port_regex(re("^44")), with_target(dom("a", 4433)), true},
      {"port regex prefix, 80", MatchExpr::destination_port_regex(re("^44")), with_target(dom("a", 80)), false},
      {"port regex suffix", MatchExpr::destination_port_regex(re("3$")), with_target(dom("a", 443)), true},
      {"port 0 reads as 0", MatchExpr::destination_port_regex(re("^0$")), with_target(dom("a", 0)), true},
      {"source cidr without a source", MatchExpr::source_cidr(net("0.0.0.0/0")), Facts{}, false},
      {"not source cidr without a source", MatchExpr::negate(MatchExpr::source_cidr(net("0.0.0.0/0"))), Facts{}, true},
      {"source cidr inside", MatchExpr::source_cidr(net("192.168.0.0/16")), with_source(dom("a"), "192.168.1.5", 5000),
       true},
      {"source cidr of the other family", MatchExpr::source_cidr(net("192.168.0.0/16")),
       with_source(dom("a"), "2001:db8::5", 5000), false},
      {"source port without a source", MatchExpr::source_port(PortMatcher::single(5000)), Facts{}, false},
      {"not source port without a source", MatchExpr::negate(MatchExpr::source_port(PortMatcher::single(1))), Facts{},
       true},
      {"source port", MatchExpr::source_port(PortMatcher::single(5000)), with_source(dom("a"), "127.0.0.1", 5000),
       true},
      {"listener byte for byte", MatchExpr::listener("edge"), on("edge", RouteTransport::Tcp), true},
      {"listener is case-sensitive", MatchExpr::listener("edge"), on("Edge", RouteTransport::Tcp), false},
      {"protocol", MatchExpr::protocol(ListenerProtocol::Socks5), Facts{}, true},
      {"other protocol", MatchExpr::protocol(ListenerProtocol::Http), Facts{}, false},
      {"identity absent", MatchExpr::identity("alice"), Facts{}, false},
      {"not identity absent", MatchExpr::negate(MatchExpr::identity("alice")), Facts{}, true},
      {"identity", MatchExpr::identity("alice"), as_user("alice"), true},
      {"identity is case-sensitive", MatchExpr::identity("alice"), as_user("Alice"), false},
      {"transport", MatchExpr::transport(RouteTransport::Udp), on("", RouteTransport::Udp), true},
      {"other transport", MatchExpr::transport(RouteTransport::Udp), on("", RouteTransport::Tcp), false},
      {"reverse listener needs reverse transport", MatchExpr::reverse_listener("edge"), on("edge", RouteTransport::Tcp),
       false},
      {"reverse listener", MatchExpr::reverse_listener("edge"), on("edge", RouteTransport::ReverseTcp), true},
  });
}

TEST(PortMatchers, Table) {
  struct PortCase {
    const char* what;
    PortMatcher m;
    std::uint16_t port;
    bool holds;
  };
  const PortCase cases[] = {
      {"single", PortMatcher::single(80), 80, true},
      {"single other", PortMatcher::single(80), 81, false},
      {"one-port range", PortMatcher::range(100, 100), 100, true},
      {"one-port range below", PortMatcher::range(100, 100), 99, false},
      {"one-port range above", PortMatcher::range(100, 100), 101, false},
      {"full range low end", PortMatcher::range(0, 65535), 0, true},
      {"full range high end", PortMatcher::range(0, 65535), 65535, true},
      {"set member", build_port_set({443, 80, 8080}), 8080, true},
      {"set first", build_port_set({443, 80, 8080}), 80, true},
      {"set non-member", build_port_set({443, 80, 8080}), 81, false},
      {"empty set", build_port_set({}), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(port_matches(c.m, c.port), c.holds) << c.what;
}

TEST(PortMatchers, BuildPortSetSortsAndDeduplicates) {
  auto small = build_port_set({443, 80, 443, 8080});
  EXPECT_EQ(small.kind(), PortMatcher::Kind::Set);
  EXPECT_EQ(std::vector<std::uint16_t>(small.set().begin(), small.set().end()),
            (std::vector<std::uint16_t>{80, 443, 8080}));

  // Above twenty ports a different sort runs; the result must be the same shape.
  std::vector<std::uint16_t> many;
  for (int i = 40; i > 0; --i) many.push_back(static_cast<std::uint16_t>(i % 25 * 3));
  auto big = build_port_set(many);
  std::vector<std::uint16_t> expect;
  for (int i = 0; i < 25; ++i) expect.push_back(static_cast<std::uint16_t>(i * 3));
  EXPECT_EQ(std::vector<std::uint16_t>(big.set().begin(), big.set().end()), expect);
  for (auto p : expect) EXPECT_TRUE(port_matches(big, p)) << p;
  EXPECT_FALSE(port_matches(big, 4));
}

TEST(PortMatchers, InvertedRangeMatchesNothingAndWarnsEveryTime) {
  auto m = PortMatcher::range(200, 100);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(port_matches(m, 150));
  EXPECT_FALSE(port_matches(m, 200));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string msg = "inverted PortMatcher::Range (200..100) matches nothing";
  auto first = err.find(msg);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(msg, first + msg.size()), std::string::npos) << err;
  EXPECT_NE(err.find("corvane_routing::matcher"), std::string::npos) << err;
}

TEST(NormalizeHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Shop.Example.Org.", "shop.example.org"},
      {"0:0:0:0:0:ffff:c000:0201", "192.0.2.1"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longest zero run is compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // of equal runs, the first
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},         // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},  // only the mapped form is written as IPv4
      {"10.0.0.1.", "10.0.0.1"},
      {"01.2.3.4", "01.2.3.4"},  // not a dotted quad: kept as a name
      {"[::1]", "[::1]"},        // brackets are not an address form
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"example.com..", "example.com."},
      {"\xc3\x84X.Test", "\xc3\x84x.test"},  // only ASCII letters fold
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << in;
  const std::string long_name(300, 'A');
  EXPECT_EQ(normalize_host(long_name), std::string(300, 'a'));
}

TEST(HostMatchesSuffix, Table) {
  struct SuffixCase {
    const char* host;
    const char* suffix;
    bool holds;
  };
  const SuffixCase cases[] = {
      {"a.example.com", "example.com", true},
      {"example.com", "example.com", true},
      {"A.EXAMPLE.com.", "example.COM.", true},
      {"badexample.test", "example.test", false},
      {"com", "example.com", false},
      {"x.example.com", ".example.com", false},
      {"x..example.com", ".example.com", true},
      {"a.\xa9"
       "b",
       "\xa9"
       "b",
       false},  // the suffix would start inside a character
      {"a.\xc3\xa9"
       "b",
       "\xc3\xa9"
       "b",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_matches_suffix(c.host, c.suffix), c.holds) << c.host << " / " << c.suffix;
  }
}

TEST(IpNetworks, ParseTable) {
  struct NetCase {
    const char* text;
    bool ok;
    bool v6;
    int prefix;
  };
  const NetCase cases[] = {
      {"10.0.0.0/8", true, false, 8},   {"0.0.0.0/0", true, false, 0},       {"1.2.3.4/32", true, false, 32},
      {"::/0", true, true, 0},          {"2001:db8::/128", true, true, 128}, {"10.0.0.1", false, false, 0},
      {"10.0.0.0/33", false, false, 0}, {"2001:db8::/129", false, true, 0},  {"10.0.0.0/", false, false, 0},
      {"/8", false, false, 0},          {"10.0.0.0/+8", false, false, 0},    {"10.0.0.0/ 8", false, false, 0},
      {"[::1]/128", false, true, 0},    {"fe80::1%1/64", false, true, 0},    {"example.com/8", false, false, 0},
  };
  for (const auto& c : cases) {
    auto n = parse_ip_network(c.text);
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (!n) continue;
    EXPECT_EQ(n->v6, c.v6) << c.text;
    EXPECT_EQ(n->prefix, c.prefix) << c.text;
  }
}

TEST(IpText, StandardForm) {
  EXPECT_EQ(fmt_ip_standard(ip("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(fmt_ip_standard(ip("::ffff:10.0.0.1")), "::ffff:10.0.0.1");
  EXPECT_EQ(fmt_ip_standard(ip("2001:db8:0:0:0:0:2:1")), "2001:db8::2:1");
  EXPECT_EQ(fmt_ip_standard(ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(CompatRules, LinesCommentsAndErrors) {
  // A comment, an empty line, a padded pattern and an unbalanced parenthesis, CR LF throughout.
  const std::string good = "# blocked hosts\r\n\r\n   ^ads\\.example\\.   \r\n";
  auto ok = parse_compat_rule_lines(good);
  ASSERT_TRUE(ok.has_value()) << fmt_compat_rule_error(ok.error());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0]->pattern(), "^ads\\.example\\.");

  auto bad = parse_compat_rule_lines(good + "(\r\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().line, 4u);
  const std::string text = fmt_compat_rule_error(bad.error());
  EXPECT_EQ(text.rfind("invalid regex at line 4: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("invalid regex at line 4: ").size());
}

TEST(CompatRules, TrimmingAndLineCounting) {
  struct LinesCase {
    std::string text;
    std::vector<std::string> patterns;
  };
  const LinesCase cases[] = {
      {"a\nb", {"a", "b"}},                            // a last line without newline counts
      {"a\n", {"a"}},                                  // nothing follows a final newline
      {"  # padded comment\n", {}},                    // trimmed before the comment test
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9\n", {"x"}},  // U+00A0, U+3000, U+2029
      {"\t\v\f y \xc2\x85", {"y"}},                    // U+0085 at the end
      {"a#b\n", {"a#b"}},                              // only a leading '#' comments
  };
  for (const auto& c : cases) {
    auto r = parse_compat_rule_lines(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    std::vector<std::string> got;
    for (const auto& e : *r) got.push_back(e->pattern());
    EXPECT_EQ(got, c.patterns) << c.text;
  }
  // Skipped lines still count.
  auto bad = parse_compat_rule_lines("# x\n\n[\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().line, 3u);
}

TEST(CompileRegex, ReportsTheEngineError) {
  auto r = compile_regex("[");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(compile_regex("^(a|b)+\\d{2}$").has_value());
}
