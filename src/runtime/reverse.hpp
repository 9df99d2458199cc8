#pragma once
// Starts a service's reverse tunnels: the native and kestal-compatible
// reverse servers and clients of its snapshot.

#include "core/cancel.hpp"
#include "core/task_tracker.hpp"
#include "protocol/reverse/client.hpp"
#include "protocol/reverse/compat_kestal.hpp"
#include "protocol/reverse/server.hpp"
#include "runtime/state.hpp"
#include "runtime/topology.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace corvane::runtime {

// The route policy as a reverse client's target resolver.
class ReverseRouteResolver final : public protocol::reverse::TargetResolver {
public:
  explicit ReverseRouteResolver(ReverseRoutePolicy policy) : policy_(std::move(policy)) {}
  std::expected<protocol::reverse::ReverseTarget, std::string> resolve() const override;

private:
  ReverseRoutePolicy policy_;
};

protocol::reverse::ReverseServerSettings reverse_server_settings(const config::CompiledReverseServer& s);
protocol::reverse::ReverseClientSettings reverse_client_settings(const config::CompiledReverseClient& c);
protocol::reverse::KestalServerSettings kestal_server_settings(const config::CompiledReverseServer& s);
// A fresh stop token and the resolver for one connection slot.
protocol::reverse::KestalClientSettings attach_reverse_resolver(
    const config::CompiledReverseClient& c, std::shared_ptr<const protocol::reverse::TargetResolver> r);

// The task of one native reverse server: stops it with the service and logs
// "reverse server error" when it cannot run.
core::awaitable<void> run_reverse_server_task(protocol::reverse::ReverseServer server,
                                              core::CancellationToken service_shutdown);

// Spawns every reverse server and client of `snap` into `tracker`; native
// servers are registered in the state's reverse registry first.
void start_reverse_tunnels(boost::asio::any_io_executor ex, const RuntimeSnapshot& snap, RuntimeState& state,
                           const core::TaskTracker& tracker, core::CancellationToken shutdown);

}  // namespace corvane::runtime
