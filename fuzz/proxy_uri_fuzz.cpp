// Fuzz target of the proxy URI parser: any text ends in a chain or one
// clean error; error texts and the redacted form never show credentials.

#include "driver.hpp"
#include "uri/uri.hpp"

namespace {

// The user information as written, between the first "://" and the last
// '@' outside brackets; empty when there is none worth looking for.
// `elsewhere`: how often it also stands in the scheme or behind the '@',
// which are shown by design.
struct Userinfo {
  std::string_view info;
  std::size_t elsewhere = 0;
};

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

Userinfo written_userinfo(std::string_view text) {
  const auto sep = text.find("://");
  const auto at = corvane::uri::find_credentials_separator(text);
  if (sep == std::string_view::npos || !at || *at <= sep + 3) return {};
  const std::string_view info = text.substr(sep + 3, *at - sep - 3);
  // Short ones occur in any text by chance.
  if (info.size() < 8 || info.find(':') == std::string_view::npos) return {};
  return {info, count(text.substr(0, sep + 3), info) + count(text.substr(*at), info)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [info, elsewhere] = written_userinfo(text);
  auto r = uri::parse_proxy_uri(text);
  if (!r) {
    const std::string message = uri::fmt_uri_error(r.error());
    fuzz::check(!message.empty(), "empty error text", text);
    if (!info.empty()) fuzz::check(count(message, info) <= elsewhere, "an error shows the credentials", text);
  } else {
    fuzz::check(!r->hops.empty(), "a chain without hops", text);
    // The rendered chain is the chain without credentials plus the masks.
    auto bare = r->hops;
    for (auto& hop : bare) hop.credentials.reset();
    std::string shown = uri::fmt_uri_hop(r->hops);
    for (std::string_view mask : {"****:****@", "****@"}) {
      for (auto at = shown.find(mask); at != std::string::npos; at = shown.find(mask, at)) shown.erase(at, mask.size());
    }
    fuzz::check(shown == uri::fmt_uri_hop(bare), "the rendered chain shows more than the masks", text);
  }
  const std::string redacted = uri::redact_proxy_uri(text);
  if (!info.empty()) fuzz::check(count(redacted, info) <= elsewhere, "the redacted form shows the credentials", text);
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

const std::string kSeeds[] = {
    "socks5://alice:s3cret-word@127.0.0.1:1080",
    "http+tls://user:pa%40ss@example.com:443?rule=r&insecure=true",
    "socks4://id@[::1]:1080__http://h:8080",
    "ssr://m:password@1.2.3.4:8388/,origin,http_simple",
    "shadowsocks://aes-256-gcm:secretpassword@h:8388__trojan+tls://pw@h2:443@0.0.0.0",
    "unix:///run/proxy.sock",
    "raw://10.0.0.1:22",
};

const std::string_view kTokens[] = {
    "://",      "@",
    ":",        "__",
    "+",        "+tls",
    "[",        "]",
    "?",        "&",
    "=",        "%",
    "%3A",      "/",
    ",",        "socks5",
    "http",     "tls",
    "unix",     "65535",
    "65536",    "0",
    "rule=",    "insecure=",
    "[::1]",    "user:password",
    "\xc3\xa9", std::string_view("\0", 1),
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"proxy_uri_fuzz", kSeeds, kTokens, 4096}, argc, argv);
}
#endif
