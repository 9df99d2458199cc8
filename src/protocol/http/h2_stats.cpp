#include "protocol/http/h2_stats.hpp"

namespace corvane::protocol::http {

H2UpstreamStats& h2_upstream_stats() noexcept {
  // Never destroyed: a rendering during process exit still finds it.
  static H2UpstreamStats* const stats = new H2UpstreamStats();
  return *stats;
}

}  // namespace corvane::protocol::http
