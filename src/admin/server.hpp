#pragma once
// The admin HTTP/1 server: an accept loop of at most 64 concurrent
// connections, each served for at most 30 seconds, every request passing
// the credential check and the failure limiter before the router.

#include "admin/state.hpp"
#include "core/cancel.hpp"
#include "core/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace corvane::admin {

inline constexpr std::size_t kMaxAdminConnections = 64;
inline constexpr auto kAdminConnectionTimeout = std::chrono::seconds(30);
// Each request head must arrive within this, so a few silent peers cannot
// hold every connection slot for the whole connection limit.
inline constexpr auto kAdminHeadTimeout = std::chrono::seconds(10);
// A failed accept (out of descriptors, say) is retried after this pause.
inline constexpr auto kAdminAcceptRetry = std::chrono::milliseconds(100);

// The fixed limits of the admin server; tests shorten them.
struct AdminLimits {
  std::size_t max_connections = kMaxAdminConnections;
  std::chrono::steady_clock::duration connection_timeout = kAdminConnectionTimeout;
  std::chrono::steady_clock::duration head_timeout = kAdminHeadTimeout;
};

// One request: the credential check and the limiter, then the router.
boost::asio::awaitable<AdminResponse> handle_admin_request(AdminRequest request, const AdminState& state,
                                                           const boost::asio::ip::address& peer,
                                                           AuthFailureTable& table);

// Serves one accepted connection until the client closes it, it fails, its
// deadline passes or `close_open` (when given) is cancelled; then gives the
// permit back. Runs on a serial executor.
boost::asio::awaitable<void> serve_admin_connection(boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ip::tcp::endpoint peer,
                                                    std::shared_ptr<const AdminState> state,
                                                    std::shared_ptr<AuthFailureTable> table,
                                                    core::SemaphorePermit permit, AdminLimits limits = {},
                                                    std::optional<core::CancellationToken> close_open = std::nullopt);

// Accepts until `cancel` is cancelled; the listener then closes. Open
// connections run on to their own end after the call returns; with
// `close_open`, they end at once when it is cancelled instead, and the call
// returns only once the last one has ended. Accept failures are logged and
// retried after a short pause, so the admin port never goes away while the
// service runs. Runs on a serial executor.
boost::asio::awaitable<void> run_admin_server(boost::asio::ip::tcp::acceptor listener,
                                              std::shared_ptr<const AdminState> state, core::CancellationToken cancel,
                                              AdminLimits limits = {},
                                              std::optional<core::CancellationToken> close_open = std::nullopt);

}  // namespace corvane::admin
