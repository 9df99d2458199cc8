#pragma once
// Compilation of a read ConfigFile into the CompiledConfig the runtime runs
// on. Runs on the caller's thread, keeps no state, stops at the first error.
// It reads the TLS files, the rules file and the password variables that the
// configuration names every time it runs, so a reload reads them again.
//
// Every section compiler makes its own checks: some callers compile without
// validating first.

#include "config/compiled.hpp"
#include "config/errors.hpp"
#include "config/schema.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::config {

template <class T>
using CompileResult = std::expected<T, ConfigLoadError>;

// The whole file: process, timeouts, listeners, upstreams, upstream groups,
// rules, rules file, routing default, admin, reverse servers, reverse
// clients, in that order.
CompileResult<CompiledConfig> compile_config(const ConfigFile& file);

// Process settings of a configuration built in memory: the same values an
// absent [process] table gets.
ProcessSettings default_process_config();

// The value of the environment variable `env_name` when one is named (an
// unset variable, or one that is not valid UTF-8, fails at `path`), else a
// copy of `literal`.
CompileResult<std::optional<SecretString>> resolve_password_env(const std::optional<SecretString>& literal,
                                                                const std::optional<std::string>& env_name,
                                                                std::string_view path);

// ---- listeners ----------------------------------------------------------

CompileResult<CompiledListener> compile_listener(std::size_t index, const ListenerConfig& listener);

CompileResult<CompiledUdpListener> compile_listener_udp(const ListenerUdpConfig& udp,
                                                        std::span<const core::ListenerProtocol> protocols,
                                                        std::string_view prefix);
CompiledUdpListener default_udp_listener();

// ---- upstreams and groups -----------------------------------------------

CompileResult<CompiledUpstream> compile_upstream(const UpstreamConfig& upstream);
CompileResult<CompiledUpstreamGroup> compile_upstream_group(const UpstreamGroupConfig& group);

// ---- rules --------------------------------------------------------------

using GroupIdSet = std::unordered_set<std::string>;

CompileResult<routing::CompiledRule> compile_rule(const RuleConfig& rule, const GroupIdSet& group_ids);
// `nodes` counts the tables of one tree; start each tree at depth 0, count 0.
CompileResult<routing::MatchExpr> compile_match_expr(const MatchExprConfig& expr, std::size_t depth,
                                                     std::size_t& nodes);
CompileResult<routing::MatchExpr> compile_leaf_matcher(const LeafMatcher& leaf);
// Listener and rule protocol words; errors carry the path "protocols".
CompileResult<core::ListenerProtocol> parse_protocol_name(std::string_view word);

// ---- reverse tunnels ----------------------------------------------------

CompileResult<CompiledReverseServer> compile_reverse_server(std::size_t index, const ReverseServerConfig& server);
CompileResult<CompiledReverseClient> compile_reverse_client(std::size_t index, const ReverseClientConfig& client);

// ---- shared helpers -----------------------------------------------------

// Strict IP socket address: IPv4 ":" port, or "[" IPv6 "]" ":" port, the
// IPv6 address optionally with a numeric zone ("[fe80::1%2]:0"). No host
// names, no interface names.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace corvane::config
