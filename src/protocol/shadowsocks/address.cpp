#include "protocol/shadowsocks/address.hpp"

#include "protocol/text.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <cstring>
#include <string_view>

namespace corvane::protocol::shadowsocks {

namespace {

std::unexpected<ShadowsocksError> bad(std::string text) {
  return std::unexpected(ShadowsocksError::invalid_address(std::move(text)));
}

void put_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace

SsResult<void> encode_ss_address_into(const core::TargetAddr& target, std::vector<std::uint8_t>& out) {
  if (target.host.is_domain()) {
    const std::string& name = target.host.domain();
    if (name.size() > 255) return bad(fmt::format("domain too long: {} bytes (max 255)", name.size()));
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  } else if (target.host.ip().is_v4()) {
    const auto b = target.host.ip().to_v4().to_bytes();
    out.push_back(0x01);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = target.host.ip().to_v6().to_bytes();
    out.push_back(0x04);
    out.insert(out.end(), b.begin(), b.end());
  }
  put_port(out, target.port);
  return {};
}

SsResult<std::vector<std::uint8_t>> encode_ss_address(const core::TargetAddr& target) {
  std::vector<std::uint8_t> out;
  out.reserve(target.host.is_domain() ? 4 + target.host.domain().size() : 19);
  if (auto r = encode_ss_address_into(target, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

SsResult<DecodedAddress> decode_ss_address(std::span<const std::uint8_t> data) {
  if (data.empty()) return bad("empty data");
  DecodedAddress out;
  std::size_t pos = 0;
  switch (data[0]) {
    case 0x01: {
      if (data.size() < 5) return bad("truncated IPv4 address");
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), data.data() + 1, 4);
      out.target.host = core::TargetHost{core::IpAddr(boost::asio::ip::address_v4(b))};
      pos = 5;
      break;
    }
    case 0x04: {
      if (data.size() < 17) return bad("truncated IPv6 address");
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), data.data() + 1, 16);
      out.target.host = core::TargetHost{core::IpAddr(boost::asio::ip::address_v6(b))};
      pos = 17;
      break;
    }
    case 0x03: {
      if (data.size() < 2) return bad("truncated domain length");
      const std::size_t len = data[1];
      if (data.size() < 2 + len) return bad("truncated domain");
      std::string name(reinterpret_cast<const char*>(data.data()) + 2, len);
      if (auto err = utf8_error(name)) return bad(fmt::format("invalid UTF-8: {}", *err));
      // A resolver stops at a NUL and reads "127.1" as an address: what the
      // rules see must be what a resolver would connect. An empty name is
      // no host at all.
      auto read = core::read_target(core::TargetAddr{core::TargetHost{std::move(name)}, 0});
      if (!read) return bad("invalid domain: " + read.error().detail);
      out.target.host = std::move(read->host);
      pos = 2 + len;
      break;
    }
    default: return bad(fmt::format("unknown ATYP: 0x{:02x}", data[0]));
  }
  if (data.size() < pos + 2) return bad("truncated port");
  out.target.port = static_cast<std::uint16_t>(data[pos] << 8 | data[pos + 1]);
  out.consumed = pos + 2;
  return out;
}

}  // namespace corvane::protocol::shadowsocks
