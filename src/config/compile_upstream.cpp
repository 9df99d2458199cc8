#include "config/compile_detail.hpp"

#include "uri/uri.hpp"

#include <fmt/format.h>

namespace corvane::config {

using detail::duration_or;

namespace {

std::unexpected<ConfigLoadError> fail(std::string path, std::string message) {
  return std::unexpected(config_error_at(std::move(path), std::move(message)));
}

// HTTP/2 bounds (RFC 9113, section 6.5.2): larger values would be refused
// by every peer, so every connection would fail later.
constexpr std::uint32_t kMaxH2FrameSize = 16'777'215;
constexpr std::uint32_t kMaxH2Window = 2'147'483'647;

}  // namespace

CompileResult<CompiledUpstream> compile_upstream(const UpstreamConfig& u) {
  const std::string at = "upstream " + u.id;
  if (!routing::upstream_id_matches(u.id)) {
    return fail(at, fmt::format("upstream ID '{}' must match {}", u.id, routing::UPSTREAM_ID_PATTERN));
  }
  auto parsed = uri::parse_proxy_uri(u.uri);
  if (!parsed) return fail(at, "invalid upstream URI");
  for (std::size_t n = 0; n < parsed->hops.size(); ++n) {
    const auto& hop = parsed->hops[n];
    if (hop.insecure && (hop.has(core::ProtocolKind::Quic) || hop.has(core::ProtocolKind::Http3))) {
      return fail(fmt::format("{} hop {}", at, n),
                  "insecure QUIC/H3 requires the insecure-quic feature; rebuild with --features insecure-quic");
    }
  }

  CompiledUpstream out;
  out.id = u.id;
  out.chain = std::move(parsed->hops);

  if (u.health) {
    const auto& h = *u.health;
    auto& s = out.health;
    // The health step passes the duration error through as it is.
    if (h.interval) {
      auto d = parse_duration_field(*h.interval);
      if (!d) return fail(at + "." + d.error().path, d.error().message);
      // A zero interval would run the probes back to back without a pause.
      if (d->is_zero()) return fail(at + ".health.interval", "must be greater than 0");
      s.interval = *d;
    }
    if (h.timeout) {
      auto d = parse_duration_field(*h.timeout);
      if (!d) return fail(at + "." + d.error().path, d.error().message);
      s.timeout = *d;
    }
    if (h.failures_to_unhealthy) {
      if (*h.failures_to_unhealthy == 0) return fail(at + ".health.failures_to_unhealthy", "must be greater than 0");
      s.failures_to_unhealthy = *h.failures_to_unhealthy;
    }
    if (h.successes_to_healthy) {
      if (*h.successes_to_healthy == 0) return fail(at + ".health.successes_to_healthy", "must be greater than 0");
      s.successes_to_healthy = *h.successes_to_healthy;
    }
    if (h.initial_state) {
      const auto& w = *h.initial_state;
      if (w == "unknown") {
        s.initial_state = routing::HealthState::Unknown;
      } else if (w == "healthy") {
        s.initial_state = routing::HealthState::Healthy;
      } else if (w == "unhealthy") {
        s.initial_state = routing::HealthState::Unhealthy;
      } else if (w == "disabled") {
        s.initial_state = routing::HealthState::Disabled;
      } else {
        return fail(at + ".health.initial_state",
                    fmt::format("unknown state '{}', must be one of: unknown, healthy, unhealthy, disabled", w));
      }
    }
  }

  if (u.h2) {
    const auto& h = *u.h2;
    CompiledH2Settings s;
    auto count = [&](const std::optional<std::uint32_t>& v, std::uint32_t& field, const char* key,
                     std::uint32_t max) -> std::optional<ConfigLoadError> {
      if (!v) return std::nullopt;
      if (*v == 0) return config_error_at(at + "." + key, "must be greater than 0");
      if (*v > max) {
        return config_error_at(at + "." + key, fmt::format("must be at most {} (the HTTP/2 limit), got {}", max, *v));
      }
      field = *v;
      return std::nullopt;
    };
    auto duration = [&](const std::optional<std::string>& v, Duration& field,
                        const char* key) -> std::optional<ConfigLoadError> {
      auto d = duration_or(v, field, at + "." + key);
      if (!d) return d.error();
      field = *d;
      return std::nullopt;
    };
    constexpr std::uint32_t kNoLimit = 0xffff'ffff;
    if (auto e = count(h.max_concurrent_streams, s.max_concurrent_streams, "max_concurrent_streams", kNoLimit)) {
      return std::unexpected(std::move(*e));
    }
    if (auto e = count(h.pool_size, s.pool_size, "pool_size", kNoLimit)) return std::unexpected(std::move(*e));
    if (auto e = duration(h.idle_timeout, s.idle_timeout, "idle_timeout")) return std::unexpected(std::move(*e));
    if (auto e = duration(h.keepalive_interval, s.keepalive_interval, "keepalive_interval")) {
      return std::unexpected(std::move(*e));
    }
    if (auto e = duration(h.keepalive_timeout, s.keepalive_timeout, "keepalive_timeout")) {
      return std::unexpected(std::move(*e));
    }
    if (auto e = count(h.stream_receive_window, s.stream_receive_window, "stream_receive_window", kMaxH2Window)) {
      return std::unexpected(std::move(*e));
    }
    if (auto e = count(h.connection_receive_window, s.connection_receive_window, "connection_receive_window",
                       kMaxH2Window)) {
      return std::unexpected(std::move(*e));
    }
    if (auto e = count(h.max_frame_size, s.max_frame_size, "max_frame_size", kMaxH2FrameSize)) {
      return std::unexpected(std::move(*e));
    }
    if (auto e = count(h.max_header_list_size, s.max_header_list_size, "max_header_list_size", kNoLimit)) {
      return std::unexpected(std::move(*e));
    }
    out.h2 = s;
  }
  return out;
}

CompileResult<CompiledUpstreamGroup> compile_upstream_group(const UpstreamGroupConfig& g) {
  const std::string at = "group " + g.id;
  CompiledUpstreamGroup out;
  if (g.scheduler) {
    auto k = routing::scheduler_kind_from_name(*g.scheduler);
    if (!k) return fail(at, "unknown scheduler: " + *g.scheduler);
    out.scheduler = *k;
  }
  if (g.fallback) {
    auto f = routing::group_fallback_from_name(*g.fallback);
    if (!f) return fail(at, "unknown fallback: " + *g.fallback);
    out.fallback = *f;
  }
  // A group that can never pick a member would only fail every request.
  if (g.members.empty()) return fail(at, "group must have at least one member");
  out.id = routing::UpstreamGroupId(g.id);
  out.members = g.members;
  return out;
}

}  // namespace corvane::config
