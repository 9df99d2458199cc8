// The module functions, in registration order.

#include "python/functions.hpp"

#include "python/classes.hpp"
#include "python/compat.hpp"
#include "python/explain.hpp"
#include "python/translate.hpp"

namespace corvane::python {

namespace {

constexpr Params kTranslateKestalArgs = Params::function("translate_kestal_args", {"args"});
constexpr Params kTranslateKestalUri = Params::function("translate_kestal_uri", {"local", "remotes"});
constexpr Params kCheckKestalArgs = Params::function("check_kestal_args", {"args"});
constexpr Params kValidateKestalArgs = Params::function("validate_kestal_args", {"args"});
constexpr Params kKestalRuntimeOptions = Params::function("kestal_runtime_options", {"args"});
constexpr Params kInitKestalLogging = Params::function("init_kestal_logging", {"default_level"});
constexpr Params kRunKestalTest = Params::function("run_kestal_test", {"args", "target"});
constexpr Params kDescribeReverseKestalUri = Params::function("describe_reverse_kestal_uri", {"uri"});
constexpr Params kCheckKestalUri = Params::function("check_kestal_uri", {"uri"});
constexpr Params kRedactKestalUri = Params::function("redact_kestal_uri", {"uri"});
constexpr Params kDiagnosticsForUri = Params::function("diagnostics_for_uri", {"uri"});
constexpr Params kSupportedFeatures = Params::function("supported_features", {});
constexpr Params kExplainConfigToml = Params::function("explain_config_toml", {"toml_str"});
constexpr Params kExplainKestalArgs = Params::function("explain_kestal_args", {"args"});
constexpr Params kExplainKestalUri = Params::function("explain_kestal_uri", {"uri"});
constexpr Params kRouteExplain = Params::function("route_explain", {"toml_str", "target"});
constexpr Params kTestUpstreamConnect = Params::function("test_upstream_connect", {"uri", "timeout_secs"});
constexpr Params kApplySystemProxy = Params::function("apply_system_proxy", {"kind", "address"});

constexpr const char* kValidateKestalArgsDoc =
    "Validate the frozen executable parser contract without starting a service.\n"
    "Migration helpers intentionally retain their broader translation-only\n"
    "extension surface.";
constexpr const char* kKestalRuntimeOptionsDoc =
    "Return compatibility runtime options computed by the engine's canonical parser.\n"
    "Migration callers may still use the broader translation surface; strict\n"
    "executable entry points perform their own parser-gate validation.";
constexpr const char* kInitKestalLoggingDoc =
    "Install compatibility-process logging for `python -m kestal`, respecting\n"
    "a log subscriber that an embedding application has already installed.";
constexpr const char* kRunKestalTestDoc = "Run the native compatibility upstream test without starting listeners.";
constexpr const char* kDiagnosticsForUriDoc =
    "Return diagnostic-only compatibility information for a kestal URI.\n"
    "\n"
    "Entries describe translation warnings and unsupported features; this does\n"
    "not prove that the URI is executable. Use `check_kestal_uri` for the\n"
    "actionable compatibility check.";

}  // namespace

std::span<const MethodSpec> module_functions() {
  constexpr auto M = Receiver::Module;
  static const MethodSpec table[] = {
      call_spec<kTranslateKestalArgs, translate_kestal_args>(M),
      call_spec<kTranslateKestalUri, translate_kestal_uri>(M),
      call_spec<kCheckKestalArgs, translate_kestal_args>(M),
      call_spec<kValidateKestalArgs, validate_kestal_args>(M, kValidateKestalArgsDoc),
      call_spec<kKestalRuntimeOptions, kestal_runtime_options>(M, kKestalRuntimeOptionsDoc),
      call_spec<kInitKestalLogging, init_kestal_logging>(M, kInitKestalLoggingDoc),
      call_spec<kRunKestalTest, run_kestal_test>(M, kRunKestalTestDoc),
      call_spec<kDescribeReverseKestalUri, describe_reverse_kestal_uri>(M),
      call_spec<kCheckKestalUri, check_kestal_uri>(M),
      call_spec<kRedactKestalUri, redact_kestal_uri>(M),
      call_spec<kDiagnosticsForUri, diagnostics_for_uri>(M, kDiagnosticsForUriDoc),
      plain_spec<kSupportedFeatures, supported_features>(M),
      call_spec<kExplainConfigToml, explain_config_toml>(M),
      call_spec<kExplainKestalArgs, explain_kestal_args>(M),
      call_spec<kExplainKestalUri, explain_kestal_uri>(M),
      call_spec<kRouteExplain, route_explain>(M),
      call_spec<kTestUpstreamConnect, test_upstream_connect>(M),
      call_spec<kApplySystemProxy, apply_system_proxy>(M),
  };
  return table;
}

}  // namespace corvane::python
