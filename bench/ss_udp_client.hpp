#pragma once
// A client of a standalone Shadowsocks UDP relay (`mode = "shadowsocks_udp"`)
// for the benchmarks: it seals each datagram in the relay's chunked form
// under a fresh salt and opens the answers.

#include "core/target_addr.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/udp.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane_bench {

class SsUdpSealer {
public:
  static constexpr auto kMethod = corvane::protocol::shadowsocks::AeadMethod::Aes128Gcm;
  static constexpr const char* kMethodName = "aes-128-gcm";

  explicit SsUdpSealer(const std::string& password)
      : key_(corvane::protocol::shadowsocks::derive_master_key(password)) {}

  // The datagram that asks the relay to send `payload` to 127.0.0.1:`port`;
  // empty when sealing failed.
  std::vector<std::uint8_t> seal(std::uint16_t port, std::span<const std::uint8_t> payload) const {
    namespace ss = corvane::protocol::shadowsocks;
    std::vector<std::uint8_t> salt(ss::salt_len(kMethod));
    if (!ss::fill_random(salt)) return {};
    auto sealed = ss::encrypt_udp_packet_chunked(
        kMethod, key_.view(), corvane::core::TargetAddr::from_ip(boost::asio::ip::address_v4::loopback(), port),
        payload, salt);
    return sealed ? std::move(*sealed) : std::vector<std::uint8_t>{};
  }

  // The payload of an answer, when it opens.
  std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> datagram) const {
    auto opened = corvane::protocol::shadowsocks::decrypt_udp_packet_chunked(kMethod, key_.view(), datagram);
    if (!opened) return std::nullopt;
    return std::move(opened->payload);
  }

private:
  corvane::protocol::shadowsocks::MasterKey key_;
};

}  // namespace corvane_bench
