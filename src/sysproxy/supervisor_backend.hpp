#pragma once
// The system proxy as the runtime supervisor uses it: applied at start-up
// through the desktop's own settings programs, restored at shutdown.

#include <memory>

namespace corvane::runtime {
class SystemProxy;
}

namespace corvane::sysproxy {

class CommandRunner;

std::shared_ptr<runtime::SystemProxy> supervisor_backend();
// The same over another runner (for tests).
std::shared_ptr<runtime::SystemProxy> supervisor_backend(std::shared_ptr<CommandRunner> runner);

}  // namespace corvane::sysproxy
