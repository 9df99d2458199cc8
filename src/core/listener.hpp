#pragma once
// TCP listeners with a connection limit.
//
// Each accepted connection takes one permit of its listener's counter and
// carries it in its stream: the permit returns when the stream is
// destroyed, so the limit counts live connections, not accepts. While no
// permit is free nothing is accepted; connections wait in the backlog.

#include "core/cancel.hpp"
#include "core/io_error.hpp"
#include "core/semaphore.hpp"
#include "core/stream.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// Carried by the I/O error of an accept ended by its cancellation token.
class ListenerCancelled final : public IoErrorPayload {
public:
  std::string text() const override { return "listener cancelled"; }
  static constexpr std::string_view kDebugText = "ListenerCancelled";
};

inline bool is_listener_cancelled(const IoError& e) noexcept { return e.payload_as<ListenerCancelled>() != nullptr; }

// A non-inheritable, non-blocking listening socket with address reuse on
// (and port reuse when asked), bound and listening with a backlog of 1024.
// Any failing step closes the socket and returns the system's error; port
// reuse where the platform has none is kind Unsupported, "SO_REUSEPORT is
// not supported on this platform". `transparent` binds in the kernel's
// transparent mode (IP_TRANSPARENT; Linux only, kind Unsupported elsewhere).
IoResult<tcp::acceptor> bind_tcp_listener(asio::any_io_executor ex, const tcp::endpoint& address, bool reuse_port,
                                          bool transparent = false);

// One listening socket on `address` (bind_tcp_listener) watched by every
// executor's reactor through a descriptor of its own, each registered for
// exclusive wake-ups: a new connection wakes one reactor that is waiting
// (the first in line, so connections that come one after another find the
// same warm thread), and a reactor that is busy does not hold it back. Each
// context accepts the connections it serves, so no accept is handed to
// another thread. Port reuse is only set when asked. Any failure closes
// every descriptor made.
IoResult<std::vector<tcp::acceptor>> bind_tcp_listener_set(std::span<const asio::any_io_executor> executors,
                                                           const tcp::endpoint& address, bool reuse_port);

struct AcceptedConnection {
  tcp::endpoint peer;
  tcp::endpoint local;
  BoxedStream stream;  // owns the connection's permit
};

// A connection taken off a listener's queue and not yet set up: only its
// descriptor (non-blocking since the accept), its peer and its permit. The accepting loop does nothing more
// with it, so the socket's set-up runs on the thread that serves it.
class PendingConnection {
public:
  // `nodelay` tells that the socket already has Nagle off (accepted
  // sockets take it from their listening socket).
  PendingConnection(int fd, tcp::endpoint peer, SemaphorePermit permit, bool nodelay = false) noexcept;
  PendingConnection(PendingConnection&& other) noexcept;
  PendingConnection& operator=(PendingConnection&&) = delete;
  ~PendingConnection();  // closes a descriptor never adopted

  const tcp::endpoint& peer() const noexcept { return peer_; }

  // Places the socket on `ex` (its reactor), turns Nagle off and reads the
  // local address (unless `read_local` is false: the result's `local` is
  // then left empty, one system call less for a caller that never looks).
  // Errors: the system's, when the descriptor cannot be registered or its
  // local address read; the socket is closed then.
  IoResult<AcceptedConnection> adopt(boost::asio::any_io_executor ex, bool read_local = true) &&;

private:
  int fd_;
  tcp::endpoint peer_;
  SemaphorePermit permit_;
  bool nodelay_ = false;
};

// When a listener's accept back-off ends, shared by the members of its set:
// a failure every member meets (no descriptor left) is then one back-off of
// the listener, said once, not one per worker.
class AcceptBackOff {
public:
  using Clock = std::chrono::steady_clock;
  struct Window {
    Clock::time_point until;
    bool began;  // by this call, rather than joined
  };
  // The back-off under way at `now`, or else one of `length` begun now.
  Window enter(Clock::time_point now, Clock::duration length) noexcept;

private:
  std::atomic<Clock::rep> until_{Clock::time_point::min().time_since_epoch().count()};
};

class BoundTcpListener {
public:
  BoundTcpListener(tcp::acceptor acceptor, std::size_t connection_limit);
  // One member of a set (bind_tcp_listener_set): every member takes its
  // permits from the same counter, so the limit holds for the listener, and
  // backs off with the others (`backoff`; one of its own when null). While
  // it waits for a permit or backs off it leaves the set's wake-ups, so that
  // a new connection wakes a member that takes it.
  BoundTcpListener(tcp::acceptor acceptor, std::shared_ptr<AsyncSemaphore> connection_limit,
                   std::shared_ptr<AcceptBackOff> backoff = nullptr);
  ~BoundTcpListener();
  BoundTcpListener(BoundTcpListener&& other) noexcept;
  BoundTcpListener& operator=(BoundTcpListener&&) = delete;

  // Waits for a permit, then for a connection, both raced against `token`;
  // then reads the accepted socket's local address. No permit is held while
  // the queue is empty: the members of a set share the counter, and one that
  // waits must not keep a permit from another taking a queued connection.
  // Errors: kind Other
  // "semaphore closed" when the counter is closed; kind Other carrying
  // ListenerCancelled when the token is cancelled first (also while waiting
  // for a permit, so a listener at its limit still stops); the local-address
  // error (socket closed); the system's accept error. Every error returns
  // the permit.
  awaitable<IoResult<AcceptedConnection>> accept(const CancellationToken& token);
  // The first half of accept(): the same waits and errors, without the
  // socket's set-up (see PendingConnection::adopt), so that the set-up can
  // run on the context that serves the connection.
  awaitable<IoResult<PendingConnection>> accept_pending(const CancellationToken& token);

  // Waits out the listener's back-off after a failed accept: the one under
  // way, or one of `length` begun now, out of the set's wake-ups meanwhile.
  // True when this call began it (the failure is then worth a message).
  // The caller's next accept tries the queue before it waits.
  awaitable<bool> back_off(AcceptBackOff::Clock::duration length);

  tcp::endpoint local_endpoint() const;
  const std::shared_ptr<AsyncSemaphore>& connection_limit() const noexcept { return limit_; }
  tcp::acceptor& acceptor() noexcept { return acceptor_; }

  struct CancelWatch;  // internal

private:
  class Parked;
  void watch_cancellation(const CancellationToken& token, const boost::asio::any_io_executor& ex);
  // Waits for a permit out of the set's wake-ups, so that a connection that
  // comes meanwhile wakes a member that can take it, if one can.
  awaitable<IoResult<SemaphorePermit>> wait_for_permit(const CancellationToken& token);

  tcp::acceptor acceptor_;
  // Nagle is off on the listening socket, so every accepted one has it off.
  bool nodelay_ = false;
  bool in_set_ = false;
  std::shared_ptr<AsyncSemaphore> limit_;
  std::shared_ptr<AcceptBackOff> backoff_;
  // Cancels a waiting accept when the token of the accepting loop is
  // cancelled: one registration per listener rather than a race per accept.
  std::shared_ptr<CancelWatch> watch_;
};

}  // namespace corvane::core
