#pragma once
// The process-wide pool of HTTP/2 upstream connections, shared by every
// service of the process. A reload empties it so that new HTTP/2 upstream
// streams open fresh connections under the new upstream definitions.
//
// No HTTP/2 upstream hop exists yet, so the pool never holds a connection;
// emptying it only counts, which keeps the reload's call in place.

#include <cstdint>

namespace corvane::protocol::http {

// Drops every pooled connection, creating the pool first if none was used.
void clear_h2_pool();

// How many times the pool has been emptied in this process.
std::uint64_t h2_pool_clear_count() noexcept;

}  // namespace corvane::protocol::http
