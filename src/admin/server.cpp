#include "admin/server.hpp"

#include "admin/routes.hpp"
#include "core/context_life.hpp"
#include "core/task_tracker.hpp"
#include "log/log.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>

namespace corvane::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kServerTarget = "corvane_admin::server";

using Parser = http::request_parser<http::string_body>;

// The body of the request whose head `parser` holds, read off the stream
// only when the route asks for it.
class StreamBody final : public RequestBody {
public:
  StreamBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) override {
    if (!parser_.is_done()) {
      if (const auto length = parser_.content_length(); length && *length > limit)
        co_return std::unexpected(BodyError::TooLarge);
      parser_.body_limit(limit);  // chunked bodies are counted as they arrive
      // A client that waits for leave to send (curl does, for larger
      // bodies) would otherwise stall before every such request.
      const auto& head = parser_.get();
      if (head.version() == 11 && beast::iequals(head[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] =
            co_await asio::async_write(stream_, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) co_return std::unexpected(BodyError::Failed);
      }
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == http::error::body_limit) co_return std::unexpected(BodyError::TooLarge);
      if (ec) co_return std::unexpected(BodyError::Failed);
    }
    co_return std::move(parser_.get().body());
  }

private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
};

AdminResponse refusal(unsigned status, std::string_view body, std::optional<Clock::duration> remaining) {
  AdminResponse r;
  r.status = status;
  r.headers.emplace_back("WWW-Authenticate", "Bearer, Basic");
  if (remaining) r.headers.emplace_back("Retry-After", fmt::format("{}", retry_after_seconds(*remaining)));
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::string(body);
  return r;
}

bool timed_out(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

void log_end(const boost::system::error_code& ec) {
  if (timed_out(ec)) {
    CORVANE_EVENT(log::Level::Debug, kServerTarget, "admin connection timed out");
  } else {
    CORVANE_EVENT(log::Level::Debug, kServerTarget, fmt::format("admin connection error: {}", ec.message()));
  }
}

// Reads and drops what the peer still sends, for at most a second and
// 64 KiB, never past the connection's deadline.
asio::awaitable<void> drain_briefly(beast::tcp_stream& stream, std::chrono::steady_clock::time_point deadline) {
  stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  std::array<char, 4096> sink{};
  for (std::size_t total = 0; total < 64 * 1024;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

// Keeps a failure of one connection inside it.
asio::awaitable<void> guarded_connection(asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    CORVANE_EVENT(log::Level::Debug, kServerTarget, fmt::format("admin connection error: {}", e.what()));
  }
}

}  // namespace

asio::awaitable<AdminResponse> handle_admin_request(AdminRequest request, const AdminState& state,
                                                    const asio::ip::address& peer, AuthFailureTable& table) {
  // The credentials in force now: a reload may have changed them.
  const auto live = state.view_source ? state.view_source->admin_settings() : nullptr;
  const bool refused = live ? live->auth && !check_admin_auth(request.headers, *live->auth)
                            : state.auth && !check_admin_auth(request.headers, *state.auth);
  if (refused) {
    if (const auto remaining = auth_block_remaining(table, peer))
      co_return refusal(429, "too many authentication failures", remaining);
    record_auth_failure(table, peer);
    co_return refusal(401, "unauthorized", std::nullopt);
  }
  clear_auth_failures(table, peer);
  co_return co_await route_admin_request(std::move(request), state);
}

asio::awaitable<void> serve_admin_connection(tcp::socket socket, tcp::endpoint peer,
                                             std::shared_ptr<const AdminState> state,
                                             std::shared_ptr<AuthFailureTable> table, core::SemaphorePermit permit,
                                             AdminLimits limits, std::optional<core::CancellationToken> close_open) {
  const auto deadline = std::chrono::steady_clock::now() + limits.connection_timeout;
  const auto shared_stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto& stream = *shared_stream;
  // Closed on this connection's executor, the socket fails whatever the
  // connection waits on now or next, so it ends at once.
  const auto ex = co_await asio::this_coro::executor;
  core::CancellationToken::Registration closing;
  if (close_open)
    closing =
        close_open->on_cancel([ex = core::GuardedExecutor(ex), weak = std::weak_ptr<beast::tcp_stream>(shared_stream)] {
          ex.post([weak] {
            if (auto s = weak.lock()) {
              boost::system::error_code ignored;
              s->socket().close(ignored);
            }
          });
        });
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    // Bodies are read only where a route takes one, under its own limit.
    parser.body_limit(boost::none);
    stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + limits.head_timeout));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::end_of_stream) break;  // closed between requests
    if (ec) {
      log_end(ec);
      break;
    }
    stream.expires_at(deadline);
    const auto& head = parser.get();
    if (head.version() != 10 && head.version() != 11) {
      // The HTTP/2 preface ends here too.
      CORVANE_EVENT(log::Level::Debug, kServerTarget,
                    fmt::format("admin connection error: unsupported HTTP version {}.{}", head.version() / 10,
                                head.version() % 10));
      break;
    }
    AdminRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& f : head) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!parser.is_done()) request.body = std::make_unique<StreamBody>(stream, buffer, parser);
    const bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    const bool head_only = head.method() == http::verb::head;

    AdminResponse answer = co_await handle_admin_request(std::move(request), *state, peer.address(), *table);

    http::response<http::string_body> res(static_cast<http::status>(answer.status), version);
    for (auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = std::move(answer.body);
    // A body the route did not read would be taken for the next request.
    const bool again = keep_alive && !answer.close && parser.is_done();
    res.keep_alive(again);
    res.prepare_payload();
    // A HEAD answer announces the length of the body it leaves out.
    http::response_serializer<http::string_body> serializer(res);
    auto [wec, wn] = head_only
                         ? co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable))
                         : co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) {
      log_end(wec);
      break;
    }
    if (!again) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Closing with unread request bytes would reset the connection and
      // could destroy the answer before the client reads it; take in a
      // little of what is still coming first.
      if (!parser.is_done()) co_await drain_briefly(stream, deadline);
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().close(ignored);
  permit.release();
}

asio::awaitable<void> run_admin_server(tcp::acceptor listener, std::shared_ptr<const AdminState> state,
                                       core::CancellationToken cancel, AdminLimits limits,
                                       std::optional<core::CancellationToken> close_open) {
  const auto ex = co_await asio::this_coro::executor;
  const auto permits = core::AsyncSemaphore::create(limits.max_connections);
  const auto table = std::make_shared<AuthFailureTable>();
  const core::TaskTracker connections;
  while (!cancel.is_cancelled()) {
    auto next = co_await (cancel.cancelled() || listener.async_accept(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 0) break;
    auto [ec, socket] = std::move(std::get<1>(next));
    if (ec) {
      if (cancel.is_cancelled()) break;
      CORVANE_EVENT(log::Level::Error, kServerTarget, fmt::format("admin accept error: {}", ec.message()));
      asio::steady_timer pause(ex, kAdminAcceptRetry);
      co_await (cancel.cancelled() || pause.async_wait(asio::use_awaitable));
      continue;
    }
    auto permit = permits->try_acquire();
    if (!permit) {
      CORVANE_EVENT(log::Level::Warn, kServerTarget,
                    fmt::format("admin connection limit ({}) reached; rejecting connection", limits.max_connections));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    auto connection =
        serve_admin_connection(std::move(socket), peer, state, table, std::move(*permit), limits, close_open);
    connections.spawn(ex, guarded_connection(std::move(connection)));
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  if (close_open) {
    connections.close();
    co_await connections.wait();
  }
}

}  // namespace corvane::admin
