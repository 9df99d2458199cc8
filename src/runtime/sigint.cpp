#include "runtime/sigint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <mutex>

namespace corvane::runtime {

namespace {

struct Registry {
  std::mutex mutex;
  // Never destroyed: see keep_registration.
  boost::asio::io_context* kept_context = nullptr;
  boost::asio::signal_set* kept = nullptr;
  int users = 0;
  struct sigaction host {};
  struct sigaction run_time {};
};

Registry& registry() {
  static Registry r;
  return r;
}

// The process-lifetime registration, on a context that never runs and is
// never destroyed (its pipe to the run time's handler stays open too). The
// run time installs its handler with it; the handler is kept for the later
// installations, and the action in place before is put back until a service
// takes SIGINT.
void keep_registration(Registry& r) {
  if (r.kept) return;
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  r.kept_context = new boost::asio::io_context();
  r.kept = new boost::asio::signal_set(*r.kept_context);
  boost::system::error_code ec;
  r.kept->add(SIGINT, ec);
  ::sigaction(SIGINT, nullptr, &r.run_time);
  ::sigaction(SIGINT, &before, nullptr);
}

}  // namespace

SigintInstallation::SigintInstallation() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  keep_registration(r);
}

void SigintInstallation::take() noexcept {
  if (taken_) return;
  taken_ = true;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.users++ == 0) ::sigaction(SIGINT, &r.run_time, &r.host);
}

void SigintInstallation::release() noexcept {
  if (!taken_) return;
  taken_ = false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (--r.users == 0) ::sigaction(SIGINT, &r.host, nullptr);
}

}  // namespace corvane::runtime
