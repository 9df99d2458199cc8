#pragma once
// Accept loops of the bound listeners and the per-connection task.

#include "core/listener.hpp"
#include "runtime/state.hpp"
#include "tls/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <optional>
#include <string>

namespace corvane::core {
class CancelScope;
}

namespace corvane::runtime {

// What every connection of one listener shares; built once per listener.
struct ListenerConnectionInputs {
  std::shared_ptr<const server::ListenerServeSettings> settings;
  std::shared_ptr<const tls::TlsServerConfig> tls;  // built at start-up
  std::optional<config::CompiledUdpListener> udp;
  std::chrono::nanoseconds handshake_timeout{};
};

struct AcceptLoopInputs {
  std::string name;
  std::shared_ptr<const ListenerConnectionInputs> connection;
  std::shared_ptr<RuntimeState> state;
  core::CancellationToken listener_token;
  core::CancellationToken connection_token;
  core::TaskTracker connection_tracker;
};

// With `serve_here` the loop runs on the connection worker that owns the
// listener's socket and serves there what it accepts; otherwise each
// connection goes to the next connection worker (or a strand).
boost::asio::awaitable<void> run_tcp_accept_loop(core::BoundTcpListener listener, AcceptLoopInputs inputs,
                                                 bool serve_here = false);

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
boost::asio::awaitable<void> run_unix_accept_loop(boost::asio::local::stream_protocol::acceptor acceptor,
                                                  std::size_t connection_limit, AcceptLoopInputs inputs);
#endif

// Serves a listener bound in transparent mode: each redirected connection
// goes to its original destination. At most `connection_limit` at once;
// beyond that, and without an original destination, the connection is
// closed. Ends when the listener token is cancelled.
boost::asio::awaitable<void> run_transparent_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                                         std::size_t connection_limit, AcceptLoopInputs inputs);

// Logs a failed accept, pausing first unless the failure is transient.
boost::asio::awaitable<void> accept_error_backoff(std::string label, core::IoError error);

struct ConnectionTaskInputs {
  std::uint64_t id = 0;
  core::BoxedStream stream;  // owns the connection-limit permit
  // The listener's connection limit, for the HTTP/2 tunnels that take
  // places of it beyond their connection's own; null for none.
  std::shared_ptr<core::AsyncSemaphore> connection_limit;
  std::optional<core::tcp::endpoint> peer;
  std::shared_ptr<const ListenerConnectionInputs> listener;
  std::shared_ptr<RuntimeState> state;
  std::uint64_t generation = 0;
  core::CancellationToken token;
  core::CancellationToken drain;  // the listener's: cancelled when the service stops accepting
  // The scope bound to the task's own spawn; never null once spawned.
  core::CancelScope* scope = nullptr;
};

boost::asio::awaitable<void> serve_connection_task(ConnectionTaskInputs inputs);

}  // namespace corvane::runtime
