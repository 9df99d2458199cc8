#pragma once
// Value parsers shared by validation and compilation: durations and the
// loopback test of bind addresses. Pure functions: no resolution, no state.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::config {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below one second

  friend bool operator==(const Duration&, const Duration&) = default;
  bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
};

// Saturates at the largest nanosecond count.
std::chrono::nanoseconds to_nanos(const Duration& d) noexcept;

// "30s", "500ms", "2h", "5ns", "2us"/"2μs", "1d". The refusal is the message.
std::expected<Duration, std::string> parse_duration(std::string_view text);

// Whether a bind address text names only this machine (127/8, ::1, the
// IPv4-mapped 127/8, "localhost" in any case). Names are never resolved.
bool is_loopback_bind(std::string_view text);

}  // namespace corvane::config
