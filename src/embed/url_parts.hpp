#pragma once
// The pieces of an absolute URL with an authority ("scheme://[user@]host[:port]/...")
// as the upstream test and the endpoint check read them. Path, query and
// fragment are not kept.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::embed {

struct UrlParts {
  std::string scheme;  // as written
  bool has_authority = false;
  std::optional<std::string> userinfo;  // up to the last '@' of the authority
  std::string host;                     // as written; IPv6 without its brackets
  bool bracketed = false;               // the host stood in square brackets
  std::optional<std::string> port;      // digits as written; absent or empty when none
};

enum class UrlProblem { InvalidCharacter, NoScheme, InvalidScheme };

struct UrlParseError {
  UrlProblem problem;
  std::string text;
};

// A scheme (a letter, then letters, digits, '+', '-', '.'), ':', and, when
// "//" follows, the authority up to the first '/', '?', '#' or '\'. Refuses
// control characters and blanks anywhere.
std::expected<UrlParts, UrlParseError> split_url(std::string_view text);

}  // namespace corvane::embed
