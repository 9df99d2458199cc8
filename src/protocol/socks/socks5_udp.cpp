#include "protocol/socks/socks5_udp.hpp"

#include "protocol/text.hpp"

#include <fmt/format.h>

namespace corvane::protocol::socks {

std::string fmt_socks5_udp_error(const Socks5UdpError& e) {
  using K = Socks5UdpErrorKind;
  switch (e.kind) {
    case K::TooShort: return "packet too short";
    case K::BadReserved: return "non-zero reserved field";
    case K::FragmentationUnsupported: return "fragmentation not supported";
    case K::UnknownAddressType: return fmt::format("unknown address type: {}", e.atyp);
    case K::BadDomainLength: return "zero domain length";
    case K::MalformedDomain: return "malformed domain name";
    case K::MissingPort: return "missing port";
    case K::PacketTooLarge: return fmt::format("packet too large: {} > {}", e.size, e.maximum);
  }
  return "packet too short";
}

std::string debug_socks5_udp_error(const Socks5UdpError& e) {
  using K = Socks5UdpErrorKind;
  switch (e.kind) {
    case K::TooShort: return "TooShort";
    case K::BadReserved: return "BadReserved";
    case K::FragmentationUnsupported: return "FragmentationUnsupported";
    case K::UnknownAddressType: return fmt::format("UnknownAddressType({})", e.atyp);
    case K::BadDomainLength: return "BadDomainLength";
    case K::MalformedDomain: return "MalformedDomain";
    case K::MissingPort: return "MissingPort";
    case K::PacketTooLarge: return fmt::format("PacketTooLarge({}, {})", e.size, e.maximum);
  }
  return "TooShort";
}

std::expected<Socks5UdpDatagram, Socks5UdpError> decode_socks5_udp_header(std::span<const std::uint8_t> d) {
  using K = Socks5UdpErrorKind;
  const std::size_t len = d.size();
  if (len < 4) return std::unexpected(Socks5UdpError::of(K::TooShort));
  if (len > kMaxUdpDatagram) {
    return std::unexpected(Socks5UdpError{K::PacketTooLarge, 0, len, kMaxUdpDatagram});
  }
  if (d[0] != 0 || d[1] != 0) return std::unexpected(Socks5UdpError::of(K::BadReserved));
  if (d[2] != 0) return std::unexpected(Socks5UdpError::of(K::FragmentationUnsupported));
  auto port_at = [&](std::size_t i) { return static_cast<std::uint16_t>(d[i] << 8 | d[i + 1]); };
  switch (d[3]) {
    case kAtypIpv4: {
      if (len < 10) return std::unexpected(Socks5UdpError::of(K::TooShort));
      return Socks5UdpDatagram{Socks5Addr::ipv4({d[4], d[5], d[6], d[7]}, port_at(8)), d.subspan(10)};
    }
    case kAtypIpv6: {
      if (len < 22) return std::unexpected(Socks5UdpError::of(K::TooShort));
      std::array<std::uint8_t, 16> a{};
      std::copy(d.begin() + 4, d.begin() + 20, a.begin());
      return Socks5UdpDatagram{Socks5Addr::ipv6(a, port_at(20)), d.subspan(22)};
    }
    case kAtypDomain: {
      if (len == 4) return std::unexpected(Socks5UdpError::of(K::TooShort));
      std::size_t n = d[4];
      if (n == 0) return std::unexpected(Socks5UdpError::of(K::BadDomainLength));
      if (len < n + 7) return std::unexpected(Socks5UdpError::of(K::TooShort));
      std::string_view name(reinterpret_cast<const char*>(d.data() + 5), n);
      if (!is_valid_utf8(name)) return std::unexpected(Socks5UdpError::of(K::MalformedDomain));
      // Rules and the flow see the name as a resolver would read it.
      auto target = core::read_target(core::TargetAddr{core::TargetHost{std::string(name)}, port_at(5 + n)});
      if (!target) return std::unexpected(Socks5UdpError::of(K::MalformedDomain));
      return Socks5UdpDatagram{to_socks5_addr(*target), d.subspan(n + 7)};
    }
    default: return std::unexpected(Socks5UdpError{K::UnknownAddressType, d[3], 0, 0});
  }
}

std::expected<void, Socks5UdpError> encode_socks5_udp_header(const Socks5Addr& target,
                                                             std::span<const std::uint8_t> payload,
                                                             std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(0x00);
  out.push_back(0x00);
  out.push_back(0x00);
  if (!append_socks5_address(target, out)) {
    return std::unexpected(Socks5UdpError::of(Socks5UdpErrorKind::MalformedDomain));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

std::string format_socks5_host(const Socks5Addr& a) {
  switch (a.value.index()) {
    case 0: {
      const auto& v = std::get<0>(a.value);
      return fmt::format("{}.{}.{}.{}", v.addr[0], v.addr[1], v.addr[2], v.addr[3]);
    }
    case 1: return std::get<1>(a.value).name;
    default: {
      const auto& v = std::get<2>(a.value);
      std::string out = "[";
      for (std::size_t i = 0; i < 16; i += 2) {
        if (i > 0) out += ':';
        out += fmt::format("{:02x}{:02x}", v.addr[i], v.addr[i + 1]);
      }
      out += ']';
      return out;
    }
  }
}

}  // namespace corvane::protocol::socks
