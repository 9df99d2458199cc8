#include "protocol/socks/socks5_udp.hpp"
#include "proto_test_support.hpp"

#include <gtest/gtest.h>

#include <utility>

using namespace corvane::protocol::socks;
using ptest::B;
using ptest::hex;

namespace {

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(Socks5UdpHeader, DecodeErrors) {
  using K = Socks5UdpErrorKind;
  struct Case {
    const char* name;
    std::string datagram;
    K kind;
    const char* text;
  };
  std::string huge(65536, '\x01');
  std::string short_name = B({0, 0, 0, 3, 10}) + std::string(9, 'a');
  const Case cases[] = {
      {"3 bytes", B({0, 0, 0}), K::TooShort, "packet too short"},
      {"name type without a length", B({0, 0, 0, 3}), K::TooShort, "packet too short"},
      {"IPv4 of 9 bytes", B({0, 0, 0, 1, 1, 2, 3, 4, 0}), K::TooShort, "packet too short"},
      {"IPv6 of 21 bytes", B({0, 0, 0, 4}) + std::string(17, '\0'), K::TooShort, "packet too short"},
      {"65536 bytes, whatever they hold", huge, K::PacketTooLarge, "packet too large: 65536 > 65535"},
      {"RSV 00 01 with FRAG set too", B({0, 1, 1, 1}) + std::string(6, '\0'), K::BadReserved,
       "non-zero reserved field"},
      {"FRAG 1", B({0, 0, 1, 1}) + std::string(6, '\0'), K::FragmentationUnsupported, "fragmentation not supported"},
      {"ATYP 0", B({0, 0, 0, 0}) + std::string(6, '\0'), K::UnknownAddressType, "unknown address type: 0"},
      {"ATYP 5", B({0, 0, 0, 5}) + std::string(6, '\0'), K::UnknownAddressType, "unknown address type: 5"},
      {"zero name length", B({0, 0, 0, 3, 0, 0, 53}), K::BadDomainLength, "zero domain length"},
      {"name shorter than announced", short_name, K::TooShort, "packet too short"},
      {"name not UTF-8", B({0, 0, 0, 3, 2, 0xFF, 0xFE, 0, 53}), K::MalformedDomain, "malformed domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_socks5_udp_header(span_of(c.datagram));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(fmt_socks5_udp_error(r.error()), c.text);
  }
  EXPECT_EQ(debug_socks5_udp_error(Socks5UdpError{K::PacketTooLarge, 0, 65536, 65535}), "PacketTooLarge(65536, 65535)");
  EXPECT_EQ(debug_socks5_udp_error(Socks5UdpError{K::UnknownAddressType, 5, 0, 0}), "UnknownAddressType(5)");
  EXPECT_EQ(fmt_socks5_udp_error(Socks5UdpError::of(K::MissingPort)), "missing port");
}

TEST(Socks5UdpHeader, DecodeAddressesAndPayload) {
  auto v4 = B({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});
  auto r4 = decode_socks5_udp_header(span_of(v4));
  ASSERT_TRUE(r4.has_value());
  EXPECT_EQ(r4->address, Socks5Addr::ipv4({192, 0, 2, 1}, 53));
  EXPECT_TRUE(r4->payload.empty());

  auto v6 = B({0, 0, 0, 4}) + std::string(15, '\0') + B({1, 0, 80}) + "xyz";
  auto r6 = decode_socks5_udp_header(span_of(v6));
  ASSERT_TRUE(r6.has_value());
  EXPECT_EQ(format_socks5_host(r6->address), "[0000:0000:0000:0000:0000:0000:0000:0001]");
  ASSERT_EQ(r6->payload.size(), 3u);
  // The payload is borrowed from the datagram, not copied.
  EXPECT_EQ(r6->payload.data(), span_of(v6).data() + 22);

  // Names are kept exactly (no case folding), except that one a resolver
  // would read as an address is that address; one with a control byte or a
  // byte no host name holds is refused.
  const std::pair<const char*, Socks5Addr> names[] = {
      {"Example.COM", Socks5Addr::domain("Example.COM", 8080)},
      {"10.0.0.1", Socks5Addr::ipv4({10, 0, 0, 1}, 8080)},
      {"0x7f.2", Socks5Addr::ipv4({127, 0, 0, 2}, 8080)},
      {"2130706434", Socks5Addr::ipv4({127, 0, 0, 2}, 8080)},
      {"[127.0.0.2]", Socks5Addr::ipv4({127, 0, 0, 2}, 8080)},
      {"x-y_z.example.", Socks5Addr::domain("x-y_z.example.", 8080)},
  };
  for (const auto& [n, addr] : names) {
    std::string d = B({0, 0, 0, 3, static_cast<int>(std::strlen(n))}) + n + B({0x1F, 0x90}) + "p";
    auto r = decode_socks5_udp_header(span_of(d));
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->address, addr) << n;
    EXPECT_EQ(r->payload.size(), 1u);
  }
  for (const std::string& n : {std::string("localhost\0.x", 12), std::string("a\tb"), std::string("127.0.0.256"),
                               std::string("[evil.test]"), std::string("fe80::1%lo"), std::string("0x.0.0.2")}) {
    std::string d = B({0, 0, 0, 3, static_cast<int>(n.size())}) + n + B({0x1F, 0x90}) + "p";
    auto r = decode_socks5_udp_header(span_of(d));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind, Socks5UdpErrorKind::MalformedDomain);
  }

  // Exactly 65535 bytes passes the size check.
  std::string max = B({0, 0, 0, 1, 1, 2, 3, 4, 0, 1}) + std::string(65525, 'z');
  auto rm = decode_socks5_udp_header(span_of(max));
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->payload.size(), 65525u);
}

TEST(Socks5UdpHeader, EncodeReusesTheBuffer) {
  std::vector<std::uint8_t> out(100, 0xAA);
  const std::string payload = "abc";
  ASSERT_TRUE(encode_socks5_udp_header(Socks5Addr::ipv4({192, 0, 2, 1}, 53), span_of(payload), out).has_value());
  EXPECT_EQ(hex(std::string(out.begin(), out.end())), "00 00 00 01 c0 00 02 01 00 35 61 62 63");
  EXPECT_GE(out.capacity(), 100u);

  ASSERT_TRUE(encode_socks5_udp_header(Socks5Addr::domain(std::string(255, 'n'), 1), {}, out).has_value());
  EXPECT_EQ(out.size(), 262u);

  auto bad = encode_socks5_udp_header(Socks5Addr::domain(std::string(256, 'n'), 1), span_of(payload), out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Socks5UdpErrorKind::MalformedDomain);
  EXPECT_EQ(out.size(), 3u);

  // Round trip.
  ASSERT_TRUE(encode_socks5_udp_header(Socks5Addr::domain("h", 7), span_of(payload), out).has_value());
  auto back = decode_socks5_udp_header(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->address, Socks5Addr::domain("h", 7));
}

TEST(Socks5UdpHeader, HostText) {
  EXPECT_EQ(format_socks5_host(Socks5Addr::ipv4({10, 0, 0, 1}, 1)), "10.0.0.1");
  auto v6 = boost::asio::ip::make_address_v6("2001:db8::1").to_bytes();
  EXPECT_EQ(format_socks5_host(Socks5Addr::ipv6(v6, 1)), "[2001:0db8:0000:0000:0000:0000:0000:0001]");
  EXPECT_EQ(format_socks5_host(Socks5Addr::domain("Name", 1)), "Name");
  // The bracketed form parses back as a socket address.
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address_v6("2001:0db8:0000:0000:0000:0000:0000:0001", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(parsed.to_bytes(), v6);
}
