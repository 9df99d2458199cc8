#include "config/load.hpp"

#include "config/compile.hpp"

#include "config/entry.hpp"
#include "config/validate.hpp"

namespace corvane::config {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string join_problems(const ConfigProblems& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += format_config_error(p);
  }
  return out;
}

// Line and column (in characters) of a byte offset; the reader counts from
// after a skipped byte-order mark.
SourcePosition position_of(std::string_view text, std::size_t offset) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  SourcePosition pos{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++pos.column;
    }
  }
  return pos;
}

}  // namespace

std::expected<ValidatedConfig, ConfigLoadError> check_config_from_str(std::string_view text) {
  auto read = read_config_for_loader(text);
  if (!read) {
    std::string_view rendered = read.error().text;
    // The display form of `Parse` puts the prefix back.
    if (rendered.starts_with(kLoaderReadOptions.error_prefix)) {
      rendered.remove_prefix(kLoaderReadOptions.error_prefix.size());
    }
    std::optional<SourcePosition> pos;
    if (read.error().error.span) pos = position_of(text, read.error().error.span->begin);
    return std::unexpected(config_parse_error(std::string(rendered), pos));
  }
  ConfigFile file = std::move(*read);
  // Before validation: a file of another schema version is not judged at all.
  if (file.version && *file.version != 1) {
    return std::unexpected(config_unsupported_version(*file.version));
  }
  if (auto ok = validate_config(file); !ok) {
    return std::unexpected(config_error_at("config", join_problems(ok.error())));
  }
  std::vector<ConfigWarning> warnings = collect_security_warnings(file);
  if (!file.version) {
    warnings.push_back(
        {"version", "config version is omitted; add `version = 1` to make the schema contract explicit"});
  }
  return ValidatedConfig{std::move(file), std::move(warnings)};
}

std::expected<LoadedConfig, ConfigLoadError> load_config_from_str(std::string_view text) {
  auto checked = check_config_from_str(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto compiled = compile_config(checked->file);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return LoadedConfig{std::move(*compiled), std::move(checked->warnings)};
}

std::expected<CompiledConfig, std::string> load_config_toml(std::string_view text) {
  auto read = read_config_for_embedding(text);
  if (!read) return std::unexpected(std::move(read.error().text));
  ConfigFile file = std::move(*read);
  if (file.version && *file.version != 1) {
    return std::unexpected(format_config_error(config_unsupported_version(*file.version)));
  }
  if (auto ok = validate_config(file); !ok) return std::unexpected(join_problems(ok.error()));
  auto compiled = compile_config(file);
  if (!compiled) return std::unexpected(format_config_error(compiled.error()));
  return std::move(*compiled);
}

}  // namespace corvane::config
