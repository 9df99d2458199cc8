#pragma once
// Runs one service: start-up, the wait for a stop request, shutdown and drain.

#include "runtime/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace corvane::runtime {

// Blocks until the service has stopped. Stop it from another thread by
// cancelling a clone of the setup's shutdown_token (taken before the call).
// Called from inside a running run time, the service moves to a thread of
// its own so that the caller's run time is never blocked on a second one.
std::expected<void, RuntimeError> run_supervisor(SupervisorSetup setup);

// The service's asynchronous main function; run_supervisor drives it. Its
// context must be run by one thread only: the probe tasks spawned there go
// without strands.
boost::asio::awaitable<std::expected<void, RuntimeError>> supervise(SupervisorSetup setup);

// Number of worker threads of a service's run time.
unsigned runtime_thread_count() noexcept;

}  // namespace corvane::runtime
