// A connector from a chain written in kestal URI syntax: the chain converted
// into native hops in memory, with every quotation of the caller's text
// shown without its credentials.

#include "embed/chain_redact.hpp"
#include "embed/outbound.hpp"

#include "kestal/render.hpp"
#include "kestal/uri.hpp"

#include <fmt/format.h>

namespace corvane::embed {

namespace {

std::optional<std::string> kestal_segment(std::string_view segment) {
  auto uri = kestal::parse_kestal_uri(segment);
  if (!uri) return std::nullopt;
  return kestal::format_redacted_uri(*uri);
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

EmbedError mapped(const kestal::CompatError& e, std::string message) {
  switch (e.kind) {
    case kestal::CompatErrorKind::UnsupportedProtocol:
      return EmbedError::unsupported_feature(e.text, std::move(message));
    case kestal::CompatErrorKind::UnsupportedFeature:
      return EmbedError::unsupported_feature(e.feature, std::move(message));
    default: return EmbedError::config(std::move(message));
  }
}

}  // namespace

std::expected<SharedConnector, EmbedError> outbound_from_kestal_uri(std::string_view text) {
  const std::string display = redact_chain_text(text, kestal_segment);
  auto chain = kestal::split_kestal_chain(text);
  if (!chain) {
    std::string message = replace_all(kestal::format_compat_error(chain.error()), text, display);
    message = redact_uris_in_text(message);
    return std::unexpected(mapped(chain.error(), fmt::format("invalid kestal chain '{}': {}", display, message)));
  }
  if (chain->hops.size() == 1 && chain->hops.front().scheme == "direct") return outbound_direct();

  const std::string shown = kestal::redact_kestal_chain(*chain);
  auto native = kestal::convert_kestal_chain(*chain);
  if (!native) {
    std::vector<ChainCredentials> credentials;
    for (const auto& hop : chain->hops) {
      ChainCredentials c{hop.username, hop.password, std::nullopt};
      if (hop.username && hop.password) c.credential_text = *hop.username + ":" + *hop.password;
      credentials.push_back(std::move(c));
    }
    std::string message = replace_all(kestal::format_compat_error(native.error()), text, display);
    message = redact_uris_in_text(scrub_chain_credentials(message, credentials));
    return std::unexpected(
        mapped(native.error(), fmt::format("kestal chain '{}' failed translation: {}", shown, message)));
  }
  if (native->hops.empty()) {
    return std::unexpected(EmbedError::config(fmt::format("kestal chain '{}' produced an empty native chain", shown)));
  }
  return outbound_from_hops("kestal-upstream-0", std::move(native->hops));
}

}  // namespace corvane::embed
