#include "runtime/supervisor.hpp"

#include "config/validate.hpp"
#include "core/context_gate.hpp"
#include "core/context_life.hpp"
#include "core/fd_limit.hpp"
#include "core/memory_trim.hpp"
#include "core/runtime_marker.hpp"
#include "core/thread_stack.hpp"
#include "core/worker_pool.hpp"
#include "log/log.hpp"
#include "metrics/stats.hpp"
#include "runtime/accept.hpp"
#include "runtime/admin_hook.hpp"
#include "runtime/reverse.hpp"
#include "runtime/sigint.hpp"
#include "runtime/udp_runtime.hpp"
#include "server/shadowsocks.hpp"
#include "server/ssr.hpp"
#include "server/transparent.hpp"
#include "server/trojan.hpp"
#include "tls/settings.hpp"
#include "udp/forward.hpp"
#include "udp/shadowsocks_codec.hpp"
#include "udp/standalone_shadowsocks.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/ostream.h>
#include <mutex>

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <thread>

namespace corvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvane_runtime::supervisor";
constexpr std::string_view kShutdownTarget = "corvane_runtime::supervisor::shutdown";
constexpr std::size_t kDefaultConnectionLimit = 1024;
// Beyond this a wait is as good as unbounded, and now + grace could overflow.
constexpr auto kUnboundedWait = std::chrono::hours(24 * 365 * 100);

// Runs a task and keeps an escaping exception inside it.
asio::awaitable<void> guarded(std::string what, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    CORVANE_EVENT(log::Level::Error, kTarget, fmt::format("{} task failed: {}", what, e.what()));
  }
}

// Waits for a tracker, for at most `limit`.
asio::awaitable<void> wait_tracker(const core::TaskTracker& tracker, std::chrono::nanoseconds limit) {
  tracker.close();
  if (limit >= kUnboundedWait) {
    co_await tracker.wait();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (tracker.wait() || timer.async_wait(asio::use_awaitable));
}

// Gives what connections freed back to the system once a burst of them has
// ended (see core::TrimTrigger and give_back_counts); looks once a second,
// from the service context, so no connection's path waits on the walk.
asio::awaitable<void> run_memory_give_back(std::shared_ptr<RuntimeState> state, core::CancellationToken token) {
  constexpr auto kLook = std::chrono::seconds(1);
  core::TrimTrigger trigger;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kLook);
    co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
    if (token.is_cancelled()) co_return;
    const auto counts = give_back_counts(*state);
    if (trigger.look(counts.ended, counts.open)) core::give_back_freed_memory();
  }
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The standalone Shadowsocks UDP relay of a listener, from its compiled
// settings; the error is the start-up failure's text.
std::expected<udp::StandaloneShadowsocksUdpSettings, std::string> standalone_relay_settings(
    const config::CompiledListener& l, const RuntimeState& st) {
  const auto method = protocol::shadowsocks::parse_ss_method(l.shadowsocks->method);
  if (!method)
    return std::unexpected(fmt::format("listener '{}' has invalid shadowsocks method '{}': {}", l.name,
                                       l.shadowsocks->method, protocol::shadowsocks::display(method.error())));
  udp::StandaloneShadowsocksUdpSettings s;
  s.listener = l.name;
  s.method = *method;
  s.password = l.shadowsocks->password;
  s.idle_timeout = to_nanos(l.udp->idle_timeout);
  s.target_idle_timeout = to_nanos(l.udp->target_idle_timeout);
  s.max_associations_global = l.udp->max_associations_global;
  s.max_targets_per_association = l.udp->max_targets_per_association;
  s.max_datagram_size = l.udp->max_datagram_size;
  s.allow_private_egress = l.udp->allow_private_egress;
  s.upstream_udp_bind = l.udp->upstream_udp_bind;
  s.upstream_connect_timeout = to_nanos(l.udp->upstream_connect_timeout);
  s.resolver = st.route_resolver;
  s.stats = st.udp_stats;
  s.shadowsocks_stats = st.server_stats;
  s.codec = udp::make_shadowsocks_datagram_codec();
  s.sessions = st.standalone_sessions;
  return s;
}

asio::awaitable<void> run_standalone_shadowsocks_udp_task(udp::StandaloneShadowsocksUdpSettings settings,
                                                          std::shared_ptr<asio::ip::udp::socket> socket,
                                                          core::CancellationToken stop) {
  auto ended = co_await udp::run_standalone_shadowsocks_udp(std::move(settings), std::move(socket), std::move(stop));
  if (!ended)
    CORVANE_EVENT(log::Level::Debug, kTarget, "Shadowsocks UDP relay ended with error",
                  log::field("error", udp::fmt_udp_relay_error(ended.error())));
}

struct BoundTcp {
  std::size_t position = 0;
  std::string name;
  std::vector<core::ListenerProtocol> protocols;
  // One socket per connection worker, or a single one on the service's
  // context when there are no workers.
  std::vector<core::BoundTcpListener> listeners;
  bool on_workers = false;
  tcp::endpoint local;
  AcceptLoopInputs inputs;
};

struct BoundTransparent {
  tcp::acceptor acceptor;
  std::size_t limit;
  AcceptLoopInputs inputs;
};

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
struct BoundUnix {
  asio::local::stream_protocol::acceptor acceptor;
  std::size_t limit;
  AcceptLoopInputs inputs;
};

// Removes a stale socket file; anything else at the path is left alone.
std::expected<void, std::string> clear_unix_path(const config::UnixSocketSettings& unix_settings) {
  struct stat st {};
  if (::lstat(unix_settings.path.c_str(), &st) != 0) return {};
  if (!unix_settings.unlink_existing) return {};
  if (!S_ISSOCK(st.st_mode))
    return std::unexpected(
        fmt::format("unix socket path '{}' exists and is not a socket; refusing to remove it", unix_settings.path));
  if (::unlink(unix_settings.path.c_str()) != 0)
    return std::unexpected(fmt::format("cannot remove stale unix socket '{}'", unix_settings.path));
  return {};
}
#endif

std::expected<std::shared_ptr<const ListenerConnectionInputs>, RuntimeError> connection_inputs(
    const config::CompiledListener& l, const config::TimeoutSettings& timeouts,
    const std::optional<CompatStartOptions>& options) {
  auto settings = std::make_shared<server::ListenerServeSettings>();
  settings->name = l.name;
  settings->protocols = l.protocols;
  if (l.auth && l.auth->auth_type == "password") {
    settings->credentials = std::make_shared<const protocol::ListenerCredentials>(protocol::ListenerCredentials{
        l.auth->username.value_or(""), l.auth->password.value_or(core::SecretString(""))});
    // A table of this listener's own: an address that logged in elsewhere
    // must present this listener's credentials.
    if (options) settings->auth_reuse = server::new_auth_reuse_cache(options->auth_reuse_timeout_seconds);
  }
  settings->handshake_timeout = to_nanos(timeouts.handshake);
  settings->connect_timeout = to_nanos(timeouts.connect);
  settings->fixed_target = l.fixed_target;
  settings->local_bind = l.local_bind;
  if (l.shadowsocks && l.shadowsocks->method != "ssr") {
    auto ss = std::make_shared<server::ShadowsocksListenerSettings>();
    ss->method = l.shadowsocks->method;
    ss->password = l.shadowsocks->password;
    settings->shadowsocks = std::move(ss);
  } else if (l.shadowsocks) {
    auto ssr = std::make_shared<server::SsrListenerSettings>();
    ssr->plugins = l.shadowsocks->plugins;
    ssr->auth_prefix = l.shadowsocks->auth_prefix;
    settings->ssr = std::move(ssr);
  }
  if (l.trojan) {
    settings->trojan = std::make_shared<const server::TrojanListenerSettings>(
        server::make_trojan_listener_settings(l.trojan->password, l.trojan->fallback));
  }
  auto inputs = std::make_shared<ListenerConnectionInputs>();
  inputs->handshake_timeout = settings->handshake_timeout;
  inputs->udp = l.udp;
  if (l.tls) {
    // Built once here: a bad certificate fails the start, and connections
    // never parse key material.
    auto fail = [&](const tls::TlsTransportError& e) {
      return std::unexpected(RuntimeError{
          RuntimeFailure{fmt::format("listener '{}' TLS config error: {}", l.name, tls::fmt_tls_transport_error(e))}});
    };
    auto with_chain = tls::with_certificate_chain_pem(tls::TlsServerSettings{}, l.tls->cert_pem);
    if (!with_chain) return fail(with_chain.error());
    auto with_key = tls::with_private_key_pem(std::move(*with_chain), l.tls->key_pem.expose());
    if (!with_key) return fail(with_key.error());
    with_key->alpn = l.tls->alpn;
    auto built = tls::build_tls_server_config(*with_key);
    if (!built) return fail(built.error());
    inputs->tls = std::move(*built);
  }
  inputs->settings = std::move(settings);
  return inputs;
}

void fail_startup(RuntimeState& state, const RuntimeError& e) {
  {
    std::lock_guard lock(state.startup_mutex);
    state.startup_error = e;
  }
  state.startup_cv.notify_all();
}

// Once per process: the limit is the process's, not one service's.
void raise_fd_limit_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto limit = core::raise_open_file_limit();
    if (!limit) return;
    if (limit->now != limit->before) {
      CORVANE_EVENT(log::Level::Info, kTarget,
                    fmt::format("open file limit raised to {} (was {})", limit->now, limit->before));
    } else {
      CORVANE_EVENT(log::Level::Info, kTarget, fmt::format("open file limit {}", limit->now));
    }
  });
}

asio::awaitable<std::expected<void, RuntimeError>> start_and_serve(SupervisorSetup& setup) {
  const auto ex = co_await asio::this_coro::executor;
  auto& st = *setup.state;
  using Result = std::expected<void, RuntimeError>;
  raise_fd_limit_once();

  {
    std::lock_guard lock(st.health_runtime_mutex);
    st.health_runtime = ex;
  }
  {
    std::lock_guard lock(st.health_manager_mutex);
    if (st.health_manager.set) {
      auto snap = st.snapshot.load();
      std::vector<routing::SharedMember> members;
      for (const auto& [id, m] : snap->upstreams) members.push_back(m);
      if (!members.empty())
        routing::spawn_health_probes(ex, *st.health_manager.set, members, routing::probe_tcp,
                                     routing::ProbeThreads::One);
    }
  }
  const auto snap = st.snapshot.load();
  if (setup.config.listeners.empty())
    CORVANE_EVENT(log::Level::Warn, kTarget, "no listeners configured; the proxy will not accept connections");
  // Every start path passes here, whatever loaded the configuration.
  for (const auto& w : config::collect_exposure_warnings(setup.config)) {
    CORVANE_EVENT(log::Level::Warn, kTarget, w.message, log::field("key", w.key));
  }

  std::vector<BoundTcp> bound;
  std::vector<BoundTransparent> bound_transparent;
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  std::vector<BoundUnix> bound_unix;
#endif
  ListenerAddresses addresses(setup.config.listeners.size());
  for (std::size_t i = 0; i < setup.config.listeners.size(); ++i) {
    const auto& l = setup.config.listeners[i];
    const std::size_t limit = l.connection_limit.value_or(kDefaultConnectionLimit);
    auto inputs = connection_inputs(l, setup.config.timeouts, setup.options);
    if (!inputs) co_return std::unexpected(inputs.error());
    if ((*inputs)->settings->credentials &&
        std::ranges::find(l.protocols, core::ListenerProtocol::Socks4) != l.protocols.end()) {
      CORVANE_EVENT(log::Level::Warn, kTarget,
                    fmt::format("listener '{}' requires a password, which SOCKS4 cannot send; its SOCKS4 requests "
                                "are refused",
                                l.name));
    }
    AcceptLoopInputs loop{
        l.name, *inputs, setup.state, setup.listener_token, setup.connection_token, setup.connection_tracker};
    if (l.unix) {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
      if (auto cleared = clear_unix_path(*l.unix); !cleared)
        co_return std::unexpected(RuntimeError{
            ListenerBindError{l.unix->path, core::IoError(core::IoErrorKind::AlreadyExists, cleared.error())}});
      asio::local::stream_protocol::acceptor acceptor(ex);
      boost::system::error_code ec;
      acceptor.open(asio::local::stream_protocol(), ec);
      if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(l.unix->path), ec);
      if (!ec) acceptor.listen(1024, ec);
      if (ec)
        co_return std::unexpected(RuntimeError{ListenerBindError{l.unix->path, core::IoError::from_error_code(ec)}});
      ::chmod(l.unix->path.c_str(), static_cast<mode_t>(l.unix->mode));
      CORVANE_EVENT(log::Level::Info, kTarget, fmt::format("listening on {} ({})", l.unix->path, l.name));
      bound_unix.push_back(BoundUnix{std::move(acceptor), limit, std::move(loop)});
#else
      CORVANE_EVENT(log::Level::Error, kTarget,
                    fmt::format("unix socket listener '{}' skipped: not supported on this platform", l.name));
#endif
      continue;
    }
    auto addr = parse_socket_addr(l.bind);
    if (!addr)
      co_return std::unexpected(
          RuntimeError{ListenerBindError{l.bind, core::IoError(core::IoErrorKind::InvalidInput, addr.error())}});
    if (l.transparent && l.transparent->enabled) {
      const auto check = server::check_transparent_capability(*addr, l.transparent->protocol);
      if (check.status == server::CapabilityStatus::Available) {
        auto acceptor = core::bind_tcp_listener(ex, *addr, l.reuse_port.value_or(false), true);
        if (!acceptor) co_return std::unexpected(RuntimeError{ListenerBindError{l.bind, acceptor.error()}});
        boost::system::error_code ec;
        const auto local = acceptor->local_endpoint(ec);
        CORVANE_EVENT(log::Level::Info, kTarget,
                      fmt::format("transparent TCP listener listening on {} ({})", core::fmt_endpoint(local), l.name));
        addresses[i] = local;
        bound_transparent.push_back(BoundTransparent{std::move(*acceptor), limit, std::move(loop)});
        continue;
      }
      const auto status = server::fmt_capability_status(check.status);
      st.runtime_metrics->record_capability_check_failure();
      CORVANE_EVENT(log::Level::Info, kTarget, "capability_check_failed",
                    log::field("capability", server::platform_capability_name(check.capability)),
                    log::field("status", status), log::field("listener", l.name));
      CORVANE_EVENT(log::Level::Warn, kTarget,
                    fmt::format("transparent proxy not available for listener '{}' ({}); falling back to normal "
                                "TCP listener",
                                l.name, status));
    }
    // Each connection worker accepts on a socket of its own what it then
    // serves: no accept is handed from thread to thread.
    const auto executors =
        st.connection_workers ? st.connection_workers->executors() : std::vector<asio::any_io_executor>{ex};
    auto acceptors = core::bind_tcp_listener_set(executors, *addr, l.reuse_port.value_or(false));
    if (!acceptors) co_return std::unexpected(RuntimeError{ListenerBindError{l.bind, acceptors.error()}});
    auto shared_limit = core::AsyncSemaphore::create(limit);
    auto shared_backoff = std::make_shared<core::AcceptBackOff>();
    std::vector<core::BoundTcpListener> listeners;
    for (auto& a : *acceptors) listeners.emplace_back(std::move(a), shared_limit, shared_backoff);
    const auto local = listeners.front().local_endpoint();
    CORVANE_EVENT(log::Level::Info, kTarget, fmt::format("listening on {} ({})", core::fmt_endpoint(local), l.name));
    addresses[i] = local;
    bound.push_back(BoundTcp{i, l.name, l.protocols, std::move(listeners), st.connection_workers != nullptr, local,
                             std::move(loop)});
  }
  {
    std::lock_guard lock(st.listener_addresses_mutex);
    st.listener_addresses = addresses;
  }
  st.admin_view.store(std::make_shared<const AdminView>(AdminView{addresses, snap}));

  // UDP relays with a socket of their own; their datagram relays are built
  // elsewhere, so the sockets are held bound until shutdown.
  for (const auto& b : bound) {
    const auto& l = setup.config.listeners[b.position];
    if (!l.udp) continue;
    const auto mode = l.udp->mode;
    if (mode == config::UdpMode::Socks5UdpAssociate || mode == config::UdpMode::StandaloneKestalUdp) continue;
    if (mode == config::UdpMode::ShadowsocksUdp && !l.shadowsocks)
      co_return std::unexpected(RuntimeError{
          RuntimeFailure{fmt::format("listener '{}' shadowsocks_udp mode requires shadowsocks config", l.name)}});
    asio::ip::udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(l.udp->bind.protocol(), ec);
    if (!ec) socket.bind(l.udp->bind, ec);
    if (ec)
      co_return std::unexpected(
          RuntimeError{ListenerBindError{core::fmt_endpoint(l.udp->bind), core::IoError::from_error_code(ec)}});
    if (mode == config::UdpMode::ShadowsocksUdp)
      CORVANE_EVENT(log::Level::Info, "corvane_runtime::supervisor::udp_runtime",
                    fmt::format("shadowsocks UDP relay listening on {} ({})",
                                core::fmt_endpoint(socket.local_endpoint(ec)), l.name));
    if (mode == config::UdpMode::Echo || mode == config::UdpMode::FixedTarget) {
      setup.service_tracker.spawn(
          ex, guarded("udp forward", udp::run_udp_forward_task(
                                         l.name, std::make_shared<asio::ip::udp::socket>(std::move(socket)),
                                         mode == config::UdpMode::FixedTarget ? l.udp->fixed_target : std::nullopt,
                                         setup.shutdown_token, l.udp->max_datagram_size)));
      continue;
    }
    auto relay = standalone_relay_settings(l, st);
    if (!relay) co_return std::unexpected(RuntimeError{RuntimeFailure{relay.error()}});
    // Its flows' pumps and its reply writer share the socket with it.
    setup.service_tracker.spawn(
        asio::make_strand(ex),
        guarded(
            "shadowsocks udp relay",
            run_standalone_shadowsocks_udp_task(
                std::move(*relay), std::make_shared<asio::ip::udp::socket>(std::move(socket)), setup.shutdown_token)));
  }

  for (auto& t : bound_transparent)
    setup.service_tracker.spawn(
        ex, guarded("transparent accept loop",
                    run_transparent_accept_loop(std::move(t.acceptor), t.limit, std::move(t.inputs))));

  std::shared_ptr<void> applied_proxy;
  std::shared_ptr<SystemProxy> proxy_backend;
  if (setup.options && setup.options->system_proxy) {
    const BoundTcp* chosen = nullptr;
    SystemProxyKind kind = SystemProxyKind::Socks5;
    auto has = [](const BoundTcp& b, core::ListenerProtocol p) {
      return std::find(b.protocols.begin(), b.protocols.end(), p) != b.protocols.end();
    };
    for (const auto& b : bound)
      if (!chosen && has(b, core::ListenerProtocol::Socks5) && b.local.port() != 0) chosen = &b;
    if (!chosen) {
      kind = SystemProxyKind::Http;
      for (const auto& b : bound)
        if (!chosen && has(b, core::ListenerProtocol::Http) && b.local.port() != 0) chosen = &b;
    }
    if (!chosen || !setup.options->system_proxy_backend)
      co_return std::unexpected(RuntimeError{RuntimeFailure{"--sys requires a usable local HTTP or SOCKS5 listener"}});
    proxy_backend = setup.options->system_proxy_backend;
    // The listener's actual bound address, with its real port.
    auto applied = proxy_backend->apply(kind, chosen->local);
    if (!applied) co_return std::unexpected(RuntimeError{RuntimeFailure{applied.error()}});
    applied_proxy = std::move(*applied);
  }
  // Restores the proxy settings if start-up fails after they were applied.
  struct ProxyRestore {
    std::shared_ptr<SystemProxy>& backend;
    std::shared_ptr<void>& applied;
    ~ProxyRestore() {
      if (backend && applied) (void)backend->restore(std::move(applied));
    }
  } proxy_restore{proxy_backend, applied_proxy};

  std::optional<tcp::acceptor> admin_acceptor;
  if (snap->admin && snap->admin->enabled) {
    auto addr = parse_socket_addr(snap->admin->bind);
    core::IoResult<tcp::acceptor> acceptor =
        addr ? core::bind_tcp_listener(ex, *addr, false)
             : std::unexpected(core::IoError(core::IoErrorKind::InvalidInput, addr.error()));
    if (!acceptor)
      co_return std::unexpected(RuntimeError{ListenerBindError{
          snap->admin->bind,
          core::IoError(core::IoErrorKind::AddrInUse, "bind error: " + io_error_text(acceptor.error()))}});
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    const auto a = local.address();
    const bool loopback = (a.is_v4() && (a.to_v4().to_uint() >> 24) == 127) || (a.is_v6() && a.to_v6().is_loopback());
    if (!loopback)
      CORVANE_EVENT(log::Level::Warn, "corvane_admin::server",
                    fmt::format("admin listener bound to non-loopback address {}: status, metrics, and topology are "
                                "exposed to the network; prefer a loopback bind or configure admin auth",
                                core::fmt_endpoint(local)));
    {
      std::lock_guard lock(st.admin_address_mutex);
      st.admin_address = local;
    }
    admin_acceptor.emplace(std::move(*acceptor));
  }

  for (auto& b : bound) {
    for (auto& listener : b.listeners) {
      const auto loop_ex = b.on_workers ? listener.acceptor().get_executor() : ex;
      setup.service_tracker.spawn(
          loop_ex, guarded("accept loop", run_tcp_accept_loop(std::move(listener), b.inputs, b.on_workers)));
    }
  }
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  for (auto& u : bound_unix)
    setup.service_tracker.spawn(
        ex, guarded("accept loop", run_unix_accept_loop(std::move(u.acceptor), u.limit, std::move(u.inputs))));
#endif
  start_reverse_tunnels(ex, *snap, st, setup.service_tracker, setup.shutdown_token);
  setup.service_tracker.spawn(ex, guarded("memory give-back", run_memory_give_back(setup.state, setup.shutdown_token)));
  if (admin_acceptor)
    setup.admin_tracker.spawn(
        ex, guarded("admin",
                    run_admin_task(std::move(*admin_acceptor),
                                   make_admin_state(setup.state, setup.metrics, *snap->admin), setup.admin_token)));

  // Ctrl-C: the previous handler of the host process comes back when the
  // service stops, and services in one process share the installation.
  std::optional<asio::signal_set> signals;
  SigintInstallation sigint;  // outlived by the registration on every way out
  signals.emplace(ex);
  boost::system::error_code sig_ec;
  signals->add(SIGINT, sig_ec);
  if (!sig_ec) sigint.take();

  {
    std::lock_guard lock(st.startup_mutex);
    st.ready.store(true, std::memory_order_release);
  }
  st.startup_cv.notify_all();

  if (sig_ec) {
    CORVANE_EVENT(log::Level::Info, kTarget, "shutdown signal received");
  } else {
    auto which =
        co_await (setup.shutdown_token.cancelled() || signals->async_wait(asio::as_tuple(asio::use_awaitable)));
    CORVANE_EVENT(log::Level::Info, kTarget,
                  which.index() == 0 ? "shutdown requested via cancel token" : "shutdown signal received");
  }
  sigint.release();
  if (auto hook = between_sigint_release_and_removal_for_tests.load(std::memory_order_relaxed)) hook();
  signals.reset();
  // Also after Ctrl-C: the relays and tunnels end on this token.
  setup.shutdown_token.cancel();

  // ---- shutdown --------------------------------------------------------
  st.ready.store(false, std::memory_order_release);
  setup.listener_token.cancel();
  setup.health_token.cancel();
  {
    std::lock_guard lock(st.health_manager_mutex);
    if (st.health_manager.set) st.health_manager.set->cancel();
  }
  // No set can start after the token's cancellation, and the last one was
  // just cancelled: every probe is on its way out.
  co_await wait_tracker(st.health_tracker, kUnboundedWait);
  // The grace of the configuration in force now, reloads included.
  const auto grace = to_nanos(st.snapshot.load()->process.shutdown_grace);
  st.udp_registry->close_all();
  co_await wait_tracker(st.association_tracker, grace);
  co_await wait_tracker(setup.service_tracker, kUnboundedWait);
  CORVANE_EVENT(log::Level::Info, kShutdownTarget, "draining active connections");
  const bool bounded = grace < kUnboundedWait;
  const auto deadline = Clock::now() + (bounded ? grace : std::chrono::nanoseconds(kUnboundedWait));
  for (;;) {
    const auto active = st.active_connections.load();
    if (active == 0) {
      CORVANE_EVENT(log::Level::Info, kShutdownTarget, "all connections drained");
      break;
    }
    // Cut from outside (a stop without drain): the connections are ending
    // on the token already.
    if (setup.connection_token.is_cancelled()) break;
    if (Clock::now() < deadline) {
      co_await (sleep_for(std::chrono::milliseconds(100)) || setup.connection_token.cancelled());
      continue;
    }
    CORVANE_EVENT(log::Level::Warn, kShutdownTarget, "drain timeout reached, forcing shutdown",
                  log::field("active", active));
    setup.connection_token.cancel();
    break;
  }
  co_await wait_tracker(setup.connection_tracker, kUnboundedWait);
  // Cancelled above, every association ends; the grace only let the drain
  // begin meanwhile. Their flows' pumps and keepers are counted with them.
  co_await wait_tracker(st.association_tracker, kUnboundedWait);
  // What the connections left on their workers (a WebSocket Close waiting
  // for its reply) ends within its own short bound.
  if (const auto workers = st.connection_workers) co_await wait_tracker(workers->left_behind(), kUnboundedWait);
  // The pooled HTTP/2 upstream connections serve no tunnel any more.
  st.h2_pool_token.cancel();
  co_await wait_tracker(st.h2_pool_tracker, kUnboundedWait);
  setup.admin_token.cancel();
  co_await wait_tracker(setup.admin_tracker, kUnboundedWait);
  if (proxy_backend && applied_proxy) {
    auto restored = proxy_backend->restore(std::move(applied_proxy));
    applied_proxy.reset();
    if (!restored) co_return std::unexpected(RuntimeError{RuntimeFailure{restored.error()}});
  }
  co_return Result{};
}

// Ends whatever a start-up that failed midway had started (the probes,
// relays and loops spawned before the failing step), so that none of it is
// left on the contexts when they stop. After a full shutdown it finds
// nothing left to wait for.
asio::awaitable<void> stop_started_tasks(SupervisorSetup& setup) {
  auto& st = *setup.state;
  for (const auto* token : {&setup.shutdown_token, &setup.listener_token, &setup.health_token, &setup.connection_token,
                            &setup.admin_token, &st.h2_pool_token})
    token->cancel();
  {
    std::lock_guard lock(st.health_manager_mutex);
    if (st.health_manager.set) st.health_manager.set->cancel();
  }
  st.udp_registry->close_all();
  for (const auto* tracker : {&st.health_tracker, &setup.service_tracker, &setup.connection_tracker,
                              &st.association_tracker, &setup.admin_tracker, &st.h2_pool_tracker})
    co_await wait_tracker(*tracker, kUnboundedWait);
  if (const auto workers = st.connection_workers) co_await wait_tracker(workers->left_behind(), kUnboundedWait);
}

asio::awaitable<std::expected<void, RuntimeError>> start_and_run(SupervisorSetup& setup) {
  auto result = co_await start_and_serve(setup);
  if (!result) co_await stop_started_tasks(setup);
  co_return result;
}

struct Outcome {
  std::optional<std::expected<void, RuntimeError>> result;
  std::string panic;
};

asio::awaitable<void> supervise_top(SupervisorSetup setup, Outcome& out, asio::io_context& io) {
  try {
    out.result = co_await supervise(std::move(setup));
  } catch (const std::exception& e) {
    out.panic = e.what();
  } catch (...) {
    out.panic = "unknown panic payload";
  }
  io.stop();
}

// Runs the service on the calling thread and its worker threads.
Outcome drive(SupervisorSetup setup) {
  Outcome out;
  const unsigned threads = runtime_thread_count();
  // Accepted connections live on single-threaded workers; this context, run
  // by the calling thread alone, holds the supervisor, the accept loops, the
  // probes and the other service tasks, none of which waits on a thread.
  auto io = std::make_unique<asio::io_context>(1);
  const auto io_life = core::ContextLife::of(*io);
  auto state = setup.state;
  auto workers = std::make_shared<core::IoWorkerPool>(threads, "corvane-conn");
  if (state) state->connection_workers = workers;
  asio::co_spawn(*io, supervise_top(std::move(setup), out, *io), asio::detached);
  auto work = [&io] {
    for (;;) {
      try {
        core::run_marked(*io);
        return;
      } catch (const std::exception& e) {
        CORVANE_EVENT(log::Level::Error, kTarget, fmt::format("task failed: {}", e.what()));
      }
    }
  };
  work();
  // The contexts go while the gate is closed: no outside call is then inside
  // a wake-up into one of them, and the ones that come later find them gone.
  const auto closed = core::ContextGate::process().close();
  if (state) state->contexts_gone.store(true, std::memory_order_release);
  workers->stop();
  if (state) state->connection_workers.reset();
  // Before `io`: what the state holds last may still release permits into
  // the accept loops' context.
  state.reset();
  core::destroy_context(io_life, [&io] { io.reset(); });
  return out;
}

std::expected<void, RuntimeError> log_outcome(std::expected<void, RuntimeError> r) {
  if (r) {
    CORVANE_EVENT(log::Level::Info, kTarget, "corvane stopped");
  } else {
    CORVANE_EVENT(log::Level::Error, kTarget, "corvane stopped with error",
                  log::field("error", fmt_runtime_error(r.error())));
  }
  return r;
}

}  // namespace

unsigned runtime_thread_count() noexcept {
  // One connection worker per core: a connection's cost is CPU time, so the
  // rate grows with the workers up to the core count.
  return std::max(std::thread::hardware_concurrency(), 1u);
}

asio::awaitable<std::expected<void, RuntimeError>> supervise(SupervisorSetup setup) {
  auto state = setup.state;
  auto result = co_await start_and_run(setup);
  {
    // The run time ends with this call; reloads must not spawn onto it.
    std::lock_guard lock(state->health_runtime_mutex);
    state->health_runtime.reset();
  }
  if (!result && !state->ready.load()) fail_startup(*state, result.error());
  {
    std::lock_guard lock(state->startup_mutex);
    state->ready.store(false);
    state->stopped = true;
  }
  state->startup_cv.notify_all();
  co_return result;
}

std::expected<void, RuntimeError> run_supervisor(SupervisorSetup setup) {
  if (core::in_runtime()) {
    Outcome out;
    auto thread = core::SizedThread::start("corvane-supervisor", core::default_thread_stack_size(),
                                           [&out, setup = std::move(setup)]() mutable {
                                             try {
                                               out = drive(std::move(setup));
                                             } catch (const std::exception& e) {
                                               out.panic = e.what();
                                             } catch (...) {
                                               out.panic = "unknown panic payload";
                                             }
                                           });
    if (!thread) return std::unexpected(RuntimeError{RuntimeInitError{thread.error()}});
    thread->join();
    if (!out.result) return std::unexpected(RuntimeError{RuntimeFailure{"supervisor thread panicked: " + out.panic}});
    return log_outcome(std::move(*out.result));
  }
  auto state = setup.state;
  auto out = drive(std::move(setup));
  if (!out.result) {
    auto e = RuntimeError{RuntimeFailure{"supervisor panicked: " + out.panic}};
    fail_startup(*state, e);
    return log_outcome(std::unexpected(e));
  }
  return log_outcome(std::move(*out.result));
}

}  // namespace corvane::runtime
