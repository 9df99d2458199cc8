#pragma once
// The process's open-descriptor limit.

#include <cstdint>
#include <optional>

namespace corvane::core {

struct FdLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force afterwards
};

// Raises the soft RLIMIT_NOFILE to the hard limit, as servers commonly do:
// every tunnel holds two descriptors, and the usual soft limit of 1024 ends
// a proxy at a few hundred tunnels. Nothing (nullopt) where the limit
// cannot be read; a refused raise leaves `now` at `before`.
std::optional<FdLimit> raise_open_file_limit() noexcept;

}  // namespace corvane::core
