/*
 * Builds the admin answers, each with one Content-Type header, and looks up configured static
 * entries by path.
 */
#include "admin/response.hpp"

namespace corvane::admin {

// The name is compared with exact case, as the builders below write it. The view points into
// headers and ends with any change to them.
std::string_view AdminResponse::content_type() const {
  for (const auto& [name, value] : headers)
    if (name == "Content-Type") return value;
  return {};
}

std::string checked_content_type(std::string_view content_type) {
  for (const char c : content_type) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would be taken for control bytes.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7f) return "application/octet-stream";
  }
  return std::string(content_type);
}

AdminResponse text_response(unsigned status, std::string_view text) {
  AdminResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::string(text);
  return r;
}

AdminResponse not_found_response() { return text_response(404, "not found"); }

AdminResponse static_content_response(const config::StaticContent& entry) {
  return content_response(200, entry.body, entry.content_type);
}

AdminResponse content_response(unsigned status, std::string body, std::string_view content_type) {
  AdminResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", checked_content_type(content_type));
  r.body = std::move(body);
  return r;
}

// The result points into the caller's entries, or is null when no path matches; of duplicate paths
// the first wins.
const config::StaticContent* find_static_content(std::span<const config::StaticContent> entries,
                                                 std::string_view path) {
  for (const auto& e : entries)
    if (e.path == path) return &e;
  return nullptr;
}

}  // namespace corvane::admin
