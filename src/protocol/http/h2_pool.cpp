#include "protocol/http/h2_pool.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/cancel.hpp"
#include "core/protocol.hpp"
#include "core/semaphore.hpp"
#include "log/log.hpp"
#include "protocol/http/basic_auth.hpp"
#include "protocol/http/h2_session.hpp"
#include "protocol/http/h2_stats.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace corvane::protocol::http {

namespace asio = core::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kEstablishPermits = 4;
constexpr std::size_t kPurgeThreshold = 64;
constexpr const char* kDriverTarget = "corvane_protocol_http::h2_connect";

H2UpstreamStats& stats() { return h2_upstream_stats(); }

void append_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ';';
}

std::string digest_text(const std::optional<std::array<std::uint8_t, 32>>& d) {
  if (!d) return "-";
  std::string out;
  for (auto b : *d) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> credential_digest(const std::optional<core::HopCredentials>& c) {
  if (!c) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::uint8_t zero = 0;
  const auto& pw = c->password.expose();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, c->user.data(), c->user.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, pw.data(), pw.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Everything about a hop that changes where its bytes go or who it is to
// the peer; credentials only as their digest.
std::string hop_text(const core::ChainHop& h) {
  std::string out;
  for (auto p : h.protocols) append_field(out, core::protocol_kind_name(p));
  append_field(out, h.tls ? "tls" : "plain");
  append_field(out, h.insecure ? "insecure" : "verify");
  append_field(out, h.host);
  append_field(out, std::to_string(h.port));
  append_field(out, h.tls_server_name.value_or("-"));
  append_field(out, h.local_bind.value_or("-"));
  append_field(out, digest_text(credential_digest(h.credentials)));
  for (const auto& p : h.ssr_plugins) append_field(out, p);
  append_field(out, h.ssr_auth_prefix.value_or("-"));
  return out;
}

std::string reason_phrase(int status) {
  namespace http = boost::beast::http;
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return "<unknown status code>";
  return std::string(text);
}

std::uint64_t saturating_nanos(Clock::time_point base, Clock::time_point now) {
  if (now <= base) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - base).count());
}

struct PooledH2Connection {
  explicit PooledH2Connection(std::shared_ptr<H2Session> s) : session(std::move(s)) {}
  ~PooledH2Connection() {
    stats().connections_closed.fetch_add(1, std::memory_order_relaxed);
    session->abort();
  }
  // The stream limit is the peer's announcement, at most ours.
  std::uint64_t stream_limit() const { return std::min<std::uint64_t>(kH2MaxStreams, session->peer_max_streams()); }

  std::shared_ptr<H2Session> session;
  std::atomic<std::uint64_t> last_use{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<bool> closed{false};
};

struct H2PoolSlot {
  H2PoolSlot() : permits(core::AsyncSemaphore::create(kEstablishPermits)) {}
  ~H2PoolSlot() { token.cancel(); }

  std::uint64_t elapsed() const { return saturating_nanos(base, Clock::now()); }

  const Clock::time_point base = Clock::now();
  std::uint64_t scope = 0;
  core::CancellationToken token;
  std::mutex mutex;
  std::vector<std::shared_ptr<PooledH2Connection>> connections;
  std::shared_ptr<core::AsyncSemaphore> permits;
  std::atomic<bool> reaper_started{false};
};

struct H2Pool {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<H2PoolSlot>> table;
};

std::atomic<std::uint64_t> g_clears{0};
std::atomic<H2Pool*> g_pool{nullptr};

H2Pool& pool() {
  static H2Pool* const instance = [] {
    auto* p = new H2Pool();  // lives for the process
    g_pool.store(p);
    return p;
  }();
  return *instance;
}

constexpr std::uint64_t kIdleNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();

void purge_locked(H2Pool& p) {
  if (p.table.size() < kPurgeThreshold) return;
  for (auto it = p.table.begin(); it != p.table.end();) {
    bool empty = false;
    if (it->second.use_count() == 1) {
      std::lock_guard lock(it->second->mutex);
      empty = it->second->connections.empty();
    }
    it = empty ? p.table.erase(it) : std::next(it);
  }
}

std::shared_ptr<H2PoolSlot> checkout(const H2PoolKey& key) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  purge_locked(p);
  auto& slot = p.table[key.canonical()];
  if (!slot) {
    slot = std::make_shared<H2PoolSlot>();
    slot->scope = key.scope;
  }
  return slot;
}

std::shared_ptr<PooledH2Connection> take_pooled_connection(H2PoolSlot& slot) {
  std::vector<std::shared_ptr<PooledH2Connection>> copy;
  {
    std::lock_guard lock(slot.mutex);
    copy = slot.connections;
  }
  const std::uint64_t now = slot.elapsed();
  for (auto& c : copy) {
    const std::uint64_t last = c->last_use.load();
    if ((now > last ? now - last : 0) >= kIdleNanos) continue;
    if (c->closed.load() || c->session->ended() || c->session->goaway_received()) continue;
    const std::uint64_t limit = c->stream_limit();
    std::uint64_t active = c->active.load();
    bool taken = false;
    while (active < limit) {
      if (c->active.compare_exchange_weak(active, active + 1)) {
        taken = true;
        break;
      }
    }
    if (!taken) continue;
    if (c->closed.load()) {
      c->active.fetch_sub(1);
      continue;
    }
    c->last_use.store(now);
    return c;
  }
  return nullptr;
}

void release_stream(PooledH2Connection& c, const H2PoolSlot& slot) {
  c.active.fetch_sub(1);
  c.last_use.store(slot.elapsed());
}

core::awaitable<void> reap_idle_h2_connections(std::weak_ptr<H2PoolSlot> weak, core::CancellationToken token,
                                               std::optional<core::CancellationToken> stop) {
  // The owner stopping ends it as the slot's going away would.
  core::CancellationToken::Registration stopping;
  if (stop) stopping = stop->on_cancel([token] { token.cancel(); });
  const auto period = std::max<std::chrono::nanoseconds>(kIdleTimeout / 2, std::chrono::milliseconds(1));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(ex, period);
    auto which = co_await (token.cancelled() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 0 || token.is_cancelled()) co_return;
    auto slot = weak.lock();
    if (!slot) co_return;
    const std::uint64_t now = slot->elapsed();
    std::vector<std::shared_ptr<PooledH2Connection>> removed;
    {
      std::lock_guard lock(slot->mutex);
      std::vector<std::shared_ptr<PooledH2Connection>> kept;
      for (auto& c : slot->connections) {
        const std::uint64_t last = c->last_use.load();
        const bool fresh = (now > last ? now - last : 0) < kIdleNanos;
        if (!c->closed.load() && (fresh || c->active.load() != 0)) {
          kept.push_back(std::move(c));
        } else {
          c->closed.store(true);
          removed.push_back(std::move(c));
        }
      }
      slot->connections = std::move(kept);
    }
    // Released outside the list mutex.
  }
}

void start_h2_reaper(const std::shared_ptr<H2PoolSlot>& slot, const asio::any_io_executor& ex,
                     const std::optional<H2DriverPlace::Tasks>& tasks) {
  bool expected = false;
  if (!slot->reaper_started.compare_exchange_strong(expected, true)) return;
  // Named: GCC 12 destroys a temporary handed to a coroutine's by-value
  // parameter twice.
  std::weak_ptr<H2PoolSlot> weak = slot;
  std::optional<core::CancellationToken> stop;
  if (tasks) stop = tasks->stop;
  auto reaper = reap_idle_h2_connections(std::move(weak), slot->token, std::move(stop));
  if (tasks) {
    tasks->tracker.spawn(ex, std::move(reaper));
  } else {
    // No owner stops this executor: the reaper runs until the slot is gone.
    asio::co_spawn(ex, std::move(reaper), asio::detached);
  }
}

// The tunnel: the stream, then the lease on its connection and slot.
class H2TunnelStream final : public core::ProxyStream {
public:
  H2TunnelStream(std::unique_ptr<H2DuplexStream> inner, std::shared_ptr<PooledH2Connection> conn,
                 std::shared_ptr<H2PoolSlot> slot)
      : conn_(std::move(conn)), slot_(std::move(slot)), inner_(std::move(inner)) {}
  ~H2TunnelStream() override {
    inner_.reset();
    stats().streams_closed.fetch_add(1, std::memory_order_relaxed);
    release_stream(*conn_, *slot_);
  }
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override { return inner_->read_some(buf); }
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override {
    return inner_->write_some(buf);
  }
  core::awaitable<core::IoResult<void>> flush() override { return inner_->flush(); }
  core::awaitable<core::IoResult<void>> shutdown() override { return inner_->shutdown(); }
  bool lends_received() const noexcept override { return true; }
  core::awaitable<core::IoResult<void>> read_lent(std::vector<core::ConstByteSpan>& views, std::size_t max) override {
    return inner_->read_lent(views, max);
  }
  void consume_lent(std::size_t n) override { inner_->consume_lent(n); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return inner_->unsent_bytes(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  std::shared_ptr<PooledH2Connection> conn_;
  std::shared_ptr<H2PoolSlot> slot_;
  std::unique_ptr<H2DuplexStream> inner_;  // declared last: released first
};

std::vector<H2Header> connect_headers(const core::TargetAddr& target,
                                      const std::optional<core::HopCredentials>& credentials) {
  const std::string authority = h2_connect_authority(target);
  std::vector<H2Header> headers{{":method", "CONNECT"}, {":authority", authority}, {"host", authority}};
  if (credentials) {
    std::string plain = credentials->user + ":" + credentials->password.expose();
    headers.push_back({"proxy-authorization", "Basic " + base64_encode(plain)});
    std::fill(plain.begin(), plain.end(), '\0');
  }
  return headers;
}

enum class Attempt { Opened, Retry, Failed };

struct AttemptResult {
  Attempt kind = Attempt::Failed;
  core::BoxedStream stream;
  H2ConnectError error;
};

// One CONNECT on a connection already holding a stream for it. `reused`:
// a connection found dead (or refusing the stream) gives Retry.
core::awaitable<AttemptResult> open_stream(std::shared_ptr<PooledH2Connection> conn, std::shared_ptr<H2PoolSlot> slot,
                                           const core::TargetAddr& target,
                                           const std::optional<core::HopCredentials>& credentials, bool reused) {
  auto ex = co_await asio::this_coro::executor;
  auto headers = connect_headers(target, credentials);
  auto submitted = conn->session->submit_request(headers, ex);
  for (auto& h : headers) std::fill(h.value.begin(), h.value.end(), '\0');
  if (!submitted) {
    release_stream(*conn, *slot);
    conn->closed.store(true);
    co_return AttemptResult{reused ? Attempt::Retry : Attempt::Failed, nullptr, H2ConnectError::h2(submitted.error())};
  }
  auto duplex = std::make_unique<H2DuplexStream>(conn->session, *submitted);
  auto status = co_await conn->session->await_response(*submitted);
  if (!status) {
    const bool refused = status.error().find("REFUSED_STREAM") != std::string::npos;
    duplex.reset();
    release_stream(*conn, *slot);
    conn->closed.store(true);
    // A refused stream was never processed: safe on a new connection.
    co_return AttemptResult{reused && refused ? Attempt::Retry : Attempt::Failed, nullptr,
                            H2ConnectError::h2(status.error())};
  }
  if (*status != 200) {
    duplex.reset();
    release_stream(*conn, *slot);
    conn->closed.store(true);
    if (*status == 407) stats().auth_failures.fetch_add(1, std::memory_order_relaxed);
    co_return AttemptResult{
        Attempt::Failed, nullptr,
        H2ConnectError::h2(fmt::format("CONNECT rejected with status {} {}", *status, reason_phrase(*status)))};
  }
  stats().streams_opened.fetch_add(1, std::memory_order_relaxed);
  co_return AttemptResult{
      Attempt::Opened, std::make_unique<H2TunnelStream>(std::move(duplex), std::move(conn), std::move(slot)), {}};
}

core::awaitable<void> drive_pooled_h2_connection(std::shared_ptr<H2Session> session, std::shared_ptr<void> hold,
                                                 std::optional<core::CancellationToken> stop) {
  (void)hold;  // until the driver ends
  // The owner stopping ends the connection, and with it the driver.
  core::CancellationToken::Registration stopping;
  if (stop)
    stopping = stop->on_cancel([weak = std::weak_ptr<H2Session>(session)] {
      if (auto s = weak.lock()) s->abort();
    });
  auto error = co_await session->run();
  if (error) {
    CORVANE_EVENT(log::Level::Debug, kDriverTarget, "H2 pooled connection driver terminated with error",
                  log::field("e", *error));
  }
}

// Moves the transport of a new connection to `to`'s context when it is a
// plain TCP socket; any other transport stays where it is (false). Fails
// only when the socket was let go and could not be taken up again.
std::expected<bool, std::string> move_transport(core::BoxedStream& transport, const asio::any_io_executor& to) {
  auto* tcp = dynamic_cast<core::TcpStream*>(transport.get());
  if (!tcp) return false;
  auto& from = tcp->socket();
  boost::system::error_code ec;
  const auto endpoint = from.local_endpoint(ec);
  if (ec) return false;
  // Nothing waits on the socket yet (it was only connected and written
  // through), so letting it go cancels nothing.
  const auto fd = from.release(ec);
  if (ec) return false;
  transport.reset();
  core::tcp::socket moved(to);
  moved.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  transport = std::make_unique<core::TcpStream>(std::move(moved));
  return true;
}

core::awaitable<std::optional<H2TunnelResult>> try_reuse(const std::shared_ptr<H2PoolSlot>& slot,
                                                         const core::TargetAddr& target,
                                                         const std::optional<core::HopCredentials>& credentials) {
  while (auto conn = take_pooled_connection(*slot)) {
    auto r = co_await open_stream(conn, slot, target, credentials, true);
    if (r.kind == Attempt::Opened) co_return H2TunnelResult(std::move(r.stream));
    if (r.kind == Attempt::Failed) co_return H2TunnelResult(std::unexpected(std::move(r.error)));
    // Retry: that connection is retired; try the next one.
  }
  co_return std::nullopt;
}

}  // namespace

std::string H2PoolKey::canonical() const {
  std::string out;
  append_field(out, host);
  append_field(out, server_name ? "s" + *server_name : "-");
  append_field(out, std::to_string(port));
  append_field(out, tls ? "tls" : "plain");
  append_field(out, digest_text(credential_digest));
  append_field(out, std::to_string(hop_index));
  append_field(out, std::to_string(scope));
  append_field(out, path);
  return out;
}

H2PoolKey new_h2_pool_key(std::span<const core::ChainHop> chain, std::size_t hop_index, std::uint64_t scope,
                          const core::ConnectOptions& first_hop) {
  const core::ChainHop& hop = chain[hop_index];
  H2PoolKey key;
  key.host = hop.host;
  key.server_name = hop.tls_server_name;
  key.port = hop.port;
  key.tls = hop.tls;
  key.credential_digest = credential_digest(hop.credentials);
  key.hop_index = hop_index;
  key.scope = scope;
  if (first_hop.local_bind) {
    append_field(key.path, core::fmt_endpoint(*first_hop.local_bind));
  } else {
    append_field(key.path, "-");
  }
  for (std::size_t i = 0; i < hop_index; ++i) key.path += hop_text(chain[i]);
  if (hop_index == 0) append_field(key.path, hop.local_bind.value_or("-"));
  return key;
}

std::string fmt_h2_connect_error(const H2ConnectError& e) {
  switch (e.kind) {
    case H2ConnectError::Kind::Io: return fmt::format("IO error: {}", e.detail);
    case H2ConnectError::Kind::H2: return fmt::format("H2 protocol error: {}", e.detail);
    case H2ConnectError::Kind::Http: return fmt::format("HTTP error: {}", e.detail);
    case H2ConnectError::Kind::PoolExhausted: return "pool exhausted: no connections available and pool at capacity";
    case H2ConnectError::Kind::DnsRebinding:
      return fmt::format("DNS rebinding detected: target resolved to reserved/private address {}", e.detail);
  }
  return e.detail;
}

std::string h2_connect_authority(const core::TargetAddr& target) { return core::fmt_target_addr(target); }

core::awaitable<std::optional<H2TunnelResult>> connect_pooled_h2_tunnel(H2PoolKey key,
                                                                        std::optional<core::HopCredentials> credentials,
                                                                        core::TargetAddr target) {
  auto slot = checkout(key);
  co_return co_await try_reuse(slot, target, credentials);
}

core::awaitable<H2TunnelResult> connect_h2_tunnel(H2PoolKey key, std::optional<core::HopCredentials> credentials,
                                                  core::BoxedStream transport, core::TargetAddr target,
                                                  H2DriverPlacement placement) {
  auto slot = checkout(key);
  if (auto reused = co_await try_reuse(slot, target, credentials)) co_return std::move(*reused);

  auto permit = co_await slot->permits->acquire();
  if (!permit) co_return std::unexpected(H2ConnectError::h2(std::string(core::fmt_acquire_error(permit.error()))));

  auto ex = co_await asio::this_coro::executor;
  H2DriverPlace driver{ex, nullptr, std::nullopt};
  if (placement) {
    // The driver is counted where it runs, whether it moves or stays.
    auto to = placement(ex, dynamic_cast<core::TcpStream*>(transport.get()) != nullptr);
    if (to.executor && to.executor != ex) {
      auto moved = move_transport(transport, to.executor);
      if (!moved) co_return std::unexpected(H2ConnectError{H2ConnectError::Kind::Io, std::move(moved.error())});
      driver = *moved ? std::move(to) : placement(ex, false);
    } else if (to.executor) {
      driver.hold = std::move(to.hold);
      driver.tasks = std::move(to.tasks);
    }
  }
  auto session = H2Session::create(H2Role::Client, std::move(transport), driver.executor);
  if (!session) co_return std::unexpected(H2ConnectError::h2(session.error()));
  std::optional<core::CancellationToken> stop;  // named, as for the reaper
  if (driver.tasks) stop = driver.tasks->stop;
  auto drive = drive_pooled_h2_connection(*session, std::move(driver.hold), std::move(stop));
  if (driver.tasks) {
    driver.tasks->tracker.spawn(driver.executor, std::move(drive));
  } else {
    // No owner stops this executor: the driver runs until its connection ends.
    asio::co_spawn(driver.executor, std::move(drive), asio::detached);
  }

  auto conn = std::make_shared<PooledH2Connection>(*session);
  conn->last_use.store(slot->elapsed());
  conn->active.store(1);
  {
    std::lock_guard lock(slot->mutex);
    slot->connections.push_back(conn);
  }
  stats().connections_opened.fetch_add(1, std::memory_order_relaxed);
  start_h2_reaper(slot, ex, driver.tasks);

  auto r = co_await open_stream(std::move(conn), slot, target, credentials, false);
  if (r.kind == Attempt::Opened) co_return std::move(r.stream);
  co_return std::unexpected(std::move(r.error));
}

void clear_h2_pool() {
  g_clears.fetch_add(1);
  H2Pool* p = g_pool.load();
  if (!p) return;
  std::map<std::string, std::shared_ptr<H2PoolSlot>> dropped;
  {
    std::lock_guard lock(p->mutex);
    dropped.swap(p->table);
  }
}

void forget_h2_pool_scope(std::uint64_t scope) {
  H2Pool* p = g_pool.load();
  if (!p) return;
  std::vector<std::shared_ptr<H2PoolSlot>> dropped;
  std::lock_guard lock(p->mutex);
  for (auto it = p->table.begin(); it != p->table.end();) {
    if (it->second->scope == scope) {
      dropped.push_back(std::move(it->second));
      it = p->table.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint64_t h2_pool_clear_count() noexcept { return g_clears.load(); }

std::size_t h2_pool_key_count() {
  H2Pool* p = g_pool.load();
  if (!p) return 0;
  std::lock_guard lock(p->mutex);
  return p->table.size();
}

std::size_t h2_pool_connection_count(const H2PoolKey& key) {
  H2Pool* p = g_pool.load();
  if (!p) return 0;
  std::shared_ptr<H2PoolSlot> slot;
  {
    std::lock_guard lock(p->mutex);
    auto it = p->table.find(key.canonical());
    if (it == p->table.end()) return 0;
    slot = it->second;
  }
  std::lock_guard lock(slot->mutex);
  return slot->connections.size();
}

}  // namespace corvane::protocol::http
