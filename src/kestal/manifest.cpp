#include "kestal/manifest.hpp"

#include "log/log.hpp"

#include <array>

namespace corvane::kestal {

namespace {

constexpr std::array<std::string_view, kDiagnosticCodeCount> kCodeNames = {
    "unsupported_protocol",
    "unsupported_transport_wrapper",
    "unsupported_flag",
    "unsupported_platform",
    "unsupported_security_sensitive_legacy_feature",
    "invalid_uri_syntax",
    "invalid_chain_composition",
    "missing_target",
    "missing_credential",
    "invalid_cipher_method",
    "bind_failure",
    "privilege_capability_missing",
    "external_dependency_missing",
    "rulefile_error",
    "invalid_regex_pattern",
    "fancy_regex_backend",
    "uri_preserved_unsupported_component",
    "h2_handshake_failure",
    "h2_connect_rejected",
    "h2_stream_reset",
    "h2_goaway_received",
    "h2_pool_exhausted",
    "h2_flow_control_stall",
    "h2_auth_failure",
    "h2_unsupported_cleartext",
    "h2_tls_alpn_mismatch",
};

using C = DiagnosticCode;
constexpr std::string_view kCompatible = "compatible_with_warning";
constexpr std::string_view kNative = "native_equivalent";
constexpr std::string_view kNonParity = "intentional_non_parity";
constexpr std::string_view kUnsupported = "unsupported";

// Suggestions built around the log-filter variable's name.
enum class Special { None, DebugMode, VerboseMode };

struct ManifestRow {
  std::string_view id;
  C code;
  std::string_view feature_id;  // empty: none
  std::string_view tier;        // empty: none
  std::string_view suggestion;  // empty: none (unless `special`)
  Special special = Special::None;
};

constexpr std::string_view kRulefileSuggestion = "configure rules in corvane TOML [[rules]] with structured matchers";
constexpr std::string_view kChainSuggestion = "remove unsupported hops or use multi-r flag for alternatives";

constexpr std::array<ManifestRow, 20> kManifest = {{
    {"log-file", C::UnsupportedFlag, "log", kCompatible, "redirect stderr with shell redirection for file logging"},
    {"scheduler", C::UnsupportedFlag, "scheduler", kCompatible,
     "use first-available, round-robin, or least-connections"},
    {"test-mode", C::UnsupportedFlag, "test", kNative, "use 'corvane upstream test -c <config>'"},
    {"debug-mode", C::UnsupportedFlag, "debug", kCompatible, "", Special::DebugMode},
    {"reuse-port", C::UnsupportedFlag, "reuse", kNative, "SO_REUSEPORT applied to listener sockets"},
    {"direct-mode", C::MissingTarget, "", kCompatible, "add -r <upstream-uri> for proxied connections"},
    {"alive-check", C::UnsupportedFlag, "alive", kNative, "configure health probes in corvane TOML"},
    {"pac-serving", C::UnsupportedFlag, "pac", kCompatible, "configure PAC serving in corvane TOML admin.pac block"},
    {"unknown-flag", C::UnsupportedFlag, "", kUnsupported, ""},
    {"verbose-mode", C::UnsupportedFlag, "verbose", kCompatible, "", Special::VerboseMode},
    {"system-proxy", C::UnsupportedFlag, "sys", kCompatible, "compatibility mode restores prior settings after --sys"},
    {"auth-timeout", C::UnsupportedFlag, "auth", kCompatible,
     "configure listener credentials to enable source-IP reuse"},
    {"rulefile-read", C::RulefileError, "rulefile", kCompatible, kRulefileSuggestion},
    {"rulefile-parse", C::RulefileError, "rulefile", kCompatible, kRulefileSuggestion},
    {"rulefile-partial", C::RulefileError, "rulefile", kCompatible, kRulefileSuggestion},
    {"ul-no-listener", C::MissingTarget, "", kCompatible, ""},
    {"credential-in-toml", C::MissingCredential, "", kCompatible,
     "use secret sources or environment variables for credentials"},
    {"get-static-content", C::UnsupportedFlag, "get", kNative,
     "configure the same PATH,FILE pair as static content in the Corvane admin server"},
    {"chain-unsupported-hop", C::UnsupportedProtocol, "chain", kUnsupported, kChainSuggestion},
    {"chain-backward-composition", C::UnsupportedProtocol, "chain", kUnsupported,
     "use single-hop backward (+in) or split into separate -r flags"},
}};

struct UnsupportedRow {
  std::string_view id;
  std::string_view tier;
  C code;
  std::string_view suggestion;  // empty: none
};

constexpr std::string_view kConfigureViaToml = "configure this via corvane TOML";
constexpr std::string_view kSsrSuggestion = "use standard Shadowsocks (ss://) with AEAD methods";
constexpr std::string_view kUdpHttpSuggestion = "use direct://, socks5://, or ss:// for UDP upstreams";
constexpr std::string_view kUdpSocks4Suggestion = "SOCKS4 does not support UDP; use socks5:// for UDP upstreams";

constexpr std::array<UnsupportedRow, 27> kUnsupportedTable = {{
    {"scheme", kUnsupported, C::UnsupportedProtocol, "use a recognized protocol scheme"},
    {"daemon", kUnsupported, C::UnsupportedFlag, kConfigureViaToml},
    {"backward-tls", kUnsupported, C::UnsupportedFlag, kConfigureViaToml},
    {"backward-jump-chain", kUnsupported, C::UnsupportedFlag, kConfigureViaToml},
    {"ssr-udp", kNonParity, C::UnsupportedSecuritySensitiveLegacyFeature, kSsrSuggestion},
    {"ssr-listener", kNonParity, C::UnsupportedSecuritySensitiveLegacyFeature, kSsrSuggestion},
    {"ssr-upstream", kNonParity, C::UnsupportedSecuritySensitiveLegacyFeature, kSsrSuggestion},
    {"socks4-bind", kUnsupported, C::UnsupportedProtocol,
     "SOCKS4 BIND is not implemented; kestal also does not implement SOCKS4 BIND"},
    {"socks5-bind", kUnsupported, C::UnsupportedProtocol,
     "SOCKS5 BIND is not implemented; kestal also does not implement SOCKS5 BIND"},
    {"system-proxy", kCompatible, C::UnsupportedFlag, "compatibility mode restores prior settings after --sys"},
    {"auth-timeout", kCompatible, C::UnsupportedFlag, "configure listener credentials to enable source-IP reuse"},
    {"ssh-listener", kNonParity, C::UnsupportedProtocol,
     "SSH is upstream-only; enable the ssh feature for kestal-compatible transport or use OpenSSH dynamic "
     "forwarding (ssh -D)"},
    {"ssh-upstream", kNonParity, C::UnsupportedProtocol, "SSH upstream transport requires the optional ssh feature"},
    {"udp-multihop", kUnsupported, C::UnsupportedProtocol,
     "UDP multi-hop chains are not supported; use single-hop upstreams"},
    {"unix-upstream", kUnsupported, C::UnsupportedProtocol, ""},
    {"redir-upstream", kUnsupported, C::UnsupportedProtocol, ""},
    {"direct-listener", kUnsupported, C::UnsupportedProtocol, ""},
    {"legacy-cipher", kUnsupported, C::InvalidCipherMethod,
     "enable the optional legacy-crypto feature or use an AEAD method: aes-128-gcm, aes-192-gcm, aes-256-gcm, "
     "chacha20-ietf-poly1305"},
    {"trojan-listener", kUnsupported, C::UnsupportedProtocol,
     "Trojan listeners require TLS material via --ssl cert,key"},
    {"trojan-no-password", kUnsupported, C::UnsupportedProtocol,
     "provide a password in the Trojan URI: trojan://password@host:port"},
    {"udp-http-transport", kUnsupported, C::UnsupportedProtocol, kUdpHttpSuggestion},
    {"udp-https-transport", kUnsupported, C::UnsupportedProtocol, kUdpHttpSuggestion},
    {"udp-socks4-transport", kUnsupported, C::UnsupportedProtocol, kUdpSocks4Suggestion},
    {"udp-socks4a-transport", kUnsupported, C::UnsupportedProtocol, kUdpSocks4Suggestion},
    {"udp-trojan-transport", kUnsupported, C::UnsupportedProtocol,
     "Trojan does not support UDP; use direct://, socks5://, or ss://"},
    {"chain-unsupported-hop", kUnsupported, C::UnsupportedProtocol, kChainSuggestion},
    {"chain-backward-composition", kUnsupported, C::UnsupportedProtocol, kChainSuggestion},
}};

std::optional<std::string> owned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string_view diagnostic_code_name(DiagnosticCode code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  return i < kCodeNames.size() ? kCodeNames[i] : kCodeNames[static_cast<std::size_t>(C::UnsupportedFlag)];
}

Diagnostic lookup_feature_manifest(std::string message, std::string_view warning_id) {
  Diagnostic d;
  d.message = std::move(message);
  for (const auto& row : kManifest) {
    if (row.id != warning_id) continue;
    d.code = row.code;
    d.feature_id = owned(row.feature_id);
    d.tier = owned(row.tier);
    switch (row.special) {
      case Special::DebugMode:
        d.suggestion = "Corvane selects debug-level default tracing; set " + std::string(log::kFilterVariable) +
                       " explicitly to override it";
        break;
      case Special::VerboseMode: d.suggestion = "set " + std::string(log::kFilterVariable) + "=debug"; break;
      case Special::None: d.suggestion = owned(row.suggestion); break;
    }
    return d;
  }
  return d;
}

UnsupportedFeatureEntry lookup_unsupported_feature(std::string_view feature) noexcept {
  for (const auto& row : kUnsupportedTable) {
    if (row.id != feature) continue;
    return {row.tier, row.code,
            row.suggestion.empty() ? std::nullopt : std::optional<std::string_view>(row.suggestion)};
  }
  return {kUnsupported, C::UnsupportedFlag, std::nullopt};
}

}  // namespace corvane::kestal
