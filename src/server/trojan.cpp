#include "server/trojan.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "log/log.hpp"
#include "protocol/hop_error.hpp"
#include "protocol/trojan/client.hpp"
#include "protocol/trojan/server.hpp"
#include "server/dispatch.hpp"
#include "server/prefixed_stream.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <vector>

namespace corvane::server {

namespace {

namespace tj = protocol::trojan;
using Result = std::expected<AcceptedRequest, AcceptError>;

constexpr std::string_view kAcceptTarget = "corvane_server::accept";

// The client stream without its read-ahead buffer: what was read and not
// consumed is replayed first, and the buffer is not kept for the
// connection's life.
core::BoxedStream unbuffer(std::unique_ptr<core::BufferedStream> in) {
  std::vector<std::byte> rest;
  core::BoxedStream inner = in->into_inner(&rest);
  if (rest.empty()) return inner;
  std::vector<std::uint8_t> prefix(rest.size());
  std::memcpy(prefix.data(), rest.data(), rest.size());
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner));
}

ConnectRequest trojan_connect(core::TargetAddr target, core::BoxedStream stream) {
  return ConnectRequest{std::nullopt, std::move(target), std::move(stream), ReplyContext::Trojan,
                        RequestProtocol::Trojan};
}

core::awaitable<core::HopResult> run_hop(core::BoxedStream stream, core::TargetAddr target,
                                         std::optional<core::SecretString> password, std::string server_name,
                                         std::shared_ptr<const tls::TlsClientConfig> config) {
  auto r = co_await tj::connect_trojan_hop(std::move(stream), std::move(password), std::move(server_name),
                                           std::move(target), std::move(config));
  if (!r) co_return std::unexpected(protocol::to_hop_error(std::move(r.error())));
  co_return std::move(*r);
}

core::awaitable<core::HopResult> refuse(tj::TrojanError e) {
  co_return std::unexpected(protocol::to_hop_error(std::move(e)));
}

}  // namespace

TrojanListenerSettings make_trojan_listener_settings(const core::SecretString& password,
                                                     std::optional<std::string> fallback) {
  return TrojanListenerSettings{core::SecretString(tj::trojan_password_hash(password.expose())), std::move(fallback)};
}

core::awaitable<Result> accept_trojan_inbound(std::unique_ptr<core::BufferedStream> client, const ServeContext& ctx) {
  const auto& settings = ctx.listener->trojan;
  if (!settings) co_return std::unexpected(AcceptError::handshake("trojan listener requires trojan config"));

  auto r = co_await tj::accept_trojan(*client, settings->password_hash.expose());
  if (!r) {
    std::string text = tj::fmt_trojan_error(r.error());
    log_inbound_failure(ctx, fmt::format("trojan: {}", text));
    co_return std::unexpected(AcceptError::handshake(std::move(text)));
  }
  if (auto* matched = std::get_if<tj::TrojanMatched>(&*r)) {
    co_return Result(trojan_connect(std::move(matched->target), unbuffer(std::move(client))));
  }

  const auto& miss = std::get<tj::TrojanMismatch>(*r);
  if (!settings->fallback) {
    log_inbound_failure(ctx, "trojan: password mismatch");
    co_return std::unexpected(AcceptError::auth_rejected());
  }
  if (miss.delimiter && ((*miss.delimiter)[0] != 0x0D || (*miss.delimiter)[1] != 0x0A)) {
    CORVANE_EVENT_IN(ctx.log, log::Level::Warn, kAcceptTarget, "trojan fallback delimiter was not CRLF",
                     log::field("delimiter", fmt::format("{}", *miss.delimiter)));
  }
  auto target = core::parse_target_addr(*settings->fallback);
  if (!target) {
    co_return std::unexpected(
        AcceptError::handshake(fmt::format("invalid trojan fallback address: {}", target.error().message)));
  }
  CORVANE_EVENT_IN(ctx.log, log::Level::Debug, kAcceptTarget,
                   fmt::format("trojan auth failed, falling back to {}", *settings->fallback));
  log_inbound_failure(ctx, "trojan: password mismatch, sent to the fallback");
  // Nothing was consumed: the fallback target receives the client's bytes
  // from the first one, the bytes read while deciding included.
  co_return Result(trojan_connect(std::move(*target), unbuffer(std::move(client))));
}

core::awaitable<core::HopResult> TrojanHopHandler::connect(core::BoxedStream stream, const core::TargetAddr& target,
                                                           const core::ChainHop& hop, std::size_t) const {
  // The chain connector refuses insecure hops before any handler runs; a
  // hop that got here anyway is not verified with a weaker configuration.
  if (hop.insecure) return refuse(tj::TrojanError::tls("insecure TLS requires the insecure-tls feature"));
  std::optional<core::SecretString> password;
  if (hop.credentials) password = hop.credentials->password;
  return run_hop(std::move(stream), target, std::move(password), hop.tls_server_name.value_or(hop.host), shared_);
}

}  // namespace corvane::server
