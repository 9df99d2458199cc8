#include "protocol/reverse/compat_kestal.hpp"

// GCC 12 misreads the coroutine frame's sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/listener.hpp"
#include "core/task_tracker.hpp"
#include "log/log.hpp"
#include "protocol/http/basic_auth.hpp"
#include "protocol/reverse/pool.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace corvane::protocol::reverse {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "corvane_protocol_reverse::compat_kestal";

std::string ep_text(const tcp::endpoint& e) { return core::fmt_endpoint(e); }

std::chrono::milliseconds clamp_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ULL << 40)));
}

core::awaitable<void> pause(std::chrono::milliseconds d, const core::CancellationToken& token) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
}

struct KestalCtx {
  asio::any_io_executor ex;  // the listeners' and the pool's
  std::shared_ptr<const KestalServerSettings> settings;
  core::CancellationToken stop;
  std::shared_ptr<ControlPool> pool;
  std::shared_ptr<std::atomic<std::uint64_t>> active_handlers;
};

core::awaitable<bool> check_kestal_credentials(core::ProxyStream& s, const KestalCtx& ctx) {
  const auto& expected = ctx.settings->credentials;
  std::string got(expected.size(), '\0');
  asio::steady_timer deadline(co_await asio::this_coro::executor, ctx.settings->credential_deadline);
  auto r = co_await (core::read_exact(s, core::ByteSpan(reinterpret_cast<std::byte*>(got.data()), got.size())) ||
                     deadline.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.stop.cancelled());
  if (r.index() != 0 || !std::get<0>(r)) co_return false;
  co_return constant_time_equal(got, expected);
}

core::awaitable<void> queue_channel(std::shared_ptr<KestalCtx> ctx, ControlConnection conn) {
  (void)co_await ctx->pool->push_waiting(conn, ctx->stop);
}

core::awaitable<void> serve_kestal_channel(std::shared_ptr<KestalCtx> ctx, tcp::socket socket, tcp::endpoint peer,
                                           core::IoWorkerPool::Served counted) {
  const int fd = socket.native_handle();
  auto stream = std::make_unique<core::TcpStream>(std::move(socket));
  bool ok = true;
  if (!ctx->settings->credentials.empty()) ok = co_await check_kestal_credentials(*stream, *ctx);
  if (!ok) {
    CORVANE_EVENT(log::Level::Debug, kTarget, "kestal backward auth rejected", log::field("peer", ep_text(peer)));
  } else {
    // The pool lives on the server's executor; the connection waits there
    // without being touched until an external client takes it.
    // (Named, not a temporary: GCC 12 mishandles a temporary passed by value
    // to a coroutine inside a co_await expression.)
    ControlConnection conn{std::move(stream), peer, fd, std::move(counted)};
    auto queue = queue_channel(ctx, std::move(conn));
    co_await asio::co_spawn(ctx->ex, std::move(queue), asio::use_awaitable);
  }
  --*ctx->active_handlers;
}

core::awaitable<void> accept_kestal_control(std::shared_ptr<KestalCtx> ctx, tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t limit = std::max<std::uint64_t>(ctx->settings->max_control_connections, 1);
  // Every channel is waited for: one still running on a worker when the
  // service's run times go would be destroyed with the wrong one.
  core::TaskTracker channels;
  for (;;) {
    auto place = ctx->settings->workers ? ctx->settings->workers() : WorkerPlace{ex, {}};
    const auto worker = place.executor;
    auto r = co_await (acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable)) || ctx->stop.cancelled());
    if (r.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      CORVANE_EVENT(log::Level::Warn, kTarget, "kestal backward control accept failed",
                    log::field("error", core::IoError::from_error_code(ec).message()));
      // Pause, so that running out of descriptors does not spin the loop.
      co_await pause(std::chrono::milliseconds(100), ctx->stop);
      continue;
    }
    boost::system::error_code pe;
    const auto peer = socket.remote_endpoint(pe);
    socket.set_option(tcp::no_delay(true), pe);
    const auto before = ctx->active_handlers->fetch_add(1);
    if (before >= limit) {
      --*ctx->active_handlers;
      CORVANE_EVENT(log::Level::Debug, kTarget, "kestal backward control connection rejected: max reached",
                    log::field("peer", ep_text(peer)), log::field("max", limit));
      continue;
    }
    channels.spawn(worker, serve_kestal_channel(ctx, std::move(socket), peer, std::move(place.counted)));
  }
  channels.close();
  co_await channels.wait();
}

core::awaitable<void> relay_kestal_channel(std::shared_ptr<KestalCtx> ctx, tcp::socket external, tcp::endpoint peer,
                                           ControlConnection control) {
  CORVANE_EVENT(log::Level::Debug, kTarget, "relaying kestal backward channel", log::field("peer", ep_text(peer)));
  core::TcpStream ext(std::move(external));
  co_await (relay_pair(ext, *control.stream, idle_limit_of(ctx->settings->heartbeat_interval_ms)) ||
            ctx->stop.cancelled());
}

core::awaitable<void> accept_kestal_external(std::shared_ptr<KestalCtx> ctx, tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  core::TaskTracker relays;
  for (;;) {
    auto r = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) || ctx->stop.cancelled());
    if (r.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      CORVANE_EVENT(log::Level::Warn, kTarget, "kestal backward external accept failed",
                    log::field("error", core::IoError::from_error_code(ec).message()));
      co_await pause(std::chrono::milliseconds(100), ctx->stop);
      continue;
    }
    boost::system::error_code pe;
    const auto peer = socket.remote_endpoint(pe);
    socket.set_option(tcp::no_delay(true), pe);
    auto control = co_await ctx->pool->take(ctx->stop);
    if (!control) break;
    // The pair runs where its control connection lives.
    auto relay_ex = control->stream->get_executor();
    if (relay_ex != ex) {
      auto moved = move_socket(socket, relay_ex);
      if (!moved) continue;
      socket = std::move(*moved);
    }
    relays.spawn(relay_ex, relay_kestal_channel(ctx, std::move(socket), peer, std::move(*control)));
  }
  relays.close();
  co_await relays.wait();
}

}  // namespace

core::awaitable<ReverseResult<void>> run_kestal_backward_server(std::shared_ptr<const KestalServerSettings> settings,
                                                                core::CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  auto control = core::bind_tcp_listener(ex, settings->control_bind, false);
  if (!control) co_return std::unexpected(ReverseError::from_io(std::move(control.error())));
  auto external = core::bind_tcp_listener(ex, settings->external_bind, false);
  if (!external) co_return std::unexpected(ReverseError::from_io(std::move(external.error())));

  auto ctx = std::make_shared<KestalCtx>();
  ctx->ex = ex;
  ctx->settings = settings;
  ctx->stop = stop;
  ctx->active_handlers = std::make_shared<std::atomic<std::uint64_t>>(0);
  ctx->pool = std::make_shared<ControlPool>(
      ex, std::max<std::uint64_t>(settings->max_control_connections, 1), idle_limit_of(settings->heartbeat_interval_ms),
      [](const ControlConnection& c, std::string_view why) {
        CORVANE_EVENT(log::Level::Debug, kTarget, "dropping queued kestal backward channel",
                      log::field("peer", ep_text(c.peer)), log::field("reason", why));
      });
  core::TaskTracker tasks;
  tasks.spawn(ex, accept_kestal_control(ctx, std::move(*control)));
  tasks.spawn(ex, accept_kestal_external(ctx, std::move(*external)));
  co_await stop.cancelled();
  tasks.close();
  co_await tasks.wait();
  CORVANE_EVENT(log::Level::Info, kTarget, "kestal backward server shut down");
  ctx->pool->close();
  co_return ReverseResult<void>{};
}

namespace {

// Cancels `to` once `from` is; then waits until abandoned, so that the
// server it races finishes by itself.
core::awaitable<void> pass_stop(core::CancellationToken from, core::CancellationToken to) {
  co_await from.cancelled();
  if (!from.is_cancelled()) co_return;
  to.cancel();
  co_await core::CancellationToken().cancelled();
}

}  // namespace

core::awaitable<void> run_kestal_backward_server_task(std::shared_ptr<const KestalServerSettings> settings,
                                                      core::CancellationToken service_shutdown,
                                                      core::CancellationToken stop) {
  // Either stop ends the server through its own token, and the server then
  // drains its tasks before this returns: abandoning it midway would leave
  // its channels and relays running past the service that waits for this.
  const core::CancellationToken linked = service_shutdown.child_token();
  auto r = co_await (run_kestal_backward_server(settings, linked) || pass_stop(stop, linked));
  if (r.index() == 1) co_return;
  if (auto& result = std::get<0>(r); !result)
    CORVANE_EVENT(log::Level::Error, "corvane_runtime::supervisor", "kestal backward server error",
                  log::field("error", fmt_reverse_error(result.error())));
}

// ---- client ------------------------------------------------------------

ReverseResult<std::string> encode_socks5_jump_target(const core::TargetAddr& target) {
  std::string out;
  if (target.host.is_ip()) {
    const auto& ip = target.host.ip();
    if (ip.is_v4()) {
      out.push_back('\x01');
      const auto b = ip.to_v4().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      out.push_back('\x04');
      const auto b = ip.to_v6().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    const auto& name = std::get<1>(target.host.value);
    if (name.size() > 255)
      return std::unexpected(ReverseError::invalid_config("SOCKS5 backward jump target domain is too long"));
    out.push_back('\x03');
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  out.push_back(static_cast<char>(target.port >> 8));
  out.push_back(static_cast<char>(target.port & 0xff));
  return out;
}

namespace {

ReverseResult<void> io_result(core::IoResult<void> r) {
  if (!r) return std::unexpected(ReverseError::from_io(std::move(r.error())));
  return {};
}

core::awaitable<ReverseResult<void>> put(core::ProxyStream& s, std::string_view bytes) {
  co_return io_result(co_await core::write_all(s, core::as_bytes(bytes)));
}

core::awaitable<ReverseResult<void>> get(core::ProxyStream& s, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  co_return io_result(co_await core::read_exact(s, core::ByteSpan(reinterpret_cast<std::byte*>(out.data()), n)));
}

}  // namespace

core::awaitable<ReverseResult<void>> http_connect_jump(core::ProxyStream& s, const core::ChainHop& proxy,
                                                       const core::TargetAddr& target,
                                                       std::uint64_t heartbeat_interval_ms) {
  const std::string authority = core::fmt_target_addr(target);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: keep-alive\r\n";
  if (proxy.credentials)
    request += "Proxy-Authorization: Basic " +
               http::base64_encode(proxy.credentials->user + ":" + proxy.credentials->password.expose()) + "\r\n";
  request += "\r\n";
  if (auto w = co_await put(s, request); !w) co_return w;

  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              clamp_ms(std::max<std::uint64_t>(heartbeat_interval_ms, 1)));
  std::string head;
  std::array<std::byte, 1024> buf{};
  for (;;) {
    if (head.size() >= 16384)
      co_return std::unexpected(ReverseError::invalid_config("proxy jump response headers exceed 16 KiB"));
    auto r = co_await (s.read_some(buf) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1)
      co_return std::unexpected(ReverseError::invalid_config("timed out reading proxy jump response headers"));
    auto& got = std::get<0>(r);
    if (!got) co_return std::unexpected(ReverseError::from_io(std::move(got.error())));
    if (*got == 0) co_return std::unexpected(ReverseError::connection_closed());
    const std::size_t before = head.size();
    head.append(reinterpret_cast<const char*>(buf.data()), *got);
    const auto end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end != std::string::npos) {
      head.resize(end + 4);
      break;
    }
  }
  const auto sp = head.find(' ');
  bool ok = false;
  if (sp != std::string::npos) {
    const auto sp2 = head.find(' ', sp + 1);
    std::string_view code(head.data() + sp + 1, (sp2 == std::string::npos ? head.size() : sp2) - sp - 1);
    if (!code.empty() && code.front() == '+') code.remove_prefix(1);
    std::uint16_t value = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    ok = ec == std::errc() && p == code.data() + code.size() && !code.empty() && value == 200;
  }
  if (!ok) co_return std::unexpected(ReverseError::invalid_config("kestal backward HTTP jump rejected CONNECT"));
  co_return ReverseResult<void>{};
}

core::awaitable<ReverseResult<void>> socks5_jump(core::ProxyStream& s, const core::ChainHop& proxy,
                                                 const core::TargetAddr& target) {
  const bool creds = proxy.credentials.has_value();
  if (auto w = co_await put(s, creds ? std::string_view("\x05\x01\x02", 3) : std::string_view("\x05\x01\x00", 3)); !w)
    co_return w;
  std::string reply;
  if (auto r = co_await get(s, reply, 2); !r) co_return r;
  if (reply[0] != '\x05' || reply[1] == '\xff')
    co_return std::unexpected(ReverseError::invalid_config("kestal backward SOCKS5 jump rejected authentication"));
  if (reply[1] == '\x02') {
    if (!creds)
      co_return std::unexpected(
          ReverseError::invalid_config("SOCKS5 jump requested credentials that were not configured"));
    const auto& user = proxy.credentials->user;
    const auto& pass = proxy.credentials->password.expose();
    if (user.size() > 255 || pass.size() > 255)
      co_return std::unexpected(ReverseError::invalid_config("SOCKS5 jump credentials are too long"));
    std::string msg;
    msg.push_back('\x01');
    msg.push_back(static_cast<char>(user.size()));
    msg += user;
    msg.push_back(static_cast<char>(pass.size()));
    msg += pass;
    if (auto w = co_await put(s, msg); !w) co_return w;
    if (auto r = co_await get(s, reply, 2); !r) co_return r;
    if (reply[0] != '\x01' || reply[1] != '\x00') co_return std::unexpected(ReverseError::auth_failed());
  }
  auto addr = encode_socks5_jump_target(target);
  if (!addr) co_return std::unexpected(std::move(addr.error()));
  if (auto w = co_await put(s, std::string("\x05\x01\x00", 3) + *addr); !w) co_return w;
  if (auto r = co_await get(s, reply, 4); !r) co_return r;
  if (reply[1] != '\x00')
    co_return std::unexpected(
        ReverseError::invalid_config(fmt::format("SOCKS5 backward jump CONNECT failed with code {}",
                                                 static_cast<unsigned>(static_cast<unsigned char>(reply[1])))));
  std::size_t rest = 0;
  switch (reply[3]) {
    case '\x01': rest = 6; break;
    case '\x04': rest = 18; break;
    case '\x03': {
      if (auto r = co_await get(s, reply, 1); !r) co_return r;
      rest = static_cast<unsigned char>(reply[0]) + 2u;
      break;
    }
    default: co_return std::unexpected(ReverseError::invalid_config("invalid SOCKS5 reply"));
  }
  if (auto r = co_await get(s, reply, rest); !r) co_return r;
  co_return ReverseResult<void>{};
}

namespace {

core::TargetAddr hop_target(const core::ChainHop& hop) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(hop.host, ec);
  if (!ec) return core::TargetAddr::from_ip(ip, hop.port);
  return core::TargetAddr{core::TargetHost{hop.host}, hop.port};
}

core::awaitable<ReverseResult<core::BoxedStream>> dial_server(const KestalClientSettings& s) {
  auto ex = co_await asio::this_coro::executor;
  if (!s.server_chain || s.server_chain->size() < 2) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(s.server_addr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ReverseError::from_io(core::IoError::from_error_code(ec)));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return core::BoxedStream(std::make_unique<core::TcpStream>(std::move(socket)));
  }
  const auto& chain = *s.server_chain;
  for (const auto& hop : chain)
    if (hop.tls)
      co_return std::unexpected(
          ReverseError::invalid_config("TLS-wrapped kestal backward jumps require a configured TLS transport"));
  auto first = co_await connect_reverse_target(chain.back().host, chain.back().port);
  if (!first) co_return std::unexpected(ReverseError::from_io(std::move(first.error())));
  core::BoxedStream stream = std::move(*first);
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    const auto& proxy = chain[i + 1];
    const auto target = hop_target(chain[i]);
    ReverseResult<void> jumped;
    if (proxy.protocols.size() == 1 &&
        (proxy.protocols[0] == core::ProtocolKind::Http || proxy.protocols[0] == core::ProtocolKind::HttpOnly)) {
      jumped = co_await http_connect_jump(*stream, proxy, target, s.heartbeat_interval_ms);
    } else if (proxy.protocols.size() == 1 && proxy.protocols[0] == core::ProtocolKind::Socks5) {
      jumped = co_await socks5_jump(*stream, proxy, target);
    } else {
      jumped =
          std::unexpected(ReverseError::invalid_config("kestal backward jump supports only HTTP CONNECT and SOCKS5"));
    }
    if (!jumped) co_return std::unexpected(std::move(jumped.error()));
  }
  co_return std::move(stream);
}

}  // namespace

core::awaitable<ReverseResult<void>> open_kestal_backward_channel(const KestalClientSettings& s) {
  auto dialled = co_await dial_server(s);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  core::BoxedStream control = std::move(*dialled);
  if (!s.credentials.empty()) {
    if (auto w = co_await put(*control, s.credentials); !w) co_return w;
  }
  std::expected<ReverseTarget, std::string> target =
      s.resolver ? s.resolver->resolve() : std::unexpected(std::string("no resolver configured"));
  if (!target)
    co_return std::unexpected(ReverseError::invalid_config("kestal backward route rejected: " + target.error()));
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              clamp_ms(std::max<std::uint64_t>(s.target_connect_timeout_ms, 1)));
  auto connected = co_await (connect_reverse_target(target->host, target->port) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (connected.index() == 1)
    co_return std::unexpected(
        ReverseError::from_io(core::IoError(core::IoErrorKind::TimedOut, "kestal backward target connect timed out")));
  auto& target_stream = std::get<0>(connected);
  if (!target_stream) co_return std::unexpected(ReverseError::from_io(std::move(target_stream.error())));
  const auto outcome = co_await relay_pair(*control, **target_stream, idle_limit_of(s.heartbeat_interval_ms));
  // A server that closes before sending anything (refused credentials, full,
  // stopping) is a failure: redialling at once would spin against it.
  if (outcome.a_to_b == 0 && !outcome.idle_cut && !outcome.b_ended_first)
    co_return std::unexpected(ReverseError::connection_closed());
  co_return ReverseResult<void>{};
}

core::awaitable<void> run_kestal_backward_client(const KestalClientSettings& s) {
  const std::uint64_t initial = std::max<std::uint64_t>(s.reconnect_initial_ms, 1);
  const std::uint64_t cap = std::max<std::uint64_t>(s.reconnect_max_ms, 1);
  std::uint64_t backoff = initial;
  for (;;) {
    if (s.stop_token.is_cancelled()) co_return;
    auto r = co_await open_kestal_backward_channel(s);
    if (r) {
      backoff = initial;
      continue;
    }
    if (s.stop_token.is_cancelled()) co_return;
    CORVANE_EVENT(log::Level::Warn, kTarget, "kestal backward channel failed",
                  log::field("error", fmt_reverse_error(r.error())), log::field("backoff_ms", backoff));
    asio::steady_timer t(co_await asio::this_coro::executor, clamp_ms(backoff));
    co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || s.stop_token.cancelled());
    if (s.stop_token.is_cancelled()) co_return;
    backoff = backoff >= (1ULL << 63) ? UINT64_MAX : backoff * 2;
    if (backoff > cap) backoff = cap;
  }
}

core::awaitable<void> run_kestal_backward_client_task(std::shared_ptr<const KestalClientSettings> settings,
                                                      core::CancellationToken service_shutdown) {
  auto r = co_await (run_kestal_backward_client(*settings) || service_shutdown.cancelled());
  if (r.index() == 1) settings->stop_token.cancel();
}

}  // namespace corvane::protocol::reverse
