#include "udp/session.hpp"

namespace corvane::udp {

// ---- association record -----------------------------------------------------

void UdpAssociation::touch() {
  std::lock_guard lock(mutex_);
  last_activity_ = Clock::now();
}

Clock::time_point UdpAssociation::last_activity() const {
  std::lock_guard lock(mutex_);
  return last_activity_;
}

std::optional<boost::asio::ip::udp::endpoint> UdpAssociation::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

bool UdpAssociation::check_client_pin(const boost::asio::ip::udp::endpoint& source) {
  std::lock_guard lock(mutex_);
  if (!client_) {
    client_ = source;
    return true;
  }
  return *client_ == source;
}

void UdpAssociation::set_client_if_unset(const boost::asio::ip::udp::endpoint& source) {
  std::lock_guard lock(mutex_);
  if (!client_) client_ = source;
}

}  // namespace corvane::udp
