#include "kestal/notes.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>

namespace corvane::kestal {

namespace {

constexpr std::array<std::string_view, 5> kTierNames = {"drop_in", "compatible_with_warning", "native_equivalent",
                                                        "intentional_non_parity", "unsupported"};

constexpr std::array<std::string_view, 16> kCompatibleCategories = {"log-file",
                                                                    "scheduler",
                                                                    "debug-mode",
                                                                    "pac-serving",
                                                                    "direct-mode",
                                                                    "verbose-mode",
                                                                    "system-proxy",
                                                                    "auth-timeout",
                                                                    "rulefile-read",
                                                                    "config-schema",
                                                                    "rulefile-parse",
                                                                    "ul-no-listener",
                                                                    "rulefile-partial",
                                                                    "credential-in-toml",
                                                                    "reverse-proxy-warning",
                                                                    "socks5_udp_framing_divergence"};
constexpr std::array<std::string_view, 6> kNativeCategories = {
    "test-mode", "reuse-port", "alive-check", "ssl-no-listener", "trojan-auto-tls", "get-static-content"};

constexpr std::array<std::string_view, 33> kLegacyCiphers = {
    "table",           "rc4",           "rc4-md5",          "rc2-cfb",
    "des-cfb",         "bf-cfb",        "cast5-cfb",        "idea-cfb",
    "seed-cfb",        "salsa20",       "xsalsa20",         "chacha20",
    "xchacha20",       "chacha20-ietf", "xchacha20-ietf",   "aes-128-ctr",
    "aes-192-ctr",     "aes-256-ctr",   "aes-128-cfb",      "aes-192-cfb",
    "aes-256-cfb",     "aes-128-ofb",   "aes-192-ofb",      "aes-256-ofb",
    "aes-128-cfb1",    "aes-192-cfb1",  "aes-256-cfb1",     "aes-128-cfb8",
    "aes-192-cfb8",    "aes-256-cfb8",  "camellia-128-cfb", "camellia-192-cfb",
    "camellia-256-cfb"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

CompatNote warning_note(std::string_view warning_id, std::string message) {
  Diagnostic d = lookup_feature_manifest(std::move(message), warning_id);
  CompatNote note;
  note.kind = CompatNoteKind::Warning;
  note.code = d.code;
  note.message = std::move(d.message);
  note.category = std::string(warning_id);
  note.feature_id = std::move(d.feature_id);
  note.tier = std::move(d.tier);
  // Ids the manifest gives no tier keep the tier shown beside the warning,
  // so a note and the result's aggregate never disagree.
  if (!note.tier) note.tier = std::string(tier_name(tier_of_category(warning_id)));
  note.suggestion = std::move(d.suggestion);
  return note;
}

}  // namespace

std::string_view tier_name(ParityTier tier) noexcept {
  const auto i = static_cast<std::size_t>(tier);
  return i < kTierNames.size() ? kTierNames[i] : kTierNames[4];
}

ParityTier parse_tier_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    if (kTierNames[i] == name) return static_cast<ParityTier>(i);
  }
  return ParityTier::Unsupported;
}

bool TranslationResult::ok() const noexcept {
  return std::none_of(notes.begin(), notes.end(),
                      [](const CompatNote& n) { return n.kind == CompatNoteKind::Unsupported; });
}

ParityTier TranslationResult::tier() const {
  return aggregate_tier(collect_warning_notes(*this), collect_unsupported_feature_notes(*this));
}

void push_warning_note(TranslationResult& result, std::string_view warning_id, std::string message) {
  result.notes.push_back(warning_note(warning_id, std::move(message)));
}

void push_warning_text(TranslationResult& result, std::string_view warning_id, std::string_view message) {
  push_warning_note(result, warning_id, std::string(message));
}

void append_warning_notes(TranslationResult& result, std::vector<std::pair<std::string, std::string>> items) {
  result.notes.reserve(result.notes.size() + items.size());
  for (auto& [message, id] : items) result.notes.push_back(warning_note(id, std::move(message)));
}

CompatNote make_compat_note(std::string message, std::string_view feature) {
  const UnsupportedFeatureEntry entry = lookup_unsupported_feature(feature);
  CompatNote note;
  note.kind = CompatNoteKind::Unsupported;
  note.code = entry.code;
  note.message = std::move(message);
  note.feature = std::string(feature);
  note.feature_id = std::string(feature);
  note.tier = std::string(entry.tier);
  if (entry.suggestion) note.suggestion = std::string(*entry.suggestion);
  return note;
}

void push_unsupported_note(TranslationResult& result, std::string_view feature, std::string message) {
  result.notes.push_back(make_compat_note(std::move(message), feature));
}

void append_unsupported_notes(TranslationResult& result, std::vector<std::pair<std::string, std::string>> items) {
  result.notes.reserve(result.notes.size() + items.size());
  for (auto& [message, feature] : items) result.notes.push_back(make_compat_note(std::move(message), feature));
}

std::vector<TranslationWarning> collect_warning_notes(const TranslationResult& result) {
  std::vector<TranslationWarning> out;
  for (const auto& n : result.notes) {
    if (n.kind == CompatNoteKind::Warning) out.push_back({n.message, n.category.value_or("general")});
  }
  return out;
}

std::vector<UnsupportedFeature> collect_unsupported_feature_notes(const TranslationResult& result) {
  std::vector<UnsupportedFeature> out;
  for (const auto& n : result.notes) {
    if (n.kind == CompatNoteKind::Unsupported) out.push_back({n.message, n.feature.value_or("unknown")});
  }
  return out;
}

ParityTier tier_of_category(std::string_view category) noexcept {
  if (one_of(kCompatibleCategories, category)) return ParityTier::CompatibleWithWarning;
  if (one_of(kNativeCategories, category)) return ParityTier::NativeEquivalent;
  return ParityTier::Unsupported;
}

ParityTier tier_of_unsupported_feature(std::string_view feature) noexcept {
  return parse_tier_name(lookup_unsupported_feature(feature).tier);
}

ParityTier aggregate_tier(const std::vector<TranslationWarning>& warnings,
                          const std::vector<UnsupportedFeature>& unsupported) {
  auto any_feature = [&](ParityTier t) {
    return std::any_of(unsupported.begin(), unsupported.end(),
                       [&](const UnsupportedFeature& u) { return tier_of_unsupported_feature(u.feature) == t; });
  };
  auto any_warning = [&](ParityTier t) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const TranslationWarning& w) { return tier_of_category(w.category) == t; });
  };
  if (any_feature(ParityTier::Unsupported) || any_warning(ParityTier::Unsupported)) return ParityTier::Unsupported;
  if (any_feature(ParityTier::IntentionalNonParity) || any_warning(ParityTier::IntentionalNonParity)) {
    return ParityTier::IntentionalNonParity;
  }
  if (any_warning(ParityTier::CompatibleWithWarning)) return ParityTier::CompatibleWithWarning;
  if (any_warning(ParityTier::NativeEquivalent)) return ParityTier::NativeEquivalent;
  return ParityTier::DropIn;
}

bool is_legacy_cipher(std::string_view name) {
  std::string lower = core::to_lower_ascii(name);
  std::string_view rest = lower;
  if (rest.ends_with('!')) rest.remove_suffix(1);
  if (rest.ends_with("-py")) rest.remove_suffix(3);
  return one_of(kLegacyCiphers, rest);
}

}  // namespace corvane::kestal
