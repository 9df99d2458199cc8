#pragma once
// Structured logging: every event has a level, a target named after the
// component ("corvane_core::relay"), a message and named fields. Output is
// plain text on standard error, filtered per target by CORVANE_LOG
// (e.g. "info,corvane_core::relay=debug"), without colour under NO_COLOR.
//
//   CORVANE_EVENT(corvane::log::Level::Debug, "corvane_core::relay", "relay direction failed",
//                 corvane::log::field("error", err), corvane::log::field("direction", "upstream"));
//
// Fields are only formatted when the event passes the filter.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view key;
  std::string value;
};

template <class T>
Field field(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value)};
}

// Whether an event of `level` for `target` passes the current filter.
bool enabled(std::string_view target, Level level) noexcept;
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Replaces the filter (same syntax as CORVANE_LOG). Returns false and keeps
// the old filter when the text does not parse.
bool set_filter(std::string_view spec);
// Reads CORVANE_LOG (default "info") and NO_COLOR; idempotent.
void init_from_env();

}  // namespace corvane::log

#define CORVANE_EVENT(level, target, message, ...)                                   \
  do {                                                                               \
    if (::corvane::log::enabled((target), (level)))                                  \
      ::corvane::log::emit((level), (target), (message), {__VA_ARGS__});             \
  } while (0)
