#pragma once
// The listening side of Trojan, over the stream the listener's TLS layer has
// decrypted.
//
// The decision is taken as soon as the bytes in hand allow it: a byte within
// the first 56 that is not a hex digit cannot start a hash, so a browser's
// short GET is known not to be Trojan at its first byte instead of waiting
// for 56 bytes that never come. Nothing is consumed on a mismatch, so a
// fallback target can be given every byte the client sent.

#include "core/stream.hpp"
#include "protocol/trojan/wire.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

namespace corvane::protocol::trojan {

// The hash matched and the request is well formed; its bytes are consumed
// from the buffer, the payload behind it stays there.
struct TrojanMatched {
  core::TargetAddr target;
};

// The bytes are not this listener's hash. Nothing is consumed.
struct TrojanMismatch {
  // Bytes 57 and 58, when they had arrived by the time of the decision.
  std::optional<std::array<std::uint8_t, 2>> delimiter;
};

using TrojanAcceptOutcome = std::variant<TrojanMatched, TrojanMismatch>;

// Reads into `in`'s buffer (which may already hold the first bytes) until
// the decision, and for a matching hash until the whole request; never past
// the request. Writes nothing. `expected_hash` is trojan_password_hash of
// the listener's password.
core::awaitable<std::expected<TrojanAcceptOutcome, TrojanError>> accept_trojan(core::BufferedStream& in,
                                                                               std::string_view expected_hash);

}  // namespace corvane::protocol::trojan
