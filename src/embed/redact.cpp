#include "embed/redact.hpp"

#include "config/document.hpp"
#include "config/entry.hpp"
#include "config/reader.hpp"
#include "config/scan.hpp"
#include "uri/uri.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

namespace corvane::embed {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Secret values that only the records can tell, by their place in the text.
class RecordSecrets {
public:
  RecordSecrets() = default;
  RecordSecrets(const config::detail::SourceIndex* index, std::span<const config::SourceSpan> spans) : index_(index) {
    for (const auto& s : spans) spans_.emplace_back(s.begin, s.end);
    std::ranges::sort(spans_);
  }

  bool holds(const toml::node& value) const {
    if (!index_ || spans_.empty()) return false;
    const config::SourceSpan span = index_->span(value.source());
    return std::ranges::binary_search(spans_, std::pair{span.begin, span.end});
  }

private:
  const config::detail::SourceIndex* index_ = nullptr;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // sorted
};

void mask(toml::value<std::string>& text) { text = std::string(kSecretMask); }

void redact(toml::node& value, const RecordSecrets& secrets) {
  if (auto* text = value.as_string()) {
    if (secrets.holds(value)) {
      mask(*text);
    } else if (text->get().find("://") != std::string::npos) {
      *text = uri::redact_proxy_uri(text->get());
    }
  } else if (auto* array = value.as_array()) {
    for (toml::node& element : *array) redact(element, secrets);
  } else if (auto* table = value.as_table()) {
    for (auto&& [key, entry] : *table) {
      if (config::detail::is_secret_key(key.str()) && entry.is_string()) {
        mask(*entry.as_string());
      } else {
        redact(entry, secrets);
      }
    }
  }
}

// The reader's rendering of why the text does not parse, secrets hidden.
std::string read_error_text(std::string_view source, std::string_view fallback) {
  auto read = config::read_config_for_embedding(source);
  if (!read) return std::move(read.error().text);
  return std::string(fallback);
}

}  // namespace

void redact_toml_value(toml::node& value) { redact(value, RecordSecrets()); }

std::expected<std::string, EmbedError> redact_config_toml(const EmbeddedConfig& config) {
  std::string_view text = config.source;
  // The loader skips a byte-order mark; positions count from after it.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  const config::detail::ScanResult scan = config::detail::scan_toml(text);
  const config::detail::SourceIndex index(text);
  auto parsed = config::parse_toml_document(text, scan, index);
  // The reader says why in its own words, secrets hidden.
  if (!parsed) return std::unexpected(EmbedError::config(read_error_text(config.source, parsed.error().description)));
  toml::table& root = *parsed;

  config::detail::Ctx ctx(index, scan);
  config::detail::collect_config_secrets(ctx, root);
  redact(root, RecordSecrets(&index, ctx.secrets()));

  try {
    std::ostringstream out;
    // Flat and double-quoted: the plainest form to read back.
    constexpr auto flags = toml::toml_formatter::default_flags &
                           ~(toml::format_flags::indentation | toml::format_flags::allow_literal_strings);
    out << toml::toml_formatter(root, flags);
    std::string written = std::move(out).str();
    if (!written.empty()) written += '\n';
    return written;
  } catch (const std::exception& e) {
    return std::unexpected(EmbedError::internal(e.what()));
  }
}

}  // namespace corvane::embed
