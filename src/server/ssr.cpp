#include "server/ssr.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "protocol/hop_error.hpp"
#include "protocol/ssr/handshake.hpp"
#include "server/dispatch.hpp"

#include <fmt/format.h>

namespace corvane::server {

namespace {

namespace ss = protocol::shadowsocks;
namespace ssr = protocol::ssr;
using Result = std::expected<AcceptedRequest, AcceptError>;

// An I/O failure shows as the I/O error alone ("early eof"), the others as
// their Shadowsocks display text.
std::string accept_failure_text(const ss::ShadowsocksError& e) {
  if (e.kind == ss::ShadowsocksErrorKind::Io && e.io) return e.io->message();
  return ss::fmt_shadowsocks_error(e);
}

core::awaitable<core::HopResult> run_hop(core::BoxedStream stream, core::TargetAddr target,
                                         std::vector<std::string> plugins, std::optional<std::string> prefix) {
  auto r = co_await ssr::connect_ssr_hop(std::move(stream), std::move(target), std::move(plugins), std::move(prefix));
  if (!r) co_return std::unexpected(protocol::to_hop_error(std::move(r.error())));
  co_return core::BoxedStream(std::move(*r));
}

}  // namespace

core::awaitable<Result> accept_ssr_inbound(core::BoxedStream client, const ServeContext& ctx) {
  const auto& settings = ctx.listener->ssr;
  if (!settings) co_return std::unexpected(AcceptError::handshake("SSR listener requires SSR config"));
  auto r = co_await ssr::accept_ssr(std::move(client), settings->plugins, settings->auth_prefix);
  if (!r) {
    std::string text = accept_failure_text(r.error());
    log_inbound_failure(ctx, fmt::format("ssr: {}", text));
    co_return std::unexpected(AcceptError::handshake(std::move(text)));
  }
  ConnectRequest req{std::nullopt, std::move(r->target), core::BoxedStream(std::move(r->stream)),
                     ReplyContext::Shadowsocks, RequestProtocol::Ssr};
  co_return Result(std::move(req));
}

core::awaitable<core::HopResult> SsrHopHandler::connect(core::BoxedStream stream, const core::TargetAddr& target,
                                                        const core::ChainHop& hop, std::size_t) const {
  // The operation keeps its own copies: `target` and `hop` may go away.
  return run_hop(std::move(stream), target, hop.ssr_plugins, hop.ssr_auth_prefix);
}

}  // namespace corvane::server
