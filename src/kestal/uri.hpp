#pragma once
// kestal URIs and chains: the parser, the endpoint text, the "__" chain
// splitter, the redacted display and the redaction of raw input echoed in
// error texts.
//
//   uri      = scheme "://" [ credentials "@" ] endpoint [ "/" path ]
//              [ "?" query ] [ "#" fragment ]
//   scheme   = token *( "+" token )      ; protocol words and the modifiers
//                                        ; in, tls, ssl, secure; ws{host:port}
//   endpoint = host / host ":" port / "[" v6 "]" ":" port / ":" port / ""
//              / "{" host ":" port "}"
//   path     = [ "@" local-bind ] [ "," ] plugin *( "," plugin )
//   query    = rule=... / rules_file=... ; anything else kept whole
//   fragment = may carry "user:password" when no credentials stand before "@"
//   unix     = "unix://" socket-path     ; the whole rest is the path
//
// Nothing is decoded and every word is compared exactly. Texts that quote
// the input pass it through redact_kestal_input first.

#include "kestal/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::kestal {

struct KestalPlugin {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const KestalPlugin&, const KestalPlugin&) = default;
};

struct KestalUri {
  std::string text;    // the whole input, unparsed hops and ";" tail included
  std::string scheme;  // protocol tokens joined by "+", modifiers left out
  std::vector<std::string> protocols;
  std::vector<std::string> modifiers;
  bool tls = false;
  bool ssl = false;
  bool inbound = false;
  std::uint32_t backward_num = 0;
  std::optional<std::string> fixed_target;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool credentials_from_fragment = false;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::optional<std::string> unix_path;
  std::optional<std::string> local_bind;
  std::vector<KestalPlugin> plugins;
  std::optional<std::string> rule;
  std::optional<std::string> rules_file;
  std::optional<std::string> extra_query;
  std::optional<std::string> fragment;
  friend bool operator==(const KestalUri&, const KestalUri&) = default;
};

struct KestalChain {
  std::string text;
  std::vector<KestalUri> hops;  // first hop first; never empty
};

std::expected<KestalUri, CompatError> parse_kestal_uri(std::string_view text);

// None for "direct" and "unix", 22 for "ssh", 8080 for every other scheme.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) noexcept;

// The "__"-separated hops (slices of `text`), outside [] and {}.
std::expected<std::vector<std::string_view>, CompatError> split_kestal_hops(std::string_view text);

// "host:port", an IPv6 host in brackets, the port always written.
std::string format_uri_endpoint(const KestalUri& uri);

std::expected<KestalChain, CompatError> split_kestal_chain(std::string_view text);

// The URI written back with credentials as "****:****@", a unix socket's
// file name as "****", and no fragment or plugin values.
std::string format_redacted_uri(const KestalUri& uri);
std::string redact_kestal_chain(const KestalChain& chain);

// Hops whose scheme is exactly "direct", "redir" or "ssh": (index, scheme).
std::vector<std::pair<std::size_t, std::string>> unsupported_hops(const KestalChain& chain);

// Raw, possibly malformed input made safe to quote: in every piece between
// "__" or ";" the text from after "://" (or from the start) up to the last
// "@" becomes "****@", and a non-empty fragment becomes "****".
std::string redact_kestal_input(std::string_view text);

}  // namespace corvane::kestal
