#pragma once
// Process-wide bookkeeping of SIGINT for services that run inside a host
// process (an interpreter) with a handler of its own.

#include <atomic>

namespace corvane::runtime {

// While at least one installation has taken SIGINT, the run time's handler
// owns it; when the last one is released, the host's handler (the one in
// place when the first took it) comes back with a single sigaction, so no
// SIGINT ever finds the default action in between. The run time would put
// the default action back when its last registration of a signal goes: a
// registration kept for the life of the process, made with the first
// installation, keeps it from ever doing so.
class SigintInstallation {
public:
  // Before the service's own signal registration: from here on, the
  // registration changes nothing of SIGINT's action.
  SigintInstallation();
  ~SigintInstallation() { release(); }
  SigintInstallation(const SigintInstallation&) = delete;
  SigintInstallation& operator=(const SigintInstallation&) = delete;

  // Once the service's registration is in place: its Ctrl-C reaches it.
  void take() noexcept;
  // Before the registration is removed, so that a Ctrl-C meanwhile finds
  // the host's handler or the run time's, never nothing.
  void release() noexcept;

private:
  bool taken_ = false;
};

// Tests only: when set, runs on a stopping service's thread between the
// release of its installation and the removal of its signal registration.
inline std::atomic<void (*)()> between_sigint_release_and_removal_for_tests{nullptr};

}  // namespace corvane::runtime
