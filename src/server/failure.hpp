#pragma once
// How a served connection ended: the classes of failed outbound opens, the
// completion record and the route texts it carries.

#include "core/chain.hpp"
#include "core/connect.hpp"
#include "protocol/failure_class.hpp"
#include "routing/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

using protocol::FailureClass;
using protocol::FailureKind;

enum class ConnectionOutcome : std::uint8_t {
  Completed,
  ClientProtocolError,
  AuthenticationFailed,
  HandshakeTimedOut,
  RouteFailed,
  RelayFailed,
  Cancelled,
};

enum class ConnectionFailure : std::uint8_t {
  Protocol,
  Authentication,
  HandshakeTimeout,
  Dns,
  ConnectionRefused,
  NetworkUnreachable,
  HostUnreachable,
  RouteTimeout,
  RouteHop,
  UpstreamAuthentication,
  PolicyDenied,
  UpstreamUnavailable,
  Relay,
  Cancelled,
  Internal,
};

std::string_view connection_outcome_name(ConnectionOutcome o) noexcept;
std::string_view connection_failure_name(ConnectionFailure f) noexcept;
// Counted as a failed connection: every outcome but Completed and Cancelled.
bool is_failure_outcome(ConnectionOutcome o) noexcept;

// The completion record of one connection or tunnel.
struct ConnectionSummary {
  ConnectionOutcome outcome = ConnectionOutcome::Completed;
  std::optional<ConnectionFailure> failure;
  std::optional<std::string> protocol;
  std::optional<std::string> target;
  std::string route;
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  std::optional<routing::SelectionReason> selection_reason;
  std::uint64_t bytes_upstream = 0;
  std::uint64_t bytes_downstream = 0;
  // Why a UDP association was refused ("per-listener association limit
  // exceeded", ...); logged last, and only when present.
  std::optional<std::string> reason;
};

// "timeout", "connection_refused", ..., "io": the class's name.
std::string_view failure_class_label(const FailureClass& c) noexcept;
ConnectionFailure connection_failure_for(const FailureClass& c) noexcept;
FailureClass classify_connect_error(core::ConnectError e);
FailureClass classify_chain_error(core::ChainError e);

// "direct", "direct(fallback)" or "upstream(group/upstream)".
std::string fmt_route_choice(const routing::RouteResolution& choice);

struct RouteSummaryFields {
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  std::optional<routing::SelectionReason> selection_reason;
};
RouteSummaryFields route_summary_fields(const routing::RouteResolution& choice);

ConnectionSummary rejected_summary(std::optional<std::string> protocol, std::optional<std::string> target,
                                   std::string rule);

// The record of a connection whose inbound handshake did not produce a
// request: route "unknown", nothing else known.
ConnectionSummary handshake_failure_summary(ConnectionOutcome outcome, ConnectionFailure failure);

// Debug forms of the completion fields: "text", None / Some("text"),
// Some(Name).
std::string debug_text(std::string_view t);
std::string debug_optional_text(const std::optional<std::string>& t);
std::string debug_optional_failure(const std::optional<ConnectionFailure>& f);

}  // namespace corvane::server
