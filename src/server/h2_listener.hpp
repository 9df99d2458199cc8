#pragma once
// An `h2` listener's client connection: HTTP/2 from the first byte, one
// CONNECT tunnel per stream, each served by request execution like the
// requests of other listeners. A stream is answered 200 only once its
// outbound connection is open; a failed open gets the status of its class.

#include "core/cancel.hpp"
#include "core/semaphore.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "core/worker_pool.hpp"
#include "server/context.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

// The target of a CONNECT: the authority, else (no authority but a path or
// a scheme) the path up to any "?", "/" when empty; ":443" is added when the
// text holds no ':'. Without authority, path and scheme: "missing H2
// CONNECT authority".
std::expected<core::TargetAddr, std::string> h2_connect_target(std::string_view authority,
                                                               std::optional<std::string_view> path, bool has_scheme);

// Credentials rejected on one connection before it is closed with GOAWAY
// (its tunnels end with it), as an HTTP/1 connection ends after its 407.
// A stream without credentials is a challenge, not a guess, and is not
// counted.
inline constexpr std::size_t kH2AuthFailureLimit = 3;

struct H2ListenerLimits {
  // From the accept until the client's preface and SETTINGS have arrived
  // and it has a tunnel open, and again from each moment its last open
  // tunnel ended: a connection without one by then is closed with GOAWAY.
  // Streams that never become tunnels (reset, refused, answered 407 or an
  // error status) and frames on no stream (SETTINGS, PING) do not restart
  // it; a stream whose outbound open is under way holds it off until it
  // is answered.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // A connection without a tunnel for this long is closed with GOAWAY
  // (the earlier of the two applies).
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(5);
  // The listener's connection limit, whose permit the connection holds.
  // The connection's own place serves its first open tunnel; every further
  // tunnel takes one more place, and a stream that finds none is refused
  // at once (RST_STREAM REFUSED_STREAM). Null: no limit.
  std::shared_ptr<core::AsyncSemaphore> connection_limit;
  // Where each tunnel's task runs (the least busy context other than the
  // connection's own, counted there while it runs), while the connection's
  // framing stays on its own context; null: on the connection's context.
  std::shared_ptr<core::IoWorkerPool> tunnel_workers;
};

// Serves one client connection until it ends. `drain` cancelled: GOAWAY, the
// open tunnels finish. `token` cancelled: every tunnel ends at once. When
// the connection ends for any reason (reset, close, GOAWAY and close, a
// protocol error), its tunnels end with it.
// The only error is a failed handshake: "H2 handshake failed: {error}".
core::awaitable<std::expected<void, std::string>> serve_h2_connect(ServeContext ctx, core::BoxedStream client,
                                                                   core::CancellationToken drain,
                                                                   core::CancellationToken token,
                                                                   H2ListenerLimits limits = {});

}  // namespace corvane::server
