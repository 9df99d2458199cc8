/*
 * Reads a default stack size from the environment and starts named POSIX threads with a chosen
 * stack. The name and body travel to the new thread in a heap block whose ownership passes over
 * once creation succeeds.
 */
#include "core/thread_stack.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

namespace corvane::core {

// "0" is a valid count and yields 0, not nullopt; SizedThread::start later raises such a size to
// the minimum.
std::optional<std::size_t> parse_min_stack(const char* value) noexcept {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::size_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(*p - '0');
    // Checked before multiplying, so a count too large for size_t is refused instead of wrapping.
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::size_t default_thread_stack_size() {
  static const std::size_t size =
      parse_min_stack(std::getenv(std::string(kMinStackVariable).c_str())).value_or(kDefaultThreadStack);
  return size;
}

namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
  // Takes over the block that start() released, freeing it when the thread function returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux limits thread names to 15 characters.
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

// The pthread calls return their error number instead of setting errno, hence the parameter.
IoError os_error(int err) {
  return IoError::from_error_code(boost::system::error_code(err, boost::system::system_category()));
}

}  // namespace

std::expected<SizedThread, IoError> SizedThread::start(std::string name, std::size_t stack_size,
                                                       std::move_only_function<void()> body) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return std::unexpected(os_error(err));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t stack = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
  // Rounds up to whole pages: 20000 with 4096-byte pages leaves 3616, so 480 is added to give
  // 20480. The last test prevents overflow and also skips rounding if sysconf returned -1.
  if (page > 0 && stack % page != 0 && stack <= std::numeric_limits<std::size_t>::max() - page)
    stack += page - stack % page;
  int err = ::pthread_attr_setstacksize(&attr, stack);
  SizedThread thread;
  auto arg = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  // After a failure arg still owns the block and frees it, and joinable_ is still false, so the
  // handle is not joined.
  if (err == 0) err = ::pthread_create(&thread.handle_, &attr, &thread_main, arg.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(os_error(err));
  arg.release();  // owned by the thread now
  thread.joinable_ = true;
  return thread;
}

void SizedThread::join() noexcept {
  if (!joinable_) return;
  ::pthread_join(handle_, nullptr);
  // Makes a repeated join, including the destructor's, return at once.
  joinable_ = false;
}

}  // namespace corvane::core
