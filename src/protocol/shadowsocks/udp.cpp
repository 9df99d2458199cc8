/*
 * Packs a target address and payload into one sealed datagram, and unpacks it again. Each call
 * derives its own subkey from the master key and the salt at the front of the datagram, so no
 * state passes between calls. The opening functions rebuild the plaintext and hand it to
 * split_header, which parts address and payload. The single-block form uses one zero nonce; the
 * chunked form counts nonces, and both ends must count in the same steps.
 */
#include "protocol/shadowsocks/udp.hpp"

#include "protocol/shadowsocks/address.hpp"

#include <fmt/format.h>

namespace corvane::protocol::shadowsocks {

namespace {

std::unexpected<ShadowsocksError> decrypt_fail(std::string text) {
  return std::unexpected(ShadowsocksError::decryption(std::move(text)));
}

// The length must match exactly, because the opening side finds the end of the salt from the
// method alone; the datagram carries no length for it.
SsResult<void> check_salt(AeadMethod m, std::span<const std::uint8_t> salt) {
  if (salt.size() != salt_len(m))
    return decrypt_fail(fmt::format("salt must be {} bytes, got {}", salt_len(m), salt.size()));
  return {};
}

SsResult<void> check_name(const core::TargetAddr& target) {
  // The address header stores the length of a name in one byte, so 255 is the most it can say.
  if (target.host.is_domain() && target.host.domain().size() > 255) {
    return std::unexpected(ShadowsocksError::invalid_address(
        fmt::format("domain too long: {} exceeds maximum 255", target.host.domain().size())));
  }
  return {};
}

SsResult<DecodedDatagram> split_header(std::vector<std::uint8_t>& plain) {
  auto header = decode_ss_address(plain);
  if (!header) {
    wipe(plain);
    return std::unexpected(std::move(header.error()));
  }
  // The payload is copied out, so the wipe has to come after this. Moving the target first is
  // fine: it leaves header->consumed readable.
  DecodedDatagram out{
      std::move(header->target),
      std::vector<std::uint8_t>(plain.begin() + static_cast<std::ptrdiff_t>(header->consumed), plain.end())};
  wipe(plain);
  return out;
}

}  // namespace

SsResult<std::vector<std::uint8_t>> encrypt_udp_packet(AeadMethod m, std::span<const std::uint8_t> master_key,
                                                       const core::TargetAddr& target,
                                                       std::span<const std::uint8_t> payload,
                                                       std::span<const std::uint8_t> salt) {
  if (auto r = check_salt(m, salt); !r) return std::unexpected(std::move(r.error()));
  auto subkey = derive_subkey(m, master_key, salt);
  if (!subkey) return std::unexpected(std::move(subkey.error()));
  if (auto r = check_name(target); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::uint8_t> out(salt.begin(), salt.end());
  if (auto r = encode_ss_address_into(target, out); !r) return std::unexpected(std::move(r.error()));
  out.insert(out.end(), payload.begin(), payload.end());
  auto cipher = new_aead_cipher(m, subkey->view());
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  // Taken before the buffer grows by the tag, so the room for the tag is not sealed as plaintext.
  // With a 32-byte salt, a 7-byte IPv4 header and 100 payload bytes, out holds 139 bytes and
  // plain_len is 107.
  const std::size_t plain_len = out.size() - salt.size();
  out.resize(out.size() + kTagLen);
  // A fixed nonce works only because the subkey serves a single datagram. Sealing twice with the
  // same master key and salt would repeat the pair of key and nonce, which AEAD ciphers do not
  // tolerate.
  const NonceBytes nonce{};
  // Sealed in place behind the salt.
  if (auto r = cipher->seal_into(nonce.data(), {out.data() + salt.size(), plain_len}, out.data() + salt.size()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

SsResult<DecodedDatagram> decrypt_udp_packet(AeadMethod m, std::span<const std::uint8_t> master_key,
                                             std::span<const std::uint8_t> datagram) {
  const std::size_t n = salt_len(m);
  // Salt and tag are the least a datagram can hold. The check also keeps first(n) and subspan(n)
  // below in bounds.
  if (datagram.size() < n + kTagLen) return decrypt_fail("packet too short");
  if (datagram.size() > kMaxUdpPacket) {
    return decrypt_fail(fmt::format("packet too large: {} exceeds maximum {}", datagram.size(), kMaxUdpPacket));
  }
  auto subkey = derive_subkey(m, master_key, datagram.first(n));
  if (!subkey) return std::unexpected(std::move(subkey.error()));
  const NonceBytes nonce{};
  auto plain = open_with_key(m, subkey->view(), nonce, datagram.subspan(n));
  if (!plain) return std::unexpected(std::move(plain.error()));
  return split_header(*plain);
}

SsResult<std::vector<std::uint8_t>> encrypt_udp_packet_chunked(AeadMethod m, std::span<const std::uint8_t> master_key,
                                                               const core::TargetAddr& target,
                                                               std::span<const std::uint8_t> payload,
                                                               std::span<const std::uint8_t> salt) {
  if (auto r = check_name(target); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::uint8_t> plain;
  // 259 is the longest address header: type, length byte, 255 name bytes and port. With this room
  // plain does not reallocate and leave plaintext in freed storage that wipe cannot reach.
  plain.reserve(259 + payload.size());
  if (auto r = encode_ss_address_into(target, plain); !r) return std::unexpected(std::move(r.error()));
  plain.insert(plain.end(), payload.begin(), payload.end());
  if (auto r = check_salt(m, salt); !r) return std::unexpected(std::move(r.error()));
  auto subkey = derive_subkey(m, master_key, salt);
  if (!subkey) return std::unexpected(std::move(subkey.error()));
  auto cipher = new_aead_cipher(m, subkey->view());
  if (!cipher) return std::unexpected(std::move(cipher.error()));

  // Rounds up: 20000 plaintext bytes give 36382 / 16383 = 2 chunks, of 16383 and 3617 bytes.
  const std::size_t chunks = (plain.size() + kMaxChunkPayload - 1) / kMaxChunkPayload;
  std::vector<std::uint8_t> out;
  out.reserve(salt.size() + plain.size() + kChunkOverhead * chunks);
  out.insert(out.end(), salt.begin(), salt.end());
  NonceBytes nonce{};
  for (std::size_t pos = 0; pos < plain.size();) {
    const std::size_t take = std::min(plain.size() - pos, kMaxChunkPayload);
    const std::size_t at = out.size();
    out.resize(at + kChunkOverhead + take);
    // Big-endian, counting the plaintext without its tag: 3617 is 0x0E21 and is sealed as 0E 21.
    // The length is a block of its own, so the reader knows how much to open next.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(take >> 8), static_cast<std::uint8_t>(take & 0xFF)};
    if (auto r = cipher->seal_into(nonce.data(), len, out.data() + at); !r)
      return std::unexpected(std::move(r.error()));
    // Two blocks must not share a nonce under one key. The first chunk takes nonces 0 and 1, the
    // second 2 and 3.
    if (auto r = increment_nonce(nonce); !r) return std::unexpected(std::move(r.error()));
    if (auto r = cipher->seal_into(nonce.data(), {plain.data() + pos, take}, out.data() + at + kLengthBlockLen); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = increment_nonce(nonce); !r) return std::unexpected(std::move(r.error()));
    pos += take;
  }
  wipe(plain);
  return out;
}

SsResult<DecodedDatagram> decrypt_udp_packet_chunked(AeadMethod m, std::span<const std::uint8_t> master_key,
                                                     std::span<const std::uint8_t> datagram) {
  const std::size_t n = salt_len(m);
  if (datagram.size() < n + kChunkOverhead) return decrypt_fail("packet too short");
  auto subkey = derive_subkey(m, master_key, datagram.first(n));
  if (!subkey) return std::unexpected(std::move(subkey.error()));
  auto cipher = new_aead_cipher(m, subkey->view());
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  NonceBytes nonce{};
  std::vector<std::uint8_t> plain;
  // The plaintext is shorter than the datagram, so plain does not reallocate below and leave
  // unwiped copies behind.
  plain.reserve(datagram.size());
  std::size_t pos = n;
  while (pos < datagram.size()) {
    const std::size_t left = datagram.size() - pos;
    if (left < kLengthBlockLen) {
      wipe(plain);
      return decrypt_fail("data too short for kestal length block");
    }
    std::uint8_t len_bytes[2];
    if (auto r = cipher->open_into(nonce.data(), datagram.subspan(pos, kLengthBlockLen), len_bytes); !r) {
      wipe(plain);
      return std::unexpected(std::move(r.error()));
    }
    const std::size_t len = static_cast<std::size_t>(len_bytes[0]) << 8 | len_bytes[1];
    // A length of 0 passes: such a chunk adds nothing to plain but still uses two nonces.
    if (len > kMaxChunkPayload) {
      wipe(plain);
      return decrypt_fail(fmt::format("payload length {} exceeds maximum {}", len, kMaxChunkPayload));
    }
    if (auto r = increment_nonce(nonce); !r) {
      wipe(plain);
      return std::unexpected(std::move(r.error()));
    }
    pos += kLengthBlockLen;
    if (datagram.size() - pos < len + kTagLen) {
      wipe(plain);
      return decrypt_fail("data too short for kestal payload block");
    }
    const std::size_t at = plain.size();
    plain.resize(at + len);
    if (auto r = cipher->open_into(nonce.data(), datagram.subspan(pos, len + kTagLen), plain.data() + at); !r) {
      wipe(plain);
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = increment_nonce(nonce); !r) {
      wipe(plain);
      return std::unexpected(std::move(r.error()));
    }
    pos += len + kTagLen;
  }
  // Reached only when the last chunk ends exactly at the end of the datagram. The header is
  // decoded from the joined plaintext, so it does not matter where the chunk borders fall.
  return split_header(plain);
}

}  // namespace corvane::protocol::shadowsocks
