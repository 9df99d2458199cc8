#pragma once
// Shadowsocks datagrams, two forms:
//  - standard: salt, then address header and payload sealed in one block
//    under nonce 0 (towards upstream servers);
//  - chunked: salt, then the plaintext as stream chunks of at most 16383
//    bytes with nonces 0, 1, 2, ... (the standalone relay's client form).
// The caller draws a fresh salt for every datagram. Pure functions.

#include "core/target_addr.hpp"
#include "protocol/shadowsocks/crypto.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::protocol::shadowsocks {

inline constexpr std::size_t kMaxUdpPacket = 65535;

struct DecodedDatagram {
  core::TargetAddr target;
  std::vector<std::uint8_t> payload;
};

SsResult<std::vector<std::uint8_t>> encrypt_udp_packet(AeadMethod m, std::span<const std::uint8_t> master_key,
                                                       const core::TargetAddr& target,
                                                       std::span<const std::uint8_t> payload,
                                                       std::span<const std::uint8_t> salt);
SsResult<DecodedDatagram> decrypt_udp_packet(AeadMethod m, std::span<const std::uint8_t> master_key,
                                             std::span<const std::uint8_t> datagram);
SsResult<std::vector<std::uint8_t>> encrypt_udp_packet_chunked(AeadMethod m, std::span<const std::uint8_t> master_key,
                                                               const core::TargetAddr& target,
                                                               std::span<const std::uint8_t> payload,
                                                               std::span<const std::uint8_t> salt);
SsResult<DecodedDatagram> decrypt_udp_packet_chunked(AeadMethod m, std::span<const std::uint8_t> master_key,
                                                     std::span<const std::uint8_t> datagram);

}  // namespace corvane::protocol::shadowsocks
