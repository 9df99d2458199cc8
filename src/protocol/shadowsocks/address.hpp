#pragma once
// The Shadowsocks address header: ATYP (0x01 IPv4, 0x03 length-prefixed
// name, 0x04 IPv6), the address, a 2-byte big-endian port. It opens the
// client's stream direction and every datagram.

#include "core/target_addr.hpp"
#include "protocol/shadowsocks/crypto.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::protocol::shadowsocks {

// Appends the header to `out`. A name over 255 bytes:
// InvalidAddress("domain too long: {} bytes (max 255)").
SsResult<void> encode_ss_address_into(const core::TargetAddr& target, std::vector<std::uint8_t>& out);
SsResult<std::vector<std::uint8_t>> encode_ss_address(const core::TargetAddr& target);

struct DecodedAddress {
  core::TargetAddr target;
  std::size_t consumed = 0;  // the header's length; the caller's payload follows
};
// A name is read by core::read_host (an address in a name's form becomes
// that address; an empty name and one with a byte no host name holds are
// refused). Failures are InvalidAddress with "empty data", "truncated IPv4
// address", "invalid domain: empty host", ...
SsResult<DecodedAddress> decode_ss_address(std::span<const std::uint8_t> data);

}  // namespace corvane::protocol::shadowsocks
