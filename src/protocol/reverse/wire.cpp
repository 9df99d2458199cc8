#include "protocol/reverse/wire.hpp"

// GCC 12 misreads the coroutine frame's sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/relay.hpp"
#include "core/target_addr.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include <unistd.h>

namespace corvane::protocol::reverse {

namespace asio = boost::asio;

std::string fmt_reverse_error(const ReverseError& e) {
  switch (e.kind) {
    case ReverseErrorKind::AuthFailed: return "authentication failed";
    case ReverseErrorKind::AuthRequired: return "authentication required";
    case ReverseErrorKind::ConnectionClosed: return "connection closed";
    case ReverseErrorKind::BindNotAllowed:
      return fmt::format("bind address {} is not in the allow_bind allowlist",
                         e.addr ? core::fmt_endpoint(*e.addr) : std::string());
    case ReverseErrorKind::InvalidConfig: return "invalid configuration: " + e.text;
    case ReverseErrorKind::Tls: return "tls error: " + e.text;
    case ReverseErrorKind::Io: return "IO error: " + (e.io ? e.io->message() : std::string());
  }
  return {};
}

std::string_view fmt_link_state(ReverseLinkState s) noexcept {
  switch (s) {
    case ReverseLinkState::Disconnected: return "Disconnected";
    case ReverseLinkState::Connecting: return "Connecting";
    case ReverseLinkState::Authenticating: return "Authenticating";
    case ReverseLinkState::Ready: return "Ready";
    case ReverseLinkState::Draining: return "Draining";
    case ReverseLinkState::Closed: return "Closed";
  }
  return "Closed";
}

void record_reverse_error(ReverseStats& stats, std::string_view text) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < 256) {
    i += core::utf8_step(text, i).len;
    ++chars;
  }
  std::lock_guard lock(stats.last_error_mutex);
  stats.last_error = std::string(text.substr(0, std::min(i, text.size())));
}

void record_reverse_timing(ReverseStats& stats, ReverseLinkState state, std::uint64_t ms) {
  std::lock_guard lock(stats.state_ms_mutex);
  auto& slot = stats.state_ms[static_cast<std::size_t>(state)];
  slot = ms > std::numeric_limits<std::uint64_t>::max() - slot ? std::numeric_limits<std::uint64_t>::max() : slot + ms;
}

void lower_control_active(ReverseStats& stats) noexcept {
  std::uint64_t v = stats.control_active.load();
  while (v > 0 && !stats.control_active.compare_exchange_weak(v, v - 1)) {}
}

std::uint64_t elapsed_ms(Clock::time_point since) noexcept {
  const auto d = Clock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::expected<ReverseTarget, std::string> DefaultTargetResolver::resolve() const {
  if (host_ && port_) return ReverseTarget{*host_, *port_};
  return std::unexpected(std::string("no default target configured"));
}

Credentials split_credentials(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string join_credentials(const std::optional<std::string>& user, const std::optional<std::string>& password) {
  if (user && password) return *user + ":" + *password;
  if (user) return *user;
  if (password) return *password;
  return {};
}

std::string redact_credentials(std::string_view text) {
  if (text.empty()) return {};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return "****";
  return std::string(text.substr(0, colon)) + ":****";
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

bool credential_line_matches(std::string_view line, std::string_view user, std::string_view password) noexcept {
  const auto colon = line.find(':');
  const std::string_view got_user = colon == std::string_view::npos ? line : line.substr(0, colon);
  const std::string_view got_password = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // Both comparisons always run.
  const bool user_ok = constant_time_equal(got_user, user);
  const bool password_ok = constant_time_equal(got_password, password);
  return user_ok & password_ok;
}

namespace {

core::awaitable<ReverseResult<void>> write_fully(core::ProxyStream& s, core::ConstByteSpan bytes) {
  auto w = co_await core::write_all(s, bytes);
  if (!w) co_return std::unexpected(ReverseError::from_io(std::move(w.error())));
  co_return ReverseResult<void>{};
}

}  // namespace

core::awaitable<ReverseResult<void>> send_credentials(core::ProxyStream& s, std::string_view user,
                                                      std::string_view password) {
  std::string line;
  line.reserve(user.size() + password.size() + 2);
  line.append(user).append(":").append(password).append("\n");
  auto w = co_await write_fully(s, core::as_bytes(line));
  if (!w) co_return w;
  auto f = co_await s.flush();
  if (!f) co_return std::unexpected(ReverseError::from_io(std::move(f.error())));
  co_return ReverseResult<void>{};
}

core::awaitable<ReverseResult<std::uint8_t>> read_auth_answer(core::ProxyStream& s) {
  std::byte b{};
  auto r = co_await core::read_exact(s, core::ByteSpan(&b, 1));
  if (!r) co_return std::unexpected(ReverseError::from_io(std::move(r.error())));
  co_return static_cast<std::uint8_t>(b);
}

core::awaitable<ReverseResult<void>> send_auth_accept(core::ProxyStream& s) {
  const std::byte b{0x01};
  co_return co_await write_fully(s, core::ConstByteSpan(&b, 1));
}

core::awaitable<ReverseResult<void>> send_auth_reject(core::ProxyStream& s) {
  const std::byte b{0x00};
  co_return co_await write_fully(s, core::ConstByteSpan(&b, 1));
}

core::awaitable<ReverseResult<std::string>> read_credential_line(core::ProxyStream& s) {
  // One byte at a time: whatever follows the LF is the relay's, not ours.
  std::string line;
  while (line.size() < kMaxCredentialLine) {
    std::byte b{};
    auto r = co_await s.read_some(core::ByteSpan(&b, 1));
    if (!r) co_return std::unexpected(ReverseError::from_io(std::move(r.error())));
    if (*r == 0) {
      if (line.empty()) co_return std::unexpected(ReverseError::connection_closed());
      break;
    }
    if (b == std::byte{'\n'}) {
      line.push_back('\n');
      break;
    }
    line.push_back(static_cast<char>(b));
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  co_return core::utf8_lossy(line);
}

core::awaitable<core::IoResult<core::BoxedStream>> connect_reverse_target(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(core::IoError::from_error_code(rec));
  std::optional<core::IoError> last;
  for (const auto& entry : results) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return core::BoxedStream(std::make_unique<core::TcpStream>(std::move(socket)));
    }
    last = core::IoError::from_error_code(ec);
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return core::io_fail(core::IoErrorKind::Other, "could not resolve to any address");
}

core::awaitable<PairOutcome> relay_pair(core::ProxyStream& a, core::ProxyStream& b,
                                        std::optional<std::chrono::milliseconds> idle_limit) {
  core::RelaySettings settings;
  settings.remaining_direction_idle.reset();  // the pair limit covers a half-closed pair too
  settings.pair_idle = idle_limit;
  auto r = co_await core::relay_bidirectional(a, b, settings);
  PairOutcome out;
  out.a_to_b = r.bytes_upstream;
  out.b_to_a = r.bytes_downstream;
  out.idle_cut = r.reason == core::RelayCloseReason::Error && r.error && r.error->kind() == core::IoErrorKind::TimedOut;
  out.b_ended_first = r.reason == core::RelayCloseReason::ServerClosed;
  co_return out;
}

std::optional<tcp::socket> move_socket(tcp::socket& s, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto protocol = s.local_endpoint(ec).protocol();
  if (ec) {
    s.close(ec);
    return std::nullopt;
  }
  const int fd = s.release(ec);
  if (ec) {
    s.close(ec);
    return std::nullopt;
  }
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

}  // namespace corvane::protocol::reverse
