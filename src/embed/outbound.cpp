#include "embed/outbound.hpp"

#include "config/compile.hpp"
#include "config/load.hpp"
#include "core/chain_connect.hpp"
#include "core/connect.hpp"
#include "core/runtime_marker.hpp"
#include "core/target_addr.hpp"
#include "server/hop_registry.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <mutex>

namespace corvane::embed {

namespace asio = boost::asio;

namespace {

// Every connect of this layer checks what a host name resolved to, never a
// literal address.
core::ConnectOptions outbound_connect_options() {
  core::ConnectOptions options;
  options.refuse_reserved_resolved = true;
  options.refuse_reserved_literal = false;
  return options;
}

struct LoadedChain {
  config::CompiledConfig config;
  std::size_t hops = 0;
};

std::expected<LoadedChain, EmbedError> load_with_chain(std::string_view text, std::string_view no_upstreams,
                                                       std::string_view empty_chain) {
  auto compiled = config::load_config_toml(text);
  if (!compiled) return std::unexpected(EmbedError::config(std::move(compiled.error())));
  if (compiled->upstreams.empty()) return std::unexpected(EmbedError::config(std::string(no_upstreams)));
  const std::size_t hops = compiled->upstreams.front().chain.size();
  if (hops == 0) return std::unexpected(EmbedError::config(std::string(empty_chain)));
  return LoadedChain{std::move(*compiled), hops};
}

// The first hop's endpoint for the stream's peer name: a literal as it
// stands, a name through the system resolver. A failed lookup leaves it
// unknown and is not an error.
core::awaitable<std::optional<core::tcp::endpoint>> first_hop_address(const core::ChainHop& hop) {
  if (auto ip = core::parse_ip_literal(hop.host)) co_return core::tcp::endpoint(*ip, hop.port);
  core::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(hop.host, std::to_string(hop.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint();
}

}  // namespace

std::expected<SharedConnector, EmbedError> outbound_from_toml(std::string_view text) {
  auto loaded = load_with_chain(text, "no upstreams configured", "upstream chain is empty");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto config = std::make_shared<const config::CompiledConfig>(std::move(loaded->config));
  return std::make_shared<const OutboundConnector>(server::build_hop_registry(nullptr), std::move(config), false);
}

std::expected<std::uint64_t, EmbedError> validate_outbound_config(std::string_view text) {
  auto loaded = load_with_chain(text, "no upstreams configured; cannot make outbound connections",
                                "upstream chain is empty; cannot make outbound connections");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->hops;
}

SharedConnector outbound_direct() {
  return std::make_shared<const OutboundConnector>(server::build_hop_registry(nullptr), nullptr, true);
}

SharedConnector outbound_from_hops(std::string id, core::UpstreamChain hops) {
  config::CompiledConfig config;
  config.process = config::default_process_config();
  config::CompiledUpstream upstream;
  upstream.id = std::move(id);
  upstream.chain = std::move(hops);
  config.upstreams.push_back(std::move(upstream));
  config.default_action = routing::RouteAction::direct();
  return std::make_shared<const OutboundConnector>(
      server::build_hop_registry(nullptr), std::make_shared<const config::CompiledConfig>(std::move(config)), false);
}

core::awaitable<std::expected<OutboundConnection, EmbedError>> connect_outbound_tcp(SharedConnector connector,
                                                                                    std::string host,
                                                                                    std::uint16_t port) {
  // The host is read as every listener reads a target, so the connector's
  // rules judge what is connected.
  auto read = core::target_addr_from_host_port(host, port);
  if (!read) co_return std::unexpected(EmbedError::runtime(read.error().message));
  core::TargetAddr target = std::move(*read);
  const core::ConnectOptions options = outbound_connect_options();

  if (connector->is_direct()) {
    auto stream = co_await core::connect_target(target, options);
    if (!stream) co_return std::unexpected(EmbedError::runtime(core::fmt_connect_error(stream.error())));
    co_return OutboundConnection{std::move(*stream), std::nullopt, std::nullopt, 0};
  }

  const auto& config = connector->compiled_config();
  if (!config || config->upstreams.empty()) {
    co_return std::unexpected(EmbedError::runtime("outbound runtime configuration is unavailable"));
  }
  const core::UpstreamChain& chain = config->upstreams.front().chain;
  std::optional<core::tcp::endpoint> peer;
  if (!chain.empty()) peer = co_await first_hop_address(chain.front());

  auto stream = co_await core::connect_chain(connector->hop_registry(), chain, target, options);
  if (!stream) co_return std::unexpected(EmbedError::runtime(core::fmt_chain_error(stream.error())));
  co_return OutboundConnection{std::move(*stream), std::nullopt, peer, chain.size()};
}

// ---------------------------------------------------------------------------

std::expected<std::shared_ptr<OutboundRuntime>, std::string> OutboundRuntime::create(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  std::shared_ptr<OutboundRuntime> rt(new OutboundRuntime());
  rt->work_.emplace(rt->context_.get_executor());
  try {
    for (unsigned i = 0; i < threads; ++i) {
      rt->threads_.emplace_back([ctx = &rt->context_] {
        ::pthread_setname_np(::pthread_self(), "corvane-outbnd");
        core::run_marked(*ctx);
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));  // the destructor joins those already running
  }
  return rt;
}

OutboundRuntime::~OutboundRuntime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // The context goes with this object, right after: wake-ups from other
  // threads stop here (and it is gone once its services are).
  life_->close();
}

asio::any_io_executor OutboundRuntime::new_strand() { return asio::make_strand(context_); }

std::expected<SharedRuntime, std::string> shared_outbound_runtime() {
  // Built once and kept for the life of the process: streams may be used
  // until the very end, so the run time is never destroyed.
  static std::once_flag once;
  static std::expected<SharedRuntime, std::string>* cell = nullptr;
  std::call_once(once, [] {
    auto built = OutboundRuntime::create();
    if (!built) built = std::unexpected("runtime setup failed: " + built.error());
    cell = new std::expected<SharedRuntime, std::string>(std::move(built));
  });
  return *cell;
}

}  // namespace corvane::embed
