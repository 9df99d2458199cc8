#pragma once
// Compatibility notes: what a translation could not carry over unchanged,
// as warnings (translated, but different) and unsupported features (cannot
// be translated or run), each with its diagnostic code, parity tier and
// suggestion; the tiers of single notes and of a whole result.

#include "kestal/error.hpp"
#include "kestal/manifest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::kestal {

enum class ParityTier : std::uint8_t {
  DropIn = 0,
  CompatibleWithWarning = 1,
  NativeEquivalent = 2,
  IntentionalNonParity = 3,
  Unsupported = 4,
};

// "drop_in", "compatible_with_warning", "native_equivalent",
// "intentional_non_parity", "unsupported".
std::string_view tier_name(ParityTier tier) noexcept;
// Exact names of tiers 0 to 3; anything else is Unsupported.
ParityTier parse_tier_name(std::string_view name) noexcept;

enum class CompatNoteKind : std::uint8_t { Warning = 0, Unsupported = 1 };

struct CompatNote {
  CompatNoteKind kind = CompatNoteKind::Warning;
  DiagnosticCode code = DiagnosticCode::UnsupportedFlag;
  std::string message;
  std::optional<std::string> category;    // warnings: the warning id
  std::optional<std::string> feature;     // unsupported: the feature id
  std::optional<std::string> feature_id;  // the manifest's feature (or the feature again)
  std::optional<std::string> tier;        // a tier name
  std::optional<std::string> suggestion;
  friend bool operator==(const CompatNote&, const CompatNote&) = default;
};

struct TranslationWarning {
  std::string message;
  std::string category;  // "general" when the note has none
  friend bool operator==(const TranslationWarning&, const TranslationWarning&) = default;
};

struct TranslationResult {
  std::string toml;
  std::vector<CompatNote> notes;  // in append order

  // No note is unsupported.
  bool ok() const noexcept;
  ParityTier tier() const;
};

// Warnings take their code, tier and suggestion from the feature manifest.
void push_warning_note(TranslationResult& result, std::string_view warning_id, std::string message);
void push_warning_text(TranslationResult& result, std::string_view warning_id, std::string_view message);
void append_warning_notes(TranslationResult& result,
                          std::vector<std::pair<std::string, std::string>> items);  // (message, id)

// Unsupported notes take theirs from the unsupported-feature table.
CompatNote make_compat_note(std::string message, std::string_view feature);
void push_unsupported_note(TranslationResult& result, std::string_view feature, std::string message);
void append_unsupported_notes(TranslationResult& result,
                              std::vector<std::pair<std::string, std::string>> items);  // (message, feature)

std::vector<TranslationWarning> collect_warning_notes(const TranslationResult& result);
// Feature "unknown" when the note has none.
std::vector<UnsupportedFeature> collect_unsupported_feature_notes(const TranslationResult& result);

ParityTier tier_of_category(std::string_view category) noexcept;
ParityTier tier_of_unsupported_feature(std::string_view feature) noexcept;
// Severity: 4, then 3, then 1, then 2, then 0. Only warnings give 1 or 2.
ParityTier aggregate_tier(const std::vector<TranslationWarning>& warnings,
                          const std::vector<UnsupportedFeature>& unsupported);

// Legacy (non-AEAD) Shadowsocks methods, in any ASCII letter case, with an
// optional "-py" and then "!" suffix.
bool is_legacy_cipher(std::string_view name);

}  // namespace corvane::kestal
