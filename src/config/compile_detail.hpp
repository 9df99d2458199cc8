#pragma once
// Helpers shared by the section compilers; not part of the interface.

#include "config/compile.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::config::detail {

// The whole file as bytes; the error is the system's text of the failure.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

bool is_valid_utf8(std::string_view bytes) noexcept;

// A duration key: parsed when given, else the default. A refusal becomes an
// error at `path` whose message is the whole text of the parser's error.
CompileResult<Duration> duration_or(const std::optional<std::string>& text, Duration fallback, std::string_view path);

}  // namespace corvane::config::detail
