#include "config/vocabulary.hpp"

#include <array>
#include <optional>
#include <utility>

namespace corvane::config {
namespace {

using core::ListenerProtocol;

struct ProtocolWord {
  std::string_view word;
  std::optional<ListenerProtocol> protocol;  // empty: refused with `refusal`
  std::string_view refusal;
};

constexpr std::array<ProtocolWord, 16> kProtocolWords{{
    {"http", ListenerProtocol::Http, {}},
    {"httponly", ListenerProtocol::Http, {}},
    {"socks4", ListenerProtocol::Socks4, {}},
    {"socks5", ListenerProtocol::Socks5, {}},
    {"shadowsocks", ListenerProtocol::Shadowsocks, {}},
    {"ssr", ListenerProtocol::Ssr, {}},
    {"trojan", ListenerProtocol::Trojan, {}},
    {"h2", ListenerProtocol::H2, {}},
    {"ws", ListenerProtocol::WebSocket, {}},
    {"wss", ListenerProtocol::WebSocket, {}},
    {"websocket", ListenerProtocol::WebSocket, {}},
    {"raw", ListenerProtocol::Raw, {}},
    {"tunnel", ListenerProtocol::Raw, {}},
    {"echo", ListenerProtocol::Echo, {}},
    // This build has no QUIC transport.
    {"h3", std::nullopt, "HTTP/3 requires the optional 'quic' feature"},
    {"quic", std::nullopt, "QUIC requires the optional 'quic' feature"},
}};

}  // namespace

std::expected<core::ListenerProtocol, std::string> lookup_protocol_word(std::string_view word) {
  for (const auto& w : kProtocolWords) {
    if (w.word != word) continue;
    if (w.protocol) return *w.protocol;
    return std::unexpected(std::string(w.refusal));
  }
  std::string message = "unknown protocol: ";
  message += word;
  return std::unexpected(std::move(message));
}

bool is_unbuilt_protocol_word(std::string_view word) {
  for (const auto& w : kProtocolWords) {
    if (w.word == word) return !w.protocol;
  }
  return false;
}

}  // namespace corvane::config
