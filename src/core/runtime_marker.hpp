#pragma once
// Marks the threads that drive the engine's run time.
//
// A thread that runs an io_context for the engine holds a RuntimeScope for
// as long as it does; code elsewhere asks current_runtime() to learn whether
// it runs on such a thread (and on which run time), for instance to avoid
// blocking a run-time thread on a second run time, or to spawn clean-up work
// from a destructor. Scopes nest; the inner one wins until it ends.

#include <boost/asio/io_context.hpp>

namespace corvane::core {

class RuntimeScope {
public:
  explicit RuntimeScope(boost::asio::io_context& runtime) noexcept;
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

private:
  boost::asio::io_context* previous_;
};

// The run time the calling thread drives, or nullptr outside any.
boost::asio::io_context* current_runtime() noexcept;
inline bool in_runtime() noexcept { return current_runtime() != nullptr; }

// Runs `runtime` on the calling thread, marked as one of its threads.
void run_marked(boost::asio::io_context& runtime);

}  // namespace corvane::core
