#include "udp/pumps.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/timer.hpp"
#include "log/log.hpp"
#include "udp/batch.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace corvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
namespace socks = protocol::socks;
using metrics::UdpStat;

namespace {

constexpr std::string_view kRelayTarget = "corvane_udp::relay";
constexpr std::string_view kStandaloneTarget = "corvane_udp::standalone_shadowsocks";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long the receive loop may take to judge what waits in the socket when
// the idle limit passes.
constexpr auto kJudgingTurn = std::chrono::milliseconds(20);

// An event under the log target of the relay the pump serves.
#define CORVANE_PUMP_EVENT(ctx, level, message, ...)                               \
  do {                                                                             \
    if ((ctx).standalone)                                                          \
      CORVANE_EVENT(level, kStandaloneTarget, message __VA_OPT__(, ) __VA_ARGS__); \
    else                                                                           \
      CORVANE_EVENT(level, kRelayTarget, message __VA_OPT__(, ) __VA_ARGS__);      \
  } while (0)

// `quiet_when_closed`: a standalone relay's direct flows drop answers for a
// writer that has gone without a word.
void hand_on(PumpContext& ctx, core::TargetAddr source, std::vector<std::uint8_t> payload,
             bool quiet_when_closed = false) {
  switch (ctx.respond(std::move(source), std::move(payload))) {
    case UdpRespondResult::Sent: return;
    case UdpRespondResult::Full:
      metrics::udp_stat(*ctx.stats, UdpStat::dropped_response_channel_full).fetch_add(1, std::memory_order_relaxed);
      metrics::udp_stat(*ctx.stats, UdpStat::dropped_packets).fetch_add(1, std::memory_order_relaxed);
      CORVANE_PUMP_EVENT(ctx, log::Level::Debug, "UDP response channel full; response datagram dropped");
      return;
    case UdpRespondResult::Closed:
      if (quiet_when_closed) return;
      CORVANE_PUMP_EVENT(ctx, log::Level::Debug, "udp relay: response channel closed, dropping datagram");
      return;
  }
}

// Whether an answer came from where the flow sends: exactly the relay
// address.
bool from_relay(const PumpContext& ctx, const udp::endpoint& peer, const udp::endpoint& relay) {
  if (peer == relay) return true;
  CORVANE_PUMP_EVENT(ctx, log::Level::Trace, "discarding UDP response from unexpected peer",
                     log::field("peer", core::fmt_endpoint(peer)), log::field("relay_addr", core::fmt_endpoint(relay)));
  return false;
}

// What the client is told an upstream's answer came from: a name target
// keeps its name, as on a direct flow.
core::TargetAddr answer_source(const PumpContext& ctx, core::TargetAddr reported) {
  if (std::holds_alternative<Socks5Addr::Domain>(ctx.target.value)) return socks::to_target_addr(ctx.target);
  return reported;
}

// The one rule for what an upstream path hands back, whichever its layers:
// only the flow target's answer reaches the client, and only it counts as
// the target heard. A mismatch is logged with `message` and `shown`, the
// reported address in the member's own form, formed only when the line is
// written.
template <class Shown>
bool take_answer(PumpContext& ctx, const Socks5Addr& reported, std::string_view message, const Shown& shown) {
  if (!answers_flow_target(ctx.target, reported)) {
    CORVANE_PUMP_EVENT(ctx, log::Level::Trace,
                       fmt::format("{}: expected {}, got {}", message, socks::debug_socks5_addr(ctx.target), shown()));
    return false;
  }
  ctx.life->heard();
  return true;
}

// Ends once the flow has accepted nothing for `limit`, counted from its
// last accepted datagram (or the start). One timer wait per limit, not one
// per datagram: the receive loop only notes the time.
asio::awaitable<void> watch_silence(SharedUdpSocket socket, std::shared_ptr<PumpLife> life,
                                    std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto heard = life->last_heard.load(std::memory_order_relaxed);
    const Clock::time_point last{Clock::duration(heard)};
    if (Clock::now() - last >= limit) {
      // What has arrived by now is judged before the limit counts: the
      // receive loop gets its turn (a short while when datagrams still wait
      // in the socket), and only an answer it accepts restarts the limit.
      // The turn comes once, so strangers who keep sending hold nothing
      // open.
      boost::system::error_code ec;
      const auto waiting = socket->available(ec);
      if (ec) co_return;
      if (waiting) {
        timer.expires_after(std::min<std::chrono::nanoseconds>(limit, kJudgingTurn));
        if (auto [wec] = co_await timer.async_wait(use_tuple); wec) co_return;
      } else {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      if (life->last_heard.load(std::memory_order_relaxed) == heard) co_return;
      continue;
    }
    timer.expires_at(last + limit);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;  // the receive loop ended first
  }
}

// Runs a pump's receive loop until it ends or the target falls silent for
// the idle limit; either way the flow learns that its pump has gone.
asio::awaitable<void> run_until_silent(asio::awaitable<void> loop, const SharedUdpSocket& socket,
                                       const PumpContext& ctx) {
  // A limit past the clock's range is no limit.
  if (core::deadline_after(ctx.idle_limit))
    co_await (std::move(loop) || watch_silence(socket, ctx.life, ctx.idle_limit));
  else
    co_await std::move(loop);
  ctx.life->ended.store(true, std::memory_order_release);
}

// The idle limit counts from the pump's start.
void start_life(PumpContext& ctx) {
  if (!ctx.life) ctx.life = std::make_shared<PumpLife>();
  ctx.life->heard();
}

asio::awaitable<void> receive_direct(UdpSocket& socket, PumpContext& ctx) {
  std::vector<std::uint8_t> buffer(socks::kMaxUdpDatagram);
  const auto source = socks::to_target_addr(ctx.target);
  const bool quiet = ctx.standalone;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  for (;;) {
    auto [rec, n] = co_await socket.async_receive(asio::buffer(buffer), use_tuple);
    if (rec) co_return;
    ctx.life->heard();  // a connected socket hears its target alone
    hand_on(ctx, source, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
            quiet);
    // Whatever else has arrived is taken in batches, without another trip
    // through the reactor.
    for (;;) {
      auto got = receive_batch(socket.native_handle(), socks::kMaxUdpDatagram);
      if (!got) co_return;
      for (std::size_t i = 0; i < *got; ++i) {
        const auto d = batch_datagram(i);
        hand_on(ctx, source, std::vector<std::uint8_t>(d.begin(), d.end()), quiet);
      }
      if (*got < kReceiveBatch) break;
    }
  }
}

asio::awaitable<void> receive_socks5(UdpSocket& socket, const udp::endpoint& relay, PumpContext& ctx) {
  std::vector<std::uint8_t> buffer(socks::kMaxUdpDatagram);
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, use_tuple);
    if (ec) co_return;
    if (!from_relay(ctx, peer, relay)) continue;
    auto decoded = socks::decode_socks5_udp_header(std::span(buffer.data(), n));
    if (!decoded) continue;
    if (!take_answer(ctx, decoded->address, "upstream response target mismatch",
                     [&] { return socks::debug_socks5_addr(decoded->address); }))
      continue;
    hand_on(ctx, answer_source(ctx, socks::to_target_addr(decoded->address)),
            std::vector<std::uint8_t>(decoded->payload.begin(), decoded->payload.end()));
  }
}

asio::awaitable<void> receive_shadowsocks(UdpSocket& socket, const UdpHopStack& stack, const SharedDatagramCodec& codec,
                                          PumpContext& ctx) {
  std::vector<std::uint8_t> buffer(socks::kMaxUdpDatagram);
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, use_tuple);
    if (ec) co_return;
    // Any source: the decryption authenticates the answer.
    auto opened = unwrap_udp_hops(stack, std::span(buffer.data(), n), codec.get());
    if (!opened) continue;
    if (!take_answer(ctx, socks::to_socks5_addr(opened->first), "shadowsocks upstream response target mismatch",
                     [&] { return core::debug_target_addr(opened->first); }))
      continue;
    hand_on(ctx, answer_source(ctx, std::move(opened->first)), std::move(opened->second));
  }
}

asio::awaitable<void> receive_composed(UdpSocket& socket, const udp::endpoint& relay, const UdpHopStack& stack,
                                       const SharedDatagramCodec& codec, PumpContext& ctx) {
  std::vector<std::uint8_t> buffer(socks::kMaxUdpDatagram);
  // An outer Shadowsocks layer authenticates what it opens, so its answers
  // may come from anywhere; a SOCKS5 header proves nothing, and there the
  // source must be the relay, as on a single SOCKS5 upstream.
  const bool check_source = stack.empty() || stack.front().kind == UdpHop::Kind::Socks5;
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, use_tuple);
    if (ec) co_return;
    if (check_source && !from_relay(ctx, peer, relay)) continue;
    auto unwrapped = unwrap_udp_hops(stack, std::span(buffer.data(), n), codec.get());
    if (!unwrapped) continue;
    // The innermost layer reports where the answer came from, as a single
    // upstream does.
    if (!take_answer(ctx, socks::to_socks5_addr(unwrapped->first), "upstream response target mismatch",
                     [&] { return core::debug_target_addr(unwrapped->first); }))
      continue;
    hand_on(ctx, answer_source(ctx, std::move(unwrapped->first)), std::move(unwrapped->second));
  }
}

}  // namespace

bool answers_flow_target(const Socks5Addr& target, const Socks5Addr& reported) {
  if (std::holds_alternative<Socks5Addr::Domain>(target.value)) return target.port() == reported.port();
  return same_udp_target(target, reported);
}

// The receive loops are named before they are handed on: GCC 12 destroys a
// temporary handed to a coroutine's by-value parameter twice.

asio::awaitable<void> pump_direct_responses(SharedUdpSocket socket, PumpContext ctx) {
  start_life(ctx);
  auto loop = receive_direct(*socket, ctx);
  co_await run_until_silent(std::move(loop), socket, ctx);
}

asio::awaitable<void> pump_socks5_responses(SharedUdpSocket socket, udp::endpoint relay, PumpContext ctx) {
  start_life(ctx);
  auto loop = receive_socks5(*socket, relay, ctx);
  co_await run_until_silent(std::move(loop), socket, ctx);
}

asio::awaitable<void> pump_shadowsocks_responses(SharedUdpSocket socket, UdpHopStack stack, SharedDatagramCodec codec,
                                                 PumpContext ctx) {
  start_life(ctx);
  auto loop = receive_shadowsocks(*socket, stack, codec, ctx);
  co_await run_until_silent(std::move(loop), socket, ctx);
}

asio::awaitable<void> pump_composed_responses(SharedUdpSocket socket, udp::endpoint relay, UdpHopStack stack,
                                              SharedDatagramCodec codec, PumpContext ctx) {
  start_life(ctx);
  auto loop = receive_composed(*socket, relay, stack, codec, ctx);
  co_await run_until_silent(std::move(loop), socket, ctx);
}

}  // namespace corvane::udp
