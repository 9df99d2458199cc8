#include "config/validate_check.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::config::detail {

namespace {

std::vector<core::IpAddr> addresses_of(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return {};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  std::vector<core::IpAddr> out;
  for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      out.emplace_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  return out;
}

// Shared with the lookup thread, which may outlive the wait.
struct Lookups {
  std::mutex mutex;
  std::condition_variable finished_cv;
  HostAddresses found;
  bool finished = false;
};

}  // namespace

HostAddresses resolve_host_names(std::vector<std::string> names, std::chrono::milliseconds budget) {
  if (names.empty()) return {};
  auto lookups = std::make_shared<Lookups>();
  try {
    std::thread([lookups, names = std::move(names)] {
      for (const auto& name : names) {
        auto addresses = addresses_of(name);
        if (addresses.empty()) continue;
        std::lock_guard lock(lookups->mutex);
        lookups->found.emplace(name, std::move(addresses));
      }
      {
        std::lock_guard lock(lookups->mutex);
        lookups->finished = true;
      }
      lookups->finished_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to look with: nothing is known about the names.
    return {};
  }
  std::unique_lock lock(lookups->mutex);
  lookups->finished_cv.wait_for(lock, budget, [&] { return lookups->finished; });
  return lookups->found;
}

}  // namespace corvane::config::detail
