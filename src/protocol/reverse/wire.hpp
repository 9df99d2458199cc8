#pragma once
// What both ends of a reverse tunnel share: the error type, the link states,
// the statistics records, the target resolver, the native control-line
// handshake, the credential helpers and the pair relay.
//
// Native wire: the client opens a TCP connection (TLS over it when
// configured), sends "user:password\n" when it has both, and reads one answer
// byte (0x00 refused, anything else accepted). After that the connection
// carries raw bytes only; one control connection carries one external
// client and is never reused.

#include "core/io_error.hpp"
#include "core/stream.hpp"
#include "core/worker_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::protocol::reverse {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class ReverseErrorKind : std::uint8_t {
  AuthFailed,
  AuthRequired,
  ConnectionClosed,
  BindNotAllowed,
  InvalidConfig,
  Tls,
  Io,
};

struct ReverseError {
  ReverseErrorKind kind = ReverseErrorKind::Io;
  std::string text;                   // InvalidConfig, Tls
  std::optional<tcp::endpoint> addr;  // BindNotAllowed
  std::optional<core::IoError> io;    // Io

  static ReverseError auth_failed() { return {ReverseErrorKind::AuthFailed, {}, {}, {}}; }
  static ReverseError connection_closed() { return {ReverseErrorKind::ConnectionClosed, {}, {}, {}}; }
  static ReverseError invalid_config(std::string t) { return {ReverseErrorKind::InvalidConfig, std::move(t), {}, {}}; }
  static ReverseError tls(std::string t) { return {ReverseErrorKind::Tls, std::move(t), {}, {}}; }
  static ReverseError from_io(core::IoError e) { return {ReverseErrorKind::Io, {}, {}, std::move(e)}; }
  static ReverseError bind_not_allowed(tcp::endpoint a) { return {ReverseErrorKind::BindNotAllowed, {}, a, {}}; }
};

std::string fmt_reverse_error(const ReverseError& e);

template <class T>
using ReverseResult = std::expected<T, ReverseError>;

enum class ReverseLinkState : std::uint8_t { Disconnected, Connecting, Authenticating, Ready, Draining, Closed };
std::string_view fmt_link_state(ReverseLinkState s) noexcept;

// Service-wide statistics of the native reverse tunnels.
struct ReverseStats {
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;  // at most 256 characters
  std::atomic<std::uint64_t> control_active{0};
  std::atomic<std::uint64_t> control_admitted{0};
  std::atomic<std::uint64_t> control_refused{0};
  std::atomic<std::uint64_t> session_failures{0};
  std::atomic<std::uint64_t> auth_failures{0};
  std::atomic<std::uint64_t> drains{0};
  std::atomic<std::uint64_t> drain_ms{0};
  std::atomic<std::uint64_t> relays_started{0};
  std::atomic<std::uint64_t> relays_finished{0};
  std::mutex state_ms_mutex;
  std::array<std::uint64_t, 6> state_ms{};
};

// Keeps the first 256 characters (never splitting a UTF-8 sequence).
void record_reverse_error(ReverseStats& stats, std::string_view text);
// Adds to the state's slot, saturating.
void record_reverse_timing(ReverseStats& stats, ReverseLinkState state, std::uint64_t ms);
// Lowers control_active by one, never below zero.
void lower_control_active(ReverseStats& stats) noexcept;
// Whole milliseconds since `since`.
std::uint64_t elapsed_ms(Clock::time_point since) noexcept;

// Live counters of one native reverse server, shown by the admin view.
struct ReverseServerCounters {
  std::atomic<std::uint64_t> active_control{0};
  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::uint64_t> pending_external{0};
  std::atomic<std::uint64_t> denied_bind{0};
  std::atomic<std::uint64_t> dropped_stream_limit{0};
  std::atomic<std::uint64_t> dropped_pending_limit{0};
};

struct ReverseTarget {
  std::string host;
  std::uint16_t port = 0;
};

// Where a reverse client connects each control link. Thread-safe.
class TargetResolver {
public:
  virtual ~TargetResolver() = default;
  // The target, or the reason for refusing.
  virtual std::expected<ReverseTarget, std::string> resolve() const = 0;
};

class DefaultTargetResolver final : public TargetResolver {
public:
  DefaultTargetResolver(std::optional<std::string> host, std::optional<std::uint16_t> port)
      : host_(std::move(host)), port_(port) {}
  std::expected<ReverseTarget, std::string> resolve() const override;

private:
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
};

struct Credentials {
  std::string user;
  std::string password;
};
// At the first ':'; without one the whole text is the user name.
Credentials split_credentials(std::string_view text);
std::string join_credentials(const std::optional<std::string>& user, const std::optional<std::string>& password);
// "", "****" or "user:****".
std::string redact_credentials(std::string_view text);
// Equal length and equal bytes, looking at every byte whatever differs.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Longest credential line the server reads.
inline constexpr std::size_t kMaxCredentialLine = 4096;

core::awaitable<ReverseResult<void>> send_credentials(core::ProxyStream& s, std::string_view user,
                                                      std::string_view password);
// One byte; end of stream is "early eof".
core::awaitable<ReverseResult<std::uint8_t>> read_auth_answer(core::ProxyStream& s);
core::awaitable<ReverseResult<void>> send_auth_accept(core::ProxyStream& s);
core::awaitable<ReverseResult<void>> send_auth_reject(core::ProxyStream& s);
// Up to the first LF (removed), at most 4096 bytes; invalid UTF-8 becomes
// U+FFFD. Nothing read at all is ConnectionClosed. Bytes after the LF are
// never read.
core::awaitable<ReverseResult<std::string>> read_credential_line(core::ProxyStream& s);
// The configured credentials against a received line.
bool credential_line_matches(std::string_view line, std::string_view user, std::string_view password) noexcept;

// Resolves the name and tries each address in turn.
core::awaitable<core::IoResult<core::BoxedStream>> connect_reverse_target(std::string host, std::uint16_t port);

// How a pair relay went.
struct PairOutcome {
  std::uint64_t a_to_b = 0;
  std::uint64_t b_to_a = 0;
  bool idle_cut = false;       // neither side sent anything for the idle limit
  bool b_ended_first = false;  // b's end of stream came before a's
};

// Relays both ways until both directions have ended. With an idle limit the
// pair is cut once neither side has sent anything for that long. Never
// fails.
core::awaitable<PairOutcome> relay_pair(core::ProxyStream& a, core::ProxyStream& b,
                                        std::optional<std::chrono::milliseconds> idle_limit);

// The connection worker a reverse connection lives on, from its first byte
// to its relay's end, and its count there while it lives.
struct WorkerPlace {
  boost::asio::any_io_executor executor;
  core::IoWorkerPool::Served counted;
};
// Picks a WorkerPlace; empty: the caller's own executor, counted nowhere.
using WorkerPicker = std::function<WorkerPlace()>;

// The same descriptor registered with `ex`, for a socket accepted elsewhere
// that must run where its partner lives; none (and the socket closed) when
// it cannot be moved. `s` must have nothing in flight.
std::optional<tcp::socket> move_socket(tcp::socket& s, const boost::asio::any_io_executor& ex);

// `ms` as an idle limit: none for 0.
inline std::optional<std::chrono::milliseconds> idle_limit_of(std::uint64_t ms) {
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ULL << 40)));
}

}  // namespace corvane::protocol::reverse
