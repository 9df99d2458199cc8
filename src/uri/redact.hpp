#pragma once
// Free texts shown without credentials: error messages that may quote a
// proxy URI or a hop's user name and password.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::uri {

// Masks the user information of every "scheme://" token inside a free text,
// and a fragment holding ':' or '@'; the words around stay unchanged.
std::string redact_uris_in_text(std::string_view text);

// The credentials a parsed chain carried, per URI.
struct ChainCredentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> credential_text;  // the user information as written
};

// Replaces every credential text (user, password, the whole user
// information and its two halves at the first ':'), longest first, and its
// percent-encoded form, with "****".
std::string scrub_chain_credentials(std::string_view message, std::span<const ChainCredentials> chain);

// The last '@' outside square brackets, where a URI's user information
// ends. Only a bracket that closes shields what it holds: an '[' left open
// (one inside a password) must not hide the '@' that ends it.
std::optional<std::size_t> last_userinfo_at(std::string_view text);

// Every occurrence of `from` in `text` replaced by `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace corvane::uri
