#pragma once
// Process-wide bookkeeping of SIGINT for services that run inside a host
// process (an interpreter) with a handler of its own.

namespace corvane::runtime {

// While at least one installation is held, the service run times own
// SIGINT. When the last one is released, the handler that was installed
// before the first one is put back (the run time's own removal would leave
// the default action, which kills the host on its next Ctrl-C).
class SigintInstallation {
public:
  SigintInstallation();
  ~SigintInstallation() { release(); }
  SigintInstallation(const SigintInstallation&) = delete;
  SigintInstallation& operator=(const SigintInstallation&) = delete;

  // Call after the run time's signal registration has been removed.
  void release() noexcept;

private:
  bool held_ = true;
};

}  // namespace corvane::runtime
