#include "kestal/uri.hpp"

#include "uri/uri.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace corvane::kestal {

namespace {

constexpr std::string_view kPluginList =
    "plain, origin, http_simple, tls1.2_ticket_auth, verify_simple, verify_deflate";

// Protocol words beyond the native ones: roles that only translation knows.
constexpr std::array<std::string_view, 8> kExtraWords = {"echo",   "bind",   "https",  "redir",
                                                         "direct", "listen", "rebind", "backward"};
constexpr std::array<std::string_view, 18> kNativeWords = {
    "http", "httponly", "socks4", "socks4a", "socks5", "ss",  "shadowsocks", "ssr", "trojan",
    "h2",   "h3",       "quic",   "ws",      "wss",    "raw", "tunnel",      "ssh", "unix"};
constexpr std::array<std::string_view, 5> kFixedTargetWords = {"ws", "h2", "raw", "wss", "tunnel"};
constexpr std::array<std::string_view, 6> kPluginNames = {"plain",         "origin",         "http_simple",
                                                          "verify_simple", "verify_deflate", "tls1.2_ticket_auth"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::unexpected<CompatError> invalid(std::string text) {
  return std::unexpected(CompatError::invalid_uri(std::move(text)));
}

std::string unknown_plugin_text(std::string_view name) {
  return fmt::format("unknown kestal plugin '{}'; existing plugins: {}", name, kPluginList);
}

// Splits at every `sep`, keeping empty pieces.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Steps of the scheme: tokens split at "+" outside braces.
std::expected<std::vector<std::string_view>, CompatError> scheme_tokens(std::string_view scheme) {
  std::vector<std::string_view> tokens;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    if (c == '{') {
      if (open) return invalid("nested fixed-target braces are not valid");
      open = true;
    } else if (c == '}') {
      if (!open) return invalid("unmatched fixed-target brace");
      open = false;
    } else if (c == '+' && !open) {
      tokens.push_back(scheme.substr(start, i - start));
      start = i + 1;
    }
  }
  if (open) return invalid("unterminated fixed-target brace");
  tokens.push_back(scheme.substr(start));
  return tokens;
}

std::expected<void, CompatError> classify_tokens(std::string_view scheme, KestalUri& uri) {
  auto tokens = scheme_tokens(scheme);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  for (std::string_view token : *tokens) {
    std::string_view word = token;
    if (const auto brace = token.find('{'); brace != std::string_view::npos) {
      if (brace == 0 || token.back() != '}') return invalid("malformed fixed-target protocol token");
      const auto target = token.substr(brace + 1, token.size() - brace - 2);
      if (target.empty() || target.find_first_of("{}") != std::string_view::npos) {
        return invalid("fixed-target protocol token has an empty or malformed target");
      }
      word = token.substr(0, brace);
      if (!one_of(kFixedTargetWords, word)) {
        return invalid(fmt::format("fixed target is not supported on '{}'", word));
      }
      if (uri.fixed_target) return invalid("URI contains more than one fixed-target protocol token");
      uri.fixed_target = std::string(target);
    }
    if (word.empty()) return invalid("empty protocol or modifier in scheme");
    if (word == "in") {
      uri.modifiers.emplace_back(word);
      uri.inbound = true;
      ++uri.backward_num;
    } else if (word == "tls") {
      uri.modifiers.emplace_back(word);
      uri.tls = true;
    } else if (word == "ssl" || word == "secure") {
      uri.modifiers.emplace_back(word);
      uri.ssl = true;
      uri.tls = true;
    } else {
      uri.protocols.emplace_back(word);
    }
  }
  if (uri.protocols.empty()) return invalid("URI scheme has no protocol");
  for (std::size_t i = 0; i < uri.protocols.size(); ++i) {
    if (i) uri.scheme += '+';
    uri.scheme += uri.protocols[i];
  }
  for (const auto& p : uri.protocols) {
    if (p == "wss") uri.tls = true;
  }
  for (const auto& p : uri.protocols) {
    if (!one_of(kNativeWords, p) && !one_of(kExtraWords, p)) {
      // A token holding '@' is most likely credentials typed before the
      // scheme: never echo it raw.
      return std::unexpected(CompatError::unsupported_protocol(redact_kestal_input(p)));
    }
  }
  return {};
}

// `text` with each quotation '<piece>' of one of `pieces` shown as '****'.
std::string mask_quoted(std::string text, const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    const std::string quoted = fmt::format("'{}'", piece);
    for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 6)) {
      text.replace(at, quoted.size(), "'****'");
    }
  }
  return text;
}

void read_query(std::string_view query, KestalUri& uri) {
  for (std::string_view entry : split_all(query, '&')) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = entry.substr(0, eq);
    const auto value = entry.substr(eq + 1);
    if (value.empty()) continue;
    if (key == "rule") uri.rule = std::string(value);
    if (key == "rules_file") uri.rules_file = std::string(value);
  }
  if (!uri.rule && !uri.rules_file && !query.empty()) uri.extra_query = std::string(query);
}

void set_credentials(std::string_view text, KestalUri& uri) {
  const auto parts = uri::split_user_password(text);
  uri.username = std::string(parts.first);
  uri.password = std::string(parts.second);
}

std::expected<void, CompatError> read_path(std::string_view path, KestalUri& uri) {
  std::string_view plugin_text;
  std::optional<std::string_view> bound;
  if (path.starts_with('@')) {
    bound = path.substr(1);
  } else if (const auto at = path.find("/@"); at != std::string_view::npos) {
    bound = path.substr(at + 2);
  } else {
    plugin_text = path;
    while (plugin_text.starts_with('/')) plugin_text.remove_prefix(1);
  }
  if (bound) {
    const auto comma = bound->find(',');
    uri.local_bind = std::string(bound->substr(0, comma));
    plugin_text = comma == std::string_view::npos ? std::string_view() : bound->substr(comma + 1);
  }
  if (plugin_text.empty()) return {};
  for (std::string_view entry : split_all(plugin_text, ',')) {
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    KestalPlugin plugin{std::string(entry.substr(0, eq)), std::nullopt};
    if (eq != std::string_view::npos) plugin.value = std::string(entry.substr(eq + 1));
    if (!one_of(kPluginNames, plugin.name)) return invalid(unknown_plugin_text(plugin.name));
    uri.plugins.push_back(std::move(plugin));
  }
  return {};
}

std::expected<void, CompatError> read_endpoint(std::string_view endpoint, KestalUri& uri) {
  if (endpoint.starts_with('{')) {
    if (endpoint.size() < 3 || !endpoint.ends_with('}')) {
      return invalid("fixed target braces are malformed or empty");
    }
    if (uri.fixed_target) return invalid("fixed target is specified both in the protocol and endpoint");
    endpoint = endpoint.substr(1, endpoint.size() - 2);
    uri.fixed_target = std::string(endpoint);
  } else if (endpoint.find_first_of("{}") != std::string_view::npos) {
    return invalid("fixed target braces are malformed");
  }
  if (uri.fixed_target) {
    auto target = uri::parse_endpoint(*uri.fixed_target);
    if (!target) return invalid(std::move(target.error()));
    if (target->host.empty() || !target->port_given) {
      return invalid("fixed target must contain a non-empty host and port");
    }
  }
  auto parsed = uri::parse_endpoint(endpoint);
  if (!parsed) return invalid(std::move(parsed.error()));
  uri.host = std::string(parsed->host);
  if (parsed->port_given) {
    uri.port = *parsed->port;
  } else if (!uri.host.empty()) {
    uri.port = default_port_for_scheme(uri.scheme).value_or(0);
  }
  return {};
}

}  // namespace

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) noexcept {
  if (scheme == "direct" || scheme == "unix") return std::nullopt;
  if (scheme == "ssh") return 22;
  return 8080;
}

std::expected<std::vector<std::string_view>, CompatError> split_kestal_hops(std::string_view text) {
  auto hops = uri::split_hops(text);
  if (hops) return std::move(*hops);
  // The splitter names the bracket in its text: "unmatched ']'" and so on.
  return invalid(fmt::format("chain URI has {}: {}", hops.error(), redact_kestal_input(text)));
}

std::expected<KestalUri, CompatError> parse_kestal_uri(std::string_view text) {
  std::string_view selected = text;
  if (text.find("__") != std::string_view::npos) {
    auto hops = split_kestal_hops(text);
    if (!hops) return std::unexpected(std::move(hops.error()));
    selected = hops->front();
  } else {
    selected = text.substr(0, text.find(';'));
  }

  KestalUri uri;
  const auto frag_split = uri::split_outside_brackets(selected, '#');
  if (frag_split.after) uri.fragment = std::string(*frag_split.after);
  const auto query_split = uri::split_outside_brackets(frag_split.before, '?');
  const auto remain = query_split.before;

  const auto sep = remain.find("://");
  if (sep == std::string_view::npos) {
    return invalid(fmt::format("missing scheme in URI: {}", redact_kestal_input(text)));
  }
  if (auto words = classify_tokens(remain.substr(0, sep), uri); !words) {
    return std::unexpected(std::move(words.error()));
  }
  const auto rest = remain.substr(sep + 3);

  if (uri.scheme == "unix") {
    if (rest.empty()) return invalid("unix:// URI requires a path (e.g. unix:///tmp/socket)");
    uri.unix_path = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    if (query_split.after) read_query(*query_split.after, uri);
    uri.text = std::string(text);
    return uri;
  }

  std::string_view authority = rest;
  std::optional<std::string_view> path;
  const auto at = uri::find_credentials_separator(rest);
  // ssh credentials may hold a key path ("user::/path/key"): keep its "/".
  const bool ssh_key_form = uri.scheme == "ssh" && at && rest.substr(0, *at).find("::") != std::string_view::npos;
  if (!ssh_key_form) {
    const auto path_split = uri::split_outside_brackets(rest, '/');
    authority = path_split.before;
    path = path_split.after;
  }

  std::string_view endpoint = authority;
  if (const auto cred_at = uri::find_credentials_separator(authority)) {
    set_credentials(authority.substr(0, *cred_at), uri);
    endpoint = authority.substr(*cred_at + 1);
  }
  // An '@' in the path that is not a local bind means a '/' inside the
  // credentials cut them short: the endpoint and plugin texts then hold
  // parts of a password, and an error must not quote them.
  const bool cut_credentials = path && !path->starts_with('@') && path->find("/@") == std::string_view::npos &&
                               uri::find_credentials_separator(*path).has_value();
  auto masked = [&](CompatError e) {
    if (cut_credentials) {
      std::vector<std::string_view> pieces = {endpoint};
      if (const auto colon = endpoint.rfind(':'); colon != std::string_view::npos) {
        pieces.push_back(endpoint.substr(colon + 1));
      }
      for (std::string_view entry : split_all(*path, ',')) {
        entry = entry.substr(0, entry.find('='));
        pieces.push_back(entry);
        while (entry.starts_with('/')) entry.remove_prefix(1);
        pieces.push_back(entry);
      }
      e.text = mask_quoted(std::move(e.text), pieces);
    }
    return std::unexpected(std::move(e));
  };
  if (auto ep = read_endpoint(endpoint, uri); !ep) return masked(std::move(ep.error()));
  if (path) {
    if (auto p = read_path(*path, uri); !p) return masked(std::move(p.error()));
  }
  if (query_split.after) read_query(*query_split.after, uri);
  if (!uri.username && uri.fragment && !uri.fragment->empty()) {
    set_credentials(*uri.fragment, uri);
    uri.credentials_from_fragment = true;
  }
  uri.text = std::string(text);
  return uri;
}

std::string format_uri_endpoint(const KestalUri& uri) {
  return fmt::format("{}:{}", uri::bracket_ipv6_host(uri.host), uri.port);
}

std::expected<KestalChain, CompatError> split_kestal_chain(std::string_view text) {
  if (text.find(';') != std::string_view::npos) {
    return invalid(
        fmt::format("semicolon and comma are not chain separators in kestal; use '__' (double underscore) to "
                    "separate hops: {}",
                    redact_kestal_input(text)));
  }
  if (text.size() >= 2 && (text.starts_with("__") || text.ends_with("__"))) {
    return invalid(fmt::format("chain URI has leading or trailing '__' separator: {}", redact_kestal_input(text)));
  }
  if (text.find("____") != std::string_view::npos) {
    return invalid(fmt::format("chain URI has doubled '____' separator: {}", redact_kestal_input(text)));
  }
  auto pieces = split_kestal_hops(text);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  KestalChain chain;
  chain.hops.reserve(pieces->size());
  for (std::string_view piece : *pieces) {
    if (piece.empty()) {
      return invalid(fmt::format("chain URI has empty hop segment: {}", redact_kestal_input(text)));
    }
    auto hop = parse_kestal_uri(piece);
    if (!hop) return std::unexpected(std::move(hop.error()));
    chain.hops.push_back(std::move(*hop));
  }
  chain.text = std::string(text);
  return chain;
}

std::string format_redacted_uri(const KestalUri& uri) {
  if (uri.scheme == "unix") {
    const std::string_view path = uri.unix_path ? std::string_view(*uri.unix_path) : "/";
    const auto slash = path.rfind('/');
    return fmt::format("unix://{}****", path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  }
  std::string out;
  auto word = [&out](std::string_view w) {
    if (!out.empty()) out += '+';
    out += w;
  };
  for (const auto& p : uri.protocols) word(p);
  const bool has_wss = std::find(uri.protocols.begin(), uri.protocols.end(), "wss") != uri.protocols.end();
  if (uri.tls && !has_wss) word("tls");
  if (uri.ssl) word("ssl");
  if (uri.inbound) {
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(uri.backward_num, 1); ++i) word("in");
  }
  out += "://";
  if (uri.username) out += "****:****@";
  if (uri.fixed_target) {
    out += '{';
    out += *uri.fixed_target;
    out += '}';
  } else {
    out += format_uri_endpoint(uri);
  }
  if (uri.rule) out += "?rule=" + *uri.rule;
  if (uri.rules_file) out += "?rules_file=" + *uri.rules_file;
  if (uri.extra_query) out += "?" + *uri.extra_query;
  if (uri.local_bind) out += "/@" + *uri.local_bind;
  for (const auto& plugin : uri.plugins) {
    out += ',';
    out += plugin.name;
  }
  return out;
}

std::string redact_kestal_chain(const KestalChain& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.hops.size(); ++i) {
    if (i) out += "__";
    out += format_redacted_uri(chain.hops[i]);
  }
  return out;
}

std::vector<std::pair<std::size_t, std::string>> unsupported_hops(const KestalChain& chain) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < chain.hops.size(); ++i) {
    const auto& scheme = chain.hops[i].scheme;
    if (scheme == "direct" || scheme == "redir" || scheme == "ssh") out.emplace_back(i, scheme);
  }
  return out;
}

std::string redact_kestal_input(std::string_view text) {
  // Plain searches, no bracket awareness: the input may be malformed, and a
  // later '@' only hides more.
  auto redact_piece = [](std::string_view piece, std::string& out) {
    std::string part;
    if (const auto at = piece.rfind('@'); at != std::string_view::npos) {
      const auto sep = piece.find("://");
      const std::size_t start = (sep == std::string_view::npos || sep + 3 > at) ? 0 : sep + 3;
      part.append(piece.substr(0, start));
      part += "****@";
      part.append(piece.substr(at + 1));
    } else {
      part.assign(piece);
    }
    if (const auto hash = part.find('#'); hash != std::string::npos && hash + 1 < part.size()) {
      part.resize(hash + 1);
      part += "****";
    }
    out += part;
  };
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hop_sep = text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_';
    if (!hop_sep && text[i] != ';') continue;
    redact_piece(text.substr(start, i - start), out);
    const std::size_t width = hop_sep ? 2 : 1;
    out.append(text.substr(i, width));
    start = i + width;
    i += width - 1;
  }
  redact_piece(text.substr(start), out);
  return out;
}

}  // namespace corvane::kestal
