#pragma once
// kestal hops written in the native proxy URI syntax, and the conversion of
// a kestal chain into the native chain an outbound connector walks.
//
// Credentials and rule text are percent-encoded wherever the native syntax
// would read a character as structure, so the text always parses back to
// the same hop; a hop's local bind is written "ip:0" ("[v6]:0").

#include "kestal/error.hpp"
#include "kestal/uri.hpp"

#include "uri/uri.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::kestal {

std::string render_native_hop_uri(const KestalUri& hop);
// The hops joined by "__"; an empty list gives the empty text.
std::string render_native_chain_uri(const std::vector<KestalUri>& hops);

// Every byte outside ALPHA / DIGIT / "-" / "." / "~" as "%XX" (upper-case
// hex). "_" is encoded too: "__" separates hops.
std::string percent_encode_userinfo(std::string_view text);

// Nothing when every plugin is a known name without options, else the text
// of the first that is not.
std::optional<std::string> check_ssr_plugins(const std::vector<KestalPlugin>& plugins);

// A listen argument ("8080", ":1080", "h:1", "socks5://:1080") as a bind
// address text; unparsable URIs give "0.0.0.0:0".
std::string normalize_listen_address(std::string_view text);

// Refuses backward roles, hops that cannot run outbound, unusable local
// binds, plugin options and unknown schemes; otherwise the native chain.
std::expected<uri::ProxyUri, CompatError> convert_kestal_chain(const KestalChain& chain);

}  // namespace corvane::kestal
