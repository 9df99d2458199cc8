#pragma once
// Parsing TOML text into a plain document. Every parse of outside text goes
// through here: the parser builds (and tears down) a tree recursively, so a
// text nested deeper than the scanner's limit is refused before the parser
// sees it, where a hostile text could otherwise exhaust the stack.

#include "config/reader.hpp"
#include "config/scan.hpp"

#include <toml++/toml.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::config {

struct DocumentError {
  std::string description;         // the parser's words, or the nesting refusal
  std::size_t offset = 0;          // byte offset in the text
  toml::source_position position;  // 1-based line and column (in code points), as the parser counts
};

// The document, or why not: "document nested too deeply: more than 128
// levels of tables and arrays" where the scan found the nesting passing the
// limit, otherwise the parser's own error. This form takes the scan and the
// index the caller has already made of the text.
std::expected<toml::table, DocumentError> parse_toml_document(std::string_view text, const detail::ScanResult& scan,
                                                              const detail::SourceIndex& index);
std::expected<toml::table, DocumentError> parse_toml_document(std::string_view text);

}  // namespace corvane::config
