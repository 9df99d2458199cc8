#pragma once
// Errors of the WebSocket tunnel, with their fixed display texts.

#include "core/io_error.hpp"
#include "protocol/inbound_auth.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::protocol::websocket {

// The largest Binary message either side accepts.
inline constexpr std::size_t kWsMaxMessageSize = 8 * 1024 * 1024;

enum class WebSocketErrorKind : std::uint8_t { Handshake, Connect, Protocol, MessageTooLarge, Io };

struct WebSocketError {
  WebSocketErrorKind kind = WebSocketErrorKind::Protocol;
  std::string text;                 // Handshake, Connect, Protocol: the library's reason
  std::size_t size = 0;             // MessageTooLarge
  std::size_t max = 0;              // MessageTooLarge
  std::optional<core::IoError> io;  // Io
  // Handshake: the listener's login kept the client out (the user name
  // sent, if any; never the password).
  std::optional<AuthRejected> refused;

  static WebSocketError handshake(std::string t) { return {WebSocketErrorKind::Handshake, std::move(t), 0, 0, {}, {}}; }
  static WebSocketError connect(std::string t) { return {WebSocketErrorKind::Connect, std::move(t), 0, 0, {}, {}}; }
  static WebSocketError protocol(std::string t) { return {WebSocketErrorKind::Protocol, std::move(t), 0, 0, {}, {}}; }
  static WebSocketError too_large(std::size_t size, std::size_t max) {
    return {WebSocketErrorKind::MessageTooLarge, {}, size, max, {}, {}};
  }
};

// "WebSocket handshake failed: {}", "connection failed: {}", "protocol
// error: {}", "message too large: {size} > {max}", "IO error: {}".
std::string fmt_websocket_error(const WebSocketError& e);
// Variant name with its contents: Handshake("..."), MessageTooLarge { size: 9, max: 8 }.
std::string debug_websocket_error(const WebSocketError& e);
inline std::string display(const WebSocketError& e) { return fmt_websocket_error(e); }

// An I/O error of `kind` carrying `e` as its payload.
core::IoError to_io_error(core::IoErrorKind kind, WebSocketError e);
// The WebSocket error inside an I/O error, if it carries one.
const WebSocketError* websocket_error_of(const core::IoError& e) noexcept;

}  // namespace corvane::protocol::websocket
