#pragma once
// Loading a native configuration from a method's first argument, shared by
// PyCorvaneConfig and PyCorvaneService (both offer from_toml and from_file).

#include "python/errors.hpp"
#include "python/frame.hpp"

#include "embed/loader.hpp"

namespace corvane::python {

enum class ConfigSource { TomlText, File };

// Reads the text argument ("toml_str" or "path"), then loads with the
// interpreter lock released; engine failures become the module's errors.
inline PyResult<embed::EmbeddedConfig> load_config_argument(const BoundArgs& args, ConfigSource source) {
  const bool from_text = source == ConfigSource::TomlText;
  PyResult<std::string> text = text_arg(args[0], from_text ? "toml_str" : "path");
  if (!text) return std::unexpected(std::move(text.error()));
  auto loaded =
      without_gil([&] { return from_text ? embed::config_from_toml(*text) : embed::read_config_file(*text); });
  if (!loaded) return std::unexpected(embed_error_to_pyerr(loaded.error()));
  return std::move(*loaded);
}

}  // namespace corvane::python
