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

namespace corvane::config {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string method_list() {
  std::string out;
  for (auto m : kShadowsocksMethods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

bool is_shadowsocks_method(std::string_view name) noexcept {
  for (auto m : kShadowsocksMethods) {
    if (equal_ignoring_ascii_case(m, name)) return true;
  }
  return false;
}

std::string unknown_shadowsocks_method(std::string_view name) {
  std::string out = "unknown shadowsocks method '";
  out += name;
  out += "', must be one of: ";
  out += method_list();
  return out;
}

std::optional<std::string> shadowsocks_hop_problem(const core::ChainHop& hop, std::size_t n) {
  if (!hop.has(core::ProtocolKind::Shadowsocks)) return std::nullopt;
  const std::string at = "shadowsocks hop " + std::to_string(n);
  // The examples carry no "://": error texts are shown with the user
  // information of every URI in them masked, which would mask the example.
  if (!hop.credentials) {
    return at + " has no credentials: put the method and password before the host, as in method:password@host:port";
  }
  const std::string& method = hop.credentials->user;
  if (method.empty()) {
    // A password alone: most often the base64 user information of another
    // tool that did not decode to "method:password".
    return at +
           " has no method: put the method and password before the host, as in method:password@host:port or "
           "in the base64 form BASE64(method:password)@host:port, with one of: " +
           method_list();
  }
  if (!is_shadowsocks_method(method)) return unknown_shadowsocks_method(method) + " (" + at + ")";
  return std::nullopt;
}

}  // namespace corvane::config
