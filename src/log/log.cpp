// Minimal placeholder until the filter and formatter land: INFO and above.
#include "log/log.hpp"

#include <cstdio>

namespace corvane::log {

bool enabled(std::string_view, Level level) noexcept { return level >= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
  std::string line = fmt::format("{:>5} {}: {}", kNames[static_cast<int>(level)], target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool set_filter(std::string_view) { return true; }
void init_from_env() {}

}  // namespace corvane::log
