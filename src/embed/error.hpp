#pragma once
// The one error of every embedding-layer operation. Its text is the kind's
// prefix and the detail; the Python module raises one exception class per
// kind with that whole text as the message.

#include <string>
#include <string_view>
#include <utility>

namespace corvane::embed {

enum class EmbedErrorKind : unsigned char {
  Config,
  Runtime,
  Startup,
  Reload,
  Shutdown,
  UnsupportedFeature,
  Internal,
};

// "config error: ", ..., "unsupported feature: ", "internal error: ".
std::string_view embed_error_prefix(EmbedErrorKind kind) noexcept;

struct EmbedError {
  EmbedErrorKind kind = EmbedErrorKind::Internal;
  std::string detail;   // for UnsupportedFeature: the message after the feature
  std::string feature;  // UnsupportedFeature only

  // Configuration and reload texts may quote the configuration: the user
  // information of every URI in them is masked.
  static EmbedError config(std::string detail);
  static EmbedError runtime(std::string detail) { return {EmbedErrorKind::Runtime, std::move(detail), {}}; }
  static EmbedError startup(std::string detail) { return {EmbedErrorKind::Startup, std::move(detail), {}}; }
  static EmbedError reload(std::string detail);
  static EmbedError shutdown(std::string detail) { return {EmbedErrorKind::Shutdown, std::move(detail), {}}; }
  static EmbedError unsupported_feature(std::string feature, std::string message) {
    return {EmbedErrorKind::UnsupportedFeature, std::move(message), std::move(feature)};
  }
  static EmbedError internal(std::string detail) { return {EmbedErrorKind::Internal, std::move(detail), {}}; }

  // The whole text, as fmt_embed_error writes it.
  std::string text() const;

  friend bool operator==(const EmbedError&, const EmbedError&) = default;
};

// "config error: {detail}", "unsupported feature: {feature}: {message}", ...
std::string fmt_embed_error(const EmbedError& error);

}  // namespace corvane::embed
