#include "protocol/inbound_auth.hpp"

namespace corvane::protocol {

std::optional<AuthReuseHit> InboundAuth::lookup_reuse() const {
  if (!credentials || !reuse || !client_ip) return std::nullopt;
  return reuse->lookup(*client_ip, log);
}

void InboundAuth::record_reuse(const Identity& identity) const {
  if (!credentials || !reuse || !client_ip) return;
  reuse->record(*client_ip, identity, log);
}

bool check_listener_credentials(const ListenerCredentials& expected, std::string_view username,
                                std::string_view password) noexcept {
  bool user_ok = core::constant_time_equal(username, expected.username);
  bool pass_ok = core::constant_time_equal(password, expected.password.expose());
  return user_ok & pass_ok;
}

}  // namespace corvane::protocol
