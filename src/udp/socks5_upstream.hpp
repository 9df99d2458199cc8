#pragma once
// A UDP association of our own at an upstream SOCKS5 proxy (RFC 1928 UDP
// ASSOCIATE, RFC 1929 login): the control connection, held by a keeper
// task, and a local socket that sends to the proxy's relay address.

#include "core/cancel.hpp"
#include "core/chain.hpp"
#include "core/task_tracker.hpp"
#include "udp/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::udp {

struct Socks5UdpUpstream {
  boost::asio::ip::udp::endpoint relay_addr;
  std::shared_ptr<const std::string> upstream_id;
  // Cancelled by the keeper when the control connection ends; cancelling it
  // closes the control connection.
  core::CancellationToken control_token;
  std::shared_ptr<boost::asio::ip::udp::socket> socket;  // not connected
};

// The whole set-up under one deadline. `local_bind` is used when its
// family matches the relay's, else the unspecified address of the relay's
// family; absent, the unspecified address is used. The keeper of the
// control connection is counted in `keeper_tasks` while it runs, so that
// the owner of the flows can wait for it.
boost::asio::awaitable<std::expected<Socks5UdpUpstream, UpstreamSocks5UdpError>> connect_socks5_udp_upstream(
    const core::ChainHop& hop, std::chrono::nanoseconds timeout,
    std::optional<boost::asio::ip::udp::endpoint> local_bind, std::shared_ptr<const std::string> upstream_id,
    std::optional<Socks5Addr> associate_address = std::nullopt, core::TaskTracker keeper_tasks = {});

}  // namespace corvane::udp
