#include "embed/url_parts.hpp"

#include "uri/uri.hpp"

#include <cctype>
#include <expected>

namespace corvane::embed {

std::expected<UrlParts, UrlParseError> split_url(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      return std::unexpected(UrlParseError{UrlProblem::InvalidCharacter, "invalid character in URL"});
    }
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(UrlParseError{UrlProblem::NoScheme, "relative URL without a base"});
  }
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return std::unexpected(UrlParseError{UrlProblem::NoScheme, "relative URL without a base"});
  }
  for (char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(UrlParseError{UrlProblem::InvalidScheme, "invalid scheme"});
    }
  }
  UrlParts out;
  out.scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  out.has_authority = true;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      out.host = std::string(authority.substr(1));
      out.bracketed = true;
      return out;
    }
    out.host = std::string(authority.substr(1, close - 1));
    out.bracketed = true;
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':'))
      out.port = std::string(authority.substr(1));
    else if (!authority.empty())
      out.port = std::string(authority);  // junk after ']': a bad port
    return out;
  }
  const std::size_t port_sep = authority.find(':');
  out.host = std::string(authority.substr(0, port_sep));
  if (port_sep != std::string_view::npos) out.port = std::string(authority.substr(port_sep + 1));
  return out;
}

}  // namespace corvane::embed
