#pragma once
// Single outbound TCP streams through an upstream chain, without any
// listener, router or supervisor: the connector, its constructors, the
// connect, and the process-wide run time that drives such streams.

#include "config/compiled.hpp"
#include "core/context_life.hpp"
#include "core/hop.hpp"
#include "core/stream.hpp"
#include "embed/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::embed {

// Never changed after construction, so any number of connects may read one
// connector at once. Only the first upstream's chain is ever used.
class OutboundConnector {
public:
  OutboundConnector(core::HopRegistry registry, std::shared_ptr<const config::CompiledConfig> config, bool is_direct)
      : hop_registry_(std::move(registry)), compiled_config_(std::move(config)), is_direct_(is_direct) {}

  const core::HopRegistry& hop_registry() const noexcept { return hop_registry_; }
  const std::shared_ptr<const config::CompiledConfig>& compiled_config() const noexcept { return compiled_config_; }
  bool is_direct() const noexcept { return is_direct_; }
  // The configuration's upstreams; 0 for the direct connector.
  std::uint64_t upstream_count() const noexcept { return compiled_config_ ? compiled_config_->upstreams.size() : 0; }

private:
  core::HopRegistry hop_registry_;
  std::shared_ptr<const config::CompiledConfig> compiled_config_;
  bool is_direct_ = false;
};

using SharedConnector = std::shared_ptr<const OutboundConnector>;

// Loads the text as a service configuration would be loaded; refuses one
// without upstreams ("no upstreams configured") or whose first upstream has
// no hop ("upstream chain is empty"). No network, no thread.
std::expected<SharedConnector, EmbedError> outbound_from_toml(std::string_view text);

// The hop count of the first upstream's chain, with the longer refusal
// texts ("...; cannot make outbound connections"). Builds no connector.
std::expected<std::uint64_t, EmbedError> validate_outbound_config(std::string_view text);

// A connector over a chain in kestal URI syntax (one URI or several joined
// by "__"), converted into native hops: the single upstream
// "kestal-upstream-0", or the direct connector for a lone "direct" URI.
// Messages quote the chain only with its credentials masked.
std::expected<SharedConnector, EmbedError> outbound_from_kestal_uri(std::string_view text);

// The connector that connects straight to the target: no configuration,
// hop count 0.
SharedConnector outbound_direct();

// A connector over hops built in memory, with the single upstream `id`:
// default process settings, direct default route, nothing else. The hops
// are used as given; nothing validates or compiles them.
SharedConnector outbound_from_hops(std::string id, core::UpstreamChain hops);

struct OutboundConnection {
  core::BoxedStream connected_stream;
  std::optional<core::tcp::endpoint> local_addr;  // never set
  std::optional<core::tcp::endpoint> peer_addr;   // the first hop's endpoint
  std::uint64_t hop_count = 0;
};

// One stream to host:port through the connector's first upstream (or
// straight there for the direct connector). Every failure is `Runtime` with
// the chain connector's or the connect's text. No time limit of its own;
// destroying the operation closes whatever it had opened. A host name that
// resolves to a reserved or private address is refused; a literal address
// is not checked.
core::awaitable<std::expected<OutboundConnection, EmbedError>> connect_outbound_tcp(SharedConnector connector,
                                                                                    std::string host,
                                                                                    std::uint16_t port);

// `op` bounded by `timeout`: when the timer fires first the operation is
// abandoned (destroyed, closing what it opened) and the result is empty.
// Without a timeout the operation runs to its end.
template <class T>
core::awaitable<std::optional<T>> with_deadline(core::awaitable<T> op, std::optional<std::chrono::nanoseconds> timeout);

// `Runtime` "connection timed out": the caller's time limit passed first.
inline EmbedError connect_timed_out() { return EmbedError::runtime("connection timed out"); }

// A multi-threaded run time for outbound streams: one io_context driven by
// worker threads, kept busy by a work guard until destroyed.
class OutboundRuntime {
public:
  // `threads` 0: one per hardware thread (at least 2).
  static std::expected<std::shared_ptr<OutboundRuntime>, std::string> create(unsigned threads = 0);
  ~OutboundRuntime();
  OutboundRuntime(const OutboundRuntime&) = delete;
  OutboundRuntime& operator=(const OutboundRuntime&) = delete;

  boost::asio::io_context& context() noexcept { return context_; }
  // A new strand: one stream's operations run on one, one after another.
  boost::asio::any_io_executor new_strand();

  // Runs `op` on `executor` and blocks the calling thread until it ends. The
  // caller must not be one of the run time's threads. An exception thrown
  // inside comes out here.
  template <class T>
  T block_on(const boost::asio::any_io_executor& executor, core::awaitable<T> op) {
    std::promise<T> done;
    std::future<T> result = done.get_future();
    // Not left behind: the caller waits below until `settle` has set the
    // result, after which the task ends without another suspension.
    boost::asio::co_spawn(executor, settle(std::move(op), done), boost::asio::detached);
    return result.get();
  }

private:
  OutboundRuntime() = default;

  template <class T>
  static core::awaitable<void> settle(core::awaitable<T> op, std::promise<T>& done) {
    try {
      done.set_value(co_await std::move(op));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }

  boost::asio::io_context context_;
  const std::shared_ptr<core::ContextLife> life_ = core::ContextLife::of(context_);
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

using SharedRuntime = std::shared_ptr<OutboundRuntime>;

// The process-wide run time of outbound streams, built by the first call and
// never shut down; a failed build is remembered as "runtime setup failed:
// {error}" and returned to every later call.
std::expected<SharedRuntime, std::string> shared_outbound_runtime();

// ---------------------------------------------------------------------------

template <class T>
core::awaitable<std::optional<T>> with_deadline(core::awaitable<T> op,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!timeout) co_return co_await std::move(op);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout));
  auto raced = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace corvane::embed
