/*
 * Turns kestal hops into native proxy URI text and a kestal chain into a parsed native chain.
 * Rendering writes a hop as scheme, credentials, endpoint, plugins, query, local bind and
 * fragment, in that order, and joins hops with "__". Conversion first refuses what cannot run
 * outbound, then renders the whole chain and hands the text to the native parser, which has the
 * last word on it. Rendering itself reports no errors, so a caller that skips the conversion must
 * do its own checks, as chain_section in the translator does.
 */
#include "kestal/render.hpp"

#include "core/protocol.hpp"
#include "core/target_addr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace corvane::kestal {

namespace {

// The error text in check_ssr_plugins spells out the same names by hand, so a name added here must
// be added there too.
constexpr std::array<std::string_view, 6> kPluginNames = {
    "plain", "origin", "http_simple", "tls1.2_ticket_auth", "verify_simple", "verify_deflate"};

// Takes an unsigned byte because a negative char would give a negative table index after the
// shift; 0xC3 becomes "%C3".
void percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

// Rule and fragment text stay readable: only what the native syntax reads as
// structure (separators, brackets that bound hop splitting, '%' itself) is
// encoded.
std::string percent_encode_rule(std::string_view text) {
  // The '%' is in the set so that an escape already in the text comes back unchanged: "50%25" is
  // written "50%2525". The '_' is there because "__" separates hops.
  constexpr std::string_view kStructural = "%@#&?/:_[]{}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kStructural.find(c) != std::string_view::npos) {
      percent_byte(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

bool has_protocol(const KestalUri& hop, std::string_view word) {
  return std::find(hop.protocols.begin(), hop.protocols.end(), word) != hop.protocols.end();
}

// Folds the TLS variants into a base word plus "+tls": "https" gives "http+tls" and "wss" gives
// "ws+tls", while "h2" gets the suffix even when the hop's TLS flag is unset. "socks4a" becomes
// "socks4"; other schemes keep their word.
std::string native_scheme(const KestalUri& hop) {
  if (hop.scheme == "https" || hop.scheme == "wss" || hop.scheme == "h2") {
    const std::string_view base = hop.scheme == "https" ? "http" : hop.scheme == "wss" ? "ws" : "h2";
    return fmt::format("{}+tls", base);
  }
  const std::string base = hop.scheme == "socks4a" ? std::string("socks4") : hop.scheme;
  return hop.tls ? base + "+tls" : base;
}

bool is_ip_literal(std::string_view text) { return core::parse_ip_literal(text).has_value(); }

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes; "a_b" gives "a%5Fb".
std::string percent_encode_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved =
        (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      percent_byte(out, b);
    }
  }
  return out;
}

std::string render_native_hop_uri(const KestalUri& hop) {
  // A Unix hop is its path alone: credentials, query, bind and fragment are not written for it.
  if (hop.scheme == "unix") return "unix://" + hop.unix_path.value_or("/tmp/corvane.sock");
  std::string out = native_scheme(hop) + "://";

  // A ShadowsocksR hop's fragment is the prefix it sends, not credentials:
  // it is written as the fragment below, and nothing else logs in.
  const bool ssr_prefix = hop.scheme == "ssr" && hop.credentials_from_fragment;
  const bool user = hop.username.has_value() && !ssr_prefix;
  const bool pass = hop.password.has_value() && !ssr_prefix;
  // An empty user name beside a password is dropped, so ("", "secret") is written "secret@" and
  // not ":secret@".
  if (user && pass && !hop.username->empty()) {
    out += percent_encode_userinfo(*hop.username) + ":" + percent_encode_userinfo(*hop.password) + "@";
  } else if (pass) {
    out += percent_encode_userinfo(*hop.password) + "@";
  } else if (user) {
    out += percent_encode_userinfo(*hop.username) + "@";
  }

  out += hop.fixed_target ? *hop.fixed_target : format_uri_endpoint(hop);

  // Plugins form a path of comma-led names: plain and origin give "/,plain,origin".
  if (!hop.plugins.empty()) {
    out += "/";
    for (const auto& plugin : hop.plugins) out += "," + plugin.name;
  }

  std::vector<std::string> query;
  if (hop.rule) query.push_back("rule=" + percent_encode_rule(*hop.rule));
  // flag_notes in the translator reports this same condition to the user, so the two tests must
  // stay alike.
  if (has_protocol(hop, "h3") || has_protocol(hop, "quic")) query.emplace_back("insecure=true");
  for (std::size_t i = 0; i < query.size(); ++i) out += (i ? "&" : "?") + query[i];

  if (hop.local_bind) {
    out += "@";
    // The chain connector binds "ip:0"; anything else is written as it
    // stands (conversion refuses it before rendering).
    out += is_ip_literal(*hop.local_bind) ? uri::bracket_ipv6_host(*hop.local_bind) + ":0" : *hop.local_bind;
  }
  // A fragment that supplied the credentials is not written again: it
  // would stand beside them in the text. The native parser reads the
  // fragment only as a ShadowsocksR prefix, but splits hops over the whole
  // text: an unbalanced bracket in it must not break that.
  if (hop.fragment && hop.scheme != "ssh" && (!hop.credentials_from_fragment || ssr_prefix)) {
    out += "#" + percent_encode_rule(*hop.fragment);
  }
  return out;
}

std::string render_native_chain_uri(const std::vector<KestalUri>& hops) {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i) out += "__";
    out += render_native_hop_uri(hops[i]);
  }
  return out;
}

// Stops at the first plugin that fails, testing the name before the options.
std::optional<std::string> check_ssr_plugins(const std::vector<KestalPlugin>& plugins) {
  for (const auto& plugin : plugins) {
    if (std::find(kPluginNames.begin(), kPluginNames.end(), plugin.name) == kPluginNames.end()) {
      return fmt::format(
          "unknown kestal plugin '{}'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, "
          "verify_simple, verify_deflate",
          plugin.name);
    }
    if (plugin.value) {
      return fmt::format("kestal plugin '{}' options are not supported by the bounded compatibility implementation",
                         plugin.name);
    }
  }
  return std::nullopt;
}

std::string normalize_listen_address(std::string_view text) {
  if (text.find("://") != std::string_view::npos) {
    auto uri = parse_kestal_uri(text);
    // The parse error is lost here, so a caller that must report a bad URI parses it first, as
    // listener_section does.
    if (!uri) return "0.0.0.0:0";
    if (uri->host.empty()) return fmt::format("0.0.0.0:{}", uri->port);
    return format_uri_endpoint(*uri);
  }
  if (text.empty() || text == ":") return "0.0.0.0:0";
  if (text.starts_with(':')) return fmt::format("0.0.0.0{}", text);
  // Text with a colon is taken as host and port and returned as it stands; a bare "8080" falls
  // through to the wildcard address.
  if (text.find(':') != std::string_view::npos) return std::string(text);
  return fmt::format("0.0.0.0:{}", text);
}

std::expected<uri::ProxyUri, CompatError> convert_kestal_chain(const KestalChain& chain) {
  auto refuse = [](std::string_view feature, std::string message) {
    return std::unexpected(CompatError::unsupported_feature(std::move(message), std::string(feature)));
  };
  // Messages quote this redacted form, since the chain may hold credentials.
  const std::string shown = redact_kestal_chain(chain);

  if (std::any_of(chain.hops.begin(), chain.hops.end(), [](const KestalUri& h) { return h.inbound; })) {
    return refuse("backward-upstream",
                  fmt::format("kestal chain '{}' uses a backward (+in) role which cannot execute outbound", shown));
  }
  if (const auto bad = unsupported_hops(chain); !bad.empty()) {
    std::string schemes;
    for (std::size_t i = 0; i < bad.size(); ++i) schemes += (i ? ", " : "") + bad[i].second;
    return refuse("chain-unsupported-hop",
                  fmt::format("kestal chain '{}' contains unsupported hop role(s): {}", shown, schemes));
  }
  for (const auto& hop : chain.hops) {
    if (hop.local_bind) {
      if (hop.scheme == "unix") {
        return refuse("local-bind", fmt::format("local bind '{}' cannot be applied to Unix upstream '{}'",
                                                *hop.local_bind, format_redacted_uri(hop)));
      }
      if (!is_ip_literal(*hop.local_bind)) {
        return refuse("local-bind", fmt::format("local bind '{}' must be an IP address for upstream '{}'",
                                                *hop.local_bind, format_redacted_uri(hop)));
      }
    }
    if (auto plugin_error = check_ssr_plugins(hop.plugins)) return refuse("plugin", std::move(*plugin_error));
    // These schemes are accepted by name and skip the test below, which demands exactly one
    // protocol word.
    if (hop.scheme == "unix" || hop.scheme == "quic+http" || hop.scheme == "http+quic") continue;
    if (hop.protocols.size() != 1) {
      return refuse("scheme", fmt::format("unknown scheme '{}' in upstream URI", hop.scheme));
    }
    const std::string_view word = hop.protocols.front();
    // The word "https" is let through by name because the renderer turns it into "http+tls" before
    // the native parser sees it.
    if (!core::protocol_from_word(word) && word != "https") {
      return refuse("scheme", fmt::format("unknown scheme '{}' in upstream URI", word));
    }
  }
  auto native = uri::parse_proxy_uri(render_native_chain_uri(chain.hops));
  if (!native) {
    return std::unexpected(CompatError::config_validation(
        fmt::format("native chain parse failed for '{}': {}", shown, uri::fmt_uri_error(native.error()))));
  }
  return std::move(*native);
}

}  // namespace corvane::kestal
