#include "protocol/http/forward.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/cancel_scope.hpp"
#include "core/timer.hpp"
#include "log/log.hpp"
#include "protocol/http/inbound.hpp"
#include "protocol/stream_util.hpp"
#include "protocol/text.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <poll.h>

namespace corvane::protocol::http {

namespace {

using core::BufferedStream;
using core::ProxyStream;
using L = ForwardLimits;

std::unexpected<HttpProtocolError> fail(HttpProtocolError e) { return std::unexpected(std::move(e)); }
std::unexpected<HttpProtocolError> io_fail(core::IoError e) { return fail(HttpProtocolError::from_io(std::move(e))); }

// Copies exactly `n` bytes, at most one buffer at a time. `eof_text` names
// a stream that ends first.
core::awaitable<HttpResult<void>> copy_exact(BufferedStream& from, ProxyStream& to, std::uint64_t n,
                                             std::vector<std::byte>& buf, HttpProtocolError eof_error) {
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    auto got = co_await from.read_some(std::span(buf).first(want));
    if (!got) co_return io_fail(std::move(got.error()));
    if (*got == 0) co_return fail(std::move(eof_error));
    auto w = co_await core::write_all(to, std::span(buf).first(*got));
    if (!w) co_return io_fail(std::move(w.error()));
    n -= *got;
  }
  co_return HttpResult<void>{};
}

core::awaitable<HttpResult<void>> write_text(ProxyStream& to, std::string_view text) {
  auto w = co_await core::write_all(to, core::as_bytes(text));
  if (!w) co_return io_fail(std::move(w.error()));
  co_return HttpResult<void>{};
}

// The request body, by the head's framing, forwarded as received (chunk
// lines and trailers included). Returns the bytes written upstream.
core::awaitable<HttpResult<std::uint64_t>> send_request_body(BufferedStream& client, ProxyStream& up,
                                                             const HttpRequestHead& head, std::vector<std::byte>& buf) {
  if (head.content_length) {
    const std::uint64_t n = *head.content_length;
    if (n > L::max_body_size) co_return fail(HttpProtocolError::malformed_request("decoded body too large"));
    auto c = co_await copy_exact(client, up, n, buf, HttpProtocolError::malformed_request("unexpected EOF in body"));
    if (!c) co_return fail(std::move(c.error()));
    co_return n;
  }
  if (!head.chunked) co_return 0;

  std::uint64_t written = 0;
  std::uint64_t decoded = 0;
  for (;;) {
    auto line = co_await read_http_line(client, L::max_chunk_line);
    if (!line) co_return fail(std::move(line.error()));
    auto size = parse_chunk_size(*line);
    if (!size) co_return fail(std::move(size.error()));
    if (auto w = co_await write_text(up, *line); !w) co_return fail(std::move(w.error()));
    written += line->size();
    if (*size > L::max_chunk_size) co_return fail(HttpProtocolError::malformed_request("chunk too large"));
    if (*size > L::max_body_size - decoded) {
      co_return fail(HttpProtocolError::malformed_request("decoded body too large"));
    }
    decoded += *size;
    if (*size > 0) {
      auto eof = HttpProtocolError::malformed_request("unexpected EOF in chunk data");
      auto c = co_await copy_exact(client, up, *size, buf, eof);
      if (!c) co_return fail(std::move(c.error()));
      written += *size;
      std::array<std::byte, 2> crlf{};
      auto r = co_await core::read_exact(client, crlf);
      if (!r) {
        if (r.error().kind() == core::IoErrorKind::UnexpectedEof) co_return fail(std::move(eof));
        co_return io_fail(std::move(r.error()));
      }
      if (crlf[0] != std::byte{'\r'} || crlf[1] != std::byte{'\n'}) {
        co_return fail(HttpProtocolError::malformed_request("missing CRLF after chunk data"));
      }
      if (auto w = co_await write_text(up, "\r\n"); !w) co_return fail(std::move(w.error()));
      written += 2;
      continue;
    }
    std::size_t trailer_bytes = 0;
    for (;;) {
      auto t = co_await read_http_line(client, L::max_trailer_line);
      if (!t) co_return fail(std::move(t.error()));
      trailer_bytes += t->size();
      if (trailer_bytes > L::max_trailer_bytes) {
        co_return fail(HttpProtocolError::malformed_request("trailers too large"));
      }
      if (auto w = co_await write_text(up, *t); !w) co_return fail(std::move(w.error()));
      written += t->size();
      if (*t == "\r\n") co_return written;
    }
  }
}

struct BodyRelay {
  std::uint64_t bytes = 0;
  bool ended_by_close = false;
};

// The response body, by the response's framing; chunk lines, chunk data
// and trailers pass unchanged.
core::awaitable<HttpResult<BodyRelay>> relay_response_body(BufferedStream& up, ProxyStream& client,
                                                           const HttpResponseHead& resp, bool no_body,
                                                           std::vector<std::byte>& buf) {
  const auto eof = HttpProtocolError::malformed_response("unexpected EOF in response body");
  BodyRelay out;
  if (no_body) co_return out;
  if (resp.chunked) {
    for (;;) {
      std::string line;
      if (auto r = co_await read_response_line(up, line, L::max_response_chunk_line); !r)
        co_return fail(std::move(r.error()));
      std::string text = utf8_lossy(std::string_view(line).substr(0, line.size() - 2));
      std::string_view size_text = trim(std::string_view(text).substr(0, text.find(';')));
      auto size = parse_unsigned(size_text, UINT64_MAX, 16);
      if (!size) {
        co_return fail(HttpProtocolError::malformed_response(fmt::format("invalid chunk size: {}", size.error())));
      }
      if (*size > L::max_response_chunk_size) {
        co_return fail(HttpProtocolError::malformed_response("response chunk too large"));
      }
      if (auto w = co_await write_text(client, line); !w) co_return fail(std::move(w.error()));
      out.bytes += line.size();
      if (*size > 0) {
        if (*size > UINT64_MAX - 2)
          co_return fail(HttpProtocolError::malformed_response("response chunk size overflow"));
        auto c = co_await copy_exact(up, client, *size + 2, buf, eof);
        if (!c) co_return fail(std::move(c.error()));
        out.bytes += *size + 2;
        continue;
      }
      std::size_t trailer_bytes = 0;
      for (;;) {
        std::string t;
        if (auto r = co_await read_response_line(up, t, L::max_response_trailer_line); !r)
          co_return fail(std::move(r.error()));
        trailer_bytes += t.size();
        if (trailer_bytes > L::max_response_trailer_bytes) {
          co_return fail(HttpProtocolError::malformed_response("response trailers exceed maximum total size"));
        }
        if (auto w = co_await write_text(client, t); !w) co_return fail(std::move(w.error()));
        out.bytes += t.size();
        if (t == "\r\n") co_return out;
      }
    }
  }
  if (resp.content_length && !resp.transfer_encoded) {
    auto c = co_await copy_exact(up, client, *resp.content_length, buf, eof);
    if (!c) co_return fail(std::move(c.error()));
    out.bytes = *resp.content_length;
    co_return out;
  }
  // Delimited by the upstream closing.
  for (;;) {
    auto got = co_await up.read_some(buf);
    if (!got) co_return io_fail(std::move(got.error()));
    if (*got == 0) break;
    auto w = co_await core::write_all(client, std::span(buf).first(*got));
    if (!w) co_return io_fail(std::move(w.error()));
    out.bytes += *got;
  }
  out.ended_by_close = true;
  co_return out;
}

bool may_persist(const HttpResponseHead& resp, bool ended_by_close) {
  if (resp.connection_close || ended_by_close) return false;
  if (resp.version.find("1.1") != std::string::npos) return true;
  for (const auto& h : resp.headers) {
    if (iequals_ascii(h.name, "keep-alive") && !h.value.empty()) return true;
  }
  return false;
}

// Responses that never carry a body, whatever their headers say.
bool has_no_body(const HttpRequestHead& req, const HttpResponseHead& resp) {
  return req.method == "HEAD" || resp.status == 204 || resp.status == 304;
}

// How long a request body waits for the origin's 100 (Continue) before it
// is sent anyway: an origin that ignores the expectation waits for the body.
constexpr auto kContinueWait = std::chrono::seconds(1);

// Where the request body and the response heads of a `100-continue`
// request meet. Connections live on one thread: no locking.
struct ContinueGate {
  explicit ContinueGate(const boost::asio::any_io_executor& ex)
      : timer(ex, kContinueWait), body_timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool continued = false;   // a 100 was relayed: send the body
  bool heads_done = false;  // the heads ended (a final head or a fault) before any 100
  // The body's side: once started it is sent whole before the response
  // goes on. `body` is absent when it was not sent.
  boost::asio::steady_timer body_timer;
  bool body_started = false;
  bool body_finished = false;
  std::optional<HttpResult<std::uint64_t>> body;

  void open() { timer.expires_at(boost::asio::steady_timer::time_point::min()); }
  void finish_body() {
    body_finished = true;
    body_timer.expires_at(boost::asio::steady_timer::time_point::min());
  }
};

struct HeadsRead {
  std::optional<HttpResponseHead> final_head;
  std::optional<HttpProtocolError> fault;
  bool upgrade = false;     // a 101: the caller answers 501
  std::uint64_t bytes = 0;  // heads written to the client
};

// The response: informational heads, relayed as they come, up to the final
// head, which is relayed too. A 100 opens the gate of a waiting body.
core::awaitable<HeadsRead> relay_response_heads(BufferedStream& up, ProxyStream& client, ContinueGate* gate) {
  HeadsRead out;
  std::size_t informational = 0;
  for (;;) {
    auto resp = co_await read_response_head(up);
    if (!resp) {
      out.fault = std::move(resp.error());
      break;
    }
    if (resp->status == 101) {
      out.upgrade = true;
      break;
    }
    const bool interim = resp->status >= 100 && resp->status < 200;
    if (interim && ++informational > L::max_informational_responses) {
      out.fault = HttpProtocolError::of(HttpErrorKind::TooManyInformationalResponses);
      break;
    }
    auto bytes = write_response_head(*resp, !interim);
    if (!bytes) {
      out.fault = std::move(bytes.error());
      break;
    }
    if (auto w = co_await write_all_flush(client, core::as_bytes(*bytes)); !w) {
      out.fault = HttpProtocolError::from_io(std::move(w.error()));
      break;
    }
    out.bytes += bytes->size();
    if (!interim) {
      out.final_head = std::move(*resp);
      break;
    }
    if (resp->status == 100 && gate && !gate->continued) {
      gate->continued = true;
      gate->open();
    }
  }
  if (gate && !gate->continued) {
    gate->heads_done = true;
    gate->open();
  }
  co_return out;
}

// The body of a `100-continue` request: sent once the origin's 100 has been
// relayed or the wait is over; not at all when the origin answered (or
// failed) first, since the client then need not send it. nullopt: not sent.
core::awaitable<std::optional<HttpResult<std::uint64_t>>> send_body_after_continue(BufferedStream& client,
                                                                                   BufferedStream& up,
                                                                                   const HttpRequestHead& head,
                                                                                   std::vector<std::byte>& buf,
                                                                                   ContinueGate& gate) {
  boost::system::error_code ec;
  co_await gate.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (gate.heads_done) co_return std::nullopt;
  gate.body_started = true;
  auto body = co_await send_request_body(client, up, head, buf);
  if (body) {
    if (auto f = co_await up.flush(); !f) body = io_fail(std::move(f.error()));
  }
  // The origin, still waiting for the rest, is told there is none, so that
  // the heads being read beside this end too.
  if (!body) (void)co_await up.shutdown();
  co_return body;
}

// What the wait for the response found, filled by the sides of one race.
struct ResponseWait {
  std::optional<HeadsRead> heads;
  std::optional<core::IoError> client_gone;
};

// How often a watch whose buffer is full looks for the client's hang-up.
constexpr auto kHangupPoll = std::chrono::milliseconds(200);

// Whether the peer of `socket` has ended its side or reset; bytes still
// queued unread do not hide that.
bool peer_hung_up(core::tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Returns only when the client has gone (end of stream or a failed read)
// while the response is awaited, so that a silent origin cannot hold a
// connection whose client left; nullopt when the watch was called off.
// What the client sends meanwhile (a pipelined request) stays buffered for
// the next head read. Once the buffer is full nothing more is read, but the
// socket below is still watched for the client's hang-up.
core::awaitable<std::optional<core::IoError>> watch_client(BufferedStream& client) {
  // Called off before it began (the answer was there at once): a read now
  // would only be refused.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  const auto gone = [] { return core::IoError(core::IoErrorKind::UnexpectedEof, "client closed before the response"); };
  while (client.buffered().size() < client.capacity()) {
    auto got = co_await client.fill_more();
    if (!got) {
      if (got.error().is_cancelled()) co_return std::nullopt;
      co_return std::move(got.error());
    }
    if (*got == 0) co_return gone();
  }
  core::tcp::socket* socket = client.transport_socket();
  boost::asio::steady_timer timer(client.get_executor());
  for (;;) {
    if (socket && peer_hung_up(*socket)) co_return gone();
    // Without a socket below nothing shows a hang-up short of reading:
    // the watch then only waits to be called off.
    timer.expires_at(socket ? std::chrono::steady_clock::now() + kHangupPoll
                            : boost::asio::steady_timer::time_point::max());
    if (!co_await core::timer_expired(timer)) co_return std::nullopt;
  }
}

core::awaitable<void> watch_client_into(BufferedStream& client, ResponseWait& wait) {
  wait.client_gone = co_await watch_client(client);
}

core::awaitable<void> read_heads_into(BufferedStream& up, ProxyStream& client, ContinueGate* gate, ResponseWait& wait) {
  auto heads = co_await relay_response_heads(up, client, gate);
  // A body that was let go (a 100 was relayed, or the wait was over) is
  // sent whole before the response goes on.
  if (gate && (gate->continued || gate->body_started) && !gate->body_finished)
    (void)co_await core::timer_expired(gate->body_timer);
  wait.heads = std::move(heads);
}

// The body of a `100-continue` request, then the client watch. A body that
// fails ends the wait: the request has failed whatever the origin says.
core::awaitable<void> send_body_then_watch(BufferedStream& client, BufferedStream& up, const HttpRequestHead& head,
                                           std::vector<std::byte>& buf, ContinueGate& gate, ResponseWait& wait) {
  gate.body = co_await send_body_after_continue(client, up, head, buf, gate);
  gate.finish_body();
  if (!gate.body || !*gate.body) co_return;
  wait.client_gone = co_await watch_client(client);
}

}  // namespace

core::awaitable<ForwardSummary> serve_forward_request(std::unique_ptr<BufferedStream> client, HttpRequestHead first,
                                                      Identity identity, InboundAuth auth, ForwardOutbound& outbound) {
  ForwardSummary sum;
  HttpRequestHead head = std::move(first);
  std::vector<std::byte> buf(8192);
  auto end = [&](ForwardEnding e, std::optional<HttpProtocolError> err = std::nullopt) {
    sum.ending = e;
    sum.error = std::move(err);
    return std::move(sum);
  };

  {
    std::string message = fmt::format("forward proxy to {}", core::fmt_target_addr(head.target));
    const log::Context* context = outbound.log_context();
    CORVANE_EVENT_IN(context, log::Level::Info, "corvane_server::execute", message);
  }

  for (;;) {
    ++sum.requests;
    sum.target = core::fmt_target_addr(head.target);

    // 100-continue goes on to the origin, whose 100 comes back like any
    // informational answer; other expectations cannot be met.
    const bool expects_continue = expects_only_continue(head.headers);
    if (!expects_continue && has_expectation(head.headers)) {
      (void)co_await write_all_flush(*client, core::as_bytes(kExpectationFailed));
      (void)co_await client->shutdown();
      co_return end(ForwardEnding::ExpectationRefused, HttpProtocolError::of(HttpErrorKind::ExpectationFailed));
    }

    auto opened = co_await outbound.open(head.target, identity);
    if (!opened) {
      (void)co_await send_http_failure_reply(*client, opened.error());
      (void)co_await client->flush();
      sum.failure = opened.error();
      co_return end(opened.error().kind == FailureKind::PolicyDenied ? ForwardEnding::Rejected
                                                                     : ForwardEnding::ConnectFailed);
    }
    BufferedStream upstream(std::move(*opened), 8192);

    const std::string request_head = write_forward_request_head(head);
    if (auto w = co_await write_all_flush(upstream, core::as_bytes(request_head)); !w) {
      (void)co_await send_http_failure_reply(*client, FailureClass::io(w.error().message()));
      (void)co_await client->flush();
      co_return end(ForwardEnding::HeadNotSent, HttpProtocolError::from_io(std::move(w.error())));
    }
    const bool has_body = (head.content_length && *head.content_length > 0) || head.chunked;
    using namespace boost::asio::experimental::awaitable_operators;
    ResponseWait wait;
    // The client's unsent body, when the origin answered without a 100.
    bool body_left_unread = false;
    if (expects_continue && has_body) {
      ContinueGate gate(client->get_executor());
      (void)co_await (read_heads_into(upstream, *client, &gate, wait) ||
                      send_body_then_watch(*client, upstream, head, buf, gate, wait));
      auto& body = gate.body;
      if (!body) {
        body_left_unread = true;
        sum.bytes_upstream += request_head.size();
      } else if (!*body) {
        sum.bytes_upstream += request_head.size();
        (void)co_await upstream.shutdown();
        (void)co_await client->shutdown();
        co_return end(ForwardEnding::RequestBodyFailed, std::move(body->error()));
      } else {
        sum.bytes_upstream += request_head.size() + **body;
      }
    } else {
      auto body = co_await send_request_body(*client, upstream, head, buf);
      if (body) {
        if (auto f = co_await upstream.flush(); !f) body = io_fail(std::move(f.error()));
      }
      if (!body) {
        sum.bytes_upstream += request_head.size();
        (void)co_await upstream.shutdown();
        (void)co_await client->shutdown();
        co_return end(ForwardEnding::RequestBodyFailed, std::move(body.error()));
      }
      sum.bytes_upstream += request_head.size() + *body;
      (void)co_await (read_heads_into(upstream, *client, nullptr, wait) || watch_client_into(*client, wait));
    }
    // What the origin did in time (an answer or a fault of its own) counts
    // even when the client's leaving was seen in the same moment.
    const bool heads_settled =
        wait.heads && !(wait.heads->fault && wait.heads->fault->io && wait.heads->fault->io->is_cancelled());
    if (!heads_settled) {
      // The client left (or the connection is being called off) before the
      // response: nobody waits for it, so the origin is let go too.
      (void)co_await client->shutdown();
      co_return end(ForwardEnding::ResponseFailed,
                    HttpProtocolError::from_io(
                        wait.client_gone ? std::move(*wait.client_gone)
                                         : core::IoError(core::IoErrorKind::Cancelled, "response wait cancelled")));
    }
    HeadsRead heads = std::move(*wait.heads);
    if (heads.upgrade) {
      (void)co_await write_all_flush(*client, core::as_bytes(kNotImplemented));
      (void)co_await client->shutdown();
      co_return end(ForwardEnding::UpgradeRefused, HttpProtocolError::of(HttpErrorKind::UpgradeUnsupported));
    }
    const std::uint64_t down = heads.bytes;
    std::optional<HttpResponseHead> final_head = std::move(heads.final_head);
    std::optional<HttpProtocolError> fault = std::move(heads.fault);
    std::optional<BodyRelay> relayed;
    if (!fault) {
      auto r = co_await relay_response_body(upstream, *client, *final_head, has_no_body(head, *final_head), buf);
      if (r) {
        if (auto f = co_await client->flush(); !f) r = io_fail(std::move(f.error()));
      }
      if (r) {
        relayed = *r;
      } else {
        fault = std::move(r.error());
      }
    }
    if (fault) {
      (void)co_await client->shutdown();
      co_return end(ForwardEnding::ResponseFailed, std::move(fault));
    }
    sum.bytes_downstream += down + relayed->bytes;

    if (body_left_unread) {
      // The body the client may still send cannot be told from a next request.
      (void)co_await client->shutdown();
      co_return end(ForwardEnding::Completed);
    }
    if (head.connection_close || !may_persist(*final_head, relayed->ended_by_close)) {
      co_return end(ForwardEnding::Completed);
    }
    // A kept-alive connection holds its listener's slot: the next head gets
    // the time a first head gets, or the connection ends.
    const auto timeout = outbound.next_head_timeout();
    // Each request carries its own login: the first one's proves nothing
    // about what follows on the connection.
    auto next = co_await core::run_bounded(outbound.scope(), timeout ? core::deadline_after(*timeout) : std::nullopt,
                                           accept_next_forward_request(*client, auth));
    if (next.value && !*next.value) {
      if (auto* refused = std::get_if<AuthRejected>(&next.value->error())) {
        sum.login_refused = std::move(*refused);
        co_return end(ForwardEnding::LoginRefused);
      }
    }
    if (!next.value || !*next.value) {
      if (next.end == core::PhaseEnd::TimedOut) {
        const log::Context* context = outbound.log_context();
        CORVANE_EVENT_IN(context, log::Level::Debug, "corvane_server::execute",
                         "keep-alive connection closed: no next request within the handshake timeout");
        (void)co_await client->shutdown();
      }
      co_return end(ForwardEnding::Completed);
    }
    head = std::move((*next.value)->head);
    identity = std::move((*next.value)->identity);
  }
}

}  // namespace corvane::protocol::http
