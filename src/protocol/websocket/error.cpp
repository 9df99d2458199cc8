#include "protocol/websocket/error.hpp"

#include <fmt/format.h>

namespace corvane::protocol::websocket {

namespace {

class WebSocketIoPayload final : public core::IoErrorPayload {
public:
  explicit WebSocketIoPayload(WebSocketError e) : error_(std::move(e)) {}
  std::string text() const override { return fmt_websocket_error(error_); }
  const WebSocketError& error() const noexcept { return error_; }

private:
  WebSocketError error_;
};

}  // namespace

std::string fmt_websocket_error(const WebSocketError& e) {
  switch (e.kind) {
    case WebSocketErrorKind::Handshake: return fmt::format("WebSocket handshake failed: {}", e.text);
    case WebSocketErrorKind::Connect: return fmt::format("connection failed: {}", e.text);
    case WebSocketErrorKind::Protocol: return fmt::format("protocol error: {}", e.text);
    case WebSocketErrorKind::MessageTooLarge: return fmt::format("message too large: {} > {}", e.size, e.max);
    case WebSocketErrorKind::Io: return fmt::format("IO error: {}", e.io ? e.io->message() : e.text);
  }
  return e.text;
}

std::string debug_websocket_error(const WebSocketError& e) {
  switch (e.kind) {
    case WebSocketErrorKind::Handshake: return fmt::format("Handshake(\"{}\")", e.text);
    case WebSocketErrorKind::Connect: return fmt::format("Connect(\"{}\")", e.text);
    case WebSocketErrorKind::Protocol: return fmt::format("Protocol(\"{}\")", e.text);
    case WebSocketErrorKind::MessageTooLarge:
      return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size, e.max);
    case WebSocketErrorKind::Io: return fmt::format("Io({})", e.io ? e.io->message() : e.text);
  }
  return e.text;
}

core::IoError to_io_error(core::IoErrorKind kind, WebSocketError e) {
  return core::IoError(kind, std::make_shared<const WebSocketIoPayload>(std::move(e)));
}

const WebSocketError* websocket_error_of(const core::IoError& e) noexcept {
  const auto* p = e.payload_as<WebSocketIoPayload>();
  return p ? &p->error() : nullptr;
}

}  // namespace corvane::protocol::websocket
