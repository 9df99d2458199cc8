#pragma once
// The one error of reading configuration text: a TOML syntax error or a
// refusal of the record readers, and its rendering for the user.

#include "config/schema.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

struct ReadError {
  std::string message;
  std::optional<SourceSpan> span;     // byte range of the offending text, when known
  std::vector<std::string> key_path;  // table keys from the root down, outermost first
  // A line of advice after the message, when the likely mistake is known;
  // the message itself stays as it is, since callers match on it.
  std::string hint;
};

// The text an error points into, with the byte ranges of secret values that
// an excerpt must not show.
struct SourceText {
  std::string_view text;
  std::span<const SourceSpan> secrets;
};

// With a position and the source: five lines, "TOML parse error at line L,
// column C", a gutter, the source line, the caret line and the message.
// Otherwise the message and, when the key path is not empty, "in `a.b`".
// A hint follows as a line of its own, last. Every line ends with a line
// feed. In the excerpt a secret value is shown as
// "****" and the carets follow the shortened line.
std::string render_read_error(const ReadError& error, const SourceText* source);

// The user information of every URI-shaped text ("scheme://user:pass@host"):
// from behind each "://" up to its last '@' outside brackets, within one
// token (up to a blank, a quote or the next "://"), and every fragment, from
// behind its '#' to the end of its hop; in order, none overlapping.
std::vector<SourceSpan> uri_userinfo_spans(std::string_view text);

// `text` with that user information replaced by "****".
std::string mask_uri_userinfo(std::string_view text);

}  // namespace corvane::config
