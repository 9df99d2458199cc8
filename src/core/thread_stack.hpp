#pragma once
// Threads the engine starts itself (the supervisor thread): the process's
// default stack size for them and a named thread with that stack.

#include "core/io_error.hpp"

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

inline constexpr std::string_view kMinStackVariable = "CORVANE_MIN_STACK";
inline constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

// The byte count a value of the minimum-stack variable names: an unsigned
// decimal number and nothing else. Unset or anything else: none.
std::optional<std::size_t> parse_min_stack(const char* value) noexcept;

// The stack size for new threads: the minimum-stack variable when it holds a
// byte count, otherwise 2 MiB. Read on the first call and kept.
std::size_t default_thread_stack_size();

// A joinable thread started with a chosen stack size and name.
class SizedThread {
public:
  SizedThread() = default;
  SizedThread(SizedThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  SizedThread& operator=(SizedThread&&) = delete;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  ~SizedThread() { join(); }

  // Starts `body`; a stack below the system's minimum is raised to it. The
  // system's error when the thread cannot be created.
  static std::expected<SizedThread, IoError> start(std::string name, std::size_t stack_size,
                                                   std::move_only_function<void()> body);
  void join() noexcept;

private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace corvane::core
