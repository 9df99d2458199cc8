#pragma once
// Live reload: a new snapshot swapped in, or a refusal when the change needs
// a restart.

#include "runtime/state.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvane::runtime {

struct ReloadApplied {
  std::uint64_t generation = 0;
  std::size_t upstreams = 0;
};
struct ReloadRestartRequired {
  std::string text;  // ends with "; restart required"
};
struct ReloadSnapshotFailed {
  std::string text;  // "snapshot build: ..."
};
using ReloadOutcome = std::variant<ReloadApplied, ReloadRestartRequired, ReloadSnapshotFailed>;

// The first change that cannot be applied to a running service, if any.
std::optional<std::string> restart_required_reason(const std::vector<config::CompiledListener>& listeners,
                                                   const config::TimeoutSettings& timeouts,
                                                   const std::optional<config::CompiledAdmin>& admin,
                                                   const std::vector<config::CompiledReverseServer>& reverse_servers,
                                                   const std::vector<config::CompiledReverseClient>& reverse_clients,
                                                   const config::CompiledConfig& next);

// Restarts the health probes over the current snapshot's upstreams, a few
// at a time, each step under a pass of the process's context gate.
void apply_health_state(RuntimeState& state);

// Called from the host's thread, holding no pass of the context gate (the
// reload takes one around each step that reaches a context); the caller
// serialises reloads of a service.
ReloadOutcome reload_config(RuntimeState& state, const config::CompiledConfig& next);

// Called before each step of the probes' spawn, with no pass held: tests
// hold a reload there.
inline std::atomic<void (*)()> between_probe_spawns_for_tests{nullptr};

}  // namespace corvane::runtime
