#include "protocol/trojan/wire.hpp"

#include "core/secret.hpp"
#include "protocol/stream_util.hpp"
#include "protocol/text.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace corvane::protocol::trojan {

namespace {

using K = TrojanErrorKind;

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

bool is_hex_digit(std::uint8_t c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint16_t port_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

std::string fmt_trojan_error(const TrojanError& e) {
  switch (e.kind) {
    case K::Io: return fmt::format("IO error: {}", e.io ? e.io->message() : e.text);
    case K::Tls: return fmt::format("TLS error: {}", e.text);
    case K::AuthFailed: return "authentication failed";
    case K::ConnectionRefused: return "connection refused by server";
    case K::Protocol: return fmt::format("protocol error: {}", e.text);
  }
  return e.text;
}

std::string debug_trojan_error(const TrojanError& e) {
  switch (e.kind) {
    case K::Io:
      return fmt::format("Io({}, \"{}\")", e.io ? core::io_error_kind_name(e.io->kind()) : "Other",
                         e.io ? e.io->message() : e.text);
    case K::Tls: return fmt::format("Tls(\"{}\")", e.text);
    case K::AuthFailed: return "AuthFailed";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::Protocol: return fmt::format("Protocol(\"{}\")", e.text);
  }
  return e.text;
}

std::string trojan_password_hash(std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // SHA-224 of a short input cannot fail short of memory exhaustion; the
  // all-zero digest that would then be formatted matches no client.
  (void)EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kHashLen);
  for (unsigned int i = 0; i < 28; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  OPENSSL_cleanse(digest.data(), digest.size());
  return out;
}

bool verify_trojan_hash(std::span<const std::uint8_t> received, std::string_view expected_hash) noexcept {
  if (received.size() != kHashLen || expected_hash.size() != kHashLen) return false;
  return CRYPTO_memcmp(received.data(), expected_hash.data(), kHashLen) == 0;
}

std::expected<std::vector<std::uint8_t>, TrojanError> write_trojan_request(const core::TargetAddr& target,
                                                                           std::string_view password) {
  const std::string host = core::fmt_target_host(target);
  if (host.empty() || host.size() > 255) {
    return std::unexpected(
        TrojanError::protocol(fmt::format("invalid domain length: {} (must be 1-255)", host.size())));
  }
  std::string hash = trojan_password_hash(password);
  std::vector<std::uint8_t> out;
  out.reserve(kHashLineLen + 2 + 1 + host.size() + 4);
  out.insert(out.end(), hash.begin(), hash.end());
  core::wipe_string(hash);
  out.insert(out.end(), {kCr, kLf, kCmdConnect, kAtypDomain, static_cast<std::uint8_t>(host.size())});
  out.insert(out.end(), host.begin(), host.end());
  out.insert(out.end(),
             {static_cast<std::uint8_t>(target.port >> 8), static_cast<std::uint8_t>(target.port & 0xff), kCr, kLf});
  return out;
}

TrojanPrefix classify_trojan_prefix(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = std::min(bytes.size(), kHashLen);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_hex_digit(bytes[i])) return TrojanPrefix::NotTrojan;
  }
  return n == kHashLen ? TrojanPrefix::HashCandidate : TrojanPrefix::NeedMore;
}

std::expected<TrojanDecode, TrojanError> read_trojan_request(std::span<const std::uint8_t> b,
                                                             std::string_view expected_hash) {
  if (b.size() < kHashLineLen) return TrojanNeedMore{kHashLineLen};
  if (!is_valid_utf8(text_of(b.first(kHashLen))))
    return std::unexpected(TrojanError::protocol("invalid hash encoding"));
  // Both checks always run, so a wrong delimiter takes as long as a wrong hash.
  const bool hash_ok = verify_trojan_hash(b.first(kHashLen), expected_hash);
  const std::uint8_t crlf[2] = {kCr, kLf};
  const bool crlf_ok = CRYPTO_memcmp(b.data() + kHashLen, crlf, 2) == 0;
  if (!(hash_ok & crlf_ok)) return std::unexpected(TrojanError::auth_failed());

  std::size_t at = kHashLineLen;
  if (b.size() < at + 2) return TrojanNeedMore{at + 2};
  const std::uint8_t cmd = b[at];
  if (cmd != kCmdConnect) {
    return std::unexpected(
        TrojanError::protocol(fmt::format("unsupported command: {:#04x} (only CONNECT is supported)", cmd)));
  }
  const std::uint8_t atyp = b[at + 1];
  at += 2;
  core::TargetAddr target;
  switch (atyp) {
    case kAtypIpv4: {
      if (b.size() < at + 6) return TrojanNeedMore{at + 6 + 2};
      boost::asio::ip::address_v4::bytes_type a;
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), a.size(), a.begin());
      target = core::TargetAddr::from_ip(boost::asio::ip::address_v4(a), port_at(b, at + 4));
      at += 6;
      break;
    }
    case kAtypIpv6: {
      if (b.size() < at + 18) return TrojanNeedMore{at + 18 + 2};
      boost::asio::ip::address_v6::bytes_type a;
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), a.size(), a.begin());
      target = core::TargetAddr::from_ip(boost::asio::ip::address_v6(a), port_at(b, at + 16));
      at += 18;
      break;
    }
    case kAtypDomain: {
      if (b.size() < at + 1) return TrojanNeedMore{at + 1};
      const std::size_t len = b[at];
      if (len == 0) return std::unexpected(TrojanError::protocol("empty domain"));
      if (b.size() < at + 1 + len + 2) return TrojanNeedMore{at + 1 + len + 2 + 2};
      const std::string_view name = text_of(b.subspan(at + 1, len));
      if (!is_valid_utf8(name)) return std::unexpected(TrojanError::protocol("invalid domain UTF-8"));
      const std::uint16_t port = port_at(b, at + 1 + len);
      // Such a name would later be written into upstream request lines.
      auto host = core::read_host(name);
      if (!host) return std::unexpected(TrojanError::protocol("invalid domain: " + host.error().detail));
      target = core::TargetAddr{std::move(*host), port};
      at += 1 + len + 2;
      break;
    }
    default: return std::unexpected(TrojanError::protocol(fmt::format("unsupported ATYP: {:#04x}", atyp)));
  }
  if (b.size() < at + 2) return TrojanNeedMore{at + 2};
  if (b[at] != kCr || b[at + 1] != kLf) return std::unexpected(TrojanError::protocol("missing trailing CRLF"));
  return TrojanRequest{std::move(target), at + 2};
}

}  // namespace corvane::protocol::trojan
