#include "core/fd_limit.hpp"

#include <sys/resource.h>

namespace corvane::core {

std::optional<FdLimit> raise_open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  FdLimit out{static_cast<std::uint64_t>(lim.rlim_cur), static_cast<std::uint64_t>(lim.rlim_cur)};
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = static_cast<std::uint64_t>(raised.rlim_cur);
  }
  return out;
}

}  // namespace corvane::core
