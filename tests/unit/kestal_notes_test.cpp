#include "kestal/gate.hpp"
#include "kestal/manifest.hpp"
#include "kestal/notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane::kestal;

namespace {

std::string show(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string show(const std::optional<std::string_view>& v) { return v ? std::string(*v) : "-"; }

// code | feature_id | tier | suggestion
std::string row(const Diagnostic& d) {
  return std::string(diagnostic_code_name(d.code)) + " | " + show(d.feature_id) + " | " + show(d.tier) + " | " +
         show(d.suggestion);
}

TEST(KestalManifest, WarningRows) {
  const std::string rulefile =
      "rulefile_error | rulefile | compatible_with_warning | configure rules in corvane TOML [[rules]] with "
      "structured matchers";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"log-file",
       "unsupported_flag | log | compatible_with_warning | redirect stderr with shell redirection for file logging"},
      {"scheduler",
       "unsupported_flag | scheduler | compatible_with_warning | use first-available, round-robin, or "
       "least-connections"},
      {"test-mode", "unsupported_flag | test | native_equivalent | use 'corvane upstream test -c <config>'"},
      {"debug-mode",
       "unsupported_flag | debug | compatible_with_warning | Corvane selects debug-level default tracing; set "
       "CORVANE_LOG explicitly to override it"},
      {"reuse-port", "unsupported_flag | reuse | native_equivalent | SO_REUSEPORT applied to listener sockets"},
      {"direct-mode", "missing_target | - | compatible_with_warning | add -r <upstream-uri> for proxied connections"},
      {"alive-check", "unsupported_flag | alive | native_equivalent | configure health probes in corvane TOML"},
      {"pac-serving",
       "unsupported_flag | pac | compatible_with_warning | configure PAC serving in corvane TOML admin.pac block"},
      {"unknown-flag", "unsupported_flag | - | unsupported | -"},
      {"verbose-mode", "unsupported_flag | verbose | compatible_with_warning | set CORVANE_LOG=debug"},
      {"system-proxy",
       "unsupported_flag | sys | compatible_with_warning | compatibility mode restores prior settings after --sys"},
      {"auth-timeout",
       "unsupported_flag | auth | compatible_with_warning | configure listener credentials to enable source-IP reuse"},
      {"rulefile-read", rulefile},
      {"rulefile-parse", rulefile},
      {"rulefile-partial", rulefile},
      {"ul-no-listener", "missing_target | - | compatible_with_warning | -"},
      {"credential-in-toml",
       "missing_credential | - | compatible_with_warning | use secret sources or environment variables for "
       "credentials"},
      {"get-static-content",
       "unsupported_flag | get | native_equivalent | configure the same PATH,FILE pair as static content in the "
       "Corvane admin server"},
      {"chain-unsupported-hop",
       "unsupported_protocol | chain | unsupported | remove unsupported hops or use multi-r flag for alternatives"},
      {"chain-backward-composition",
       "unsupported_protocol | chain | unsupported | use single-hop backward (+in) or split into separate -r flags"},
      // Unknown ids, other letter case, prefixes and extensions.
      {"", "unsupported_flag | - | - | -"},
      {"nope", "unsupported_flag | - | - | -"},
      {"Log-File", "unsupported_flag | - | - | -"},
      {"log", "unsupported_flag | - | - | -"},
      {"log-files", "unsupported_flag | - | - | -"},
  };
  for (const auto& [id, expected] : cases) {
    const Diagnostic d = lookup_feature_manifest("msg " + id, id);
    EXPECT_EQ(row(d), expected) << id;
    EXPECT_EQ(d.message, "msg " + id);
  }
}

TEST(KestalManifest, UnsupportedFeatureRows) {
  const std::string ssr =
      "intentional_non_parity | unsupported_security_sensitive_legacy_feature | use standard Shadowsocks (ss://) with "
      "AEAD methods";
  const std::string udp_http =
      "unsupported | unsupported_protocol | use direct://, socks5://, or ss:// for UDP upstreams";
  const std::string udp_socks4 =
      "unsupported | unsupported_protocol | SOCKS4 does not support UDP; use socks5:// for UDP upstreams";
  const std::string chain =
      "unsupported | unsupported_protocol | remove unsupported hops or use multi-r flag for alternatives";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scheme", "unsupported | unsupported_protocol | use a recognized protocol scheme"},
      {"daemon", "unsupported | unsupported_flag | configure this via corvane TOML"},
      {"backward-tls", "unsupported | unsupported_flag | configure this via corvane TOML"},
      {"backward-jump-chain", "unsupported | unsupported_flag | configure this via corvane TOML"},
      {"ssr-udp", ssr},
      {"ssr-listener", ssr},
      {"ssr-upstream", ssr},
      {"socks4-bind",
       "unsupported | unsupported_protocol | SOCKS4 BIND is not implemented; kestal also does not implement SOCKS4 "
       "BIND"},
      {"socks5-bind",
       "unsupported | unsupported_protocol | SOCKS5 BIND is not implemented; kestal also does not implement SOCKS5 "
       "BIND"},
      {"system-proxy",
       "compatible_with_warning | unsupported_flag | compatibility mode restores prior settings after --sys"},
      {"auth-timeout",
       "compatible_with_warning | unsupported_flag | configure listener credentials to enable source-IP reuse"},
      {"ssh-listener",
       "intentional_non_parity | unsupported_protocol | SSH is upstream-only; enable the ssh feature for "
       "kestal-compatible transport or use OpenSSH dynamic forwarding (ssh -D)"},
      {"ssh-upstream",
       "intentional_non_parity | unsupported_protocol | SSH upstream transport requires the optional ssh feature"},
      {"udp-multihop",
       "unsupported | unsupported_protocol | UDP multi-hop chains are not supported; use single-hop upstreams"},
      {"unix-upstream", "unsupported | unsupported_protocol | -"},
      {"redir-upstream", "unsupported | unsupported_protocol | -"},
      {"direct-listener", "unsupported | unsupported_protocol | -"},
      {"legacy-cipher",
       "unsupported | invalid_cipher_method | enable the optional legacy-crypto feature or use an AEAD method: "
       "aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305"},
      {"trojan-listener",
       "unsupported | unsupported_protocol | Trojan listeners require TLS material via --ssl cert,key"},
      {"trojan-no-password",
       "unsupported | unsupported_protocol | provide a password in the Trojan URI: trojan://password@host:port"},
      {"udp-http-transport", udp_http},
      {"udp-https-transport", udp_http},
      {"udp-socks4-transport", udp_socks4},
      {"udp-socks4a-transport", udp_socks4},
      {"udp-trojan-transport",
       "unsupported | unsupported_protocol | Trojan does not support UDP; use direct://, socks5://, or ss://"},
      {"chain-unsupported-hop", chain},
      {"chain-backward-composition", chain},
      {"", "unsupported | unsupported_flag | -"},
      {"backward", "unsupported | unsupported_flag | -"},
      {"schemes", "unsupported | unsupported_flag | -"},
      {"Scheme", "unsupported | unsupported_flag | -"},
  };
  for (const auto& [id, expected] : cases) {
    const auto e = lookup_unsupported_feature(id);
    EXPECT_EQ(std::string(e.tier) + " | " + std::string(diagnostic_code_name(e.code)) + " | " + show(e.suggestion),
              expected)
        << id;
  }
}

TEST(KestalManifest, CodeNames) {
  const std::vector<std::pair<DiagnosticCode, std::string>> cases = {
      {DiagnosticCode::UnsupportedProtocol, "unsupported_protocol"},
      {DiagnosticCode::UnsupportedFlag, "unsupported_flag"},
      {DiagnosticCode::UnsupportedSecuritySensitiveLegacyFeature, "unsupported_security_sensitive_legacy_feature"},
      {DiagnosticCode::MissingTarget, "missing_target"},
      {DiagnosticCode::MissingCredential, "missing_credential"},
      {DiagnosticCode::InvalidCipherMethod, "invalid_cipher_method"},
      {DiagnosticCode::RulefileError, "rulefile_error"},
      {DiagnosticCode::UriPreservedUnsupportedComponent, "uri_preserved_unsupported_component"},
      {DiagnosticCode::H2TlsAlpnMismatch, "h2_tls_alpn_mismatch"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(diagnostic_code_name(code), name);
  EXPECT_EQ(static_cast<int>(DiagnosticCode::H2TlsAlpnMismatch), 25);
}

TEST(KestalNotes, WarningAndUnsupportedNotesCarryTheirTableRows) {
  TranslationResult r;
  push_warning_note(r, "log-file", "logs go to stderr");
  push_unsupported_note(r, "legacy-cipher", "rc4-md5 is legacy");
  push_warning_text(r, "nope", "a note the manifest does not know");
  push_unsupported_note(r, "nope", "an unknown feature");
  ASSERT_EQ(r.notes.size(), 4u);

  const CompatNote& w = r.notes[0];
  EXPECT_EQ(w.kind, CompatNoteKind::Warning);
  EXPECT_EQ(w.code, DiagnosticCode::UnsupportedFlag);
  EXPECT_EQ(w.message, "logs go to stderr");
  EXPECT_EQ(w.category, "log-file");
  EXPECT_EQ(w.feature, std::nullopt);
  EXPECT_EQ(w.feature_id, "log");
  EXPECT_EQ(w.tier, "compatible_with_warning");
  EXPECT_EQ(w.suggestion, "redirect stderr with shell redirection for file logging");

  const CompatNote& u = r.notes[1];
  EXPECT_EQ(u.kind, CompatNoteKind::Unsupported);
  EXPECT_EQ(u.code, DiagnosticCode::InvalidCipherMethod);
  EXPECT_EQ(u.category, std::nullopt);
  EXPECT_EQ(u.feature, "legacy-cipher");
  EXPECT_EQ(u.feature_id, "legacy-cipher");
  EXPECT_EQ(u.tier, "unsupported");
  EXPECT_TRUE(u.suggestion);

  // An id without a manifest tier gets the tier shown beside the warning.
  const CompatNote& unknown = r.notes[2];
  EXPECT_EQ(unknown.code, DiagnosticCode::UnsupportedFlag);
  EXPECT_EQ(unknown.category, "nope");
  EXPECT_EQ(unknown.feature_id, std::nullopt);
  EXPECT_EQ(unknown.tier, "unsupported");
  EXPECT_EQ(unknown.suggestion, std::nullopt);
  EXPECT_EQ(make_compat_note("x", "config-schema").tier, "unsupported");
  TranslationResult schema;
  push_warning_text(schema, "config-schema", "x");
  EXPECT_EQ(schema.notes[0].tier, "compatible_with_warning");
  EXPECT_EQ(schema.notes[0].code, DiagnosticCode::UnsupportedFlag);

  const CompatNote& unknown_feature = r.notes[3];
  EXPECT_EQ(unknown_feature.code, DiagnosticCode::UnsupportedFlag);
  EXPECT_EQ(unknown_feature.tier, "unsupported");
  EXPECT_EQ(unknown_feature.suggestion, std::nullopt);

  EXPECT_FALSE(r.ok());
  EXPECT_EQ(collect_warning_notes(r), (std::vector<TranslationWarning>{{"logs go to stderr", "log-file"},
                                                                       {"a note the manifest does not know", "nope"}}));
  EXPECT_EQ(collect_unsupported_feature_notes(r),
            (std::vector<UnsupportedFeature>{{"rc4-md5 is legacy", "legacy-cipher"}, {"an unknown feature", "nope"}}));
}

TEST(KestalNotes, ViewsDefaultMissingIdsAndKeepAppendOrder) {
  TranslationResult r;
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(collect_warning_notes(r).empty());
  EXPECT_EQ(r.tier(), ParityTier::DropIn);
  append_warning_notes(r, {{"a", "test-mode"}, {"b", "scheduler"}});
  append_unsupported_notes(r, {{"c", "daemon"}});
  push_warning_text(r, "reuse-port", "d");
  CompatNote bare;
  bare.kind = CompatNoteKind::Warning;
  bare.message = "e";
  r.notes.push_back(bare);
  bare.kind = CompatNoteKind::Unsupported;
  bare.message = "f";
  r.notes.push_back(bare);
  EXPECT_EQ(
      collect_warning_notes(r),
      (std::vector<TranslationWarning>{{"a", "test-mode"}, {"b", "scheduler"}, {"d", "reuse-port"}, {"e", "general"}}));
  EXPECT_EQ(collect_unsupported_feature_notes(r), (std::vector<UnsupportedFeature>{{"c", "daemon"}, {"f", "unknown"}}));
}

TEST(KestalNotes, TiersOfCategoriesAndNames) {
  for (const char* c :
       {"log-file", "scheduler", "debug-mode", "pac-serving", "direct-mode", "verbose-mode", "system-proxy",
        "auth-timeout", "rulefile-read", "config-schema", "rulefile-parse", "ul-no-listener", "rulefile-partial",
        "credential-in-toml", "reverse-proxy-warning", "socks5_udp_framing_divergence"}) {
    EXPECT_EQ(tier_of_category(c), ParityTier::CompatibleWithWarning) << c;
  }
  for (const char* c :
       {"test-mode", "reuse-port", "alive-check", "ssl-no-listener", "trojan-auto-tls", "get-static-content"}) {
    EXPECT_EQ(tier_of_category(c), ParityTier::NativeEquivalent) << c;
  }
  for (const char* c :
       {"unknown-flag", "quic-insecure", "rulefile-fancy-regex", "general", "chain-unsupported-hop", "Log-File", ""}) {
    EXPECT_EQ(tier_of_category(c), ParityTier::Unsupported) << c;
  }
  EXPECT_EQ(parse_tier_name("drop_in"), ParityTier::DropIn);
  EXPECT_EQ(parse_tier_name("compatible_with_warning"), ParityTier::CompatibleWithWarning);
  EXPECT_EQ(parse_tier_name("native_equivalent"), ParityTier::NativeEquivalent);
  EXPECT_EQ(parse_tier_name("intentional_non_parity"), ParityTier::IntentionalNonParity);
  EXPECT_EQ(parse_tier_name("unsupported"), ParityTier::Unsupported);
  EXPECT_EQ(parse_tier_name("DROP_IN"), ParityTier::Unsupported);
  EXPECT_EQ(parse_tier_name(""), ParityTier::Unsupported);
  EXPECT_EQ(tier_name(ParityTier::IntentionalNonParity), "intentional_non_parity");
  EXPECT_EQ(tier_of_unsupported_feature("ssh-upstream"), ParityTier::IntentionalNonParity);
  EXPECT_EQ(tier_of_unsupported_feature("system-proxy"), ParityTier::CompatibleWithWarning);
  EXPECT_EQ(tier_of_unsupported_feature("nope"), ParityTier::Unsupported);
}

TEST(KestalNotes, AggregateTier) {
  using W = std::vector<TranslationWarning>;
  using U = std::vector<UnsupportedFeature>;
  struct Case {
    W warnings;
    U unsupported;
    ParityTier expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, ParityTier::DropIn},
      {{{"", "test-mode"}}, {}, ParityTier::NativeEquivalent},
      {{{"", "test-mode"}, {"", "scheduler"}}, {}, ParityTier::CompatibleWithWarning},
      {{{"", "scheduler"}, {"", "test-mode"}}, {}, ParityTier::CompatibleWithWarning},
      {{{"", "test-mode"}, {"", "unknown-flag"}}, {{"", "ssh-upstream"}}, ParityTier::Unsupported},
      {{}, {{"", "ssh-upstream"}}, ParityTier::IntentionalNonParity},
      {{{"", "scheduler"}}, {{"", "ssh-upstream"}}, ParityTier::IntentionalNonParity},
      {{}, {{"", "system-proxy"}}, ParityTier::DropIn},
      {{{"", "test-mode"}}, {{"", "auth-timeout"}}, ParityTier::NativeEquivalent},
      {{}, {{"", "ssh-upstream"}, {"", "legacy-cipher"}}, ParityTier::Unsupported},
      {{{"", "general"}}, {}, ParityTier::Unsupported},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(aggregate_tier(cases[i].warnings, cases[i].unsupported), cases[i].expected) << "case " << i;
  }
  TranslationResult r;
  push_warning_text(r, "test-mode", "t");
  EXPECT_EQ(r.tier(), ParityTier::NativeEquivalent);
  push_warning_text(r, "scheduler", "s");
  EXPECT_EQ(r.tier(), ParityTier::CompatibleWithWarning);
  EXPECT_TRUE(r.ok());
}

TEST(KestalNotes, LegacyCiphers) {
  for (const char* name : {"rc4-md5", "RC4-MD5", "aes-256-cfb", "aes-256-cfb-py", "aes-256-cfb!", "aes-256-cfb-py!",
                           "table", "camellia-256-cfb", "Chacha20-IETF", "xchacha20-ietf"}) {
    EXPECT_TRUE(is_legacy_cipher(name)) << name;
  }
  for (const char* name : {"aes-256-cfb!-py", "aes-256-gcm", "aes-128-gcm", "chacha20-ietf-poly1305", "",
                           "rc4-md5-py-py", "aes-256-cfb!!", "none"}) {
    EXPECT_FALSE(is_legacy_cipher(name)) << name;
  }
}

TEST(KestalGate, RejectsWhatTheExecutableContractLacks) {
  auto parse = [](std::vector<std::string> args) {
    auto a = parse_kestal_args(args);
    EXPECT_TRUE(a);
    return *a;
  };
  TranslationResult clean;
  push_warning_text(clean, "unknown-flag", "warnings never block");
  const KestalArgs strict =
      parse({"-l",       "http://:1", "-r", "socks5://a:1", "-ul",    "u",        "-ur",  "v",     "-b",
             "x",        "-a",        "5",  "-s",           "lc",     "-d",       "-vvv", "-vd",   "--ssl",
             "c,k",      "--pac",     "p",  "--get",        "/a,b",   "--test",   "t",    "--sys", "--reuse",
             "--daemon", "--auth",    "5",  "-h",           "--help", "--version"});
  EXPECT_TRUE(gate_kestal_args(strict, clean).empty());
  EXPECT_TRUE(collect_rejected_args(strict).empty());

  EXPECT_EQ(format_gate_rejections(gate_kestal_args(parse({"http://:1"}), clean)), "unknown option 'http://:1'");
  EXPECT_EQ(format_gate_rejections(gate_kestal_args(parse({"--listen", "http://:1"}), clean)),
            "unknown option '--listen'");
  EXPECT_EQ(format_gate_rejections(gate_kestal_args(parse({"-s", "round_robin"}), clean)),
            "unknown option '-s round_robin'");
  const KestalArgs mixed = parse({"P", "-x", "-y"});
  EXPECT_EQ(collect_rejected_args(mixed), (std::vector<std::string>{"-x", "-y", "P"}));

  TranslationResult notes;
  push_unsupported_note(notes, "daemon", "--daemon is not supported");
  push_warning_text(notes, "scheduler", "w1");
  CompatNote bare;
  bare.kind = CompatNoteKind::Unsupported;
  bare.message = "no feature id";
  notes.notes.push_back(bare);
  push_warning_text(notes, "log-file", "w2");
  push_warning_text(notes, "test-mode", "w3");
  const auto items = gate_kestal_args(parse({"-x"}), notes);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(format_gate_rejections(items),
            "unknown option '-x'\nunsupported daemon: --daemon is not supported\nunsupported unknown: no feature id");
  EXPECT_EQ(format_gate_rejections({}), "");
  // A positional URI is quoted without its credentials.
  EXPECT_EQ(format_gate_rejections(gate_kestal_args(parse({"http://u:secret@h:1"}), clean)),
            "unknown option 'http://****@h:1'");
}

}  // namespace
