#pragma once
// The Shadowsocks datagram codec as the UDP relay uses it: one datagram
// sealed or opened under a method and a master key. The relay holds it
// through this interface; until a codec is attached, Shadowsocks upstreams
// and hops carry no UDP.

#include "core/target_addr.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::udp {

// A method as the codec names it; opaque to the relay.
struct DatagramMethod {
  std::uint32_t id = 0;
  friend bool operator==(const DatagramMethod&, const DatagramMethod&) = default;
};

struct OpenedDatagram {
  core::TargetAddr address;
  std::vector<std::uint8_t> payload;
};

class ShadowsocksDatagramCodec {
public:
  virtual ~ShadowsocksDatagramCodec() = default;
  // A known AEAD method name, or none.
  virtual std::optional<DatagramMethod> parse_method(std::string_view name) const = 0;
  virtual std::vector<std::uint8_t> derive_master_key(DatagramMethod method, std::string_view password) const = 0;
  // The standard one-packet form: a fresh salt, then the sealed address
  // header and payload. The error is the codec's own text.
  virtual std::expected<std::vector<std::uint8_t>, std::string> seal(DatagramMethod method,
                                                                     std::span<const std::uint8_t> key,
                                                                     const core::TargetAddr& address,
                                                                     std::span<const std::uint8_t> payload) const = 0;
  virtual std::expected<OpenedDatagram, std::string> open(DatagramMethod method, std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> datagram) const = 0;
};

using SharedDatagramCodec = std::shared_ptr<const ShadowsocksDatagramCodec>;

}  // namespace corvane::udp
