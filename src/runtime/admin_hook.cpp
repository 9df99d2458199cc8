#include "runtime/admin_hook.hpp"

#include "admin/server.hpp"
#include "runtime/topology.hpp"
#include "runtime/udp_runtime.hpp"

namespace corvane::runtime {

namespace {

// The runtime's listener topology and UDP registry as the admin views ask
// for them.
class RuntimeAdminSource final : public admin::AdminViewSource, public admin::UdpAssociationCounter {
public:
  explicit RuntimeAdminSource(std::shared_ptr<RuntimeState> state) : provider_(state), state_(std::move(state)) {}

  admin::AdminView describe_listeners() const override {
    auto topology = provider_.describe_listeners();
    admin::AdminView view;
    view.static_content = std::move(topology.static_content);
    view.pac = std::move(topology.pac);
    view.router = std::move(topology.router);
    view.generation = topology.generation;
    view.listeners.reserve(topology.listeners.size());
    for (auto& e : topology.listeners) {
      admin::ListenerDescription d;
      d.name = std::move(e.name);
      d.bind = std::move(e.bound);
      d.protocols = std::move(e.protocols);
      d.mode = std::move(e.mode);
      d.capability_status = std::move(e.capability_status);
      if (e.original_dst_support) d.original_dst_support = *e.original_dst_support == OriginalDstSupport::Supported;
      if (e.unix_socket_path) d.unix_socket_unlink_existing = e.unix_socket_unlink_existing;
      d.unix_socket_path = std::move(e.unix_socket_path);
      d.udp_enabled = e.udp;
      view.listeners.push_back(std::move(d));
    }
    return view;
  }

  std::uint64_t current_generation() const override { return provider_.current_generation(); }

  std::shared_ptr<const config::CompiledAdmin> admin_settings() const override {
    auto snapshot = state_->admin_view.load()->snapshot;
    if (!snapshot->admin) return nullptr;
    return std::shared_ptr<const config::CompiledAdmin>(snapshot, &*snapshot->admin);
  }

  std::size_t count_for_listener(std::string_view listener) const override {
    return state_->udp_registry ? state_->udp_registry->count_for_listener(listener) : 0;
  }

private:
  AdminViewProvider provider_;
  std::shared_ptr<RuntimeState> state_;
};

}  // namespace

admin::AdminState make_admin_state(const std::shared_ptr<RuntimeState>& state, std::shared_ptr<metrics::MetricsHub> hub,
                                   const config::CompiledAdmin& settings) {
  admin::AdminState out;
  if (settings.auth) out.auth = admin::auth_settings_from(*settings.auth);
  out.started_at = state->started_at;
  out.metrics = std::move(hub);
  out.ready = std::shared_ptr<const std::atomic<bool>>(state, &state->ready);
  auto source = std::make_shared<const RuntimeAdminSource>(state);
  out.view_source = source;
  out.udp_registry = source;
  out.udp_stats = state->udp_stats;
  out.reverse_registry = state->reverse_registry;
  out.active_connections = std::shared_ptr<const std::atomic<std::uint64_t>>(state, &state->active_connections);
  out.metrics_enabled = settings.metrics;
  return out;
}

boost::asio::awaitable<void> run_admin_task(boost::asio::ip::tcp::acceptor listener, admin::AdminState state,
                                            core::CancellationToken cancel) {
  // The service stops its admin server last, just before its run time
  // ends: the open connections end with the accept loop.
  // Named: GCC 12 destroys a temporary handed to a coroutine's by-value
  // parameter twice.
  std::optional<core::CancellationToken> close_open = cancel;
  const admin::AdminLimits limits;
  co_await admin::run_admin_server(std::move(listener), std::make_shared<const admin::AdminState>(std::move(state)),
                                   cancel, limits, std::move(close_open));
}

}  // namespace corvane::runtime
