#include "core/target_addr.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

using namespace corvane::core;

namespace {

struct ParseCase {
  std::string input;
  std::string formatted;  // empty when the parse must fail
  std::string error;
};

}  // namespace

TEST(TargetAddr, ParseTable) {
  const ParseCase cases[] = {
      {"example.com:443", "example.com:443", ""},
      {"1.2.3.4:80", "1.2.3.4:80", ""},
      {"[::1]:8080", "[::1]:8080", ""},
      {"[2001:db8::1]:0", "[2001:db8::1]:0", ""},
      {"EXAMPLE.com.:1", "EXAMPLE.com.:1", ""},  // kept exactly as received
      {"h:+80", "h:80", ""},
      {"[::1", "", "invalid target format: missing closing ']' in '[::1'"},
      {"[::1]", "", "invalid target format: missing ':port' after ']' in '[::1]'"},
      {"[::1]:", "", "invalid target format: missing ':port' after ']' in '[::1]:'"},
      {"[::1]x80", "", "invalid target format: missing ':port' after ']' in '[::1]x80'"},
      {"::1:80", "", "invalid target format: unbracketed IPv6 literal in '::1:80' (use [addr]:port)"},
      {"[zz::1]:80", "", "invalid IPv6 address 'zz::1': invalid IPv6 address syntax"},
      {"[1.2.3.4]:80", "", "invalid IPv6 address '1.2.3.4': invalid IPv6 address syntax"},
      {"host", "", "invalid target format: missing ':port' in 'host'"},
      {"host:", "", "invalid port '': cannot parse integer from empty string"},
      {"host:http", "", "invalid port 'http': invalid digit found in string"},
      {"host:65536", "", "invalid port '65536': number too large to fit in target type"},
      {"host:-1", "", "invalid port '-1': invalid digit found in string"},
      {":80", "", "invalid target format: empty host"},
      {"[::1]:99999", "", "invalid port '99999': number too large to fit in target type"},
      // Control characters would end up in upstream request lines.
      {std::string("evil.com\r\nX-Injected 1:80"), "",
       "invalid target format: host 'evil.com\\x0d\\x0aX-Injected 1' contains control characters"},
      {std::string("a\0b:80", 6), "", "invalid target format: host 'a\\x00b' contains control characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_target_addr(c.input);
    if (c.formatted.empty()) {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    } else {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
      EXPECT_EQ(fmt_target_addr(*r), c.formatted);
    }
  }
}

TEST(TargetAddr, HostKindsAndForms) {
  auto v6 = parse_target_addr("[::ffff:10.0.0.1]:1").value();
  ASSERT_TRUE(v6.host.is_ip());
  EXPECT_TRUE(v6.host.ip().is_v6());
  EXPECT_EQ(fmt_target_host(v6), "::ffff:10.0.0.1");

  auto d = target_addr_from_host_port("1.2.3.4", 9).value();
  EXPECT_TRUE(d.host.is_ip());
  EXPECT_EQ(fmt_target_host(d), "1.2.3.4");
  // IPv4 is written without inet_ntop: every octet and port width.
  for (const auto& [ip, port, text] : std::vector<std::tuple<const char*, std::uint16_t, const char*>>{
           {"0.0.0.0", 0, "0.0.0.0:0"},
           {"255.255.255.255", 65535, "255.255.255.255:65535"},
           {"10.200.3.45", 8080, "10.200.3.45:8080"},
           {"::1", 443, "[::1]:443"}}) {
    EXPECT_EQ(fmt_socket_addr(boost::asio::ip::make_address(ip), port), text);
  }
  auto n = target_addr_from_host_port("example.org", 9).value();
  EXPECT_TRUE(n.host.is_domain());
  EXPECT_EQ(fmt_target_host(n), "example.org");
  EXPECT_FALSE(target_addr_from_host_port("a\nb", 9).has_value());
  EXPECT_FALSE(target_addr_from_host_port("", 9).has_value());
  // A bracketed text is not an IP literal for this builder.
  EXPECT_TRUE(target_addr_from_host_port("[::1]", 9).value().host.is_domain());

  EXPECT_EQ(debug_target_addr(n), "TargetAddr { host: Domain(\"example.org\"), port: 9 }");
  EXPECT_EQ(debug_target_addr(d), "TargetAddr { host: Ip(1.2.3.4), port: 9 }");
}

// A host is read as the platform resolver would read it: every form
// inet_aton takes is that address, a host ending in a number that is no
// address is refused, and the rest are names kept exactly as sent.
TEST(TargetAddr, ReadHostTable) {
  struct Case {
    std::string host;
    const char* ip;  // the address it reads as; nullptr: a name, or refused
    HostFault fault = HostFault::None;
  };
  const Case cases[] = {
      {"11.0.0.2", "11.0.0.2"},
      {"0x0b.0.0.2", "11.0.0.2"},
      {"0X0B.0.0.2", "11.0.0.2"},
      {"11.2", "11.0.0.2"},
      {"11.0.2", "11.0.0.2"},
      {"013.0.0.2", "11.0.0.2"},
      {"184549378", "11.0.0.2"},
      {"11.0.0.02", "11.0.0.2"},
      {"0x7f000002", "127.0.0.2"},
      {"0177.0.0.2", "127.0.0.2"},
      {"127.0.0.1.", "127.0.0.1"},
      {"127.1.", "127.0.0.1"},
      {"0xc6.18.0.1", "198.18.0.1"},
      {"0xffffffff", "255.255.255.255"},
      {"0", "0.0.0.0"},
      {"0x", "0.0.0.0"},
      {"1.0x", "1.0.0.0"},
      {"255.0xffffff", "255.255.255.255"},
      {"::1", "::1"},
      {"::ffff:11.0.0.2", "::ffff:11.0.0.2"},
      {"11.0.0.256", nullptr, HostFault::InvalidIpv4},
      {"0x1.0xfffffffff", nullptr, HostFault::InvalidIpv4},
      {"4294967296", nullptr, HostFault::InvalidIpv4},
      {"1.2.3.4.5", nullptr, HostFault::InvalidIpv4},
      {"1..2", nullptr, HostFault::InvalidIpv4},
      {"08.1", nullptr, HostFault::InvalidIpv4},
      {"0x1g.1", nullptr, HostFault::InvalidIpv4},
      {"1.256.3", nullptr, HostFault::InvalidIpv4},
      {"example.123", nullptr, HostFault::InvalidIpv4},
      {"example.0x1", nullptr, HostFault::InvalidIpv4},
      {"99999999999999999999999", nullptr, HostFault::InvalidIpv4},
      {"11.0.0.2.example", nullptr},
      {"example.org", nullptr},
      {"EXAMPLE.com.", nullptr},
      {"0x.example", nullptr},
      {"1.2.3.4a", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"", nullptr, HostFault::Empty},
      {std::string("blocked.test\0.ok", 16), nullptr, HostFault::ControlCharacters},
      {"a\tb", nullptr, HostFault::ControlCharacters},
      {"a\nb", nullptr, HostFault::ControlCharacters},
      {"a\x7f", nullptr, HostFault::ControlCharacters},
      {std::string("127.0.0.1\0", 10), nullptr, HostFault::ControlCharacters},
  };
  for (const auto& c : cases) {
    auto host = read_host(c.host);
    if (c.fault != HostFault::None) {
      ASSERT_FALSE(host.has_value()) << c.host;
      EXPECT_EQ(host.error().host_fault, c.fault) << c.host;
      continue;
    }
    ASSERT_TRUE(host.has_value()) << c.host << ": " << host.error().message;
    if (c.ip) {
      ASSERT_TRUE(host->is_ip()) << c.host;
      EXPECT_EQ(host->ip().to_string(), c.ip) << c.host;
    } else {
      ASSERT_TRUE(host->is_domain()) << c.host;
      EXPECT_EQ(host->domain(), c.host);
    }
  }
  EXPECT_EQ(read_host("11.0.0.256").error().message,
            "invalid target format: host '11.0.0.256' is not a valid IPv4 address");
  EXPECT_EQ(read_host("a\tb").error().detail, "control characters not allowed");
}

// A decoded target goes through the same reading; an address and an empty
// name (which some decoders keep) pass as they are.
TEST(TargetAddr, ReadTargetOfADecodedName) {
  auto named = [](std::string n) { return TargetAddr{TargetHost{std::move(n)}, 80}; };
  EXPECT_EQ(fmt_target_addr(read_target(named("127.2")).value()), "127.0.0.2:80");
  EXPECT_EQ(fmt_target_addr(read_target(named("example.org")).value()), "example.org:80");
  EXPECT_EQ(read_target(named("")).value(), named(""));
  EXPECT_FALSE(read_target(named(std::string("localhost\0.x", 12))).has_value());
  const auto ip = TargetAddr::from_ip(IpAddr(boost::asio::ip::make_address("10.1.2.3")), 5);
  EXPECT_EQ(read_target(ip).value(), ip);
}

// The explainers take what an HTTP CONNECT takes: an unbracketed IPv6
// literal whose port follows its last colon; parse_target_addr does not.
TEST(TargetAddr, RequestTargetTakesUnbracketedIpv6) {
  EXPECT_EQ(fmt_target_addr(parse_request_target("::ffff:11.0.0.2:8001").value()), "[::ffff:11.0.0.2]:8001");
  EXPECT_EQ(fmt_target_addr(parse_request_target("0x0b.2:80").value()), "11.0.0.2:80");
  EXPECT_EQ(fmt_target_addr(parse_request_target("[::1]:80").value()), "[::1]:80");
  EXPECT_FALSE(parse_request_target("a:b:80").has_value());
  EXPECT_FALSE(parse_target_addr("::ffff:11.0.0.2:8001").has_value());
  EXPECT_EQ(fmt_target_addr(parse_target_addr("013.0.0.2:1").value()), "11.0.0.2:1");
  EXPECT_FALSE(parse_target_addr("11.0.0.256:1").has_value());
}
