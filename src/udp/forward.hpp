#pragma once
// The plain UDP services of a listener: echo (every datagram back to its
// sender) and fixed target (every datagram to one target, its answer back).

#include "core/cancel.hpp"
#include "core/target_addr.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::udp {

// Most clients of a fixed-target listener with an upstream socket of their
// own; beyond it the longest unused one is closed.
inline constexpr std::size_t kForwardClientLimit = 1024;

// Serves `socket` until `stop` is cancelled or receiving fails. With a
// target each client gets its own upstream socket, so that a late answer
// only ever reaches the client that asked.
boost::asio::awaitable<void> run_udp_forward_task(std::string listener,
                                                  std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                  std::optional<core::TargetAddr> target, core::CancellationToken stop,
                                                  std::uint64_t max_datagram_size);

}  // namespace corvane::udp
