#pragma once
// Shadowsocks AEAD vocabulary: the methods, the password's master key, the
// per-salt subkeys, the keyed ciphers, the nonces, and the error type every
// Shadowsocks operation reports.

#include "core/io_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace corvane::protocol::shadowsocks {

enum class AeadMethod : std::uint8_t { Aes128Gcm, Aes192Gcm, Aes256Gcm, ChaCha20IetfPoly1305 };

inline constexpr std::size_t kMasterKeyLen = 48;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxSaltLen = 32;
inline constexpr std::size_t kMaxKeyLen = 32;
// A stream chunk: sealed 2-byte length, then the sealed payload of 1 to 16383 bytes.
inline constexpr std::size_t kMaxChunkPayload = 0x3FFF;
inline constexpr std::size_t kLengthBlockLen = 2 + kTagLen;
inline constexpr std::size_t kChunkOverhead = kLengthBlockLen + kTagLen;

// "aes-128-gcm", ..., "chacha20-ietf-poly1305".
std::string_view method_name(AeadMethod m) noexcept;
// 16, 24, 32, 32; the salt is as long as the key.
std::size_t key_len(AeadMethod m) noexcept;
inline std::size_t salt_len(AeadMethod m) noexcept { return key_len(m); }

enum class ShadowsocksErrorKind : std::uint8_t {
  Io,
  UnsupportedMethod,
  LegacyMethodUnsupported,
  SsrUnsupported,
  DecryptionFailed,
  EncryptionFailed,
  InvalidAddress,
  FrameTooLarge,
  InvalidKeyLength,
  InvalidOtaHmac,
  PasswordTooLong,
  Other,
};

struct ShadowsocksError {
  ShadowsocksErrorKind kind = ShadowsocksErrorKind::Other;
  std::string text;  // the carried text or name; empty for the variants without one
  std::optional<core::IoError> io;

  static ShadowsocksError of(ShadowsocksErrorKind k, std::string t = {}) { return {k, std::move(t), {}}; }
  static ShadowsocksError from_io(core::IoError e) { return {ShadowsocksErrorKind::Io, {}, std::move(e)}; }
  static ShadowsocksError decryption(std::string t) { return of(ShadowsocksErrorKind::DecryptionFailed, std::move(t)); }
  static ShadowsocksError invalid_address(std::string t) {
    return of(ShadowsocksErrorKind::InvalidAddress, std::move(t));
  }
  static ShadowsocksError other(std::string t) { return of(ShadowsocksErrorKind::Other, std::move(t)); }
};

// Display text: "decryption failed: aead::Error", "unsupported method: x", ...
std::string fmt_shadowsocks_error(const ShadowsocksError& e);
// Variant name with its contents: DecryptionFailed("..."), Io(UnexpectedEof, "...").
std::string debug_shadowsocks_error(const ShadowsocksError& e);
inline std::string display(const ShadowsocksError& e) { return fmt_shadowsocks_error(e); }

template <class T>
using SsResult = std::expected<T, ShadowsocksError>;

// The fixed text of a failed AEAD seal or open.
inline constexpr std::string_view kAeadErrorText = "aead::Error";

// An I/O error of kind `kind` carrying the Shadowsocks error as its payload.
core::IoError to_io_error(core::IoErrorKind kind, ShadowsocksError e);

// Case-insensitive over the four names; an old stream-cipher name gives
// LegacyMethodUnsupported, anything else UnsupportedMethod, both carrying the
// name as given.
SsResult<AeadMethod> parse_ss_method(std::string_view name);
bool is_legacy_stream_method(std::string_view name);

// Overwrites with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Fixed-size key bytes that are wiped when released.
template <std::size_t N>
struct KeyBytes {
  std::array<std::uint8_t, N> bytes{};
  std::size_t len = 0;
  KeyBytes() = default;
  KeyBytes(const KeyBytes& o) : bytes(o.bytes), len(o.len) {}
  KeyBytes& operator=(const KeyBytes& o) {
    bytes = o.bytes;
    len = o.len;
    return *this;
  }
  ~KeyBytes() { wipe(bytes); }
  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), len}; }
};
using MasterKey = KeyBytes<kMasterKeyLen>;
using Subkey = KeyBytes<kMaxKeyLen>;

// MD5 stretching without salt: MD5(p), MD5(D1 p), MD5(D2 p).
MasterKey derive_master_key(std::span<const std::uint8_t> password);
MasterKey derive_master_key(std::string_view password);
// HKDF-SHA1 of the first key-length bytes of the master key, salted with the
// session salt, info "ss-subkey".
SsResult<Subkey> derive_subkey(AeadMethod m, std::span<const std::uint8_t> master_key,
                               std::span<const std::uint8_t> salt);
SsResult<Subkey> derive_session_key(AeadMethod m, std::string_view password, std::span<const std::uint8_t> salt);

// Fills `out` from the process's secure random generator; a generator that
// fails gives Other("secure random generator failed"), and nothing may be sent.
SsResult<void> fill_random(std::span<std::uint8_t> out);

// One keyed AEAD cipher, owned by one stream direction or one call. The
// cipher context is keyed once; each operation only sets a new nonce.
class AeadCipher {
public:
  AeadCipher(AeadCipher&& o) noexcept;
  AeadCipher& operator=(AeadCipher&& o) noexcept;
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;
  ~AeadCipher();

  AeadMethod method() const noexcept { return method_; }

  // Encrypts `plain` into `out` (which may be `plain` itself) and writes the
  // tag at out + plain.size(); `out` holds plain.size() + 16 bytes.
  SsResult<void> seal_into(const std::uint8_t* nonce, std::span<const std::uint8_t> plain, std::uint8_t* out);
  // Opens `sealed` (ciphertext then tag) into `out` (which may be the
  // ciphertext itself); writes sealed.size() - 16 bytes. Nothing written to
  // `out` may be used when it fails.
  SsResult<void> open_into(const std::uint8_t* nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out);

private:
  friend SsResult<AeadCipher> new_aead_cipher(AeadMethod m, std::span<const std::uint8_t> key);
  AeadCipher(AeadMethod m, std::span<const std::uint8_t> key);
  enum class Mode : std::uint8_t { None, Seal, Open };
  bool ready(Mode mode) noexcept;

  AeadMethod method_;
  Mode mode_ = Mode::None;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Subkey key_;  // kept to re-key when the cipher changes from sealing to opening
};

// A key of other than the method's length: Other("Invalid Length").
SsResult<AeadCipher> new_aead_cipher(AeadMethod m, std::span<const std::uint8_t> key);

// Ciphertext and tag in a new buffer.
SsResult<std::vector<std::uint8_t>> aead_seal(AeadCipher& c, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> plain);
// Plaintext in a new buffer; shorter than the tag or a tag that does not
// verify: DecryptionFailed("aead::Error").
SsResult<std::vector<std::uint8_t>> aead_open(AeadCipher& c, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> sealed);
SsResult<std::vector<std::uint8_t>> seal_with_key(AeadMethod m, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> plain);
SsResult<std::vector<std::uint8_t>> open_with_key(AeadMethod m, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> sealed);

// The stream's nonce: a 64-bit little-endian counter then four zero bytes.
struct NonceCounter {
  std::size_t nonce_size = kNonceLen;
  std::uint64_t counter = 0;
};
SsResult<void> nonce_counter_bytes(const NonceCounter& n, std::span<std::uint8_t> out);
// At the largest value: Other("nonce counter overflow"), unchanged.
SsResult<void> advance_nonce_counter(NonceCounter& n);

using NonceBytes = std::array<std::uint8_t, kNonceLen>;
// Adds one to the 96-bit little-endian number; all 0xFF: Other("nonce increment overflow").
SsResult<void> increment_nonce(NonceBytes& nonce);

}  // namespace corvane::protocol::shadowsocks
