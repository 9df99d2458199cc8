#pragma once
// Finds the first rule whose condition holds without testing every rule.
// Rules whose whole condition is one host, address or port leaf (or Always)
// are looked up in tables built once per router; every other rule is still
// evaluated in order, but only up to the lowest position the tables found.
// The answer is always that of testing the rules one by one in order.

#include "routing/matcher.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace corvane::routing {

class RuleIndex {
public:
  // Host patterns are matched as sets of at most this many patterns: one
  // automaton over every pattern of a large rule list grows beyond its
  // memory budget.
  static constexpr std::size_t kRegexSetSize = 8192;

  // Indexes nothing: first_match tests every rule in order.
  RuleIndex() = default;
  explicit RuleIndex(std::span<const CompiledRule> rules);

  // Position in `rules` of the first rule whose condition holds, or
  // rules.size(). `rules` must be the list the index was built from.
  std::size_t first_match(std::span<const CompiledRule> rules, const RouteContext& ctx) const;

private:
  struct Tables;
  std::shared_ptr<const Tables> tables_;  // immutable; copies of a router share it
};

}  // namespace corvane::routing
