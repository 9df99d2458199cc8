/*
 * Turns a password and a salt into a session key and uses that key to seal and open AEAD data
 * through OpenSSL. A password is stretched to a master key, derive_subkey mixes in the salt, and
 * new_aead_cipher keys a context with the result. The context is keyed on first use and again when
 * it changes between sealing and opening. Callers supply the nonces, and no nonce may serve twice
 * under one key. Failures come back as ShadowsocksError values, and buffers that held key material
 * are zeroed on the normal path.
 */
#include "protocol/shadowsocks/crypto.hpp"

#include "protocol/text.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace corvane::protocol::shadowsocks {

namespace {

using K = ShadowsocksErrorKind;

// evp_name is the name OpenSSL looks the cipher up by; name is the one a configuration gives.
struct MethodRow {
  std::string_view name;
  const char* evp_name;
  std::size_t key_len;
};

// The order must match AeadMethod. row() and evp_cipher() index by the enum value, and
// parse_ss_method() casts an index back to the enum, so a row moved alone would pair a method with
// another's cipher and key length.
constexpr std::array<MethodRow, 4> kMethods{{
    {"aes-128-gcm", "AES-128-GCM", 16},
    {"aes-192-gcm", "AES-192-GCM", 24},
    {"aes-256-gcm", "AES-256-GCM", 32},
    {"chacha20-ietf-poly1305", "ChaCha20-Poly1305", 32},
}};

// There is no bounds check: m has to be one of the four enumerators.
const MethodRow& row(AeadMethod m) noexcept { return kMethods[static_cast<std::size_t>(m)]; }

// Fetched once: fetching on every keying is the costly part of an init.
const EVP_CIPHER* evp_cipher(AeadMethod m) {
  // A function-local static is initialised once even when threads race here. The ciphers are kept
  // for the life of the process.
  static const std::array<EVP_CIPHER*, 4> fetched = [] {
    std::array<EVP_CIPHER*, 4> out{};
    // A cipher the provider lacks leaves a null in its slot. That surfaces later, when
    // AeadCipher::ready() refuses, and the other methods keep working.
    for (std::size_t i = 0; i < kMethods.size(); ++i) out[i] = EVP_CIPHER_fetch(nullptr, kMethods[i].evp_name, nullptr);
    return out;
  }();
  return fetched[static_cast<std::size_t>(m)];
}

// Base names only, in lower case; is_legacy_stream_method() lower-cases and strips suffixes before
// it searches here.
constexpr std::array<std::string_view, 33> kLegacyNames{
    "rc4",
    "table",
    "rc4-md5",
    "salsa20",
    "xsalsa20",
    "chacha20",
    "xchacha20",
    "chacha20-ietf",
    "xchacha20-ietf",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "aes-128-ofb",
    "aes-192-ofb",
    "aes-256-ofb",
    "aes-128-cfb1",
    "aes-192-cfb1",
    "aes-256-cfb1",
    "aes-128-cfb8",
    "aes-192-cfb8",
    "aes-256-cfb8",
    "camellia-128-cfb",
    "camellia-192-cfb",
    "camellia-256-cfb",
    "bf-cfb",
    "des-cfb",
    "rc2-cfb",
    "cast5-cfb",
    "idea-cfb",
    "seed-cfb",
};

// Every failure inside a seal or open gets this one text, so the message does not tell a bad tag
// from a short input or a failed init.
std::unexpected<ShadowsocksError> aead_failure(K kind) {
  return std::unexpected(ShadowsocksError::of(kind, std::string(kAeadErrorText)));
}

// Keeps the whole error by value, so the I/O error can outlive the call that failed. The text is
// built only when asked for.
class ShadowsocksIoPayload final : public core::IoErrorPayload {
public:
  explicit ShadowsocksIoPayload(ShadowsocksError e) : error_(std::move(e)) {}
  std::string text() const override { return fmt_shadowsocks_error(error_); }

private:
  ShadowsocksError error_;
};

}  // namespace

std::string_view method_name(AeadMethod m) noexcept { return row(m).name; }
std::size_t key_len(AeadMethod m) noexcept { return row(m).key_len; }

// An Io error prints the message of the I/O error it carries, or its own text if it carries none.
// The return after the switch covers a kind outside the enumerators.
std::string fmt_shadowsocks_error(const ShadowsocksError& e) {
  switch (e.kind) {
    case K::Io: return fmt::format("IO error: {}", e.io ? e.io->message() : e.text);
    case K::UnsupportedMethod: return fmt::format("unsupported method: {}", e.text);
    case K::LegacyMethodUnsupported:
      return fmt::format(
          "legacy stream cipher '{}' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
          "chacha20-ietf-poly1305)",
          e.text);
    case K::SsrUnsupported: return "ShadowsocksR (SSR) compatibility is unavailable in this build";
    case K::DecryptionFailed: return fmt::format("decryption failed: {}", e.text);
    case K::EncryptionFailed: return fmt::format("encryption failed: {}", e.text);
    case K::InvalidAddress: return fmt::format("invalid address: {}", e.text);
    case K::FrameTooLarge: return "frame too large";
    case K::InvalidKeyLength: return "invalid key length";
    case K::InvalidOtaHmac: return "invalid legacy Shadowsocks OTA HMAC";
    case K::PasswordTooLong: return "password too long";
    case K::Other: return e.text;
  }
  return e.text;
}

std::string debug_shadowsocks_error(const ShadowsocksError& e) {
  // Indexed by the kind's value, so the entries must stay in the order of ShadowsocksErrorKind; a
  // new kind needs its name at the same position.
  static constexpr std::string_view names[] = {"Io",
                                               "UnsupportedMethod",
                                               "LegacyMethodUnsupported",
                                               "SsrUnsupported",
                                               "DecryptionFailed",
                                               "EncryptionFailed",
                                               "InvalidAddress",
                                               "FrameTooLarge",
                                               "InvalidKeyLength",
                                               "InvalidOtaHmac",
                                               "PasswordTooLong",
                                               "Other"};
  const auto name = names[static_cast<std::size_t>(e.kind)];
  switch (e.kind) {
    case K::Io:
      return fmt::format("Io({}, \"{}\")", e.io ? core::io_error_kind_name(e.io->kind()) : "Other",
                         e.io ? e.io->message() : e.text);
    // These kinds carry no text, so they print as a bare name without parentheses.
    case K::SsrUnsupported:
    case K::FrameTooLarge:
    case K::InvalidKeyLength:
    case K::InvalidOtaHmac:
    case K::PasswordTooLong: return std::string(name);
    default: return fmt::format("{}(\"{}\")", name, e.text);
  }
}

core::IoError to_io_error(core::IoErrorKind kind, ShadowsocksError e) {
  // The payload is shared and const, so copies of the IoError can refer to one object.
  return core::IoError(kind, std::make_shared<const ShadowsocksIoPayload>(std::move(e)));
}

// Accepts variants of the listed names: one trailing '!' is dropped first, then one "-py".
// "AES-256-CFB-py!" becomes "aes-256-cfb-py!", then "aes-256-cfb-py", then "aes-256-cfb", which is
// listed. Taking "-py" off first would miss that name, since it ends in '!'.
bool is_legacy_stream_method(std::string_view name) {
  std::string s = to_lower_ascii(name);
  if (!s.empty() && s.back() == '!') s.pop_back();
  if (s.ends_with("-py")) s.resize(s.size() - 3);
  return std::find(kLegacyNames.begin(), kLegacyNames.end(), s) != kLegacyNames.end();
}

SsResult<AeadMethod> parse_ss_method(std::string_view name) {
  // The method names are ASCII, and no other character lower-cases to an
  // ASCII letter they contain, so an ASCII lower-casing of an ASCII name
  // decides the same as full Unicode lower-casing.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    const std::string lower = to_lower_ascii(name);
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
      // The row index is the enum value, which is why the table order matters.
      if (lower == kMethods[i].name) return static_cast<AeadMethod>(i);
    }
  }
  // Reached only when no AEAD name matched. Telling an old cipher from an unknown name lets the
  // error text suggest the methods to use instead. The name is carried as typed, not lower-cased.
  if (is_legacy_stream_method(name)) {
    return std::unexpected(ShadowsocksError::of(K::LegacyMethodUnsupported, std::string(name)));
  }
  return std::unexpected(ShadowsocksError::of(K::UnsupportedMethod, std::string(name)));
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // OPENSSL_cleanse is used because a plain memset before a buffer dies may be removed as a dead
  // store.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Fills the 48 bytes in three rounds of 16, at offsets 0, 16 and 32. The length stays 0 until all
// three succeed, so a partly built key never looks usable. An empty password still gives a full
// key.
MasterKey derive_master_key(std::span<const std::uint8_t> password) {
  MasterKey key;
  std::vector<std::uint8_t> input;
  // The largest input is one digest plus the password. Reserving it up front means the vector
  // never reallocates and leaves a stray copy of the password that the wipe below would not reach.
  input.reserve(16 + password.size());
  std::uint8_t* out = key.bytes.data();
  for (int i = 0; i < 3; ++i) {
    input.clear();
    // out already points past the previous digest, so out - 16 is where that digest starts. The
    // first round has none and hashes the password alone.
    if (i > 0) input.insert(input.end(), out - 16, out);
    input.insert(input.end(), password.begin(), password.end());
    unsigned int n = 0;
    if (EVP_Digest(input.data(), input.size(), out, &n, EVP_md5(), nullptr) != 1 || n != 16) {
      // No MD5 here (a FIPS-only provider): an empty key, which every
      // subkey derivation refuses, rather than a key of zeros.
      wipe(input);
      wipe(key.bytes);
      return key;
    }
    out += 16;
  }
  wipe(input);
  key.len = kMasterKeyLen;
  return key;
}

MasterKey derive_master_key(std::string_view password) {
  return derive_master_key(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

// HKDF written out with two uses of HMAC-SHA1: the first condenses the salt and master key into
// prk, the loop then expands prk to the key length.
SsResult<Subkey> derive_subkey(AeadMethod m, std::span<const std::uint8_t> master_key,
                               std::span<const std::uint8_t> salt) {
  const std::size_t n = key_len(m);
  // Also catches the empty master key left by a failed MD5.
  if (master_key.size() < n) return std::unexpected(ShadowsocksError::other("Invalid Length"));
  static constexpr std::string_view kInfo = "ss-subkey";
  std::array<std::uint8_t, 20> prk{};
  unsigned int len = 0;
  // HMAC with an empty key still needs a valid pointer.
  static const std::uint8_t kEmpty = 0;
  // The salt is the HMAC key and the master key is the message. Only the first n bytes of the
  // master key go in; using all 48 would give a subkey the peer does not share.
  if (!HMAC(EVP_sha1(), salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()), master_key.data(), n,
            prk.data(), &len)) {
    return std::unexpected(ShadowsocksError::other("subkey derivation failed"));
  }
  Subkey out;
  std::array<std::uint8_t, 20 + kInfo.size() + 1> block{};
  std::array<std::uint8_t, 20> t{};
  std::size_t t_len = 0;
  std::size_t filled = 0;
  // Each round hashes the previous output, the info text and a round number starting at 1. A
  // 16-byte key takes one round; a 32-byte key takes 20 bytes from the first and 12 from the
  // second.
  for (std::uint8_t i = 1; filled < n; ++i) {
    // t_len is 0 in the first round, so the block is 9 + 1 = 10 bytes; from the second round on it
    // is 20 + 9 + 1 = 30.
    std::memcpy(block.data(), t.data(), t_len);
    std::memcpy(block.data() + t_len, kInfo.data(), kInfo.size());
    block[t_len + kInfo.size()] = i;
    if (!HMAC(EVP_sha1(), prk.data(), static_cast<int>(prk.size()), block.data(), t_len + kInfo.size() + 1, t.data(),
              &len)) {
      wipe(prk);
      return std::unexpected(ShadowsocksError::other("subkey derivation failed"));
    }
    t_len = t.size();
    const std::size_t take = std::min(n - filled, t.size());
    std::memcpy(out.bytes.data() + filled, t.data(), take);
    filled += take;
  }
  wipe(prk);
  wipe(t);
  wipe(block);
  // Set last, so view() on the result covers exactly the method's key length.
  out.len = n;
  return out;
}

SsResult<Subkey> derive_session_key(AeadMethod m, std::string_view password, std::span<const std::uint8_t> salt) {
  // The master key lives only for this call; its destructor wipes it once the subkey is made.
  const MasterKey master = derive_master_key(password);
  return derive_subkey(m, master.view(), salt);
}

SsResult<void> fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(ShadowsocksError::other("secure random generator failed"));
  }
  return {};
}

// Copies without checking the length. new_aead_cipher() has done that, and no method's key exceeds
// the 32 bytes key_ holds. The context may be null here and is tested there too.
AeadCipher::AeadCipher(AeadMethod m, std::span<const std::uint8_t> key) : method_(m), ctx_(EVP_CIPHER_CTX_new()) {
  std::memcpy(key_.bytes.data(), key.data(), key.size());
  key_.len = key.size();
}

// Ownership of the context moves, so the source must drop its pointer or it would be freed twice.
// Its mode goes back to None as well: otherwise ready() would report a match and let a null
// context through.
AeadCipher::AeadCipher(AeadCipher&& o) noexcept : method_(o.method_), mode_(o.mode_), ctx_(o.ctx_), key_(o.key_) {
  o.ctx_ = nullptr;
  o.mode_ = Mode::None;
  wipe(o.key_.bytes);
}

AeadCipher& AeadCipher::operator=(AeadCipher&& o) noexcept {
  // Without this test, a self-assignment would free the context it is about to keep.
  if (this != &o) {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    method_ = o.method_;
    mode_ = o.mode_;
    ctx_ = o.ctx_;
    key_ = o.key_;
    o.ctx_ = nullptr;
    o.mode_ = Mode::None;
    wipe(o.key_.bytes);
  }
  return *this;
}

AeadCipher::~AeadCipher() {
  // Freeing the context clears the expanded key it holds.
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

// Makes sure the context is keyed for the wanted direction. Repeated calls in one direction return
// at once; a switch from Seal to Open keys it again from key_. The nonce is left null here because
// each operation sets its own.
bool AeadCipher::ready(Mode mode) noexcept {
  if (mode_ == mode) return true;
  if (!ctx_) return false;
  const EVP_CIPHER* cipher = evp_cipher(method_);
  if (!cipher) return false;
  if (EVP_CipherInit_ex(ctx_, cipher, nullptr, key_.bytes.data(), nullptr, mode == Mode::Seal ? 1 : 0) != 1) {
    // A failed init may leave the context half set, so the next call has to key it afresh.
    mode_ = Mode::None;
    return false;
  }
  mode_ = mode;
  return true;
}

SsResult<void> AeadCipher::seal_into(const std::uint8_t* nonce, std::span<const std::uint8_t> plain,
                                     std::uint8_t* out) {
  // OpenSSL takes lengths as int, so a larger size would not survive the casts below.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) || !ready(Mode::Seal))
    return aead_failure(K::EncryptionFailed);
  int len = 0;
  // Null cipher and key keep what ready() set; only the nonce changes. No nonce length is set, so
  // the cipher's default of 12 bytes applies, the same as kNonceLen.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return aead_failure(K::EncryptionFailed);
  // Empty plaintext skips the update and leaves len at 0; the result is then the tag alone.
  if (!plain.empty() && EVP_EncryptUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return aead_failure(K::EncryptionFailed);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx_, out + len, &tail) != 1) return aead_failure(K::EncryptionFailed);
  // The tag exists only after the final call, so this order is fixed.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), out + plain.size()) != 1) {
    return aead_failure(K::EncryptionFailed);
  }
  return {};
}

SsResult<void> AeadCipher::open_into(const std::uint8_t* nonce, std::span<const std::uint8_t> sealed,
                                     std::uint8_t* out) {
  // The size test comes first, because the subtraction below would wrap round for input shorter
  // than a tag.
  if (sealed.size() < kTagLen || sealed.size() > static_cast<std::size_t>(INT32_MAX) || !ready(Mode::Open)) {
    return aead_failure(K::DecryptionFailed);
  }
  const std::size_t n = sealed.size() - kTagLen;
  std::array<std::uint8_t, kTagLen> tag;
  // The control call below wants a mutable pointer and sealed is const, so the tag is copied out.
  std::memcpy(tag.data(), sealed.data() + n, kTagLen);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return aead_failure(K::DecryptionFailed);
  if (n > 0 && EVP_DecryptUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(n)) != 1) {
    return aead_failure(K::DecryptionFailed);
  }
  // Must come before the final call, which is where the tag is compared. Until that succeeds, the
  // bytes already in out are unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1) {
    return aead_failure(K::DecryptionFailed);
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx_, out + len, &tail) != 1) return aead_failure(K::DecryptionFailed);
  return {};
}

SsResult<AeadCipher> new_aead_cipher(AeadMethod m, std::span<const std::uint8_t> key) {
  // An exact match is required, so a longer key is refused rather than cut. This also keeps the
  // constructor's copy within bounds.
  if (key.size() != key_len(m)) return std::unexpected(ShadowsocksError::other("Invalid Length"));
  AeadCipher c(m, key);
  if (!c.ctx_) return std::unexpected(ShadowsocksError::other("cipher context allocation failed"));
  return c;
}

SsResult<std::vector<std::uint8_t>> aead_seal(AeadCipher& c, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> plain) {
  // seal_into() takes a bare pointer and cannot check the length itself; a shorter nonce would be
  // read past its end.
  if (nonce.size() != kNonceLen) return std::unexpected(ShadowsocksError::other("nonce size mismatch"));
  std::vector<std::uint8_t> out(plain.size() + kTagLen);
  if (auto r = c.seal_into(nonce.data(), plain, out.data()); !r) return std::unexpected(std::move(r.error()));
  return out;
}

SsResult<std::vector<std::uint8_t>> aead_open(AeadCipher& c, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> sealed) {
  if (nonce.size() != kNonceLen) return std::unexpected(ShadowsocksError::other("nonce size mismatch"));
  if (sealed.size() < kTagLen) return aead_failure(K::DecryptionFailed);
  std::vector<std::uint8_t> out(sealed.size() - kTagLen);
  if (auto r = c.open_into(nonce.data(), sealed, out.data()); !r) {
    // The buffer may already hold decrypted but unverified bytes, which are cleared before it is
    // released.
    wipe(out);
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// Sets up a context for a single operation. For many messages under one key, keep an AeadCipher
// and call aead_seal(), which avoids keying each time.
SsResult<std::vector<std::uint8_t>> seal_with_key(AeadMethod m, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> plain) {
  auto c = new_aead_cipher(m, key);
  if (!c) return std::unexpected(std::move(c.error()));
  return aead_seal(*c, nonce, plain);
}

SsResult<std::vector<std::uint8_t>> open_with_key(AeadMethod m, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> sealed) {
  auto c = new_aead_cipher(m, key);
  if (!c) return std::unexpected(std::move(c.error()));
  return aead_open(*c, nonce, sealed);
}

SsResult<void> nonce_counter_bytes(const NonceCounter& n, std::span<std::uint8_t> out) {
  if (out.size() != n.nonce_size) return std::unexpected(ShadowsocksError::other("nonce size mismatch"));
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  // Lowest byte first: counter 0x0102 gives 02 01 and then zeros. Bytes past the eighth stay zero
  // from the fill above.
  for (std::size_t i = 0; i < 8 && i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(n.counter >> (8 * i));
  return {};
}

SsResult<void> advance_nonce_counter(NonceCounter& n) {
  // Refusing here keeps the counter from wrapping to 0, which would repeat nonces already used
  // under the same key.
  if (n.counter == UINT64_MAX) return std::unexpected(ShadowsocksError::other("nonce counter overflow"));
  ++n.counter;
  return {};
}

SsResult<void> increment_nonce(NonceBytes& nonce) {
  for (auto& b : nonce) {
    // A byte that does not wrap to 0 ends the carry: FF 00 becomes 00 01, while 05 00 becomes 06
    // 00 after one step.
    if (++b != 0) return {};
  }
  // Every byte wrapped: the nonce space is used up; leave it unchanged.
  std::fill(nonce.begin(), nonce.end(), std::uint8_t{0xFF});
  return std::unexpected(ShadowsocksError::other("nonce increment overflow"));
}

}  // namespace corvane::protocol::shadowsocks
