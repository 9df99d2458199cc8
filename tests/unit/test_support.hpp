#pragma once
// Small helpers shared by the unit tests: run a coroutine to completion on a
// private io_context with a time limit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace corvane::test {

namespace asio = boost::asio;

// Runs `aw` on `io` until it finishes (other work left on `io` stays
// suspended until the next run); fails the test (and throws) when it
// does not finish within `limit`.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw,
         std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("coroutine did not finish in time");
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_on(asio::io_context& io, asio::awaitable<void> aw,
                   std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("coroutine did not finish in time");
  }
  if (error) std::rethrow_exception(error);
}

template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  return run_on(io, std::move(aw));
}
inline void run_sync(asio::awaitable<void> aw) {
  asio::io_context io;
  run_on(io, std::move(aw));
}

}  // namespace corvane::test
