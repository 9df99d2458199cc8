#include "server/context.hpp"

#include "metrics/hub.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server {

void saturating_decrement(std::atomic<std::uint64_t>& count) noexcept {
  std::uint64_t v = count.load(std::memory_order_relaxed);
  while (v != 0 && !count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {}
}

core::awaitable<std::expected<UdpAssociationHandle, UdpRelayError>>
UnsupportedUdpAssociateFactory::start_udp_association(std::string, std::optional<core::tcp::endpoint>,
                                                      protocol::Identity, AssociationValue) {
  co_return std::unexpected(UdpRelayError{"UDP relay not supported"});
}

namespace {

class HubConnectionMetrics final : public ConnectionMetrics {
public:
  explicit HubConnectionMetrics(std::shared_ptr<metrics::MetricsHub> hub) : hub_(std::move(hub)) {}
  void record_connection_opened() override { hub_->record_connection_opened(); }
  void record_connection_completed(const ConnectionSummary& s) override {
    hub_->record_connection_completed(is_failure(s.outcome), s.bytes_upstream, s.bytes_downstream);
  }
  void record_connection_abandoned() override { hub_->record_connection_abandoned(); }
  void record_auth_failure() override { hub_->record_client_auth_failure(); }
  void record_route_decision(std::string_view rule, std::string_view action, std::string_view outcome) override {
    hub_->record_route_decision(rule, action, outcome);
  }
  void record_upstream_open(std::string_view protocol, std::string_view outcome) override {
    hub_->record_upstream_open(protocol, outcome);
  }
  void record_upstream_open_failure(std::string_view protocol, std::string_view reason) override {
    hub_->record_upstream_open_failure(protocol, reason);
  }

private:
  static bool is_failure(ConnectionOutcome o) noexcept {
    switch (o) {
      case ConnectionOutcome::ClientProtocolError:
      case ConnectionOutcome::AuthenticationFailed:
      case ConnectionOutcome::HandshakeTimedOut:
      case ConnectionOutcome::RouteFailed:
      case ConnectionOutcome::RelayFailed: return true;
      case ConnectionOutcome::Completed:
      case ConnectionOutcome::Cancelled: return false;
    }
    return false;
  }
  std::shared_ptr<metrics::MetricsHub> hub_;
};

}  // namespace

std::shared_ptr<ConnectionMetrics> hub_connection_metrics(std::shared_ptr<metrics::MetricsHub> hub) {
  return std::make_shared<HubConnectionMetrics>(std::move(hub));
}

protocol::InboundAuth ServeContext::inbound_auth() const {
  protocol::InboundAuth auth;
  auth.credentials = listener->credentials;
  if (auth.credentials) auth.reuse = listener->auth_reuse;
  auth.client_ip = client_ip();
  auth.log = &log;
  return auth;
}

}  // namespace corvane::server
