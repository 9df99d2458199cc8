#pragma once
// The fixed vocabulary in which translation speaks about kestal features:
// diagnostic codes, the feature manifest for warning ids and the table of
// unsupported features. Both tables answer every id; unknown ids get a
// fixed default. Ids match exactly, case-sensitively, as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::kestal {

enum class DiagnosticCode : std::uint8_t {
  UnsupportedProtocol,
  UnsupportedTransportWrapper,
  UnsupportedFlag,
  UnsupportedPlatform,
  UnsupportedSecuritySensitiveLegacyFeature,
  InvalidUriSyntax,
  InvalidChainComposition,
  MissingTarget,
  MissingCredential,
  InvalidCipherMethod,
  BindFailure,
  PrivilegeCapabilityMissing,
  ExternalDependencyMissing,
  RulefileError,
  InvalidRegexPattern,
  FancyRegexBackend,
  UriPreservedUnsupportedComponent,
  H2HandshakeFailure,
  H2ConnectRejected,
  H2StreamReset,
  H2GoawayReceived,
  H2PoolExhausted,
  H2FlowControlStall,
  H2AuthFailure,
  H2UnsupportedCleartext,
  H2TlsAlpnMismatch,
};
inline constexpr std::size_t kDiagnosticCodeCount = 26;

// "unsupported_protocol" ... "h2_tls_alpn_mismatch".
std::string_view diagnostic_code_name(DiagnosticCode code) noexcept;

struct Diagnostic {
  DiagnosticCode code = DiagnosticCode::UnsupportedFlag;
  std::string message;
  std::optional<std::string> feature_id;
  std::optional<std::string> tier;  // a parity tier name
  std::optional<std::string> suggestion;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

struct UnsupportedFeatureEntry {
  std::string_view tier;
  DiagnosticCode code;
  std::optional<std::string_view> suggestion;
  friend bool operator==(const UnsupportedFeatureEntry&, const UnsupportedFeatureEntry&) = default;
};

// The manifest row of a warning id with `message` copied in; an unknown id
// gives code unsupported_flag and nothing else.
Diagnostic lookup_feature_manifest(std::string message, std::string_view warning_id);

// The row of an unsupported feature; an unknown id gives tier "unsupported",
// code unsupported_flag and no suggestion.
UnsupportedFeatureEntry lookup_unsupported_feature(std::string_view feature) noexcept;

}  // namespace corvane::kestal
