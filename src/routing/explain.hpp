#pragma once
// Where a request would go and why, without connecting anywhere.

#include "routing/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::routing {

struct ExplainedUpstream {
  std::string id;
  std::string health;  // HealthState name
  bool eligible = false;
  std::uint64_t active = 0;
  std::uint64_t in_flight = 0;
};

// Fields in the order callers serialise them.
struct RouteExplanation {
  std::string target;
  std::string listener;
  std::string protocol;
  std::string transport;
  std::string matched_rule;
  std::string action;
  std::optional<std::string> upstream_group;
  std::optional<std::string> scheduler;
  std::vector<ExplainedUpstream> eligible_upstreams;  // every member, eligible or not
  std::optional<std::string> selected_upstream;
  std::optional<std::string> chain;  // proxy-URI form, credentials masked
  std::uint64_t generation = 0;
};

// Decides like a real request but takes no lease and moves no member
// counter. The group's member is the scheduler's preview: a round-robin
// cursor stays, while a random group draws and least-connections moves its
// tie cursor, as a pick would.
RouteExplanation explain_route(const Router& router, const RouteContext& ctx, std::uint64_t generation);

}  // namespace corvane::routing
