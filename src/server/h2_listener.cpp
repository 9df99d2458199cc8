#include "server/h2_listener.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/task_tracker.hpp"
#include "core/timer.hpp"
#include "log/log.hpp"
#include "protocol/http/basic_auth.hpp"
#include "protocol/http/h2_session.hpp"
#include "server/dispatch.hpp"
#include "server/execute.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvane::server {

namespace asio = core::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::http::H2Header;
using protocol::http::H2Session;
using protocol::http::H2StreamState;

namespace {

constexpr const char* kAdvancedTarget = "corvane_server::advanced";

const std::string* find_header(const H2StreamState& st, std::string_view name) {
  for (const auto& h : st.headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

enum class AuthOutcome { Passed, Missing, Rejected };

struct AuthResult {
  AuthResult(AuthOutcome o, protocol::Identity id, protocol::AuthRejected r = {})
      : outcome(o), identity(std::move(id)), refused(std::move(r)) {}
  AuthOutcome outcome;
  protocol::Identity identity;
  protocol::AuthRejected refused;  // why, when not Passed (the user name sent, never the password)
};

// Whether the stream's credentials let it in, and the identity it gets.
// Missing: no credentials offered; Rejected: offered and refused.
AuthResult authenticate(const H2StreamState& st, const protocol::InboundAuth& auth) {
  if (!auth.required()) return {AuthOutcome::Passed, protocol::Identity{}};
  if (auto hit = auth.lookup_reuse()) return {AuthOutcome::Passed, hit->identity};
  const std::string* value = find_header(st, "proxy-authorization");
  if (!value) return {AuthOutcome::Missing, {}};
  if (!visible_ascii(*value)) return {AuthOutcome::Rejected, {}};
  auto creds = protocol::http::decode_basic_credentials(*value);
  if (!creds) return {AuthOutcome::Rejected, {}};
  if (!protocol::check_listener_credentials(*auth.credentials, creds->username, creds->password.expose())) {
    return {AuthOutcome::Rejected, {}, protocol::AuthRejected{true, std::move(creds->username)}};
  }
  protocol::Identity identity = protocol::ClientIdentity::user_name(creds->username);
  auth.record_reuse(identity);
  return {AuthOutcome::Passed, std::move(identity)};
}

// The places of the listener's connection limit that one connection's
// tunnels hold: the connection's own permit serves its first open tunnel,
// each further tunnel holds a permit of its own. A place is held from the
// moment a stream is let through to its outbound open until its task ends;
// only a stream that was answered 200 counts as a tunnel the connection
// carried. Tunnels may end on any thread.
class TunnelPlaces : public std::enable_shared_from_this<TunnelPlaces> {
public:
  TunnelPlaces(std::shared_ptr<core::AsyncSemaphore> limit, const asio::any_io_executor& ex)
      : limit_(std::move(limit)), idle_(protocol::http::H2Waker::create(ex)) {}

  // Held by a tunnel's task; gives its place back when destroyed.
  class Place {
  public:
    explicit Place(std::shared_ptr<TunnelPlaces> owner) : owner_(std::move(owner)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (owner_) owner_->give_back(carried_);
    }
    // The stream became a tunnel (its 200 went out).
    void mark_carried() noexcept { carried_ = true; }

  private:
    std::shared_ptr<TunnelPlaces> owner_;
    bool carried_ = false;
  };

  // A place, or nothing when the listener has none free; never waits.
  std::optional<Place> take() {
    std::lock_guard lock(mutex_);
    if (open_ > 0 && limit_) {
      auto permit = limit_->try_acquire();
      if (!permit) return std::nullopt;
      extra_.push_back(std::move(*permit));
    }
    ++open_;
    return Place(shared_from_this());
  }

  struct Status {
    std::size_t open = 0;
    // Nothing is open, and the last place given back ends a time in which
    // the connection carried a tunnel. Said once.
    bool carried_ended = false;
  };
  std::size_t open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  Status poll() {
    std::lock_guard lock(mutex_);
    Status s{open_, false};
    if (open_ == 0 && carried_) {
      s.carried_ended = true;
      carried_ = false;
    }
    return s;
  }

  // Woken (on the connection's executor) when the last open place is given
  // back; one waiter.
  core::awaitable<void> wait_idle() { return idle_->wait(); }

private:
  void give_back(bool carried) {
    core::SemaphorePermit released;
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      --open_;
      if (carried) carried_ = true;
      idle = open_ == 0;
      // Whichever tunnel ends, one fewer permit is needed.
      if (!extra_.empty()) {
        released = std::move(extra_.back());
        extra_.pop_back();
      }
    }
    if (idle) idle_->notify();
  }

  std::shared_ptr<core::AsyncSemaphore> limit_;
  std::shared_ptr<protocol::http::H2Waker> idle_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  bool carried_ = false;                      // a tunnel ended since the connection last had none open
  std::vector<core::SemaphorePermit> extra_;  // one per open tunnel beyond the first
};

// What one client connection keeps across its streams.
struct ConnectionState {
  std::shared_ptr<TunnelPlaces> places;
  // Cancelled when the connection ends, whatever ended it: a tunnel whose
  // relay is blocked writing towards its target would not notice that its
  // stream failed.
  core::CancellationToken tunnels;
  std::size_t auth_failures = 0;
  bool auth_exhausted = false;  // GOAWAY sent for too many failures
  // Failed logins are logged once per connection, however many streams fail.
  bool auth_failure_logged = false;
};

ConnectionSummary cut_summary(const std::string& target, bool shutdown, bool ended_by_client) {
  ConnectionSummary s;
  s.protocol = "h2";
  s.target = target;
  s.route = "h2-cancelled";
  if (shutdown) {
    s.outcome = ConnectionOutcome::Cancelled;
    s.failure = ConnectionFailure::Cancelled;
  } else if (ended_by_client) {
    // The client closed its connection in order: the tunnel's usual end.
    s.outcome = ConnectionOutcome::Completed;
  } else {
    // The client's connection went away under the tunnel.
    s.outcome = ConnectionOutcome::RelayFailed;
    s.failure = ConnectionFailure::Relay;
  }
  return s;
}

// The connection's end cuts its tunnels, except one whose client had ended
// its side before closing the connection in order, whether its tunnel had
// opened yet or not: what it sent still goes to the target, within the
// relay's own limits, or until the service stops.
core::awaitable<void> tunnel_cut(core::CancellationToken service, core::CancellationToken token, H2Session& session,
                                 const H2StreamState& st) {
  co_await token.cancelled();
  if (!token.is_cancelled() || service.is_cancelled() || !session.delivers_after_close(st)) co_return;
  co_await service.cancelled();
}

core::awaitable<void> serve_h2_connect_stream(AcceptedRequest request, ServeContext ctx, std::string target,
                                              std::shared_ptr<H2Session> session, std::shared_ptr<H2StreamState> st,
                                              core::CancellationToken service, core::CancellationToken token,
                                              TunnelPlaces::Place place) {
  if (ctx.metrics) ctx.metrics->record_connection_opened();
  std::optional<ConnectionSummary> executed;
  // A stream whose connection was cut before its task began is not opened.
  if (!token.is_cancelled() || (!service.is_cancelled() && session->delivers_after_close(*st))) {
    auto done = co_await (execute_request(std::move(request), ctx) || tunnel_cut(service, token, *session, *st));
    if (done.index() == 0) executed = std::move(std::get<0>(done));
  }
  if (session->carries_tunnel(*st)) place.mark_carried();
  ConnectionSummary summary =
      executed ? std::move(*executed) : cut_summary(target, service.is_cancelled(), session->ended_by_peer(*st));
  // A cut that counts as a failure is told as the relay tells its own:
  // whichever saw the connection fail first, the count has its line.
  if (!executed && is_failure_outcome(summary.outcome)) {
    const auto why = session->gone_error(*st);
    log_relay_failed(ctx, target, summary.route, why ? why->message() : std::string("h2 connection closed"));
  }
  if (ctx.metrics) ctx.metrics->record_connection_completed(summary);
}

void handle_stream(H2Session& session, std::shared_ptr<H2Session> shared, std::shared_ptr<H2StreamState> st,
                   ConnectionState& conn, const ServeContext& ctx, const core::CancellationToken& token,
                   const core::TaskTracker& tracker, const asio::any_io_executor& ex, core::IoWorkerPool* workers) {
  if (conn.auth_exhausted) {
    // Arrived before our GOAWAY, which tells the client it was not
    // processed: its credentials are not looked at.
    return;
  }
  const std::string* method = find_header(*st, ":method");
  if (!method || *method != "CONNECT") {
    session.reset(*st, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  const std::string* authority = find_header(*st, ":authority");
  const std::string* path = find_header(*st, ":path");
  auto target = h2_connect_target(authority ? std::string_view(*authority) : std::string_view(),
                                  path ? std::optional<std::string_view>(*path) : std::nullopt,
                                  find_header(*st, ":scheme") != nullptr);
  if (!target) {
    if (!session.respond(*st, 400, {}, false)) {
      CORVANE_EVENT_IN(ctx.log, log::Level::Warn, kAdvancedTarget, "H2 send 400 response failed",
                       log::field("error", "stream closed"));
    }
    // Ended once the answer is out; what the client still sends is dropped.
    session.release(*st);
    return;
  }
  auto auth = authenticate(*st, ctx.inbound_auth());
  if (auth.outcome != AuthOutcome::Passed) {
    // Never destroyed: a connection may still be answered while the process exits.
    static const auto& challenge = *new std::vector<H2Header>{{"proxy-authenticate", "Basic realm=\"corvane\""}};
    if (!session.respond(*st, 407, challenge, false)) {
      CORVANE_EVENT_IN(ctx.log, log::Level::Warn, kAdvancedTarget, "H2 send 407 response failed",
                       log::field("error", "stream closed"));
    }
    session.release(*st);
    if (!conn.auth_failure_logged) {
      conn.auth_failure_logged = true;
      log_login_refused(ctx, "h2", auth.refused);
    }
    if (auth.outcome == AuthOutcome::Rejected && ++conn.auth_failures >= kH2AuthFailureLimit) {
      // No more guesses here: the answers queued so far go out, then GOAWAY
      // and the connection closes, whatever streams the client holds open.
      conn.auth_exhausted = true;
      session.terminate(st->id);
    }
    return;
  }
  // A stream its client already left in order is served though closed, so
  // nothing counts it among the connection's open streams: one connection
  // gets no more such tunnels at once than it may have streams open.
  if (session.delivers_after_close(*st) && conn.places->open() >= protocol::http::kH2MaxStreams) {
    session.release(*st);
    return;
  }
  auto place = conn.places->take();
  if (!place) {
    session.reset(*st, NGHTTP2_REFUSED_STREAM);
    return;
  }

  // The 200 goes out from request execution once the outbound connection
  // is open, so a failed open is never reported as success.
  // The tunnel's outbound connection and relay run on a worker of their
  // own; its waits are woken there, so no frame needs a hop between them.
  // Not the framing's own worker when there is another: that thread reads
  // every tunnel's frames, and a tunnel beside it would halve its pace.
  // Counted there while it runs, so that placement sees what it carries.
  asio::any_io_executor tunnel_ex = ex;
  core::IoWorkerPool::Served counted;
  if (workers) tunnel_ex = workers->executor(workers->place_apart(workers->index_of(ex), counted));
  session.adopt(*st, tunnel_ex);
  ConnectRequest req;
  req.identity = std::move(auth.identity);
  req.target = *target;
  req.stream = std::make_unique<protocol::http::H2DuplexStream>(shared, st);
  req.protocol = RequestProtocol::H2;
  req.reply_context = reply_context_for(RequestProtocol::H2);
  tracker.spawn(tunnel_ex,
                core::run_counted(serve_h2_connect_stream(AcceptedRequest(std::move(req)), ctx, target_text(*target),
                                                          std::move(shared), std::move(st), token,
                                                          conn.tunnels.child_token(), std::move(*place)),
                                  std::move(counted)));
}

}  // namespace

std::expected<core::TargetAddr, std::string> h2_connect_target(std::string_view authority,
                                                               std::optional<std::string_view> path, bool has_scheme) {
  std::string text;
  if (!authority.empty()) {
    text = authority;
  } else if (!path && !has_scheme) {
    return std::unexpected(std::string("missing H2 CONNECT authority"));
  } else {
    std::string_view p = path.value_or("");
    p = p.substr(0, p.find('?'));
    text = p.empty() ? "/" : std::string(p);
  }
  // A login inside the authority is refused, never resolved as a name.
  if (text.find('@') != std::string::npos) return std::unexpected(std::string("H2 CONNECT authority carries a login"));
  if (text.find(':') == std::string::npos) text += ":443";
  auto parsed = core::parse_target_addr(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return *parsed;
}

core::awaitable<std::expected<void, std::string>> serve_h2_connect(ServeContext ctx, core::BoxedStream client,
                                                                   core::CancellationToken drain,
                                                                   core::CancellationToken token,
                                                                   H2ListenerLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  auto created = H2Session::create(protocol::http::H2Role::Server, std::move(client), ex);
  if (!created) co_return std::unexpected(fmt::format("H2 handshake failed: {}", created.error()));
  std::shared_ptr<H2Session> session = std::move(*created);
  core::TaskTracker tracker;

  ConnectionState conn;
  conn.places = std::make_shared<TunnelPlaces>(limits.connection_limit, ex);
  conn.tunnels = token.child_token();

  auto serve = [&]() -> core::awaitable<std::expected<void, std::string>> {
    // One deadline from the accept: the client's preface and SETTINGS, then
    // its first tunnel, so a connection that opens none does not hold its
    // place of the listener's limit until the idle close.
    const auto empty_limit = std::min(limits.handshake_timeout, limits.idle_timeout);
    asio::steady_timer deadline(ex, core::deadline_after(empty_limit).value_or(asio::steady_timer::time_point::max()));
    while (!session->settings_received() && !session->ended()) {
      auto woke = co_await (session->wait_event() || core::timer_expired(deadline) || token.cancelled());
      if (woke.index() == 1 && std::get<1>(woke)) {
        session->abort();
        co_return std::unexpected(std::string("H2 handshake failed: handshake timed out"));
      }
      if (woke.index() == 2) {
        session->abort();
        co_return std::expected<void, std::string>{};
      }
    }
    if (!session->settings_received()) {
      if (session->http1_request_received()) log_inbound_failure(ctx, "HTTP/1 request on an h2 listener");
      const std::string reason = session->end_reason();
      co_return std::unexpected(
          fmt::format("H2 handshake failed: {}", reason.empty() ? std::string("connection closed") : reason));
    }

    bool draining = false;
    // A connection without an open tunnel keeps its place for the handshake
    // timeout (or the idle limit, when shorter), counted from the accept and
    // again from each moment its last open tunnel ended. Streams that never
    // became tunnels (reset, refused, answered 407, failed to open) and
    // frames on no stream (SETTINGS, PING, ...) do not move it, so a
    // connection that carries nothing is closed at the deadline however
    // many streams it opens.
    for (;;) {
      while (auto st = session->next_request())
        handle_stream(*session, session, std::move(st), conn, ctx, token, tracker, ex, limits.tunnel_workers.get());
      if (session->ended()) {
        // A connection that failed (a protocol error, failed I/O) delivers
        // no further stream: said once, then the loop ends. An orderly
        // close has no reason and says nothing, nor does one we forced at
        // shutdown.
        if (const std::string reason = session->end_reason(); !reason.empty() && !token.is_cancelled()) {
          CORVANE_EVENT_IN(ctx.log, log::Level::Warn, kAdvancedTarget, "H2 accept error", log::field("error", reason));
        }
        break;
      }
      if (token.is_cancelled()) {
        // Forced close: tunnels end through their tokens; the peer is told.
        session->goaway();
        break;
      }
      if (conn.auth_exhausted) draining = true;
      if (drain.is_cancelled() && !draining) {
        draining = true;
        session->goaway();
      }
      if (draining) {
        auto woke = co_await (session->wait_event() || token.cancelled());
        (void)woke;
        continue;
      }
      // A stream being connected holds a place too: it is not cut while
      // its outbound open runs, but if that fails it extends nothing.
      const auto places = conn.places->poll();
      if (places.open != 0) {
        auto woke =
            co_await (session->wait_event() || conn.places->wait_idle() || drain.cancelled() || token.cancelled());
        (void)woke;
        continue;
      }
      if (places.carried_ended) {
        deadline.expires_at(core::deadline_after(empty_limit).value_or(asio::steady_timer::time_point::max()));
      }
      if (deadline.expiry() <= asio::steady_timer::clock_type::now()) {
        // GOAWAY, and the connection closes once it is written.
        session->terminate();
        draining = true;
        continue;
      }
      auto woke = co_await (session->wait_event() || conn.places->wait_idle() || drain.cancelled() ||
                            token.cancelled() || core::timer_expired(deadline));
      (void)woke;
    }
    co_return std::expected<void, std::string>{};
  };

  auto [ran, served] = co_await (session->run() && serve());
  (void)ran;
  // Tunnels of a connection that ended see their streams fail, and end
  // now: one blocked writing to a target that does not read would
  // otherwise stay until the target closes.
  session->abort();
  conn.tunnels.cancel();
  tracker.close();
  // A client that closed in order may reset right behind its close: the
  // tunnels that still deliver what it sent are watched for that until
  // they end.
  if ((co_await (tracker.wait() || session->watch_after_close())).index() == 1) co_await tracker.wait();
  co_return served;
}

}  // namespace corvane::server
