#pragma once
// The configuration-derived state that a reload replaces whole.

#include "runtime/state.hpp"

#include <expected>
#include <memory>
#include <string>

namespace corvane::runtime {

// Creates the member of one upstream when none can be carried over.
routing::SharedMember init_upstream_health(const config::CompiledUpstream& upstream);

// Builds the snapshot; with a previous one, every upstream whose chain and
// health settings are unchanged keeps its member (health, counters).
std::expected<RuntimeSnapshot, std::string> build_runtime_snapshot(const config::CompiledConfig& config,
                                                                   const RuntimeSnapshot* previous);

}  // namespace corvane::runtime
