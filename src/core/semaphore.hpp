#pragma once
// An asynchronous counting semaphore with FIFO hand-over and close().
//
// Waiters are served strictly in arrival order: a released permit goes to
// the oldest waiter, never to a newcomer. Permits are RAII values that may
// move to other tasks and threads (an accepted connection's stream carries
// its listener's permit for the connection's whole life). Closing wakes
// every waiter with AcquireError::Closed and refuses later acquisitions;
// permits already handed out stay valid.
//
// All operations are safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

namespace corvane::core {

class AsyncSemaphore;

enum class AcquireError {
  Closed,     // "semaphore closed"
  Cancelled,  // the wait was abandoned through asio cancellation
  NoPermits,  // try_acquire only: none free right now
};
std::string_view fmt_acquire_error(AcquireError e) noexcept;

class SemaphorePermit {
public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Returns the permit now instead of at destruction.
  void release() noexcept;
  bool holds() const noexcept { return sem_ != nullptr; }

private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<AsyncSemaphore> sem) : sem_(std::move(sem)) {}
  std::shared_ptr<AsyncSemaphore> sem_;
};

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
public:
  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits);
  ~AsyncSemaphore();

  // Waits for one permit in FIFO order. A permit granted to a wait that is
  // abandoned at the same moment goes on to the next waiter.
  boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire();
  std::expected<SemaphorePermit, AcquireError> try_acquire();

  void close();
  bool is_closed() const noexcept;
  std::size_t available_permits() const noexcept;
  // Both of the above under one lock: Closed, or the free permits.
  std::expected<std::size_t, AcquireError> free_permits() const noexcept;

  struct State;

private:
  friend class SemaphorePermit;
  explicit AsyncSemaphore(std::size_t permits);
  void release_one() noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::core
