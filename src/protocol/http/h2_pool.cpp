#include "protocol/http/h2_pool.hpp"

#include <atomic>

namespace corvane::protocol::http {

namespace {

struct H2Pool {
  std::atomic<std::uint64_t> clears{0};
};

H2Pool& pool() {
  static H2Pool instance;
  return instance;
}

}  // namespace

void clear_h2_pool() { pool().clears.fetch_add(1); }

std::uint64_t h2_pool_clear_count() noexcept { return pool().clears.load(); }

}  // namespace corvane::protocol::http
