#pragma once
// Whole-file checks of a `ConfigFile` before compilation, and the remarks
// about a configuration that passed them. Both only read the records.

#include "config/compiled.hpp"
#include "config/errors.hpp"
#include "config/schema.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

using ConfigProblems = std::vector<ConfigLoadError>;

// Every problem of the file, in section order (version, listeners,
// upstreams, groups, rules, timeouts, process, admin, routing default, UDP
// capability, reverse timers), each section in file order. Never stops at
// the first problem; success means the list would be empty.
std::expected<void, ConfigProblems> validate_config(const ConfigFile& file);

// Appends the problems of one match expression. `prefix` is the path of the
// rule ("rules[2]"); every composite level adds ".match" and its key.
void validate_match_expr(const MatchExprConfig& expr, const std::string& prefix, ConfigProblems& problems,
                         std::size_t depth);

// Whether traffic carried over UDP could satisfy the expression. Negation is
// followed: `not { transport = "tcp" }` can match UDP. Below the depth limit
// the answer is yes.
bool match_expr_may_match_udp(const MatchExprConfig& expr, std::size_t depth);

// Listeners, the admin server and reverse servers reachable from other
// machines (a compatible server's external side; control channels without
// authentication), then the "httponly" aliases in rule match expressions,
// in that order.
std::vector<ConfigWarning> collect_security_warnings(const ConfigFile& file);

// The exposure warnings of `collect_security_warnings` (same keys and texts)
// judged on a compiled configuration, for the start of a service however it
// was loaded: listeners that are not unix sockets, then upstreams whose first
// hop is one of the listeners (a routing loop, judged here only; a host name
// by the addresses the system resolver gives for it within two seconds),
// then reverse servers (a compatible external side, open control channels).
std::vector<ConfigWarning> collect_exposure_warnings(const CompiledConfig& config);

// Where a running service's listeners are bound, one entry per listener of
// its configuration; an empty one is judged by the listener's bind text.
using BoundListenerAddresses = std::vector<std::optional<boost::asio::ip::tcp::endpoint>>;

// The upstream warnings of `collect_exposure_warnings` alone (same keys and
// texts), judged against the addresses the listeners are bound at: what a
// reload brings to a running service, whose binds it cannot change.
std::vector<ConfigWarning> collect_loop_warnings(const CompiledConfig& config, const BoundListenerAddresses& bound);

// Appends the alias warnings of one match expression; `path` is the file's
// key path of the expression ("rules[0].match").
void collect_alias_warnings(const MatchExprConfig& expr, const std::string& path, std::vector<ConfigWarning>& warnings,
                            std::size_t depth);

// A socket address's two parts, unchecked: for "[host]:port" the host
// between the brackets (a zone index kept), for "host:port" a host without
// ':'; nullopt for text of neither shape.
struct SocketAddrParts {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};
std::optional<SocketAddrParts> split_socket_addr(std::string_view text);

// Address literals as the configuration accepts them; names never qualify.
// "a.b.c.d:port" or "[ipv6]:port", a numeric zone allowed in the brackets.
bool is_socket_addr_literal(std::string_view text);
// A dotted quad or an IPv6 address; no port, brackets or zone.
bool is_ip_addr_literal(std::string_view text);
// An IP address literal, "/", and a prefix length within the family's size.
bool is_cidr_literal(std::string_view text);

}  // namespace corvane::config
