#pragma once
// Trojan's wire format: the password hash, its constant-time check, the
// request a client sends first (hash, CR LF, CONNECT, address, port, CR LF)
// and the error type every Trojan operation reports.
//
// The decoders here work on bytes already read, so the listening side can
// decide from a short first flight and the fuzz driver can run them alone.

#include "core/io_error.hpp"
#include "core/target_addr.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::protocol::trojan {

inline constexpr std::size_t kHashLen = 56;
// Hash and its CR LF.
inline constexpr std::size_t kHashLineLen = kHashLen + 2;
// The longest request: hash line, CMD, ATYP, a 255-byte name with its length
// byte, the port and CR LF.
inline constexpr std::size_t kMaxRequestLen = kHashLineLen + 2 + 1 + 255 + 2 + 2;

enum class TrojanErrorKind : std::uint8_t { Io, Tls, AuthFailed, ConnectionRefused, Protocol };

struct TrojanError {
  TrojanErrorKind kind = TrojanErrorKind::Protocol;
  std::string text;  // Tls and Protocol: the carried text
  std::optional<core::IoError> io;

  static TrojanError from_io(core::IoError e) { return {TrojanErrorKind::Io, {}, std::move(e)}; }
  static TrojanError tls(std::string t) { return {TrojanErrorKind::Tls, std::move(t), {}}; }
  static TrojanError auth_failed() { return {TrojanErrorKind::AuthFailed, {}, {}}; }
  static TrojanError protocol(std::string t) { return {TrojanErrorKind::Protocol, std::move(t), {}}; }
};

// "IO error: {}", "TLS error: {}", "authentication failed",
// "connection refused by server", "protocol error: {}".
std::string fmt_trojan_error(const TrojanError& e);
// The variant name, with its payload in parentheses when it has one.
std::string debug_trojan_error(const TrojanError& e);
inline std::string display(const TrojanError& e) { return fmt_trojan_error(e); }

// The 56 lower-case hexadecimal digits of SHA-224 over the password's bytes.
std::string trojan_password_hash(std::string_view password);

// Whether `received` is exactly the expected hash; the time taken does not
// depend on where the bytes differ.
bool verify_trojan_hash(std::span<const std::uint8_t> received, std::string_view expected_hash) noexcept;

// The request up to and including its final CR LF. The host always goes as
// a name (ATYP 0x03), an IP address in its text form; a host text of 0 or
// more than 255 bytes is "invalid domain length: {n} (must be 1-255)".
std::expected<std::vector<std::uint8_t>, TrojanError> write_trojan_request(const core::TargetAddr& target,
                                                                           std::string_view password);

// What the first bytes of a connection can still be.
enum class TrojanPrefix : std::uint8_t {
  NeedMore,       // fewer than 56 bytes, all hex digits so far
  HashCandidate,  // 56 hex digits: compare them with the hash
  NotTrojan,      // a byte within the first 56 is not a hex digit
};
TrojanPrefix classify_trojan_prefix(std::span<const std::uint8_t> bytes) noexcept;

// The request decoder of the listening side.
struct TrojanNeedMore {
  std::size_t total;  // the request is at least this many bytes long
};
struct TrojanRequest {
  core::TargetAddr target;
  std::size_t length;  // the request's bytes, final CR LF included
};
using TrojanDecode = std::variant<TrojanNeedMore, TrojanRequest>;

// Decodes the request at the start of `bytes` against the listener's hash.
// A wrong hash or a hash line not ending in CR LF is AuthFailed (both
// compared in constant time); the rest are Protocol errors. A name that
// reads as an IP address becomes an IP target.
std::expected<TrojanDecode, TrojanError> read_trojan_request(std::span<const std::uint8_t> bytes,
                                                             std::string_view expected_hash);

}  // namespace corvane::protocol::trojan
