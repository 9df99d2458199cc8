#pragma once
// The endpoint a proxy URI names, and a plain TCP connection to it with a
// time limit per address: no proxy handshake.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::embed {

struct UriEndpoint {
  std::string host;  // an IPv6 address in square brackets
  std::uint16_t port = 0;
  std::string scheme;  // lower case
  bool has_auth = false;
  // "{scheme}://[****@]{host}:{port}": never a credential, path, query or
  // fragment.
  std::string redacted_uri;
};

// The URL's scheme lower-cased; for the special schemes (http, https, ws,
// wss, ftp) the host percent-decoded and lower-cased. A written port is
// kept as written. Without a port: 80 http, 443 https and trojan,
// 1080 socks4/socks4a/socks5, 8388 ss, otherwise 0. Errors are the texts to
// raise: "invalid URI: {reason}" or "URI has no host".
std::expected<UriEndpoint, std::string> describe_uri_endpoint(std::string_view uri);

// Seconds as a duration: negative, NaN, infinite or 2^64 seconds and more
// are refused with the texts "cannot convert float seconds to Duration:
// value is negative" or "...: value is either too big or NaN".
std::expected<std::chrono::nanoseconds, std::string> duration_from_secs(double secs);

// Why a hop of the URI, read as an upstream chain, can never connect (a
// Shadowsocks hop without a known method); nothing when the chain may work
// or the native syntax does not take the text. Never shows a password.
std::optional<std::string> unusable_hop(std::string_view uri);

struct TcpConnectReport {
  bool connected = false;
  std::optional<std::uint64_t> latency_us;  // this attempt's own, lookup excluded
  std::optional<std::string> error;
};

// Resolves "host:port" (a bracketed IPv6 host, a literal needs no lookup)
// and connects to each address in turn, each within `timeout`. Blocks the
// calling thread. A zero timeout fails every attempt with "cannot set a 0
// duration timeout".
TcpConnectReport connect_with_timeout_blocking(std::chrono::nanoseconds timeout, std::string_view address);

}  // namespace corvane::embed
