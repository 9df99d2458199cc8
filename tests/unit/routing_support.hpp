/*
 * Builds routing objects with short calls, so that a test names only what matters to it. Members
 * are made first, then grouped, and groups and rules go into a router. Groups hold shared
 * pointers, so a test that keeps a member can change its health or load later and the group sees
 * it.
 */
#pragma once
// Builders shared by the routing tests.

#include "routing/router.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace routing_test {

using namespace corvane::routing;
using corvane::core::ListenerProtocol;
using corvane::core::RejectReason;
using corvane::core::TargetAddr;
using corvane::core::TargetHost;
using tcp = boost::asio::ip::tcp;

// Throws on text that is not an IP address, so a mistyped literal ends the test.
inline corvane::core::IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }
// Keeps the text as a host name without parsing it, even if it looks like an address; `ipt` makes
// address targets.
inline TargetAddr dom(const char* name, std::uint16_t port = 80) { return {TargetHost{std::string(name)}, port}; }
inline TargetAddr ipt(const char* addr, std::uint16_t port = 80) { return TargetAddr::from_ip(ip(addr), port); }

// Owns what a RouteContext borrows.
struct Facts {
  TargetAddr target = dom("example.com");
  std::optional<tcp::endpoint> source;
  std::string listener;
  std::optional<std::string> identity;
  RouteTransport transport = RouteTransport::Tcp;
  ListenerProtocol protocol = ListenerProtocol::Socks5;

  // The identity is passed as a view into this object's string, so Facts must outlive the context
  // and `identity` must stay unchanged meanwhile.
  RouteContext ctx() const {
    std::optional<std::string_view> id;
    if (identity) id = *identity;
    return RouteContext{target, source, listener, id, transport, protocol};
  }
};

inline SharedMember member(const char* id, HealthState state = HealthState::Unknown, bool enabled = true,
                           corvane::core::UpstreamChain chain = {}) {
  HealthSettings settings;
  // The starting state goes in through the settings, so no lock is needed here. The default,
  // Unknown, counts as usable to the schedulers.
  settings.initial_state = state;
  auto m = std::make_shared<UpstreamMember>(make_shared_text(id),
                                            std::make_shared<const corvane::core::UpstreamChain>(std::move(chain)),
                                            settings, std::nullopt);
  m->enabled = enabled;
  return m;
}

inline void set_state(UpstreamMember& m, HealthState s) {
  // health_unlocked() takes no lock itself, so the exclusive lock must be held while the state is
  // written.
  std::unique_lock lock(m.health_lock());
  m.health_unlocked().state = s;
}

inline std::shared_ptr<RouterGroup> group(const char* id, std::vector<SharedMember> members,
                                          SchedulerKind kind = SchedulerKind::RoundRobin,
                                          GroupFallback fallback = GroupFallback::Reject) {
  auto g = std::make_shared<RouterGroup>();
  g->id = UpstreamGroupId(id);
  g->members = std::make_shared<const std::vector<SharedMember>>(std::move(members));
  // A new scheduler for each group, so no two groups share a cursor. It and `scheduler_kind` come
  // from the same argument and must agree.
  g->scheduler = make_scheduler(kind);
  g->scheduler_kind = kind;
  g->fallback = fallback;
  return g;
}

inline CompiledRule rule(const char* id, MatchExpr m, RouteAction a) {
  return CompiledRule{make_shared_text(id), std::move(m), std::move(a)};
}

inline Router router(std::vector<CompiledRule> rules, RouteAction def,
                     std::vector<std::shared_ptr<RouterGroup>> groups = {}) {
  std::vector<std::pair<UpstreamGroupId, SharedGroup>> pairs;
  // Each group is filed under its own id, so a null pointer in `groups` is not allowed.
  for (auto& g : groups) pairs.emplace_back(g->id, g);
  return build_router(std::move(rules), std::move(def), std::move(pairs));
}

}  // namespace routing_test
