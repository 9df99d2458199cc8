#include "core/target_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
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
      // The whole text in brackets is read: a zone, a NUL and what follows.
      {"[fe80::1%lo]:80", "", "invalid IPv6 address 'fe80::1%lo': invalid IPv6 address syntax"},
      {"[fe80::1%2]:80", "", "invalid IPv6 address 'fe80::1%2': invalid IPv6 address syntax"},
      {std::string("[::1\0evil]:80", 13), "",
       "invalid target format: host '[::1\\x00evil]' contains control characters"},
      {"[::1]]:80", "", "invalid target format: missing ':port' after ']' in '[::1]]:80'"},
      {"[a]b]:80", "", "invalid IPv6 address 'a': invalid IPv6 address syntax"},
      {"[11.0.0.2]:8001", "", "invalid IPv6 address '11.0.0.2': invalid IPv6 address syntax"},
      {"a:b:80", "", "invalid target format: unbracketed IPv6 literal in 'a:b:80' (use [addr]:port)"},
      {"fe80::1%lo:80", "", "invalid target format: unbracketed IPv6 literal in 'fe80::1%lo:80' (use [addr]:port)"},
      {"[evil.test]:80", "", "invalid IPv6 address 'evil.test': invalid IPv6 address syntax"},
      {"a b:80", "", "invalid target format: host 'a b' contains forbidden character ' '"},
      {"0x:80", "", "invalid target format: host '0x' is not a valid IPv4 address"},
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
  // A bracketed IP literal is that address; a bracketed name is refused.
  EXPECT_EQ(fmt_target_addr(target_addr_from_host_port("[::1]", 9).value()), "[::1]:9");
  EXPECT_FALSE(target_addr_from_host_port("[example.org]", 9).has_value());

  EXPECT_EQ(debug_target_addr(n), "TargetAddr { host: Domain(\"example.org\"), port: 9 }");
  EXPECT_EQ(debug_target_addr(d), "TargetAddr { host: Ip(1.2.3.4), port: 9 }");
}

// A host is read as the platform resolver would read it: every form
// inet_aton takes is that address, a host ending in a number that is no
// address is refused; a host with a byte no host name holds is refused
// unless it is an IP literal, bare or in brackets; a non-ASCII name is read
// as UTS-46 maps it; the rest are names kept exactly as sent.
TEST(TargetAddr, ReadHostTable) {
  struct Case {
    std::string host;
    const char* ip;  // the address it reads as; nullptr: a name, or refused
    HostFault fault = HostFault::None;
  };
  std::vector<Case> cases = {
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
      {"0x0", "0.0.0.0"},
      {"255.0xffffff", "255.255.255.255"},
      {"::1", "::1"},
      {"::ffff:11.0.0.2", "::ffff:11.0.0.2"},
      // An IP literal in brackets is that address.
      {"[::1]", "::1"},
      {"[11.0.0.2]", "11.0.0.2"},
      {"[::ffff:11.0.0.2]", "::ffff:11.0.0.2"},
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
      // "0x" without digits is no number (inet_aton refuses it).
      {"0x", nullptr, HostFault::InvalidIpv4},
      {"0X", nullptr, HostFault::InvalidIpv4},
      {"0x.0.0.2", nullptr, HostFault::InvalidIpv4},
      {"0x.0x.0x.0x", nullptr, HostFault::InvalidIpv4},
      {"1.0x", nullptr, HostFault::InvalidIpv4},
      {"example.0x", nullptr, HostFault::InvalidIpv4},
      // Kept as received: a hyphen, an underscore, a trailing dot, letters
      // beyond ASCII, a name that only starts with a number.
      {"11.0.0.2.example", nullptr},
      {"example.org", nullptr},
      {"EXAMPLE.com.", nullptr},
      {"0x.example", nullptr},
      {"1.2.3.4a", nullptr},
      {"_sip._tcp.example.org", nullptr},
      {"my-host-1.example", nullptr},
      {"-x-.example", nullptr},
      {"b\xc3\xbc"
       "cher.example",
       nullptr},
      {"b\xc3\xbc"
       "cher.example.",
       nullptr},
      {"_b\xc3\xbc"
       "cher.example",
       nullptr},
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", nullptr},  // 例え.テスト
      {"\xef\xbd\x81\xef\xbd\x82\xef\xbd\x83.example", nullptr},                   // fullwidth "abc": not a number
      {"\xd9\xa1\xd9\xa1.\xd9\xa0.\xd9\xa0.\xd9\xa2", nullptr},                    // Arabic-Indic digits stay letters
      {"", nullptr, HostFault::Empty},
      {std::string("blocked.test\0.ok", 16), nullptr, HostFault::ControlCharacters},
      {"a\tb", nullptr, HostFault::ControlCharacters},
      {"a\nb", nullptr, HostFault::ControlCharacters},
      {"a\x7f", nullptr, HostFault::ControlCharacters},
      {std::string("127.0.0.1\0", 10), nullptr, HostFault::ControlCharacters},
      {std::string("[::1\0evil]", 10), nullptr, HostFault::ControlCharacters},
      // Bracketed, but no IP literal inside: a name with brackets.
      {"[0x0b.0.0.2]", nullptr, HostFault::ForbiddenCharacters},
      {"[evil.test]", nullptr, HostFault::ForbiddenCharacters},
      {"[www.blocked.example]", nullptr, HostFault::ForbiddenCharacters},
      {"[fe80::1%lo]", nullptr, HostFault::ForbiddenCharacters},
      {"[::1", nullptr, HostFault::ForbiddenCharacters},
      {"[]", nullptr, HostFault::ForbiddenCharacters},
      {"fe80::1%lo", nullptr, HostFault::ForbiddenCharacters},
      {"fe80::1%2", nullptr, HostFault::ForbiddenCharacters},
      {"a:b", nullptr, HostFault::ForbiddenCharacters},
      // UTS-46: fullwidth digits and dots, the ideographic full stop, an
      // ignored soft hyphen and a joiner the transitional mapping drops are
      // the address; a mapped form that is no address or holds a forbidden
      // byte is refused.
      {"\xef\xbc\x91\xef\xbc\x91\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x92", "11.0.0.2"},
      {"11\xe3\x80\x82"
       "0\xe3\x80\x82"
       "0\xe3\x80\x82"
       "2",
       "11.0.0.2"},
      {"11\xef\xbd\xa1"
       "0.0.2",
       "11.0.0.2"},
      {"1\xc2\xad"
       "1.0.0.2",
       "11.0.0.2"},
      {"1\xe2\x80\x8d"
       "1.0.0.2",
       "11.0.0.2"},
      {"\xef\xbc\x90\xef\xbd\x98\xef\xbc\x97\xef\xbd\x86.1", "127.0.0.1"},  // ０ｘ７ｆ.1
      {"11.0.0.\xef\xbc\x92\xef\xbc\x95\xef\xbc\x96", nullptr, HostFault::InvalidIpv4},
      {"\xef\xbc\x90\xef\xbd\x98", nullptr, HostFault::InvalidIpv4},             // ０ｘ
      {"\xef\xbc\xbb::1\xef\xbc\xbd", nullptr, HostFault::ForbiddenCharacters},  // ［::1］
      {"\xef\xbc\xbb"
       "11.0.0.2\xef\xbc\xbd",
       nullptr, HostFault::ForbiddenCharacters},
      {"\xef\xbc\x9a\xef\xbc\x9a\xef\xbc\x91", nullptr, HostFault::ForbiddenCharacters},  // ：：１
      {"evil\xef\xbc\x85"
       "2e.example",
       nullptr, HostFault::ForbiddenCharacters},  // ％
      {"\xef\xbc\xa0"
       "evil",
       nullptr, HostFault::ForbiddenCharacters},  // ＠
  };
  // Every forbidden byte, at the start, inside and at the end of a name.
  for (const char c : std::string_view(" #%/:<>?@[\\]^|")) {
    for (const std::string& host : {std::string(1, c) + "evil.test", "evil" + std::string(1, c) + ".test",
                                    "evil.test" + std::string(1, c), std::string(1, c)}) {
      cases.push_back({host, nullptr, HostFault::ForbiddenCharacters});
    }
  }
  for (const auto& c : cases) {
    auto host = read_host(c.host);
    if (c.fault != HostFault::None) {
      ASSERT_FALSE(host.has_value()) << c.host << " reads as "
                                     << (host->is_ip() ? host->ip().to_string() : host->domain());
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
}

// What each refusal says: the reason with the host shown (control bytes
// escaped), and the reason alone for decoders that word it themselves.
TEST(TargetAddr, HostRefusalTexts) {
  struct Case {
    std::string host;
    const char* message;
    const char* detail;
    const char* reason;
  };
  const Case cases[] = {
      {"11.0.0.256", "invalid target format: host '11.0.0.256' is not a valid IPv4 address",
       "'11.0.0.256' is not a valid IPv4 address", "host '11.0.0.256' is not a valid IPv4 address"},
      {"a\tb", "invalid target format: host 'a\\x09b' contains control characters", "control characters not allowed",
       "host 'a\\x09b' contains control characters"},
      {"[evil.test]", "invalid target format: host '[evil.test]' contains forbidden character '['",
       "forbidden character '[' not allowed", "host '[evil.test]' contains forbidden character '['"},
      {"fe80::1%lo", "invalid target format: host 'fe80::1%lo' contains forbidden character ':'",
       "forbidden character ':' not allowed", "host 'fe80::1%lo' contains forbidden character ':'"},
      // Fullwidth brackets: the byte named is the one the mapping gives.
      {"\xef\xbc\xbbhost.test\xef\xbc\xbd",
       "invalid target format: host '\xef\xbc\xbbhost.test\xef\xbc\xbd' contains forbidden character '['",
       "forbidden character '[' not allowed",
       "host '\xef\xbc\xbbhost.test\xef\xbc\xbd' contains forbidden character '['"},
      {"", "invalid target format: empty host", "empty host", "empty host"},
  };
  for (const auto& c : cases) {
    auto e = read_host(c.host).error();
    EXPECT_EQ(e.message, c.message) << c.host;
    EXPECT_EQ(e.detail, c.detail) << c.host;
    EXPECT_EQ(e.reason, c.reason) << c.host;
  }
}

// A decoded target goes through the same reading; an address passes as it
// is, an empty name is refused.
TEST(TargetAddr, ReadTargetOfADecodedName) {
  auto named = [](std::string n) { return TargetAddr{TargetHost{std::move(n)}, 80}; };
  EXPECT_EQ(fmt_target_addr(read_target(named("127.2")).value()), "127.0.0.2:80");
  EXPECT_EQ(fmt_target_addr(read_target(named("[11.0.0.2]")).value()), "11.0.0.2:80");
  EXPECT_EQ(fmt_target_addr(read_target(named("example.org")).value()), "example.org:80");
  EXPECT_EQ(read_target(named("")).error().host_fault, HostFault::Empty);
  EXPECT_FALSE(read_target(named(std::string("localhost\0.x", 12))).has_value());
  const auto ip = TargetAddr::from_ip(IpAddr(boost::asio::ip::make_address("10.1.2.3")), 5);
  EXPECT_EQ(read_target(ip).value(), ip);
}

// The explainers take what an HTTP CONNECT takes: an unbracketed IPv6
// literal whose port follows its last colon, and an IPv4 address in
// brackets; parse_target_addr does not.
TEST(TargetAddr, RequestTargetTakesUnbracketedIpv6) {
  EXPECT_EQ(fmt_target_addr(parse_request_target("::ffff:11.0.0.2:8001").value()), "[::ffff:11.0.0.2]:8001");
  EXPECT_EQ(fmt_target_addr(parse_request_target("0x0b.2:80").value()), "11.0.0.2:80");
  EXPECT_EQ(fmt_target_addr(parse_request_target("[::1]:80").value()), "[::1]:80");
  EXPECT_EQ(fmt_target_addr(parse_request_target("[11.0.0.2]:8001").value()), "11.0.0.2:8001");
  EXPECT_FALSE(parse_request_target("a:b:80").has_value());
  EXPECT_FALSE(parse_target_addr("::ffff:11.0.0.2:8001").has_value());
  EXPECT_EQ(fmt_target_addr(parse_target_addr("013.0.0.2:1").value()), "11.0.0.2:1");
  EXPECT_FALSE(parse_target_addr("11.0.0.256:1").has_value());
}

// Where a request target is malformed, for readers that word it their way.
TEST(TargetAddr, RequestTargetSyntaxFaults) {
  const std::pair<std::string, TargetSyntax> cases[] = {
      {"[::1", TargetSyntax::UnclosedBracket},
      {"[zz::1]:80", TargetSyntax::BracketedNotAnAddress},
      {"[fe80::1%lo]:80", TargetSyntax::BracketedNotAnAddress},
      {"[::1]", TargetSyntax::NothingAfterBracket},
      {"[::1]x80", TargetSyntax::NoColonAfterBracket},
      {"[::1]:", TargetSyntax::InvalidPort},
      {"[::1]:x", TargetSyntax::InvalidPort},
      {"host", TargetSyntax::MissingPort},
      {"host:99999", TargetSyntax::InvalidPort},
      {"a:b:80", TargetSyntax::UnbracketedIpv6},
      {":80", TargetSyntax::None},
      {"[evil]x:80", TargetSyntax::BracketedNotAnAddress},
  };
  for (const auto& [text, syntax] : cases) {
    auto r = parse_request_target(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().syntax, syntax) << text << ": " << r.error().message;
  }
  EXPECT_EQ(parse_request_target(":80").error().host_fault, HostFault::Empty);
  EXPECT_EQ(parse_request_target("[::1]:").error().detail, "cannot parse integer from empty string");
}

// A name fit to carry into a request line or an address header.
TEST(TargetAddr, AcceptableDomain) {
  EXPECT_TRUE(is_acceptable_domain("example.org"));
  EXPECT_TRUE(
      is_acceptable_domain("_srv.b\xc3\xbc"
                           "cher.example."));
  for (const std::string& name :
       std::vector<std::string>{"", "a b", "[::1]", "a:b", "a%b", std::string("a\0b", 3), "a\x7f"}) {
    EXPECT_FALSE(is_acceptable_domain(name)) << name;
  }
}
