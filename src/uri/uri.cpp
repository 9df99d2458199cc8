#include "uri/uri.hpp"

#include "core/secret.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace corvane::uri {

namespace {

using core::ChainHop;
using core::ProtocolKind;

UriError format_error(std::string detail) { return {UriErrorKind::InvalidFormat, std::move(detail)}; }
UriError port_error(std::string detail) { return {UriErrorKind::InvalidPort, std::move(detail)}; }

// Host and the raw port text of an endpoint, before the port is read.
struct RawEndpoint {
  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;
};

std::expected<RawEndpoint, std::string> split_endpoint(std::string_view text) {
  if (text.empty()) return RawEndpoint{};
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("unterminated IPv6 bracket");
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected("expected ':' after IPv6 bracket");
    }
    return RawEndpoint{text.substr(1, close - 1), text.substr(close + 2), true};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return RawEndpoint{text, std::nullopt, false};
  const auto host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return std::unexpected(
        fmt::format("endpoint '{}' contains multiple ':' separators; use [ipv6]:port form for IPv6 literals", text));
  }
  return RawEndpoint{host, text.substr(colon + 1), false};
}

bool is_ipv4_literal(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(text), ec);
  return !ec;
}

// No zone ids: a hop address must mean the same on every host.
bool is_ipv6_literal(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

bool is_ip_literal(std::string_view text) { return !text.empty() && (is_ipv4_literal(text) || is_ipv6_literal(text)); }

// "ip:0" or "[v6]:0": the socket-address form of a bind. Port 0 is never a
// hop endpoint, so this cannot be mistaken for credentials before a host.
bool is_zero_port_bind(std::string_view text) {
  if (!text.ends_with(":0")) return false;
  const auto host = text.substr(0, text.size() - 2);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return is_ipv6_literal(host.substr(1, host.size() - 2));
  }
  return !host.empty() && is_ipv4_literal(host);
}

bool has_invalid_host_byte(std::string_view host) {
  return std::any_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || b == ' ';
  });
}

std::expected<void, UriError> parse_words(std::string_view scheme, ChainHop& hop) {
  std::size_t start = 0;
  while (true) {
    const auto plus = scheme.find('+', start);
    const auto word = scheme.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (word.empty()) return std::unexpected(format_error("empty protocol word"));
    if (word == "tls") {
      hop.tls = true;
    } else if (word == "https") {
      hop.protocols.push_back(ProtocolKind::Http);
      hop.tls = true;
    } else if (auto kind = core::protocol_from_word(word)) {
      hop.protocols.push_back(*kind);
      if (word == "wss") hop.tls = true;
    } else {
      // A "word" holding an '@' is most likely userinfo typed before the
      // scheme; show it redacted.
      return std::unexpected(UriError{UriErrorKind::UnsupportedProtocol,
                                      find_credentials_separator(word) ? redact_proxy_uri(word) : std::string(word)});
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (hop.protocols.empty()) return std::unexpected(format_error("no protocol in scheme"));
  return {};
}

std::expected<void, UriError> parse_plugins(std::string_view path, ChainHop& hop) {
  if (path.starts_with(',')) path.remove_prefix(1);
  if (path.empty()) return {};
  std::size_t start = 0;
  while (true) {
    const auto comma = path.find(',', start);
    const auto name = path.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (name.empty()) return std::unexpected(format_error("empty plugin name"));
    hop.ssr_plugins.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

std::expected<void, UriError> parse_query(std::string_view query, ChainHop& hop) {
  bool seen_rule = false;
  bool seen_insecure = false;
  std::size_t start = 0;
  while (true) {
    const auto amp = query.find('&', start);
    const auto item = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(format_error(fmt::format("query item '{}' has no '='", item)));
    }
    const auto key = item.substr(0, eq);
    const auto value = item.substr(eq + 1);
    if (key == "rule") {
      if (seen_rule) return std::unexpected(format_error("duplicate query key 'rule'"));
      seen_rule = true;
      hop.rule = percent_decode(value);
    } else if (key == "insecure") {
      if (seen_insecure) return std::unexpected(format_error("duplicate query key 'insecure'"));
      seen_insecure = true;
      if (value == "true" || value == "1") {
        hop.insecure = true;
      } else if (value == "false" || value == "0") {
        hop.insecure = false;
      } else {
        return std::unexpected(format_error(fmt::format("invalid insecure value '{}'", value)));
      }
    } else {
      return std::unexpected(format_error(fmt::format("unknown query key '{}'", key)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return {};
}

std::expected<void, UriError> parse_host_port(std::string_view text, ChainHop& hop) {
  if (text.empty()) return std::unexpected(UriError{UriErrorKind::MissingHost, {}});
  auto raw = split_endpoint(text);
  if (!raw) return std::unexpected(format_error(std::move(raw.error())));
  if (raw->host.empty()) return std::unexpected(UriError{UriErrorKind::EmptyHost, {}});
  if (raw->bracketed) {
    if (!is_ipv6_literal(raw->host)) {
      return std::unexpected(format_error(fmt::format("invalid IPv6 address '{}'", raw->host)));
    }
  } else if (has_invalid_host_byte(raw->host)) {
    return std::unexpected(format_error("host contains invalid characters"));
  }
  if (!raw->port) return std::unexpected(port_error("missing port"));
  if (raw->port->empty()) return std::unexpected(port_error("empty port"));
  auto port = core::parse_u16(*raw->port);
  if (!port) return std::unexpected(port_error(std::string(port.error())));
  if (*port == 0) return std::unexpected(port_error("port cannot be 0"));
  hop.host = std::string(raw->host);
  hop.port = *port;
  return {};
}

// Base64 in either alphabet ("+/" or "-_"), padding optional: the user
// information other Shadowsocks tools export is written both ways.
std::optional<std::string> decode_base64_userinfo(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero: anything else is not this encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// "ss://BASE64(method:password)@host:port": a Shadowsocks hop whose user
// information is one token that decodes to "method:password" in UTF-8.
// Read as a password alone it would give an empty method, which never
// connects, so nothing that works is read differently.
void decode_shadowsocks_userinfo(ChainHop& hop) {
  if (hop.protocols.size() != 1 || hop.protocols.front() != ProtocolKind::Shadowsocks) return;
  if (!hop.credentials || !hop.credentials->user.empty()) return;
  auto decoded = decode_base64_userinfo(hop.credentials->password.expose());
  if (!decoded) return;
  core::WipeOnExit wipe(*decoded);
  const auto colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0 || !core::is_valid_utf8(*decoded)) return;
  hop.credentials->user = decoded->substr(0, colon);
  hop.credentials->password = core::SecretString(decoded->substr(colon + 1));
}

bool is_lone_socks4(const ChainHop& hop) {
  return hop.protocols.size() == 1 && hop.protocols.front() == ProtocolKind::Socks4;
}

std::expected<ChainHop, UriError> parse_hop(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(format_error(fmt::format("missing '://' in '{}'", redact_proxy_uri(text))));
  }
  const auto scheme = text.substr(0, sep);
  auto rest = text.substr(sep + 3);

  ChainHop hop;
  if (scheme == "unix") {
    // The socket path is taken whole: it may hold any byte a path may.
    if (rest.empty()) return std::unexpected(UriError{UriErrorKind::MissingHost, {}});
    hop.protocols = {ProtocolKind::Unix};
    hop.host = std::string(rest);
    return hop;
  }
  if (auto words = parse_words(scheme, hop); !words) return std::unexpected(words.error());

  const auto fragment_split = split_outside_brackets(rest, '#');
  rest = fragment_split.before;
  // A ShadowsocksR hop's fragment is the prefix it sends first; kestal
  // writes its prefixes there too. Other hops ignore the fragment.
  if (hop.has(ProtocolKind::ShadowsocksR) && fragment_split.after && !fragment_split.after->empty()) {
    hop.ssr_auth_prefix = percent_decode(*fragment_split.after);
  }
  if (auto at = find_credentials_separator(rest)) {
    const auto tail = rest.substr(*at + 1);
    if (is_ip_literal(tail) || is_zero_port_bind(tail)) {
      hop.local_bind = std::string(tail);
      rest = rest.substr(0, *at);
    }
  }
  if (auto at = find_credentials_separator(rest)) {
    const auto parts = split_user_password(rest.substr(0, *at));
    core::HopCredentials creds;
    if (parts.had_colon) {
      creds.user = percent_decode(parts.first);
      creds.password = core::SecretString(percent_decode(parts.second));
    } else if (is_lone_socks4(hop)) {
      // SOCKS4 carries a user ID and no password: a lone word can only be
      // the user ID.
      creds.user = percent_decode(parts.second);
    } else {
      creds.password = core::SecretString(percent_decode(parts.second));
    }
    hop.credentials = std::move(creds);
    rest = rest.substr(*at + 1);
  }

  const auto query_split = split_outside_brackets(rest, '?');
  const auto path_split = split_outside_brackets(query_split.before, '/');
  if (auto hp = parse_host_port(path_split.before, hop); !hp) {
    // With a local bind split off and no credentials, the endpoint may be
    // user information typed before a host with port 0: never echoed.
    UriError e = std::move(hp.error());
    const std::string_view endpoint = path_split.before;
    if (hop.local_bind && !hop.credentials && !endpoint.empty()) {
      for (auto at = e.detail.find(endpoint); at != std::string::npos; at = e.detail.find(endpoint, at + 4)) {
        e.detail.replace(at, endpoint.size(), "****");
      }
    }
    return std::unexpected(std::move(e));
  }
  if (path_split.after) {
    if (auto p = parse_plugins(*path_split.after, hop); !p) return std::unexpected(p.error());
  }
  if (query_split.after) {
    if (auto q = parse_query(*query_split.after, hop); !q) return std::unexpected(q.error());
  }
  decode_shadowsocks_userinfo(hop);
  return hop;
}

bool is_lone_unix(const ChainHop& hop) {
  return hop.protocols.size() == 1 && hop.protocols.front() == ProtocolKind::Unix && !hop.tls;
}

}  // namespace

std::string fmt_uri_error(const UriError& error) {
  switch (error.kind) {
    case UriErrorKind::InvalidFormat: return fmt::format("invalid URI format: {}", error.detail);
    case UriErrorKind::MissingHost: return "missing host";
    case UriErrorKind::EmptyHost: return "empty host not allowed";
    case UriErrorKind::InvalidPort: return fmt::format("invalid port: {}", error.detail);
    case UriErrorKind::UnsupportedProtocol: return fmt::format("unsupported protocol: {}", error.detail);
    case UriErrorKind::DuplicateHopSeparator: return "duplicate hop separator";
  }
  return fmt::format("invalid URI format: {}", error.detail);
}

std::expected<ProxyUri, UriError> parse_proxy_uri(std::string_view text) {
  if (text.empty()) return std::unexpected(format_error("empty URI"));
  auto pieces = split_hops(text);
  if (!pieces) return std::unexpected(format_error(std::move(pieces.error())));
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    if (!(*pieces)[i].empty()) continue;
    if (i == 0 || i + 1 == pieces->size()) return std::unexpected(format_error("empty hop"));
    return std::unexpected(UriError{UriErrorKind::DuplicateHopSeparator, {}});
  }
  ProxyUri uri;
  uri.hops.reserve(pieces->size());
  for (auto piece : *pieces) {
    auto hop = parse_hop(piece);
    if (!hop) return std::unexpected(std::move(hop.error()));
    uri.hops.push_back(std::move(*hop));
  }
  return uri;
}

namespace {

// Whether the hop text starting at `hop` names ShadowsocksR among the words
// of its scheme (before its "://" at `sep`).
bool names_ssr(std::string_view text, std::size_t hop, std::size_t sep) {
  std::string_view scheme = text.substr(hop, sep - hop);
  while (!scheme.empty()) {
    const auto plus = scheme.find('+');
    if (core::protocol_from_word(scheme.substr(0, plus)) == ProtocolKind::ShadowsocksR) return true;
    if (plus == std::string_view::npos) break;
    scheme.remove_prefix(plus + 1);
  }
  return false;
}

// Marks the fragments that carry a secret: a ShadowsocksR hop's fragment is
// the prefix it sends first. Each runs from after its '#' outside brackets
// to the end of its hop ("__" outside brackets, as the hop split finds it).
// Other hops ignore their fragment, so it is shown as written.
void hide_fragments(std::string_view text, std::vector<bool>& hidden) {
  std::size_t square = 0;
  std::size_t brace = 0;
  std::size_t hop = 0;  // where the current hop begins
  bool in_fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!square && !brace && c == '_' && i + 1 < text.size() && text[i + 1] == '_') {
      in_fragment = false;
      ++i;
      hop = i + 1;
      continue;
    }
    if (in_fragment) hidden[i] = true;
    switch (c) {
      case '[': ++square; break;
      case ']':
        if (square) --square;
        break;
      case '{': ++brace; break;
      case '}':
        if (brace) --brace;
        break;
      case '#':
        if (!square && !brace && !in_fragment) {
          const auto sep = text.substr(hop, i - hop).find("://");
          in_fragment = sep != std::string_view::npos && names_ssr(text, hop, hop + sep);
        }
        break;
      default: break;
    }
  }
}

// Each run of hidden bytes becomes "****", followed by '@' when the run
// holds the user information's separator at `at`.
std::string render_hidden(std::string_view text, const std::vector<bool>& hidden, std::optional<std::size_t> at) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && hidden[j]) ++j;
    out += "****";
    if (at && *at >= i && *at < j) out += '@';
    i = j;
  }
  return out;
}

}  // namespace

std::string redact_proxy_uri(std::string_view text) {
  auto at = find_credentials_separator(text);
  // A '[' that is never closed brackets nothing: an '@' behind it may end
  // the user information of a later hop.
  int depth = 0;
  for (char c : text) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
  }
  if (depth > 0 && text.rfind('@') != std::string_view::npos) at = text.rfind('@');
  if (!at) {
    std::vector<bool> hidden(text.size(), false);
    hide_fragments(text, hidden);
    return render_hidden(text, hidden, std::nullopt);
  }
  const auto sep = text.find("://");
  // An '@' before the scheme separator is still treated as ending userinfo:
  // keeping it would show whatever stands before it. So is one in front of
  // a later '@' (a chain whose first "://" was mistyped).
  const bool at_before_sep = sep != std::string_view::npos && text.substr(0, sep).find('@') != std::string_view::npos;
  const std::size_t start = (sep == std::string_view::npos || sep + 3 > *at || at_before_sep) ? 0 : sep + 3;
  std::vector<bool> hidden(text.size(), false);
  std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(start), hidden.begin() + static_cast<std::ptrdiff_t>(*at + 1),
            true);
  hide_fragments(text, hidden);
  return render_hidden(text, hidden, *at);
}

std::string fmt_uri_hop(std::span<const core::ChainHop> hops) {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& hop = hops[i];
    if (i) out += "__";
    if (is_lone_unix(hop)) {
      out += "unix://";
      out += hop.host;
      continue;
    }
    for (std::size_t p = 0; p < hop.protocols.size(); ++p) {
      if (p) out += '+';
      out += core::protocol_kind_uri_word(hop.protocols[p]);
    }
    if (hop.tls) out += hop.protocols.empty() ? "tls" : "+tls";
    out += "://";
    if (hop.credentials) {
      const bool both = !hop.credentials->user.empty() && !hop.credentials->password.empty();
      out += both ? "****:****@" : "****@";
    }
    out += hop_endpoint(hop);
    if (!hop.ssr_plugins.empty()) {
      out += "/,";
      for (std::size_t p = 0; p < hop.ssr_plugins.size(); ++p) {
        if (p) out += ',';
        out += hop.ssr_plugins[p];
      }
    }
    char query_sep = '?';
    if (hop.rule) {
      out += query_sep;
      out += "rule=";
      out += *hop.rule;
      query_sep = '&';
    }
    if (hop.insecure) {
      out += query_sep;
      out += "insecure=true";
    }
    if (hop.local_bind) {
      out += '@';
      out += *hop.local_bind;
    }
    if (hop.ssr_auth_prefix) out += "#****";
  }
  return out;
}

std::optional<std::size_t> find_credentials_separator(std::string_view text) noexcept {
  std::optional<std::size_t> found;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '[': ++depth; break;
      case ']':
        if (depth) --depth;
        break;
      case '@':
        if (!depth) found = i;
        break;
      default: break;
    }
  }
  return found;
}

BracketSplit split_outside_brackets(std::string_view text, char sep) noexcept {
  std::size_t square = 0;
  std::size_t brace = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == sep && !square && !brace) return {text.substr(0, i), text.substr(i + 1)};
    switch (c) {
      case '[': ++square; break;
      case ']':
        if (square) --square;
        break;
      case '{': ++brace; break;
      case '}':
        if (brace) --brace;
        break;
      default: break;
    }
  }
  return {text, std::nullopt};
}

std::expected<std::vector<std::string_view>, std::string> split_hops(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t square = 0;
  std::size_t brace = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '[': ++square; break;
      case ']':
        if (!square) return std::unexpected("unmatched ']'");
        --square;
        break;
      case '{': ++brace; break;
      case '}':
        if (!brace) return std::unexpected("unmatched '}'");
        --brace;
        break;
      case '_':
        if (!square && !brace && i + 1 < text.size() && text[i + 1] == '_') {
          out.push_back(text.substr(start, i - start));
          start = i + 2;
          ++i;
        }
        break;
      default: break;
    }
  }
  if (square) return std::unexpected("unmatched '['");
  if (brace) return std::unexpected("unmatched '{'");
  out.push_back(text.substr(start));
  return out;
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  auto raw = split_endpoint(text);
  if (!raw) return std::unexpected(std::move(raw.error()));
  Endpoint ep{raw->host, std::nullopt, false};
  if (raw->port) {
    auto port = parse_port(*raw->port);
    if (!port) return std::unexpected(std::move(port.error()));
    ep.port = *port;
    ep.port_given = true;
  }
  return ep;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected("empty port");
  auto port = core::parse_u16(text);
  if (!port) return std::unexpected(fmt::format("invalid port '{}': {}", text, port.error()));
  return *port;
}

UserPassword split_user_password(std::string_view text) noexcept {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {{}, text, false};
  return {text.substr(0, colon), text.substr(colon + 1), true};
}

std::string bracket_ipv6_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return fmt::format("[{}]", host);
}

std::string hop_endpoint(const core::ChainHop& hop) {
  return bracket_ipv6_host(hop.host) + ":" + std::to_string(hop.port);
}

std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_encode_userinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace corvane::uri
