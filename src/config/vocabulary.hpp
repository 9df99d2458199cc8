#pragma once
// Word tables shared by validation and compilation, so that a word the
// validator lets through is one the compiler understands, and a word the
// compiler refuses is refused up front with the same text.

#include "core/chain.hpp"
#include "core/protocol.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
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

// The Shadowsocks AEAD methods, in the order messages list them. A
// configured name matches in any letter case, as the cipher table does.
inline constexpr std::array<std::string_view, 4> kShadowsocksMethods{"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                                                     "chacha20-ietf-poly1305"};
bool is_shadowsocks_method(std::string_view name) noexcept;

// "unknown shadowsocks method '{name}', must be one of: aes-128-gcm, ...".
std::string unknown_shadowsocks_method(std::string_view name);

// Why a Shadowsocks hop (number `n`, from 1) can never connect: no
// credentials, no method (a password alone, such as an undecodable base64
// user information), or a method outside the table. Never shows the
// password. Nothing for other hops.
std::optional<std::string> shadowsocks_hop_problem(const core::ChainHop& hop, std::size_t n);

// The values of `process.log_format`: plain-text lines are the one output
// form of the logger.
inline constexpr std::array<std::string_view, 1> kLogFormats{"text"};

}  // namespace corvane::config
