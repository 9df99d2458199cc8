#include "core/context_life.hpp"

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

#include <vector>

static_assert(BOOST_VERSION / 100 == 1081, "context_life.cpp reads Boost 1.81's run-loop marker; check it anew");

namespace corvane::core {

namespace asio = boost::asio;

namespace {

using RunStack = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;

// Holds a context's life, so that everyone who asks gets the same one; the
// context's destruction begins with its shutdown, which closes the life for
// owners that did not.
class LifeService final : public asio::execution_context::service {
public:
  using key_type = LifeService;
  static inline asio::execution_context::id id;

  explicit LifeService(asio::execution_context& context)
      : asio::execution_context::service(context), life(std::make_shared<ContextLife>(context)) {}
  ~LifeService() override { life->gone(); }
  void shutdown() override { life->close(); }

  const std::shared_ptr<ContextLife> life;
};

// The last life this thread asked for: one thread mostly asks for the one
// context it runs. A context destroyed and another made at its address is
// told apart by the old life being gone.
struct LastLife {
  const asio::execution_context* context = nullptr;
  std::shared_ptr<ContextLife> life;
};
thread_local LastLife t_last;

}  // namespace

ContextLife::ContextLife(asio::execution_context& context) noexcept {
  // An io_context's (and a thread pool's) run loop is its scheduler service.
  if (asio::has_service<asio::detail::scheduler>(context)) {
    asio::detail::thread_context* key = &asio::use_service<asio::detail::scheduler>(context);
    run_key_ = key;
  }
}

std::shared_ptr<ContextLife> ContextLife::of(asio::execution_context& context) {
  auto& last = t_last;
  if (last.context == &context && last.life->state_.load(std::memory_order_relaxed) != State::Gone) return last.life;
  auto life = asio::use_service<LifeService>(context).life;
  last.context = &context;
  last.life = life;
  return life;
}

std::shared_ptr<ContextLife> ContextLife::of(const asio::any_io_executor& ex) {
  return of(asio::query(ex, asio::execution::context));
}

bool ContextLife::runs_here() const noexcept {
  return run_key_ != nullptr &&
         RunStack::contains(static_cast<asio::detail::thread_context*>(const_cast<void*>(run_key_))) != nullptr;
}

void ContextLife::close() noexcept {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_relaxed) != State::Alive) return;
  closer_ = std::this_thread::get_id();
  state_.store(State::Closing, std::memory_order_release);
}

void ContextLife::gone() noexcept {
  std::lock_guard lock(mutex_);
  state_.store(State::Gone, std::memory_order_release);
}

void ContextLife::keep(std::unique_ptr<Held> held) noexcept {
  // Reachable for the process's life: only what a wake-up held at the very
  // moment its context went ends up here.
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<Held>>();
  std::lock_guard lock(mutex);
  try {
    kept->push_back(std::move(held));
  } catch (...) {
    (void)held.release();  // out of memory: leaked, never destroyed
  }
}

}  // namespace corvane::core
