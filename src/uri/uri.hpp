#pragma once
// Proxy URI syntax of upstream chains: parsing, redaction and rendering.
//
//   proxy-uri  = hop *( "__" hop )            ; split outside [] and {}
//   hop        = unix-hop / net-hop
//   unix-hop   = "unix://" path               ; host = path, port 0, protocols [Unix]
//   net-hop    = words "://" [ userinfo "@" ] endpoint [ "/" [ "," ] plugins ]
//                [ "?" query ] [ "@" local-bind ] [ "#" fragment ]
//   words      = word *( "+" word )           ; protocol words, plus "tls" (sets tls);
//                                             ; "wss" = ws + tls, "https" = http + tls
//   endpoint   = host ":" port / "[" ipv6 "]" ":" port      ; port 1..65535
//   userinfo   = [ user ":" ] password        ; percent-decoded; no ':' means the
//                                             ; whole text is the password
//   plugins    = name *( "," name )           ; "/" or "/," alone = no plugins
//   query      = item *( "&" item )           ; rule=<text> (percent-decoded),
//                                             ; insecure=true|false|1|0
//   local-bind = IPv4 or IPv6 literal, bare or with port 0 ("ip:0", "[v6]:0")
//   fragment   = a ShadowsocksR hop's auth prefix (percent-decoded, empty =
//                none); ignored by every other hop
//
// A Shadowsocks hop whose userinfo is one token that decodes as base64
// (either alphabet, padding optional) to "method:password" takes that
// method and password: the form other Shadowsocks tools export.
//
// Userinfo ends at the last '@' outside brackets of what is left once the
// fragment and the local bind are cut off, so a raw '@' inside a password
// survives. A local bind is only taken when the text after that last '@' is
// an IP literal: "socks5://h:1@0.0.0.0" binds, "socks5://pw@h:1" logs in.
//
// Error texts never carry credentials; input is echoed only redacted.

#include "core/chain.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::uri {

enum class UriErrorKind : std::uint8_t {
  InvalidFormat,
  MissingHost,
  EmptyHost,
  InvalidPort,
  UnsupportedProtocol,
  DuplicateHopSeparator,
};

struct UriError {
  UriErrorKind kind = UriErrorKind::InvalidFormat;
  // The format detail, the port reason or the protocol word; empty otherwise.
  std::string detail;
  friend bool operator==(const UriError&, const UriError&) = default;
};

// "invalid URI format: {detail}", "missing host", "empty host not allowed",
// "invalid port: {detail}", "unsupported protocol: {word}",
// "duplicate hop separator".
std::string fmt_uri_error(const UriError& error);

struct ProxyUri {
  std::vector<core::UriHop> hops;  // first hop first
  friend bool operator==(const ProxyUri&, const ProxyUri&) = default;
};

std::expected<ProxyUri, UriError> parse_proxy_uri(std::string_view text);

// Everything after the first "://" (or from the start, without one) up to and
// including the last '@' outside brackets becomes "****@". Whole text, not
// per hop. The fragment of a ShadowsocksR hop (its prefix: after a '#'
// outside brackets, to the end of its hop) becomes "****"; other fragments
// carry nothing secret and stay.
std::string redact_proxy_uri(std::string_view text);

// A whole chain in the URI syntax, for explanations. Credentials are always
// masked ("****:****@", or "****@" with only one part), never printed; so is
// a ShadowsocksR prefix ("#****").
std::string fmt_uri_hop(std::span<const core::ChainHop> hops);

// ---- text helpers -------------------------------------------------------

// Last '@' outside square brackets (depth never below zero).
std::optional<std::size_t> find_credentials_separator(std::string_view text) noexcept;

struct BracketSplit {
  std::string_view before;
  std::optional<std::string_view> after;
  friend bool operator==(const BracketSplit&, const BracketSplit&) = default;
};
// Split at the first `sep` outside both [] and {}.
BracketSplit split_outside_brackets(std::string_view text, char sep) noexcept;

// Split at every "__" outside [] and {}; empty pieces are kept.
std::expected<std::vector<std::string_view>, std::string> split_hops(std::string_view text);

struct Endpoint {
  std::string_view host;  // bracket contents for "[v6]:port"
  std::optional<std::uint16_t> port;
  bool port_given = false;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

// Decimal u16, leading '+' allowed, 0 accepted. Errors: "empty port",
// "invalid port '{text}': {reason}".
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

struct UserPassword {
  std::string_view first;
  std::string_view second;
  bool had_colon = false;
  friend bool operator==(const UserPassword&, const UserPassword&) = default;
};
// Split at the first ':'; without one, first is empty and second the whole.
UserPassword split_user_password(std::string_view text) noexcept;

// "[host]" when the host holds ':', else the host.
std::string bracket_ipv6_host(std::string_view host);
// The hop's "host:port", an IPv6 host in brackets.
std::string hop_endpoint(const core::ChainHop& hop);

// "%XX" sequences to bytes; a malformed '%' sequence is kept as it stands.
std::string percent_decode(std::string_view text);
// Every byte outside ALPHA / DIGIT / "-._~" as "%XX", upper-case hex.
std::string percent_encode_userinfo(std::string_view text);

}  // namespace corvane::uri
