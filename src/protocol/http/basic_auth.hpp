#pragma once
// HTTP Basic credentials and the strict Base64 they travel in.

#include "core/secret.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::protocol::http {

// Standard alphabet, "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet only, length a multiple of 4, canonical padding, no
// non-zero trailing bits, no white space.
std::optional<std::string> base64_decode_strict(std::string_view text);

struct BasicCredentials {
  std::string username;
  core::SecretString password;
};

// "Basic " (this case, one space) then the token, both trimmed; the decoded
// text must be UTF-8 and holds "user:password" (split at the first ":").
// Anything else: nothing. The decoded buffer is wiped on every path.
std::optional<BasicCredentials> decode_basic_credentials(std::string_view header_value);

}  // namespace corvane::protocol::http
