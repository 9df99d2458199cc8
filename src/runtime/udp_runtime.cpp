#include "runtime/udp_runtime.hpp"

#include "metrics/stats.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "log/log.hpp"
#include "protocol/socks/socks5_udp.hpp"
#include "udp/batch.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace corvane::runtime {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

void close_association(const UdpRegistryEntry& entry) {
  if (entry.association->active.exchange(false)) entry.token.cancel();
}

// ---- registry -----------------------------------------------------------------

std::expected<UdpRegistryEntry, server::UdpRelayError> UdpRegistry::admit(
    std::string listener, std::optional<core::tcp::endpoint> control_peer, protocol::Identity identity,
    server::AssociationValue value, std::uint64_t listener_limit) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= global_limit_)
    return std::unexpected(server::UdpRelayError{std::string(kAssociationLimitExceeded)});
  std::uint64_t of_listener = 0;
  for (const auto& [id, e] : entries_) of_listener += e.association->listener == listener;
  if (of_listener >= std::min(listener_limit, per_listener_limit_))
    return std::unexpected(server::UdpRelayError{std::string(kPerListenerLimitExceeded)});
  auto association = std::make_shared<UdpAssociation>();
  association->identity = std::move(identity);
  association->listener = std::move(listener);
  association->control_peer = control_peer;
  association->id = next_id_.fetch_add(1);
  association->connection_value = std::move(value);
  UdpRegistryEntry entry{association, core::CancellationToken()};
  entries_.emplace(association->id, entry);
  return entry;
}

void UdpRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t UdpRegistry::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t UdpRegistry::count_for_listener(std::string_view listener) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
    return kv.second.association && kv.second.association->listener == listener;
  }));
}

void UdpRegistry::close_all() {
  std::map<std::uint64_t, UdpRegistryEntry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  for (const auto& [id, e] : taken) close_association(e);
}

// ---- relay address ------------------------------------------------------------

namespace {

bool is_loopback(const core::IpAddr& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
}

}  // namespace

std::optional<udp::endpoint> advertised_relay_address(const udp::endpoint& relay,
                                                      const std::optional<core::IpAddr>& advertise,
                                                      const std::optional<core::tcp::endpoint>& control_peer) {
  const bool client_on_loopback = control_peer && is_loopback(control_peer->address());
  std::optional<udp::endpoint> told;
  if (advertise) {
    told = udp::endpoint(*advertise, relay.port());
  } else if (!relay.address().is_unspecified()) {
    told = relay;
  } else if (client_on_loopback) {
    told = relay.address().is_v4() ? udp::endpoint(asio::ip::address_v4::loopback(), relay.port())
                                   : udp::endpoint(asio::ip::address_v6::loopback(), relay.port());
  }
  // A loopback address is of no use to a client elsewhere.
  if (told && is_loopback(told->address()) && !client_on_loopback) return std::nullopt;
  return told;
}

// ---- the association task -------------------------------------------------------

namespace {

core::IpAddr unmapped(const core::IpAddr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool same_client_ip(const core::IpAddr& control, const core::IpAddr& source) {
  return unmapped(control) == unmapped(source);
}

}  // namespace

namespace {

constexpr std::string_view kRelayTarget = "corvane_udp::relay";
constexpr std::string_view kRuntimeTarget = "corvane_runtime::supervisor::udp_runtime";
constexpr std::size_t kResponseQueue = 256;
constexpr int kSocketBuffer = 1 << 20;

using Stats = metrics::UdpRelayStats;

struct UdpResponse {
  core::TargetAddr target;
  std::vector<std::uint8_t> payload;
};
using ResponseChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, UdpResponse)>;

std::atomic<std::uint64_t>& stat(Stats& s, metrics::UdpStat which) { return metrics::udp_stat(s, which); }

std::string assoc_field(std::uint64_t id) { return fmt::format("UdpAssociationId({})", id); }

// A timer period: a zero timeout cannot serve as one, and one beyond a
// century would overflow the timer's deadline.
std::chrono::nanoseconds period_of(const config::Duration& d) {
  constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 100);
  const auto p = to_nanos(d);
  if (p <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(1);
  return std::min(p, longest);
}

// How a loop of the association ended: without error, or with one.
struct LoopEnd {
  std::optional<core::IoError> error;
};

// Takes the association out of the registry if its task is dropped before
// it ran its ending (the run time stopped).
class RegistryGuard {
public:
  RegistryGuard(std::shared_ptr<UdpRegistry> registry, UdpRegistryEntry entry, std::shared_ptr<Stats> stats)
      : registry_(std::move(registry)), entry_(std::move(entry)), stats_(std::move(stats)) {}
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
  ~RegistryGuard() {
    if (!armed_) return;
    server::saturating_decrement(stat(*stats_, metrics::UdpStat::associations_active));
    close_association(entry_);
    registry_->remove(entry_.association->id);
    registry_->count_ended();
  }
  void disarm() noexcept { armed_ = false; }

private:
  std::shared_ptr<UdpRegistry> registry_;
  UdpRegistryEntry entry_;
  std::shared_ptr<Stats> stats_;
  bool armed_ = true;
};

struct AssociationTask {
  udp::socket socket;
  UdpRegistryEntry entry;
  std::shared_ptr<UdpRegistry> registry;
  std::shared_ptr<Stats> stats;
  config::CompiledUdpListener settings;
  std::unique_ptr<UdpDatagramSession> session;
  std::shared_ptr<ResponseChannel> responses;
};

// One client datagram of `n` bytes in `buffer`.
asio::awaitable<void> handle_received(AssociationTask& t, std::span<const std::uint8_t> datagram,
                                      const udp::endpoint& source) {
  auto& a = *t.entry.association;
  // Only the client that asked for the association may use it.
  if (a.control_peer && !same_client_ip(a.control_peer->address(), source.address())) {
    CORVANE_EVENT(log::Level::Trace, kRelayTarget,
                  fmt::format("rejecting packet from unpinned client: {}", kClientAddressMismatch),
                  log::field("association_id", assoc_field(a.id)),
                  log::field("client_addr", core::fmt_endpoint(source)));
    stat(*t.stats, metrics::UdpStat::dropped_packets).fetch_add(1);
    co_return;
  }
  if (t.settings.client_pin) {
    if (!a.check_client_pin(source)) {
      CORVANE_EVENT(log::Level::Trace, kRelayTarget,
                    fmt::format("rejecting packet from unpinned client: {}", kClientAddressMismatch),
                    log::field("association_id", assoc_field(a.id)),
                    log::field("client_addr", core::fmt_endpoint(source)));
      stat(*t.stats, metrics::UdpStat::dropped_packets).fetch_add(1);
      co_return;
    }
  } else {
    a.set_client_if_unset(source);
  }
  a.touch();
  auto handled = co_await t.session->handle_client_datagram(datagram, source);
  if (!handled)
    CORVANE_EVENT(log::Level::Trace, kRelayTarget, fmt::format("datagram handling error: {}", handled.error().text),
                  log::field("association_id", assoc_field(a.id)));
}

asio::awaitable<LoopEnd> receive_loop(AssociationTask& t) {
  // One byte more than any datagram may be long, so that an oversized one
  // arrives whole and is dropped rather than cut down and forwarded.
  std::vector<std::uint8_t> buffer(protocol::socks::kMaxUdpDatagram + 1);
  boost::system::error_code ec;
  t.socket.non_blocking(true, ec);
  corvane::udp::BatchCopy batch;
  for (;;) {
    udp::endpoint source;
    auto [rec, n] =
        co_await t.socket.async_receive_from(asio::buffer(buffer), source, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return LoopEnd{core::IoError::from_error_code(rec)};
    co_await handle_received(t, std::span<const std::uint8_t>(buffer.data(), n), source);
    co_await t.session->flush();
    // What else has arrived is read in batches: a busy association skips a
    // trip through the reactor and a system call per datagram.
    for (;;) {
      auto got = batch.receive(t.socket.native_handle(), buffer.size());
      if (!got) co_return LoopEnd{core::IoError::from_error_code(got.error())};
      for (std::size_t i = 0; i < *got; ++i) co_await handle_received(t, batch.datagram(i), batch.source(i));
      co_await t.session->flush();
      if (*got < corvane::udp::kReceiveBatch) break;
    }
  }
}

// What one response_loop round takes off the queue at most, and sends
// with one system call.
constexpr std::size_t kResponseBatch = 32;

asio::awaitable<LoopEnd> response_loop(AssociationTask& t) {
  auto& a = *t.entry.association;
  std::vector<UdpResponse> batch;
  batch.reserve(kResponseBatch);
  std::vector<std::vector<std::uint8_t>> out(kResponseBatch);
  corvane::udp::SendBatch send;
  auto send_failed = [&](const boost::system::error_code& ec, const udp::endpoint& client) {
    CORVANE_EVENT(log::Level::Debug, kRelayTarget, "failed to send UDP response",
                  log::field("error", core::IoError::from_error_code(ec).message()),
                  log::field("client", core::fmt_endpoint(client)));
    stat(*t.stats, metrics::UdpStat::dropped_send_errors).fetch_add(1);
    stat(*t.stats, metrics::UdpStat::dropped_packets).fetch_add(1);
  };
  for (;;) {
    batch.clear();
    {
      auto [ec, first] = co_await t.responses->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return LoopEnd{};
      batch.push_back(std::move(first));
    }
    // What else is waiting is taken without a suspension.
    while (batch.size() < kResponseBatch &&
           t.responses->try_receive([&](boost::system::error_code ec, UdpResponse next) {
             if (!ec) batch.push_back(std::move(next));
           })) {}
    const auto client = a.client();
    if (!client) continue;
    std::size_t ready = 0;
    send.clear();
    for (auto& response : batch) {
      const auto address = protocol::socks::to_socks5_addr(response.target);
      if (auto encoded = protocol::socks::encode_socks5_udp_header(address, response.payload, out[ready]); !encoded) {
        CORVANE_EVENT(log::Level::Debug, kRelayTarget, "failed to encode UDP response",
                      log::field("error", protocol::socks::fmt_socks5_udp_error(encoded.error())));
        stat(*t.stats, metrics::UdpStat::dropped_encode_errors).fetch_add(1);
        stat(*t.stats, metrics::UdpStat::dropped_packets).fetch_add(1);
        continue;
      }
      send.add(out[ready++]);
    }
    // As few system calls as the kernel allows for the whole batch; a
    // datagram the kernel refuses is counted and skipped, and a full socket
    // is waited for.
    for (std::size_t done = 0; done < send.size();) {
      const auto r = send.send(t.socket.native_handle(), done, &*client);
      for (std::size_t i = 0; i < r.sent; ++i) {
        stat(*t.stats, metrics::UdpStat::packets_down).fetch_add(1);
        stat(*t.stats, metrics::UdpStat::bytes_down).fetch_add(send.datagram(done + i).size());
      }
      done += r.sent;
      if (r.error == asio::error::would_block) {
        auto [wec] = co_await t.socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (!wec) continue;
        send_failed(wec, *client);
        ++done;
        continue;
      }
      for (std::size_t i = 0; i < r.failed; ++i) send_failed(r.error, *client);
      done += r.failed;
    }
  }
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  // Cancellation (the association ended) throws out of the loop.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Only accepted client datagrams count as activity.
asio::awaitable<LoopEnd> idle_loop(AssociationTask& t) {
  const auto timeout = period_of(t.settings.idle_timeout);
  for (;;) {
    if (Clock::now() - t.entry.association->last_activity() >= timeout) {
      CORVANE_EVENT(log::Level::Debug, kRelayTarget, "UDP association idle timeout",
                    log::field("association_id", assoc_field(t.entry.association->id)));
      stat(*t.stats, metrics::UdpStat::association_timeouts).fetch_add(1);
      co_return LoopEnd{};
    }
    co_await sleep_for(timeout);
  }
}

asio::awaitable<LoopEnd> sweep_loop(AssociationTask& t) {
  const auto period = period_of(t.settings.target_idle_timeout);
  for (;;) {
    t.session->sweep_idle_flows(Clock::now());
    co_await sleep_for(period);
  }
}

asio::awaitable<LoopEnd> until_cancelled(core::CancellationToken token) {
  co_await token.cancelled();
  co_return LoopEnd{};
}

asio::awaitable<void> run_udp_association(AssociationTask t) {
  RegistryGuard guard(t.registry, t.entry, t.stats);
  stat(*t.stats, metrics::UdpStat::associations_active).fetch_add(1);
  stat(*t.stats, metrics::UdpStat::associations_total).fetch_add(1);

  auto ended =
      co_await (receive_loop(t) || response_loop(t) || idle_loop(t) || sweep_loop(t) || until_cancelled(t.entry.token));
  const LoopEnd end = std::visit([](auto& e) { return e; }, ended);

  server::saturating_decrement(stat(*t.stats, metrics::UdpStat::associations_active));
  t.session->close_all_flows();
  t.responses->close();
  close_association(t.entry);
  guard.disarm();
  t.registry->remove(t.entry.association->id);
  t.registry->count_ended();
  if (end.error) {
    stat(*t.stats, metrics::UdpStat::association_failures).fetch_add(1);
    CORVANE_EVENT(log::Level::Warn, kRuntimeTarget, "UDP relay ended with error",
                  log::field("error", "IO error: " + end.error->message()),
                  log::field("association_id", assoc_field(t.entry.association->id)));
  }
}

server::UdpRelayError io_relay_error(const boost::system::error_code& ec) {
  return server::UdpRelayError{"IO error: " + core::IoError::from_error_code(ec).message()};
}

}  // namespace

core::awaitable<std::expected<server::UdpAssociationHandle, server::UdpRelayError>>
RuntimeUdpAssociateFactory::start_udp_association(std::string listener, std::optional<core::tcp::endpoint> peer,
                                                  protocol::Identity identity, server::AssociationValue value) {
  using Result = std::expected<server::UdpAssociationHandle, server::UdpRelayError>;
  if (!is_udp_enabled()) co_return std::unexpected(server::UdpRelayError{std::string(kRelayUnavailable)});
  (void)listener;  // the factory's own listener name is authoritative
  auto entry = registry_->admit(listener_, peer, std::move(identity), std::move(value), settings_.max_associations);
  if (!entry) co_return std::unexpected(entry.error());
  const auto id = entry->association->id;
  auto fail = [&](server::UdpRelayError e) -> Result {
    registry_->remove(id);
    return std::unexpected(std::move(e));
  };

  // The association runs on a strand of its own: its loops share the socket
  // and the session.
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(settings_.bind.protocol(), ec);
  if (!ec) socket.bind(settings_.bind, ec);
  if (ec) co_return fail(io_relay_error(ec));
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return fail(io_relay_error(ec));
  // Room for a burst of full windows; the kernel caps what it grants.
  socket.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ec);
  const auto advertised = advertised_relay_address(local, settings_.advertise, peer);
  if (!advertised)
    co_return fail(server::UdpRelayError{std::string(local.address().is_unspecified() && !settings_.advertise
                                                         ? kAdvertiseRequired
                                                         : kLoopbackRelayForRemoteClient)});

  auto responses = std::make_shared<ResponseChannel>(ex, kResponseQueue);
  UdpSessionContext context;
  context.association = entry->association;
  context.settings = settings_;
  context.resolver = resolver_;
  context.stats = stats_;
  context.token = entry->token;
  context.tasks = tracker_;
  context.respond = [weak = std::weak_ptr<ResponseChannel>(responses)](core::TargetAddr target,
                                                                       std::vector<std::uint8_t> payload) {
    auto channel = weak.lock();
    if (!channel || !channel->is_open()) return UdpRespondResult::Closed;
    UdpResponse response{std::move(target), std::move(payload)};
    if (channel->try_send(boost::system::error_code{}, std::move(response))) return UdpRespondResult::Sent;
    return channel->is_open() ? UdpRespondResult::Full : UdpRespondResult::Closed;
  };
  auto session = relay_->start_session(std::move(context));
  if (!session) co_return fail(server::UdpRelayError{std::string(kRelayUnavailable)});

  AssociationTask task{std::move(socket), *entry, registry_, stats_, settings_, std::move(session), responses};
  tracker_.spawn(ex, run_udp_association(std::move(task)));

  server::UdpAssociationHandle handle;
  handle.relay_addr = core::tcp::endpoint(advertised->address(), advertised->port());
  handle.id = id;
  handle.token = entry->token;
  co_return handle;
}

}  // namespace corvane::runtime
