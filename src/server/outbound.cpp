#include "server/outbound.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/cancel_scope.hpp"
#include "core/chain_connect.hpp"
#include "core/connect.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "log/log.hpp"
#include "protocol/hop_error.hpp"
#include "protocol/http/error.hpp"
#include "protocol/socks/socks4.hpp"
#include "protocol/socks/socks5.hpp"
#include "uri/redact.hpp"
#include "uri/uri.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <vector>

namespace corvane::server {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A failed attempt's class, and the error's own text for the log.
struct AttemptFailure {
  FailureClass failure;
  std::string reason;
};
using Attempt = std::expected<OutboundConnection, AttemptFailure>;

constexpr std::string_view kOutboundTarget = "corvane_server::outbound";

// A hop error may quote what the hop was given; its user name and password
// never reach the log.
std::string redacted_reason(std::string text, const core::UpstreamChain* chain) {
  if (chain) {
    std::vector<uri::ChainCredentials> credentials;
    for (const auto& hop : *chain) {
      if (!hop.credentials) continue;
      const std::string& user = hop.credentials->user;
      const std::string password(hop.credentials->password.expose());
      uri::ChainCredentials c;
      if (!user.empty()) c.user = user;
      if (!password.empty()) c.password = password;
      if (!user.empty() && !password.empty()) c.credential_text = user + ":" + password;
      credentials.push_back(std::move(c));
    }
    if (!credentials.empty()) text = uri::scrub_chain_credentials(text, credentials);
  }
  return uri::redact_uris_in_text(text);
}

// RFC 1928's words for a SOCKS5 reply code.
std::string_view socks5_reply_words(unsigned code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unassigned reply code";
  }
}

// The typed error a hop's handshake failed with, when it is an `E`.
template <class E>
const E* hop_error_as(const core::ChainError& e) {
  const auto* typed = dynamic_cast<const protocol::ProtocolHopError<E>*>(e.error.get());
  return typed ? &typed->error() : nullptr;
}

// The chain error as the log tells it: the error's own text, a SOCKS5
// reply code followed by its words, an HTTP hop's 403 as the refused
// CONNECT it is, and for a hop that is not the last, which hop it could
// not reach.
std::string describe_chain_error(const core::ChainError& e, const core::UpstreamChain& chain) {
  std::string text = core::fmt_chain_error(e);
  if (e.kind != core::ChainErrorKind::HandshakeFailed || !e.error) return text;
  bool reach_failed = false;
  if (const auto* socks5 = hop_error_as<protocol::socks::Socks5Error>(e)) {
    // The reply's text ends the error's.
    if (socks5->kind == protocol::socks::Socks5ErrorKind::ConnectionFailed && socks5->code != 0) {
      text += fmt::format(", {}", socks5_reply_words(socks5->code));
      reach_failed = true;
    }
  } else if (const auto* http = hop_error_as<protocol::http::HttpProtocolError>(e)) {
    using K = protocol::http::HttpErrorKind;
    constexpr std::string_view kForbidden = "authentication failed (403 Forbidden)";
    const bool http_hop = e.hop < chain.size() && (chain[e.hop].has(core::ProtocolKind::Http) ||
                                                   chain[e.hop].has(core::ProtocolKind::HttpOnly));
    if (const auto at = text.find(kForbidden); http->kind == K::AuthFailed && http_hop && at != std::string::npos) {
      // A proxy that answers CONNECT with 403 has refused that CONNECT (its
      // policy, or a target it will not reach); a wrong login is a 407.
      text.replace(at, kForbidden.size(), "the proxy refused the CONNECT (403 Forbidden)");
      reach_failed = true;
    }
    reach_failed = reach_failed || http->kind == K::ConnectionRefused || http->kind == K::BadGateway ||
                   http->kind == K::GatewayTimeout;
  } else if (const auto* socks4 = hop_error_as<protocol::socks::Socks4Error>(e)) {
    reach_failed = socks4->kind == protocol::socks::Socks4ErrorKind::ConnectionFailed;
  }
  if (reach_failed && e.hop + 1 < chain.size()) {
    text += fmt::format("; hop {} could not reach hop {} at {}", e.hop, e.hop + 1, uri::hop_endpoint(chain[e.hop + 1]));
  }
  return text;
}

// Why a group had no member to give: its members' states, each unhealthy
// one with its last probe error, and what the fallback did.
std::string describe_no_member(const ServeContext& ctx, const routing::RouteError& error) {
  const auto router = ctx.resolver->current();
  const routing::RouterGroup* group = router ? router->find_group(error.group.view()) : nullptr;
  if (!group) return fmt::format("group '{}' has no member to give", error.group.view());
  std::vector<std::string> members;
  if (group->members) {
    for (const auto& m : *group->members) {
      if (m->eligible()) continue;
      if (!m->enabled) {
        members.push_back(fmt::format("'{}' is disabled", m->id ? *m->id : std::string()));
        continue;
      }
      const auto health = m->health_snapshot();
      const std::string state = core::to_lower_ascii(routing::health_state_name(health.state));
      std::string one = fmt::format("'{}' is {}", m->id ? *m->id : std::string(), state);
      if (health.last_error) one += fmt::format(" (last probe error: {})", *health.last_error);
      members.push_back(std::move(one));
    }
  }
  std::string text = fmt::format("no member of group '{}' is eligible", error.group.view());
  if (!members.empty()) text += fmt::format(": {}", fmt::join(members, ", "));
  switch (group->fallback) {
    case routing::GroupFallback::Reject: text += "; the group's fallback \"reject\" rejected the request"; break;
    case routing::GroupFallback::UseUnhealthy:
      text += "; the group's fallback \"use-unhealthy\" found no enabled member, so the request was rejected";
      break;
    case routing::GroupFallback::Direct: break;
  }
  return text;
}

// "1.2.3.4:5" or "[::1]:5"; nothing else.
std::optional<core::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto ip = core::parse_ip_literal(host);
  if (!ip || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return core::tcp::endpoint(*ip, static_cast<std::uint16_t>(value));
}

core::awaitable<Attempt> attempt_direct(const ServeContext& ctx, core::TargetAddr target, std::string route,
                                        RouteSummaryFields fields) {
  core::ConnectOptions options;
  options.refuse_reserved_resolved = true;
  options.refuse_reserved_literal = false;
  if (const auto& bind = ctx.listener->local_bind) {
    auto ep = parse_socket_address(*bind);
    if (!ep) {
      std::string detail = "invalid local bind '" + *bind + "': invalid socket address syntax";
      co_return std::unexpected(AttemptFailure{FailureClass::io(detail), detail});
    }
    options.local_bind = *ep;
  }
  auto s = co_await core::connect_target(target, options);
  if (!s) {
    std::string reason = core::fmt_connect_error(s.error());
    co_return std::unexpected(AttemptFailure{classify_connect_error(std::move(s.error())), std::move(reason)});
  }
  OutboundConnection out{std::move(route),           std::move(fields.rule), std::move(fields.upstream_group),
                         std::move(fields.upstream), std::move(*s),          std::nullopt,
                         fields.selection_reason};
  co_return Attempt(std::move(out));
}

core::awaitable<Attempt> attempt_upstream(const ServeContext& ctx, core::TargetAddr target, routing::UpstreamRoute up,
                                          std::string route, RouteSummaryFields fields) {
  const core::ConnectOptions first_hop;
  static const core::UpstreamChain kEmpty;
  const core::UpstreamChain& chain = up.chain ? *up.chain : kEmpty;
  auto s = co_await core::connect_chain(*ctx.hops, chain, target, first_hop);
  if (!s) {  // the lease ends here
    std::string reason = redacted_reason(describe_chain_error(s.error(), chain), &chain);
    co_return std::unexpected(AttemptFailure{classify_chain_error(std::move(s.error())), std::move(reason)});
  }
  OutboundConnection out{std::move(route),           std::move(fields.rule), std::move(fields.upstream_group),
                         std::move(fields.upstream), std::move(*s),          up.lease.activate(),
                         fields.selection_reason};
  out.end_passed_on = chain_passes_end_on(chain);
  co_return Attempt(std::move(out));
}

}  // namespace

bool chain_passes_end_on(const core::UpstreamChain& chain) noexcept {
  using core::ProtocolKind;
  const auto passes = [](ProtocolKind k) {
    switch (k) {
      case ProtocolKind::Http:
      case ProtocolKind::Socks4:
      case ProtocolKind::Socks5:
      case ProtocolKind::Shadowsocks:
      case ProtocolKind::ShadowsocksR:
      case ProtocolKind::Trojan:
      case ProtocolKind::Http2:
      case ProtocolKind::Raw: return true;
      default: return false;
    }
  };
  if (chain.empty()) return false;
  for (const auto& hop : chain)
    for (const auto k : hop.protocols)
      if (!passes(k)) return false;
  return true;
}

std::string_view upstream_protocol_label(const core::UpstreamChain& chain) noexcept {
  if (chain.empty() || chain.front().protocols.empty()) return "unknown";
  static constexpr std::string_view labels[] = {"http",      "httponly", "socks4", "socks5", "shadowsocks",
                                                "ssr",       "trojan",   "h2",     "h3",     "quic",
                                                "websocket", "raw",      "ssh",    "unix"};
  return labels[static_cast<std::size_t>(chain.front().protocols.front())];
}

core::awaitable<std::expected<OutboundConnection, FailureClass>> open_outbound(const ServeContext& ctx,
                                                                               const routing::RouteContext& request) {
  // Every decoder has read its target's host (core::read_target), so rules
  // and the connect see a name that is an address as that address.
  const routing::RouteContext& route = request;
  auto resolved = ctx.resolver->route_and_resolve(route);
  if (!resolved) {
    // A rule's reject says enough in the connection's record; a group left
    // without a member is a fault to see, as any failed open is.
    if (resolved.error().kind == routing::RouteErrorKind::NoUpstreamAvailable) {
      CORVANE_EVENT_IN(ctx.log, log::Level::Warn, kOutboundTarget, "outbound connection failed",
                       log::field("target", core::fmt_target_addr(route.target)),
                       log::field("route", fmt::format("group({})", resolved.error().group.view())),
                       log::field("failure", "no_upstream"),
                       log::field("reason", describe_no_member(ctx, resolved.error())));
    }
    co_return std::unexpected(FailureClass::of(FailureKind::PolicyDenied));
  }

  std::string route_text = fmt_route_choice(*resolved);
  RouteSummaryFields fields = route_summary_fields(*resolved);
  const auto* up = std::get_if<routing::UpstreamRoute>(&*resolved);
  // The default action is counted under the rule name "default".
  if (ctx.metrics) {
    ctx.metrics->record_route_decision(fields.rule ? std::string_view(*fields.rule) : std::string_view("default"),
                                       up ? "upstream" : "direct", "selected");
  }
  std::optional<std::string> label;
  if (up) label = std::string(up->chain ? upstream_protocol_label(*up->chain) : std::string_view("unknown"));
  const std::string shown_route = route_text;

  core::TargetAddr target = route.target;
  auto attempt = up ? attempt_upstream(ctx, std::move(target), std::move(std::get<routing::UpstreamRoute>(*resolved)),
                                       std::move(route_text), std::move(fields))
                    : attempt_direct(ctx, std::move(target), std::move(route_text), std::move(fields));

  auto bounded =
      co_await core::run_bounded(ctx.scope, core::deadline_after(ctx.listener->connect_timeout), std::move(attempt));
  if (bounded.end == core::PhaseEnd::Cancelled) {
    // The connection was cancelled: nothing to count.
    co_return std::unexpected(FailureClass::of(FailureKind::Timeout));
  }
  const bool timed_out = bounded.end == core::PhaseEnd::TimedOut;
  Attempt result = timed_out ? Attempt(std::unexpected(AttemptFailure{FailureClass::of(FailureKind::Timeout), {}}))
                             : std::move(*bounded.value);
  if (timed_out) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.listener->connect_timeout).count();
    result.error().reason = fmt::format("connect timeout of {} ms passed", ms);
  }

  if (ctx.metrics && label) {
    if (timed_out) {
      ctx.metrics->record_upstream_open_failure(*label, "timeout");
    } else if (result) {
      ctx.metrics->record_upstream_open(*label, "success");
    } else {
      ctx.metrics->record_upstream_open_failure(*label, failure_class_label(result.error().failure));
    }
  }
  if (!result) {
    AttemptFailure& failed = result.error();
    CORVANE_EVENT_IN(ctx.log, log::Level::Warn, kOutboundTarget, "outbound connection failed",
                     log::field("target", core::fmt_target_addr(route.target)), log::field("route", shown_route),
                     log::field("failure", failure_class_label(failed.failure)), log::field("reason", failed.reason));
    co_return std::unexpected(std::move(failed.failure));
  }
  co_return std::move(*result);
}

}  // namespace corvane::server
