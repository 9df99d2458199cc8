// Cost of one route decision by rule kind, rule count and the place of the
// matching rule (first, last, none), against testing every rule in order;
// and the decision and route_and_resolve from many threads at once on one
// published router.
#include "routing/router.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace corvane::routing;
using corvane::core::ListenerProtocol;
using corvane::core::RejectReason;
using corvane::core::TargetAddr;
using corvane::core::TargetHost;

// Times rule lookup on prebuilt routers and, in the single-threaded runs, first checks that the
// request lands on the intended rule. condition() and request() are two halves of one numbering:
// rule i and request i must agree, since decide() predicts the deciding rule id from it. The
// routers live in function statics inside router_for() and published(), which fill them on first
// use without a lock. main therefore builds them all before RunSpecifiedBenchmarks, and the
// threaded runs only read them.
enum class Kind { HostSuffix, HostRegex, Cidr, Ports };
constexpr std::array kKinds{Kind::HostSuffix, Kind::HostRegex, Kind::Cidr, Kind::Ports};
constexpr std::array<std::size_t, 3> kCounts{10, 1000, 30000};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::HostSuffix: return "host_suffix";
    case Kind::HostRegex: return "host_regex";
    case Kind::Cidr: return "cidr";
    case Kind::Ports: return "port_set";
  }
  return "?";
}

// Rule `i` of a kind holds only for request `i` of that kind.
MatchExpr condition(Kind k, std::size_t i) {
  switch (k) {
    case Kind::HostSuffix: return MatchExpr::host_suffix(fmt::format("s{}.bench.test", i));
    case Kind::HostRegex: return MatchExpr::host_regex(*compile_regex(fmt::format("(^|\\.)s{}\\.bench\\.test$", i)));
    case Kind::Cidr: {
      // Three prefix lengths, so a lookup probes more than one table entry.
      IpNetwork net;
      // The second and third bytes carry i: 300 gives 1 and 44, and 300 % 3 = 0 picks prefix 24.
      // Two bytes keep the networks distinct up to i = 65535.
      net.bytes[0] = 10;
      net.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      net.bytes[2] = static_cast<std::uint8_t>(i & 0xff);
      net.prefix = std::array<std::uint8_t, 3>{24, 28, 32}[i % 3];
      return MatchExpr::destination_cidr(net);
    }
    // Rule i owns ports 2i + 1 and 2i + 2, so rule 2 holds 5 and 6 and no two rules overlap. The
    // last of 30000 rules ends at port 60000; from i = 32767 the cast would wrap.
    case Kind::Ports:
      return MatchExpr::destination_port(
          build_port_set({static_cast<std::uint16_t>(1 + 2 * i), static_cast<std::uint16_t>(2 + 2 * i)}));
  }
  return MatchExpr::always();
}

TargetAddr request(Kind k, std::size_t i) {
  switch (k) {
    case Kind::HostSuffix:
    case Kind::HostRegex: return {TargetHost{fmt::format("www.s{}.bench.test", i)}, 443};
    case Kind::Cidr: {
      // Same byte layout as in condition(). A /32 rule compares all four bytes, so the 0 at the
      // end has to equal the fourth byte, which condition() does not assign.
      const std::array<unsigned char, 4> b{10, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i & 0xff),
                                           0};
      return TargetAddr::from_ip(boost::asio::ip::address_v4(b), 443);
    }
    case Kind::Ports: return {TargetHost{std::string("www.example.test")}, static_cast<std::uint16_t>(1 + 2 * i)};
  }
  return {};
}

// Builds rules r0 to r(n-1), in order. Only the last one takes last_action, which lets published()
// vary the outcome of the matching rule without touching the others.
std::vector<CompiledRule> rules_of(Kind k, std::size_t n, RouteAction last_action = RouteAction::direct()) {
  std::vector<CompiledRule> rules;
  rules.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rules.push_back(CompiledRule{make_shared_text(fmt::format("r{}", i)), condition(k, i),
                                 i + 1 == n ? last_action : RouteAction::direct()});
  }
  return rules;
}

// Builds the router for a kind and count once and returns the same one afterwards. The map owns it
// through a unique_ptr, so the reference stays valid while further entries are added.
const Router& router_for(Kind k, std::size_t n) {
  static std::map<std::pair<Kind, std::size_t>, std::unique_ptr<Router>> cache;
  auto& slot = cache[{k, n}];
  if (!slot) {
    slot = std::make_unique<Router>(build_router(rules_of(k, n), RouteAction::reject(RejectReason::Blocked), {}));
  }
  return *slot;
}

// The callers keep target in a local declared before the context, so it outlives the context
// whether or not the context refers to it.
RouteContext context_for(const TargetAddr& target) {
  static const boost::asio::ip::tcp::endpoint source(boost::asio::ip::make_address("192.0.2.10"), 50000);
  return RouteContext{target, source, "edge", std::nullopt, RouteTransport::Tcp, ListenerProtocol::Socks5};
}

void decide(benchmark::State& state, Kind k, std::size_t n, std::size_t token, bool indexed) {
  const Router& r = router_for(k, n);
  const TargetAddr target = request(k, token);
  const RouteContext ctx = context_for(target);
  // A token of n or more has no rule, so the router's default must decide: with n = 10, token 9
  // expects r9 and token 17 expects "default".
  const std::string want = token < n ? fmt::format("r{}", token) : "default";
  // Both lookups are checked outside the timed loop, so a fast but wrong answer cannot be reported
  // as a result.
  if (*decide_route(r, ctx).rule_id != want || *decide_route_sequential(r, ctx).rule_id != want) {
    state.SkipWithError("the request is not decided by the intended rule");
    return;
  }
  for (auto _ : state) {
    RouteDecision d = indexed ? decide_route(r, ctx) : decide_route_sequential(r, ctx);
    benchmark::DoNotOptimize(d);
  }
}

// One published router of 30,000 host suffix rules; the request matches the
// last, whose action is direct or a group of four round-robin members.
struct Published {
  // Must stay declared before resolver, whose initializer reads it.
  std::shared_ptr<RouterCell> cell = std::make_shared<RouterCell>();
  RouteResolver resolver{cell};
};

Published& published(bool to_group) {
  static Published direct, group;
  Published& p = to_group ? group : direct;
  // An empty cell means this router is not built yet. Both variants contain the group; only the
  // action of the last rule differs, so their rule sets are otherwise alike.
  if (!p.cell->load()) {
    std::vector<SharedMember> members;
    for (int m = 0; m < 4; ++m) {
      members.push_back(std::make_shared<UpstreamMember>(make_shared_text(fmt::format("m{}", m)),
                                                         std::make_shared<const corvane::core::UpstreamChain>(),
                                                         HealthSettings{}, std::nullopt));
    }
    auto g = std::make_shared<RouterGroup>();
    g->id = UpstreamGroupId("g");
    g->members = std::make_shared<const std::vector<SharedMember>>(std::move(members));
    g->scheduler = make_scheduler(SchedulerKind::RoundRobin);
    const RouteAction last = to_group ? RouteAction::upstream_group(g->id) : RouteAction::direct();
    publish_router(*p.cell, build_router(rules_of(Kind::HostSuffix, 30000, last),
                                         RouteAction::reject(RejectReason::Blocked), {{g->id, g}}));
  }
  return p;
}

// The decision alone from many threads, on the router route_and_resolve uses.
void decide_threads(benchmark::State& state) {
  // Takes the current router once, outside the loop, and holds it for the run, so the loop times
  // the decision without fetching the router.
  const std::shared_ptr<const Router> r = published(false).resolver.current();
  const TargetAddr target = request(Kind::HostSuffix, 29999);
  const RouteContext ctx = context_for(target);
  for (auto _ : state) {
    RouteDecision d = decide_route(*r, ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

void route_and_resolve_threads(benchmark::State& state, bool to_group) {
  const RouteResolver& resolver = published(to_group).resolver;
  const TargetAddr target = request(Kind::HostSuffix, 29999);
  const RouteContext ctx = context_for(target);
  for (auto _ : state) {
    // Goes through the resolver on every iteration, unlike decide_threads, so the difference
    // includes that work.
    auto res = route_and_resolve(resolver, ctx);
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Build everything before any measurement; the threaded runs share it.
  for (Kind k : kKinds) {
    for (std::size_t n : kCounts) router_for(k, n);
  }
  published(false);
  published(true);

  const std::pair<const char*, bool> modes[] = {{"decide_route", true}, {"sequential", false}};
  for (const auto& [mode, indexed] : modes) {
    for (Kind k : kKinds) {
      for (std::size_t n : kCounts) {
        // n + 7 lies past the last rule. For 30000 rules it is 30007, whose port 60015 still fits
        // in 16 bits.
        const std::pair<const char*, std::size_t> places[] = {{"first", 0}, {"last", n - 1}, {"none", n + 7}};
        for (const auto& [place, token] : places) {
          benchmark::RegisterBenchmark(fmt::format("{}/{}/{}/{}", mode, kind_name(k), n, place).c_str(), decide, k, n,
                                       token, indexed);
        }
      }
    }
  }
  // Runs with 1, 2, 4, 8 and 16 threads. Wall-clock time makes the item rate show the combined
  // throughput of the threads.
  benchmark::RegisterBenchmark("decide_route_threads/host_suffix/30000/last", decide_threads)
      ->ThreadRange(1, 16)
      ->UseRealTime();
  for (bool to_group : {false, true}) {
    benchmark::RegisterBenchmark(to_group ? "route_and_resolve/group" : "route_and_resolve/direct",
                                 route_and_resolve_threads, to_group)
        ->ThreadRange(1, 16)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
