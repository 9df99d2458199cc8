#include "config/entry.hpp"

#include "config/document.hpp"
#include "config/reader.hpp"
#include "config/scan.hpp"

#include <algorithm>

namespace corvane::config {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// A table header written for one entry of an array of tables, such as
// `[upstreams.health]`, put before the first `[[upstreams]]`: the parser
// then sees `upstreams` made twice, once as a table. Says where it goes.
std::string sub_table_hint(const detail::ScanResult& scan, const std::vector<std::string>& array_path,
                           std::size_t before) {
  for (const auto& h : scan.headers) {
    if (h.span.begin >= before) break;
    if (h.array || h.path.size() <= array_path.size()) continue;
    if (!std::equal(array_path.begin(), array_path.end(), h.path.begin())) continue;
    const std::string entry = "`[[" + join(array_path, array_path.size()) + "]]`";
    return "`[" + join(h.path, h.path.size()) + "]` belongs under an " + entry +
           " entry: write it after that entry's " + entry + " header and keys, once for each entry it is for";
  }
  return {};
}

// The parser refuses a key defined twice ("cannot redefine existing integer
// 'a.b'", at the header or at the value); users are told which key of which
// table, as "duplicate key `b` in table `a`" or "... in document root".
std::optional<ReadError> duplicate_key_error(std::string_view desc, std::size_t at, const detail::ScanResult& scan) {
  if (desc.find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> context;  // the table the key stands in, from the root
  std::vector<std::string> parts;    // the key as written, one entry per dotted part
  std::vector<SourceSpan> spans;
  std::optional<std::size_t> conflict;  // the part the parser stopped at, when it says so
  SourceSpan span{at, at + 1};
  bool found = false;
  bool array_header = false;
  if (desc.starts_with("Error while parsing table header")) {
    for (const auto& h : scan.headers) {
      if (h.span.begin != at) continue;
      parts = h.path;
      array_header = h.array;
      spans.assign(parts.size(), h.span);
      span = h.span;
      found = true;
      break;
    }
  } else {
    for (const auto& kv : scan.pairs) {
      const bool at_value = kv.value.begin == at;
      std::optional<std::size_t> at_part;
      for (std::size_t i = 0; i < kv.key.size(); ++i) {
        if (kv.key[i].span.begin == at) at_part = i;
      }
      if (!at_value && !at_part) continue;
      context = kv.table;
      for (const auto& k : kv.key) {
        parts.push_back(k.name);
        spans.push_back(k.span);
      }
      conflict = at_value ? std::nullopt : at_part;
      found = true;
      break;
    }
  }
  if (!found || parts.empty()) return std::nullopt;

  // How much of the key the parser names: it quotes the path of the entry
  // that already exists.
  std::size_t count = parts.size();
  if (conflict) {
    count = *conflict + 1;
  } else {
    const std::size_t q1 = desc.find('\'');
    const std::size_t q2 = desc.rfind('\'');
    if (q1 != std::string_view::npos && q2 > q1) {
      const std::string_view named = desc.substr(q1 + 1, q2 - q1 - 1);
      for (std::size_t k = 1; k <= parts.size(); ++k) {
        if (join(parts, k) == named) {
          count = k;
          break;
        }
      }
    }
  }
  if (!desc.starts_with("Error while parsing table header")) span = spans[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) context.push_back(parts[i]);
  ReadError e;
  e.message = "duplicate key `" + parts[count - 1] + "` in ";
  e.message += context.empty() ? "document root" : "table `" + join(context, context.size()) + "`";
  e.span = span;
  if (array_header && count == parts.size()) e.hint = sub_table_hint(scan, parts, at);
  return e;
}

ReadError syntax_error(const DocumentError& e, const detail::ScanResult& scan) {
  if (auto dup = duplicate_key_error(e.description, e.offset, scan)) return std::move(*dup);
  ReadError r;
  r.message = e.description;
  r.span = SourceSpan{e.offset, e.offset + 1};
  return r;
}

}  // namespace

std::expected<ConfigFile, ReadFailure> read_config(std::string_view text, const ReadOptions& options) {
  if (options.skip_bom && text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const detail::ScanResult scan = detail::scan_toml(text);
  const detail::SourceIndex index(text);

  auto failure = [&](ReadError e, std::span<const SourceSpan> more_secrets = {}) {
    std::vector<SourceSpan> secrets(scan.secrets);
    secrets.insert(secrets.end(), more_secrets.begin(), more_secrets.end());
    const auto userinfo = uri_userinfo_spans(text);
    secrets.insert(secrets.end(), userinfo.begin(), userinfo.end());
    e.message = mask_uri_userinfo(e.message);
    const SourceText source{text, secrets};
    std::string rendered(options.error_prefix);
    rendered += render_read_error(e, &source);
    return std::unexpected(ReadFailure{std::move(e), std::move(rendered)});
  };

  auto parsed = parse_toml_document(text, scan, index);
  if (!parsed) return failure(syntax_error(parsed.error(), scan));
  const toml::table& root = *parsed;
  detail::Ctx ctx(index, scan);
  ConfigFile file;
  if (auto st = detail::deserialize_config_file(ctx, root, file); !st) {
    detail::collect_config_secrets(ctx, root);
    return failure(std::move(st.error()), ctx.secrets());
  }
  return file;
}

std::expected<ConfigFile, ReadFailure> read_config_for_loader(std::string_view text) {
  return read_config(text, kLoaderReadOptions);
}

std::expected<ConfigFile, ReadFailure> read_config_for_embedding(std::string_view text) {
  return read_config(text, kEmbeddingReadOptions);
}

std::expected<ConfigFile, ReadFailure> read_config_for_route_explain(std::string_view text) {
  return read_config(text, kRouteExplainReadOptions);
}

}  // namespace corvane::config
