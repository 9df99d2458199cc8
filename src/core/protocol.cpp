#include "core/protocol.hpp"

#include <array>

namespace corvane::core {

namespace {

struct KindNames {
  std::string_view variant;
  std::string_view lower;
  std::string_view uri_word;
};

constexpr std::array<KindNames, kProtocolKindCount> kKindNames{{
    {"Http", "http", "http"},
    {"HttpOnly", "httponly", "httponly"},
    {"Socks4", "socks4", "socks4"},
    {"Socks5", "socks5", "socks5"},
    {"Shadowsocks", "shadowsocks", "ss"},
    {"ShadowsocksR", "shadowsocksr", "ssr"},
    {"Trojan", "trojan", "trojan"},
    {"Http2", "http2", "h2"},
    {"Http3", "http3", "h3"},
    {"Quic", "quic", "quic"},
    {"WebSocket", "websocket", "ws"},
    {"Raw", "raw", "raw"},
    {"Ssh", "ssh", "ssh"},
    {"Unix", "unix", "unix"},
}};

struct WordKind {
  std::string_view word;
  ProtocolKind kind;
};

constexpr std::array<WordKind, 18> kWords{{
    {"http", ProtocolKind::Http},
    {"httponly", ProtocolKind::HttpOnly},
    {"socks4", ProtocolKind::Socks4},
    {"socks4a", ProtocolKind::Socks4},
    {"socks5", ProtocolKind::Socks5},
    {"ss", ProtocolKind::Shadowsocks},
    {"shadowsocks", ProtocolKind::Shadowsocks},
    {"ssr", ProtocolKind::ShadowsocksR},
    {"trojan", ProtocolKind::Trojan},
    {"h2", ProtocolKind::Http2},
    {"h3", ProtocolKind::Http3},
    {"quic", ProtocolKind::Quic},
    {"ws", ProtocolKind::WebSocket},
    {"wss", ProtocolKind::WebSocket},
    {"raw", ProtocolKind::Raw},
    {"tunnel", ProtocolKind::Raw},
    {"ssh", ProtocolKind::Ssh},
    {"unix", ProtocolKind::Unix},
}};

constexpr std::array<std::string_view, kListenerProtocolCount> kListenerNames{
    "http", "socks4", "socks5",    "shadowsocks", "ssr",  "trojan", "h2",
    "h3",   "quic",   "websocket", "raw",         "echo", "reverse"};

}  // namespace

std::string_view protocol_kind_name(ProtocolKind k) noexcept { return kKindNames[static_cast<std::size_t>(k)].variant; }
std::string_view protocol_kind_lower_name(ProtocolKind k) noexcept {
  return kKindNames[static_cast<std::size_t>(k)].lower;
}
std::string_view protocol_kind_uri_word(ProtocolKind k) noexcept {
  return kKindNames[static_cast<std::size_t>(k)].uri_word;
}

std::optional<ProtocolKind> protocol_from_word(std::string_view word) noexcept {
  for (const auto& w : kWords) {
    if (w.word == word) return w.kind;
  }
  return std::nullopt;
}

std::vector<ProtocolKind> strip_quic_protocols(std::span<const ProtocolKind> protocols) {
  std::vector<ProtocolKind> out;
  out.reserve(protocols.size());
  for (auto p : protocols) {
    if (p != ProtocolKind::Http3 && p != ProtocolKind::Quic) out.push_back(p);
  }
  return out;
}

std::string join_protocol_names(std::span<const ProtocolKind> protocols) {
  std::string out;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i) out += '+';
    out += protocol_kind_name(protocols[i]);
  }
  return out;
}

std::string_view fmt_listener_protocol(ListenerProtocol p) noexcept {
  return kListenerNames[static_cast<std::size_t>(p)];
}

std::string_view fmt_reject_reason(RejectReason r) noexcept {
  switch (r) {
    case RejectReason::UnsupportedProtocol: return "unsupported protocol";
    case RejectReason::AuthRequired: return "authentication required";
    case RejectReason::AccessDenied: return "access denied";
    case RejectReason::Blocked: return "target address blocked";
    case RejectReason::InternalError: return "internal error";
  }
  return "internal error";
}

std::string_view reject_reason_debug(RejectReason r) noexcept {
  switch (r) {
    case RejectReason::UnsupportedProtocol: return "UnsupportedProtocol";
    case RejectReason::AuthRequired: return "AuthRequired";
    case RejectReason::AccessDenied: return "AccessDenied";
    case RejectReason::Blocked: return "Blocked";
    case RejectReason::InternalError: return "InternalError";
  }
  return "InternalError";
}

}  // namespace corvane::core
