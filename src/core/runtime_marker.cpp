#include "core/runtime_marker.hpp"

namespace corvane::core {

namespace {
thread_local boost::asio::io_context* t_current = nullptr;
}

RuntimeScope::RuntimeScope(boost::asio::io_context& runtime) noexcept : previous_(t_current) { t_current = &runtime; }

RuntimeScope::~RuntimeScope() { t_current = previous_; }

boost::asio::io_context* current_runtime() noexcept { return t_current; }

void run_marked(boost::asio::io_context& runtime) {
  RuntimeScope scope(runtime);
  runtime.run();
}

}  // namespace corvane::core
