#pragma once
// The upstream test: one probe per upstream of a configuration (through its
// whole chain to a target, or a plain TCP connection to its first hop), its
// report as text lines or one JSON array, and a status number. No listener,
// no service.

#include "config/compiled.hpp"
#include "core/chain.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::embed {

inline constexpr std::string_view kCliTestThreadName = "corvane-cli-test";
// Reserved for documentation, so a default probe never reaches anyone's
// real service by accident.
inline constexpr std::string_view kDefaultTestHost = "example.com";

struct ProbeOutcome {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;  // exactly when reachable
  std::optional<std::string> error;         // exactly when not reachable
};

struct UpstreamTestResult {
  std::string id;
  std::string host;  // the first hop's, as configured
  std::uint16_t port = 0;
  std::string target;
  std::string mode;  // "proxy" or "tcp"
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  std::optional<std::string> failure;       // never set
  std::optional<std::uint64_t> failed_hop;  // never set
};

// Whole milliseconds since `start`, fractions cut off.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start);

// Mode "proxy": the whole chain to `target` within `timeout`, with a hop
// registry of its own (built before the clock starts). The stream is closed
// at once; nothing is written on it.
core::awaitable<ProbeOutcome> test_via_upstream(core::UpstreamChain hops, core::TargetAddr target,
                                                std::chrono::nanoseconds timeout);

// Mode "tcp": "host:port" resolved (a literal needs no lookup), each address
// tried in turn within `timeout`, lookup included.
core::awaitable<ProbeOutcome> test_tcp_reachability(std::string host, std::uint16_t port,
                                                    std::chrono::nanoseconds timeout);

// A "host:port" target text, else an http or https URL (RFC 3986) whose port
// defaults to 80 or 443. Errors begin "invalid test URL '{text}': ".
std::expected<core::TargetAddr, std::string> build_test_target(std::string_view text);

// "{id} {host}:{port} [reachable|unreachable] latency={n}ms|n/a[ ({error})]\n"
std::string format_test_result(const UpstreamTestResult& result);
// Writes format_test_result to standard output (the process's own).
void print_test_result(const UpstreamTestResult& result);

// The pretty JSON array of the results, with its final line feed.
std::string format_test_results_json(std::span<const UpstreamTestResult> results);

// Where the test writes: the process's own descriptors unless a test says
// otherwise.
struct TestOutput {
  int out_fd = 1;
  int err_fd = 2;
};

// Probes every upstream in configuration order, one after another, then
// prints. Status 0: one reachable; 1: none; 2: bad mode or target (text on
// standard error); 3: no upstream (text on standard error). A probe runs on a
// single-threaded run time of the calling thread, or, when the calling
// thread already drives a run time, on a thread "corvane-cli-test" of its
// own. The error is the text of a failure that ends the whole call (a run
// time or thread that cannot be made); nothing is printed then.
std::expected<std::uint8_t, std::string> run_upstream_test(const config::CompiledConfig& config,
                                                           std::optional<std::string_view> target,
                                                           std::string_view mode, std::chrono::nanoseconds timeout,
                                                           bool json, TestOutput output = {});

}  // namespace corvane::embed
