#pragma once
// The shapes of every admin answer: plain text, not found, a configured
// static entry, and a generated body with its content type.

#include "config/compiled.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::admin {

// A complete answer held in memory. The HTTP layer adds its own framing
// headers after `headers`, which keep their order.
struct AdminResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The request's body was left unread, so the connection cannot carry
  // another request after this answer.
  bool close = false;

  // The content-type value, empty when none is set.
  std::string_view content_type() const;
};

AdminResponse text_response(unsigned status, std::string_view text);
AdminResponse not_found_response();
AdminResponse static_content_response(const config::StaticContent& entry);
AdminResponse content_response(unsigned status, std::string body, std::string_view content_type);

// A content type is written as given unless it holds a control byte
// (0x00-0x08, 0x0a-0x1f, 0x7f), which could split the header: then
// "application/octet-stream".
std::string checked_content_type(std::string_view content_type);

// The first entry whose path equals `path` byte for byte.
const config::StaticContent* find_static_content(std::span<const config::StaticContent> entries, std::string_view path);

}  // namespace corvane::admin
