// The indexed route decision against testing every rule in order, over
// random rule lists and requests.
#include "routing/router.hpp"
#include "routing/rule_index.hpp"
#include "routing_support.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

using namespace routing_test;

namespace {

// Seeded source of both rules and requests. One object must make the rules first and the requests
// after, because `seen_` carries names from the rules to the requests; independent random names
// would seldom meet an exact rule. The same seed repeats the same draws, which makes a reported
// failure reproducible.
class Gen {
public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n-1. `n` must be at least 1, since n - 1 wraps round for 0.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // Names that share labels, so suffixes and exact names often meet;
  // sometimes one that a rule was built from, in another case.
  std::string name() {
    // The emptiness check comes first so that `below` is not called with 0.
    if (!seen_.empty() && chance(40)) return recase(seen_[below(seen_.size())]);
    // Names at the edges of parsing: empty, dots alone, doubled dots, addresses given as names,
    // and non-ASCII bytes. Two literals are split because a hex escape takes every hex digit that
    // follows, and the next character is `b`.
    static const char* const special[] = {
        "",
        ".",
        "a..",
        "x..example.com",
        "10.0.0.1",
        "2001:DB8::1",
        "10.0.0.1.",
        "::ffff:10.0.0.1",
        "example.com..",
        "\xc3\xa9.test",  // U+00E9 as its first label
        "a.\xa9"
        "b",  // a stray continuation byte after a dot
        "\xc3\xa9"
        "b.test",
    };
    if (chance(15)) return pick(special);
    static const char* const labels[] = {"a", "b", "ex", "example", "shop", "api", "n1", "n2"};
    static const char* const tops[] = {"com", "test", "org"};
    std::string out;
    // Zero to two labels go before the top one, giving names from `com` to `shop.api.org`.
    const std::size_t n = below(3);
    for (std::size_t i = 0; i < n; ++i) {
      out += pick(labels);
      out += '.';
    }
    out += pick(tops);
    if (chance(10)) out += '.';
    return recase(out);
  }

  std::string rule_name() {
    // `name()` may itself return an earlier name in another case, so the list can hold several
    // spellings of one name.
    seen_.push_back(name());
    return seen_.back();
  }

  std::string recase(std::string s) {
    if (chance(20)) {
      for (auto& c : s) {
        // The cast to unsigned char is needed because `toupper` is undefined for negative values,
        // which the non-ASCII bytes can be.
        if (chance(50)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    return s;
  }

  // The last labels of a name, sometimes with a stray dot or in upper case.
  std::string suffix() {
    std::string n = rule_name();
    if (chance(60)) {
      const std::size_t dots = static_cast<std::size_t>(std::count(n.begin(), n.end(), '.'));
      // Drops between none and all of the dotted leading parts. `shop.api.com` has two dots and
      // can become itself, `api.com` or `com`; a name with a trailing dot can shrink to the empty
      // string. The full name stays in `seen_`, so requests can ask for it.
      for (std::size_t skip = below(dots + 1); skip > 0; --skip) {
        const auto d = n.find('.');
        if (d == std::string::npos) break;
        n.erase(0, d + 1);
      }
    }
    if (chance(5)) n = "." + n;
    static const char* const ip_tails[] = {"0.0.1", "1", "db8::1", "::1"};
    // Tails of address texts, to see that both evaluations treat a suffix rule alike when the
    // target is an address.
    if (chance(8)) n = pick(ip_tails);
    return n;
  }

  const char* v4() {
    static const char* const a[] = {"10.0.0.1",    "10.1.2.3", "10.200.0.1", "192.168.1.5",
                                    "203.0.113.9", "0.0.0.0",  "10.0.0.7",   "255.255.255.255"};
    return pick(a);
  }
  const char* v6() {
    // The list includes IPv4 addresses mapped into IPv6, and the last entry is the first address
    // in another spelling.
    static const char* const a[] = {"2001:db8::1", "2001:db8:ffff::1", "::ffff:10.0.0.1", "::ffff:192.168.1.5",  "::1",
                                    "fe80::1",     "2001:db8::2",      "::ffff:11.0.0.1", "2001:DB8:0:0:0:0:0:1"};
    return pick(a);
  }

  IpNetwork network() {
    const bool v6_net = chance(40);
    const std::string addr = v6_net ? v6() : v4();
    const unsigned max = v6_net ? 128 : 32;
    static const unsigned common[] = {0, 8, 16, 24, 32, 96, 127, 128, 10};
    unsigned prefix = chance(70) ? pick(common) : static_cast<unsigned>(below(max + 1));
    prefix = std::min(prefix, max);
    auto n = parse_ip_network(addr + "/" + std::to_string(prefix));
    EXPECT_TRUE(n.has_value()) << addr << "/" << prefix;
    return n.value_or(IpNetwork{});
  }

  std::uint16_t port() {
    static const std::uint16_t a[] = {0, 22, 80, 443, 444, 8080, 65535};
    return chance(80) ? pick(a) : static_cast<std::uint16_t>(below(65536));
  }

  PortMatcher ports() {
    switch (below(3)) {
      case 0: return PortMatcher::single(port());
      case 1: {
        auto a = port(), b = port();
        // The two ports are drawn in any order, and a range needs the lower one first.
        return PortMatcher::range(std::min(a, b), std::max(a, b));
      }
      default: {
        std::vector<std::uint16_t> s;
        // Zero to three ports, so the set can be empty or be built from duplicates.
        for (std::size_t n = below(4); n > 0; --n) s.push_back(port());
        return build_port_set(std::move(s));
      }
    }
  }

  SharedRegex regex() {
    static const char* const patterns[] = {
        "^a",
        "test$",
        "(^|\\.)example\\.com$",
        "[0-9]+\\.[0-9]+",
        "^10\\.",
        "::",
        "EX",
        "\\.$",
        "^$",
        "(?i)EXAMPLE",
        "^n[12]\\.",
        "\\.\\.",
        "^2001:db8::1$",
        "^::ffff:",
        "\xc3\xa9",
        "^[^.]+\\.org$",
        "b",
        ".",
    };
    auto r = compile_regex(pick(patterns));
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  // A leaf the index covers.
  MatchExpr indexed_leaf() {
    switch (below(6)) {
      // A quarter of the names stay as generated, with capitals or a trailing dot, so rule text
      // that was not normalized is compared too.
      case 0: return MatchExpr::host_exact(chance(75) ? normalize_host(rule_name()) : rule_name());
      case 1: return MatchExpr::host_suffix(chance(75) ? normalize_host(suffix()) : suffix());
      case 2: return MatchExpr::host_regex(regex());
      case 3: return MatchExpr::destination_cidr(network());
      case 4: return MatchExpr::destination_port(ports());
      // `always` is kept rare because at the top of a rule it holds for every request and hides
      // all rules after it.
      default: return chance(10) ? MatchExpr::always() : MatchExpr::host_exact(normalize_host(rule_name()));
    }
  }

  // A leaf the index leaves to the in-order walk.
  MatchExpr other_leaf() {
    switch (below(9)) {
      case 0: return MatchExpr::source_cidr(network());
      case 1: return MatchExpr::source_port(ports());
      case 2: return MatchExpr::listener(chance(50) ? "edge" : "core");
      case 3: return MatchExpr::protocol(chance(50) ? ListenerProtocol::Socks5 : ListenerProtocol::Http);
      case 4: return MatchExpr::identity(chance(50) ? "alice" : "bob");
      case 5: return MatchExpr::transport(chance(50) ? RouteTransport::Udp : RouteTransport::Tcp);
      case 6: return MatchExpr::reverse_listener("edge");
      case 7: {
        // Of the listed ports in decimal, `^44` fits 443 and 444, and `0$` fits 0, 80 and 8080.
        auto r = compile_regex(chance(50) ? "^44" : "0$");
        return MatchExpr::destination_port_regex(*r);
      }
      default: {
        // The same host regex under other options cannot share a pattern set.
        re2::RE2::Options o;
        o.set_case_sensitive(false);
        return MatchExpr::host_regex(std::make_shared<const re2::RE2>("EXAMPLE", o));
      }
    }
  }

  // `depth` is the nesting still allowed, and 0 forces a leaf, which ends the recursion. Otherwise
  // 65 in 100 are indexed leaves, 15 other leaves, 5 negations, 5 `all` and 10 `any_of`.
  MatchExpr expr(int depth) {
    const std::size_t roll = below(100);
    if (depth == 0 || roll < 65) return indexed_leaf();
    if (roll < 80) return other_leaf();
    if (roll < 85) return MatchExpr::negate(expr(depth - 1));
    std::vector<MatchExpr> children;
    // The count may be 0, so empty `all` and `any_of` nodes are compared as well.
    for (std::size_t n = below(4); n > 0; --n) children.push_back(expr(depth - 1));
    return roll < 90 ? MatchExpr::all(std::move(children)) : MatchExpr::any_of(std::move(children));
  }

  Facts request() {
    Facts f;
    // Six in ten requests go to a name, two to an IPv4 address and two to an entry of the IPv6
    // list.
    const std::size_t kind = below(10);
    if (kind < 6) {
      f.target = TargetAddr{TargetHost{name()}, port()};
    } else {
      f.target = TargetAddr::from_ip(ip(kind < 8 ? v4() : v6()), port());
    }
    // Half of the requests have no source, so source rules also meet a missing one.
    if (chance(50)) f.source = tcp::endpoint(ip(chance(70) ? v4() : v6()), port());
    f.listener = chance(50) ? "edge" : "";
    if (chance(30)) f.identity = "alice";
    f.transport = static_cast<RouteTransport>(below(3));
    f.protocol = chance(50) ? ListenerProtocol::Socks5 : ListenerProtocol::Http;
    return f;
  }

private:
  std::mt19937_64 rng_;
  std::vector<std::string> seen_;
};

// Each rule gets its own group, so two different rules cannot pass as equal through a shared
// action.
RouteAction action_for(std::size_t i) { return RouteAction::upstream_group(UpstreamGroupId("g" + std::to_string(i))); }

// Every request must get the same rule (the same shared id text) and action
// from the index as from the plain walk.
void expect_same_decisions(const Router& r, Gen& gen, int requests, std::uint64_t seed) {
  for (int q = 0; q < requests; ++q) {
    const Facts f = gen.request();
    const auto ctx = f.ctx();
    const RouteDecision want = decide_route_sequential(r, ctx);
    const RouteDecision got = decide_route(r, ctx);
    if (got.rule_id != want.rule_id || !(got.action == want.action)) {
      ADD_FAILURE() << "seed " << seed << ", request " << q << " to " << corvane::core::fmt_target_addr(f.target)
                    << ": index chose " << *got.rule_id << ", in order " << *want.rule_id;
      // One difference is enough to reproduce the case from its seed, so the remaining requests
      // are skipped.
      return;
    }
  }
}

}  // namespace

TEST(RuleIndex, AgreesWithInOrderEvaluationOnRandomRules) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Gen gen(seed);
    // Every tenth seed allows up to 399 rules, the others up to 39. A count of 0 is possible and
    // leaves just the default action.
    const std::size_t count = gen.below(seed % 10 == 0 ? 400 : 40);
    std::vector<CompiledRule> rules;
    for (std::size_t i = 0; i < count; ++i) {
      rules.push_back(rule(("r" + std::to_string(i)).c_str(), gen.expr(2), action_for(i)));
    }
    const auto r = router(std::move(rules), RouteAction::reject(RejectReason::Blocked));
    expect_same_decisions(r, gen, 200, seed);
  }
}

TEST(RuleIndex, AgreesAcrossSeveralPatternSets) {
  // Enough host patterns (nine in ten rules) for three sets. Requests name
  // the number of a random rule, so the first holding rule lies in any of
  // the sets; the rules between the patterns almost never hold for them.
  Gen gen(77);
  // Two full sets plus 400 patterns reach into a third, and 10/9 makes up for the one rule in ten
  // that has no pattern. The 400 also absorb the randomness of that share.
  const std::size_t count = (2 * RuleIndex::kRegexSetSize + 400) * 10 / 9;
  std::vector<CompiledRule> rules;
  std::vector<std::size_t> numbers;
  for (std::size_t i = 0; i < count; ++i) {
    MatchExpr m = MatchExpr::always();
    if (gen.chance(90)) {
      numbers.push_back(gen.below(20000));
      m = MatchExpr::host_regex(*compile_regex("^n" + std::to_string(numbers.back()) + "\\."));
    } else {
      switch (gen.below(4)) {
        case 0: m = MatchExpr::identity("bob"); break;
        // The suffix fits the requests made below, but their listener is `edge`, so the pair fails
        // on its second half.
        case 1: m = MatchExpr::all({MatchExpr::host_suffix("test"), MatchExpr::listener("core")}); break;
        case 2: m = MatchExpr::destination_cidr(gen.network()); break;  // never holds for a name
        default: m = MatchExpr::host_exact("n" + std::to_string(gen.below(20000)) + ".example"); break;
      }
    }
    rules.push_back(rule(("r" + std::to_string(i)).c_str(), std::move(m), action_for(i)));
  }
  const auto r = router(std::move(rules), RouteAction::direct());
  for (int q = 0; q < 400; ++q) {
    // Rule numbers stay below 20000, so the one request in ten that draws 20000 to 20099 meets no
    // pattern.
    const std::size_t n = gen.chance(90) ? numbers[gen.below(numbers.size())] : 20000 + gen.below(100);
    Facts f;
    // The capital N differs from the patterns' lower-case `n`, so a match depends on case folding
    // as well.
    f.target = dom(("N" + std::to_string(n) + ".test").c_str(), 443);
    f.listener = "edge";
    const auto ctx = f.ctx();
    const RouteDecision want = decide_route_sequential(r, ctx);
    const RouteDecision got = decide_route(r, ctx);
    ASSERT_EQ(got.rule_id, want.rule_id) << corvane::core::fmt_target_addr(f.target) << ": index chose " << *got.rule_id
                                         << ", in order " << *want.rule_id;
  }
}
