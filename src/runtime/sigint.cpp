#include "runtime/sigint.hpp"

#include <csignal>
#include <mutex>

namespace corvane::runtime {

namespace {

struct Registry {
  std::mutex mutex;
  int users = 0;
  struct sigaction previous {};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

SigintInstallation::SigintInstallation() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.users++ == 0) ::sigaction(SIGINT, nullptr, &r.previous);
}

void SigintInstallation::release() noexcept {
  if (!held_) return;
  held_ = false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (--r.users == 0) ::sigaction(SIGINT, &r.previous, nullptr);
}

}  // namespace corvane::runtime
