#include "server/failure.hpp"

#include <fmt/format.h>

namespace corvane::server {

std::string_view connection_outcome_name(ConnectionOutcome o) noexcept {
  switch (o) {
    case ConnectionOutcome::Completed: return "Completed";
    case ConnectionOutcome::ClientProtocolError: return "ClientProtocolError";
    case ConnectionOutcome::AuthenticationFailed: return "AuthenticationFailed";
    case ConnectionOutcome::HandshakeTimedOut: return "HandshakeTimedOut";
    case ConnectionOutcome::RouteFailed: return "RouteFailed";
    case ConnectionOutcome::RelayFailed: return "RelayFailed";
    case ConnectionOutcome::Cancelled: return "Cancelled";
  }
  return "Completed";
}

std::string_view connection_failure_name(ConnectionFailure f) noexcept {
  static constexpr std::string_view names[] = {"Protocol",
                                               "Authentication",
                                               "HandshakeTimeout",
                                               "Dns",
                                               "ConnectionRefused",
                                               "NetworkUnreachable",
                                               "HostUnreachable",
                                               "RouteTimeout",
                                               "RouteHop",
                                               "UpstreamAuthentication",
                                               "PolicyDenied",
                                               "UpstreamUnavailable",
                                               "Relay",
                                               "Cancelled",
                                               "Internal"};
  return names[static_cast<std::size_t>(f)];
}

bool is_failure_outcome(ConnectionOutcome o) noexcept {
  return o != ConnectionOutcome::Completed && o != ConnectionOutcome::Cancelled;
}

std::string_view failure_class_label(const FailureClass& c) noexcept {
  switch (c.kind) {
    case FailureKind::Timeout: return "timeout";
    case FailureKind::ConnectionRefused: return "connection_refused";
    case FailureKind::NetworkUnreachable: return "network_unreachable";
    case FailureKind::HostUnreachable: return "host_unreachable";
    case FailureKind::Dns: return "dns";
    case FailureKind::AuthFailed: return "auth_failed";
    case FailureKind::PolicyDenied: return "policy_denied";
    case FailureKind::UpstreamUnavailable: return "upstream_unavailable";
    case FailureKind::Handshake: return "handshake";
    case FailureKind::Io: return "io";
  }
  return "io";
}

ConnectionFailure connection_failure_for(const FailureClass& c) noexcept {
  switch (c.kind) {
    case FailureKind::Timeout: return ConnectionFailure::RouteTimeout;
    case FailureKind::ConnectionRefused: return ConnectionFailure::ConnectionRefused;
    case FailureKind::NetworkUnreachable: return ConnectionFailure::NetworkUnreachable;
    case FailureKind::HostUnreachable: return ConnectionFailure::HostUnreachable;
    case FailureKind::Dns: return ConnectionFailure::Dns;
    case FailureKind::AuthFailed: return ConnectionFailure::UpstreamAuthentication;
    case FailureKind::PolicyDenied: return ConnectionFailure::PolicyDenied;
    case FailureKind::UpstreamUnavailable: return ConnectionFailure::UpstreamUnavailable;
    case FailureKind::Handshake: return ConnectionFailure::RouteHop;
    case FailureKind::Io: return ConnectionFailure::Relay;
  }
  return ConnectionFailure::Relay;
}

FailureClass classify_connect_error(core::ConnectError e) {
  using K = core::ConnectErrorKind;
  switch (e.kind) {
    case K::ConnectionRefused: return FailureClass::of(FailureKind::ConnectionRefused);
    case K::TimedOut: return FailureClass::of(FailureKind::Timeout);
    case K::Dns: return FailureClass::of(FailureKind::Dns);
    case K::Tls: return FailureClass::io("TLS handshake failed");
    case K::ReservedTarget:
      return FailureClass::io("reserved target: " + (e.address ? e.address->to_string() : std::string()));
    case K::Io: return FailureClass::io(e.io ? e.io->message() : std::string());
  }
  return FailureClass::io({});
}

FailureClass classify_chain_error(core::ChainError e) {
  using K = core::ChainErrorKind;
  switch (e.kind) {
    case K::ConnectFailed: {
      FailureClass inner = e.connect ? classify_connect_error(std::move(*e.connect)) : FailureClass::io({});
      return FailureClass::handshake(e.hop, std::move(inner));
    }
    case K::HandshakeFailed:
      return FailureClass::handshake(e.hop, FailureClass::io(e.error ? e.error->text() : std::string()));
    case K::EmptyChain: return FailureClass::io("empty chain");
    case K::InvalidChain: return FailureClass::io("invalid chain: " + e.message);
  }
  return FailureClass::io({});
}

std::string fmt_route_choice(const routing::RouteResolution& choice) {
  if (const auto* up = std::get_if<routing::UpstreamRoute>(&choice)) {
    return fmt::format("upstream({}/{})", up->group.view(), up->upstream ? *up->upstream : std::string());
  }
  const auto& direct = std::get<routing::DirectRoute>(choice);
  return direct.reason == routing::SelectionReason::DirectFallback ? "direct(fallback)" : "direct";
}

RouteSummaryFields route_summary_fields(const routing::RouteResolution& choice) {
  RouteSummaryFields out;
  if (const auto* up = std::get_if<routing::UpstreamRoute>(&choice)) {
    if (up->decision.rule_id) out.rule = *up->decision.rule_id;
    out.upstream_group = std::string(up->group.view());
    if (up->upstream) out.upstream = *up->upstream;
    out.selection_reason = up->reason;
    return out;
  }
  const auto& direct = std::get<routing::DirectRoute>(choice);
  if (direct.decision.rule_id) out.rule = *direct.decision.rule_id;
  out.selection_reason = direct.reason;
  return out;
}

ConnectionSummary rejected_summary(std::optional<std::string> protocol, std::optional<std::string> target,
                                   std::string rule) {
  ConnectionSummary s;
  s.outcome = ConnectionOutcome::RouteFailed;
  s.failure = ConnectionFailure::PolicyDenied;
  s.protocol = std::move(protocol);
  s.target = std::move(target);
  s.route = "reject";
  s.rule = std::move(rule);
  return s;
}

ConnectionSummary handshake_failure_summary(ConnectionOutcome outcome, ConnectionFailure failure) {
  ConnectionSummary s;
  s.outcome = outcome;
  s.failure = failure;
  s.route = "unknown";
  return s;
}

std::string debug_text(std::string_view t) {
  std::string out = "\"";
  for (char c : t) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string debug_optional_text(const std::optional<std::string>& t) {
  if (!t) return "None";
  return "Some(" + debug_text(*t) + ")";
}

std::string debug_optional_failure(const std::optional<ConnectionFailure>& f) {
  if (!f) return "None";
  return fmt::format("Some({})", connection_failure_name(*f));
}

}  // namespace corvane::server
