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

// Only a text the address parser takes whole is an address; every other
// name, also one a resolver would read as an address, stays a name.
TEST(TargetAddr, LiteralTargetOfANameThatIsAnAddress) {
  struct Case {
    const char* name;
    const char* ip;  // nullptr: stays a name
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},           {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"127.1", nullptr},         {"0x7f.0.0.1", nullptr},  {"2130706433", nullptr},
      {"127.0.0.1.", nullptr},    {"[::1]", nullptr},       {"fe80::1%eth0", nullptr},
      {" 127.0.0.1", nullptr},    {"example.org", nullptr},
  };
  for (const auto& c : cases) {
    const TargetAddr out = literal_target(TargetAddr{TargetHost{std::string(c.name)}, 80});
    EXPECT_EQ(out.port, 80) << c.name;
    if (c.ip) {
      ASSERT_TRUE(out.host.is_ip()) << c.name;
      EXPECT_EQ(out.host.ip().to_string(), c.ip);
    } else {
      ASSERT_TRUE(out.host.is_domain()) << c.name;
      EXPECT_EQ(out.host.domain(), c.name);
    }
  }
  const auto ip = TargetAddr::from_ip(IpAddr(boost::asio::ip::make_address("10.1.2.3")), 5);
  EXPECT_EQ(literal_target(ip), ip);
}
