#include "embed/error.hpp"

#include "config/read_error.hpp"

namespace corvane::embed {

std::string_view embed_error_prefix(EmbedErrorKind kind) noexcept {
  switch (kind) {
    case EmbedErrorKind::Config: return "config error: ";
    case EmbedErrorKind::Runtime: return "runtime error: ";
    case EmbedErrorKind::Startup: return "startup error: ";
    case EmbedErrorKind::Reload: return "reload error: ";
    case EmbedErrorKind::Shutdown: return "shutdown error: ";
    case EmbedErrorKind::UnsupportedFeature: return "unsupported feature: ";
    case EmbedErrorKind::Internal: break;
  }
  return "internal error: ";
}

std::string fmt_embed_error(const EmbedError& error) {
  std::string out(embed_error_prefix(error.kind));
  if (error.kind == EmbedErrorKind::UnsupportedFeature) {
    out += error.feature;
    out += ": ";
  }
  out += error.detail;
  return out;
}

EmbedError EmbedError::config(std::string detail) {
  return {EmbedErrorKind::Config, config::mask_uri_userinfo(detail), {}};
}

EmbedError EmbedError::reload(std::string detail) {
  return {EmbedErrorKind::Reload, config::mask_uri_userinfo(detail), {}};
}

std::string EmbedError::text() const { return fmt_embed_error(*this); }

}  // namespace corvane::embed
