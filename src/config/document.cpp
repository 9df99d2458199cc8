#include "config/document.hpp"

namespace corvane::config {
namespace {

std::string nesting_error_text() {
  return "document nested too deeply: more than " + std::to_string(detail::kMaxNesting) +
         " levels of tables and arrays";
}

}  // namespace

std::expected<toml::table, DocumentError> parse_toml_document(std::string_view text, const detail::ScanResult& scan,
                                                              const detail::SourceIndex& index) {
  if (scan.too_deep)
    return std::unexpected(DocumentError{nesting_error_text(), *scan.too_deep, index.position(*scan.too_deep)});
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_position at = e.source().begin;
    return std::unexpected(DocumentError{std::string(e.description()), index.offset(at), at});
  }
}

std::expected<toml::table, DocumentError> parse_toml_document(std::string_view text) {
  const detail::ScanResult scan = detail::scan_toml(text);
  const detail::SourceIndex index(text);
  return parse_toml_document(text, scan, index);
}

}  // namespace corvane::config
