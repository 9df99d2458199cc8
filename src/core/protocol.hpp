#pragma once
// Protocol vocabulary: hop protocols, listener protocols and reject reasons.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// Protocol of one upstream hop. Order is fixed: it is the registry order and
// the order of the admin views.
enum class ProtocolKind : std::uint8_t {
  Http,
  HttpOnly,
  Socks4,
  Socks5,
  Shadowsocks,
  ShadowsocksR,
  Trojan,
  Http2,
  Http3,
  Quic,
  WebSocket,
  Raw,
  Ssh,
  Unix,
};
inline constexpr std::size_t kProtocolKindCount = 14;

// Variant name ("Socks5"), as joined by join_protocol_names.
std::string_view protocol_kind_name(ProtocolKind k) noexcept;
// Lower-cased variant name ("socks5", "shadowsocksr"), as the admin views list.
std::string_view protocol_kind_lower_name(ProtocolKind k) noexcept;
// Canonical URI word ("socks5", "ss", "h2", "ws"), as written in proxy URIs.
std::string_view protocol_kind_uri_word(ProtocolKind k) noexcept;
// Exact, case-sensitive URI words: http, httponly, socks4, socks4a, socks5,
// ss, shadowsocks, ssr, trojan, h2, h3, quic, ws, wss, raw, tunnel, ssh, unix.
std::optional<ProtocolKind> protocol_from_word(std::string_view word) noexcept;

// The list without Http3 and Quic entries, order kept.
std::vector<ProtocolKind> strip_quic_protocols(std::span<const ProtocolKind> protocols);
// Variant names joined by "+" ("Http+Socks5").
std::string join_protocol_names(std::span<const ProtocolKind> protocols);

// Protocol a listener accepts; the numeric values are part of the routing
// snapshot's layout.
enum class ListenerProtocol : std::uint8_t {
  Http = 0,
  Socks4 = 1,
  Socks5 = 2,
  Shadowsocks = 3,
  Ssr = 4,
  Trojan = 5,
  H2 = 6,
  H3 = 7,
  Quic = 8,
  WebSocket = 9,
  Raw = 10,
  Echo = 11,
  Reverse = 12,
};
inline constexpr std::size_t kListenerProtocolCount = 13;

// "http", "socks4", ..., "reverse".
std::string_view fmt_listener_protocol(ListenerProtocol p) noexcept;

enum class RejectReason : std::uint8_t {
  UnsupportedProtocol,
  AuthRequired,
  AccessDenied,
  Blocked,
  InternalError,
};

// "unsupported protocol", "authentication required", "access denied",
// "target address blocked", "internal error".
std::string_view fmt_reject_reason(RejectReason r) noexcept;
// Variant name ("Blocked").
std::string_view reject_reason_debug(RejectReason r) noexcept;

}  // namespace corvane::core
