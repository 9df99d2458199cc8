#include "protocol/reverse/client.hpp"

// GCC 12 misreads the coroutine frame's sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/target_addr.hpp"
#include "log/log.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"
#include "tls/stream.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::protocol::reverse {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "corvane_protocol_reverse::client";

// Waits `ms`; false when the token fired first.
core::awaitable<bool> wait_ms(std::uint64_t ms, const core::CancellationToken& token) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ULL << 40))));
  auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
  co_return r.index() == 0 && !token.is_cancelled();
}

}  // namespace

ReverseClient new_reverse_client(ReverseClientSettings settings) {
  auto shared = std::make_shared<const ReverseClientSettings>(std::move(settings));
  auto resolver = std::make_shared<DefaultTargetResolver>(shared->default_target_host, shared->default_target_port);
  return ReverseClient{shared, core::CancellationToken(), nullptr, std::move(resolver)};
}

ReverseResult<ReverseTlsConnector> build_reverse_client_tls(const ReverseClientTlsSettings& t) {
  if (t.server_name.empty())
    return std::unexpected(
        ReverseError::invalid_config("reverse client TLS requires a server_name for SNI/verification"));
  if (!tls::parse_server_name(t.server_name))
    return std::unexpected(
        ReverseError::invalid_config(fmt::format("reverse client TLS has an invalid server_name '{}'", t.server_name)));
  if (t.client_cert.has_value() != t.client_key.has_value())
    return std::unexpected(
        ReverseError::invalid_config("reverse client mTLS requires both client certificate and key"));
  tls::TlsClientSettings settings;
  if (t.ca) {
    auto roots = tls::load_pem_root_store(*t.ca);
    if (!roots)
      return std::unexpected(ReverseError::tls("invalid client CA: " + tls::fmt_tls_transport_error(roots.error())));
    settings.pem_roots = std::move(*roots);
  }
  if (t.client_cert) settings = tls::with_client_identity(std::move(settings), *t.client_cert, t.client_key->expose());
  auto built = tls::build_tls_client_config(settings);
  if (!built)
    return std::unexpected(
        ReverseError::tls("invalid client TLS config: " + tls::fmt_tls_transport_error(built.error())));
  return ReverseTlsConnector{std::move(*built), t.server_name};
}

core::awaitable<ReverseResult<void>> run_reverse_session(const ReverseClient& client,
                                                         const std::optional<ReverseTlsConnector>& tls_connector) {
  auto ex = co_await asio::this_coro::executor;
  const auto& s = *client.settings;
  ReverseStats* stats = client.stats.get();
  const auto session_start = Clock::now();

  tcp::socket socket(ex);
  auto connected =
      co_await (socket.async_connect(s.server_addr, asio::as_tuple(asio::use_awaitable)) || client.stop.cancelled());
  if (connected.index() == 1) co_return std::unexpected(ReverseError::connection_closed());
  if (auto [ec] = std::get<0>(connected); ec)
    co_return std::unexpected(ReverseError::from_io(core::IoError::from_error_code(ec)));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (stats) record_reverse_timing(*stats, ReverseLinkState::Connecting, elapsed_ms(session_start));
  CORVANE_EVENT(log::Level::Info, kTarget, "connected to reverse server",
                log::field("server", core::fmt_endpoint(s.server_addr)),
                log::field("state", fmt_link_state(ReverseLinkState::Connecting)));

  core::BoxedStream control = std::make_unique<core::TcpStream>(std::move(socket));
  if (tls_connector) {
    auto handshake = tls::connect_tls_client(tls_connector->config, tls_connector->server_name, std::move(control));
    auto r = co_await (std::move(handshake) || client.stop.cancelled());
    if (r.index() == 1) co_return std::unexpected(ReverseError::connection_closed());
    auto& done = std::get<0>(r);
    if (!done) {
      std::string text = "reverse control TLS handshake failed: " + tls::fmt_tls_transport_error(done.error());
      if (stats) record_reverse_error(*stats, text);
      co_return std::unexpected(ReverseError::tls(std::move(text)));
    }
    control = std::move(*done);
  }

  const auto auth_start = Clock::now();
  const bool send_line = s.auth_username && s.auth_password;
  if (send_line) {
    auto sent = co_await send_credentials(*control, *s.auth_username, s.auth_password->expose());
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  auto answer = co_await read_auth_answer(*control);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (*answer == 0x00) co_return std::unexpected(ReverseError::auth_failed());
  if (stats) record_reverse_timing(*stats, ReverseLinkState::Authenticating, elapsed_ms(auth_start));
  if (send_line)
    CORVANE_EVENT(log::Level::Info, kTarget, "authentication successful",
                  log::field("state", fmt_link_state(ReverseLinkState::Authenticating)));
  if (stats) ++stats->relays_started;
  const auto auth_end = Clock::now();
  auto finish = [&](ReverseResult<void> r) {
    if (stats) {
      record_reverse_timing(*stats, ReverseLinkState::Ready, elapsed_ms(auth_end));
      ++stats->relays_finished;
    }
    return r;
  };

  std::expected<ReverseTarget, std::string> target =
      client.resolver ? client.resolver->resolve() : std::unexpected(std::string("no resolver configured"));
  if (!target) {
    CORVANE_EVENT(log::Level::Warn, kTarget, "route resolution rejected, dropping control channel",
                  log::field("reason", target.error()));
    if (stats) record_reverse_error(*stats, "route rejected: " + target.error());
    co_return finish(std::unexpected(ReverseError::auth_failed()));
  }
  const std::string target_text = fmt::format("{}:{}", target->host, target->port);
  const std::uint64_t timeout_ms = s.connect_timeout_ms == 0 ? 30000 : s.connect_timeout_ms;
  asio::steady_timer deadline(
      ex, std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, 1ULL << 40))));
  auto dialled = co_await (connect_reverse_target(target->host, target->port) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (dialled.index() == 1) {
    core::IoError err(core::IoErrorKind::TimedOut, "target connect timed out: " + target_text);
    CORVANE_EVENT(log::Level::Warn, kTarget, "target connect timed out", log::field("target", target_text));
    if (stats) record_reverse_error(*stats, "target connect failed: " + err.message());
    co_return finish(std::unexpected(ReverseError::from_io(std::move(err))));
  }
  auto& target_stream = std::get<0>(dialled);
  if (!target_stream) {
    CORVANE_EVENT(log::Level::Warn, kTarget, "failed to connect to target", log::field("target", target_text),
                  log::field("error", target_stream.error().message()));
    if (stats) record_reverse_error(*stats, "target connect failed: " + target_stream.error().message());
    co_return finish(std::unexpected(ReverseError::from_io(std::move(target_stream.error()))));
  }
  CORVANE_EVENT(log::Level::Info, kTarget, "connected to target, relaying", log::field("target", target_text),
                log::field("state", fmt_link_state(ReverseLinkState::Ready)));
  co_await relay_pair(*control, **target_stream, idle_limit_of(s.heartbeat_interval_ms));
  co_return finish(ReverseResult<void>{});
}

namespace {

core::awaitable<ReverseResult<void>> client_loop(const ReverseClient& client) {
  const auto& s = *client.settings;
  std::optional<ReverseTlsConnector> tls_connector;
  if (s.tls) {
    auto built = build_reverse_client_tls(*s.tls);
    if (!built) co_return std::unexpected(std::move(built.error()));
    tls_connector = std::move(*built);
  }
  std::uint64_t backoff = s.reconnect_initial_ms;
  for (;;) {
    if (client.stop.is_cancelled()) break;
    const auto start = Clock::now();
    auto r = co_await run_reverse_session(client, tls_connector);
    if (r) {
      if (client.stats) record_reverse_timing(*client.stats, ReverseLinkState::Ready, elapsed_ms(start));
      if (client.stop.is_cancelled()) break;
      backoff = s.reconnect_initial_ms;
      CORVANE_EVENT(log::Level::Debug, kTarget, "session ended, reconnecting immediately");
      continue;
    }
    if (client.stop.is_cancelled()) break;
    if (client.stats) {
      ++client.stats->session_failures;
      record_reverse_timing(*client.stats, ReverseLinkState::Connecting, elapsed_ms(start));
    }
    CORVANE_EVENT(log::Level::Warn, kTarget, "session failed, reconnecting",
                  log::field("error", fmt_reverse_error(r.error())), log::field("backoff_ms", backoff));
    if (!co_await wait_ms(backoff, client.stop)) break;
    backoff = std::min(backoff > (UINT64_MAX / 2) ? UINT64_MAX : backoff * 2, s.reconnect_max_ms);
  }
  const auto stopping = Clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  if (client.stats) {
    ++client.stats->drains;
    client.stats->drain_ms += elapsed_ms(stopping);
  }
  CORVANE_EVENT(log::Level::Info, kTarget, "reverse client shut down");
  co_return ReverseResult<void>{};
}

}  // namespace

core::awaitable<void> run_reverse_client(ReverseClient client, std::string client_id, std::uint32_t conn,
                                         core::CancellationToken service_shutdown) {
  auto r = co_await (client_loop(client) || service_shutdown.cancelled());
  if (r.index() == 1) {
    client.stop.cancel();
    co_return;
  }
  auto& result = std::get<0>(r);
  if (!result)
    CORVANE_EVENT(log::Level::Error, "corvane_runtime::supervisor", "reverse client error",
                  log::field("error", fmt_reverse_error(result.error())), log::field("client_id", client_id),
                  log::field("server", core::fmt_endpoint(client.settings->server_addr)), log::field("conn", conn));
}

}  // namespace corvane::protocol::reverse
