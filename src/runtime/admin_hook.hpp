#pragma once
// Starts the admin server of a service: the admin state over the runtime's
// handles, then the admin accept loop until the admin token is cancelled.

#include "admin/state.hpp"
#include "runtime/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace corvane::runtime {

admin::AdminState make_admin_state(const std::shared_ptr<RuntimeState>& state, std::shared_ptr<metrics::MetricsHub> hub,
                                   const config::CompiledAdmin& settings);

boost::asio::awaitable<void> run_admin_task(boost::asio::ip::tcp::acceptor listener, admin::AdminState state,
                                            core::CancellationToken cancel);

}  // namespace corvane::runtime
