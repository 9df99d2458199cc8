#pragma once
// Word tables shared by validation and compilation, so that a word the
// validator lets through is one the compiler understands, and a word the
// compiler refuses is refused up front with the same text.

#include "core/protocol.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane::config {

// A listener's `protocols` entry or a match leaf's `protocol`: exact and
// case-sensitive. "httponly" is "http", "ssr" the ShadowsocksR listener,
// "ws"/"wss"/"websocket" one protocol, "tunnel" is "raw". The refusal is the
// message to report: "HTTP/3 requires the optional 'quic' feature" for "h3",
// "QUIC requires the optional 'quic' feature" for "quic", otherwise
// "unknown protocol: {word}".
std::expected<core::ListenerProtocol, std::string> lookup_protocol_word(std::string_view word);

// "h3" and "quic": words of the vocabulary that this build has no transport
// for. A listener's validation lets them through; compilation refuses them
// (key path "protocols") with the refusal above.
bool is_unbuilt_protocol_word(std::string_view word);

}  // namespace corvane::config
