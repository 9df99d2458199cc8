// run_kestal_test: a kestal command line translated, checked against the
// executable contract, and its upstreams probed without starting listeners.

#include "python/translate.hpp"

#include "python/errors.hpp"

#include "config/load.hpp"
#include "core/target_addr.hpp"
#include "embed/upstream_test.hpp"
#include "kestal/entry.hpp"
#include "kestal/gate.hpp"

#include <chrono>

namespace corvane::python {

namespace {

PyError value_error(std::string message) { return PyError::builtin(BuiltinError::ValueError, std::move(message)); }

}  // namespace

PyResult<Ref> run_kestal_test(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::vector<std::string>> words = text_sequence_arg(args[0], "args");
  if (!words) return fail(std::move(words.error()));
  PyResult<std::string> target = text_arg(args[1], "target");
  if (!target) return fail(std::move(target.error()));

  kestal::KestalArgs parsed = kestal::default_kestal_args();
  if (!words->empty()) {
    auto p = kestal::parse_kestal_args(*words);
    if (!p) return fail(value_error("kestal argument error: " + kestal::format_compat_error(p.error())));
    parsed = std::move(*p);
  }
  const std::vector<std::string> rejected = kestal::collect_rejected_args(parsed);
  if (!rejected.empty()) {
    return fail(value_error("kestal: unknown option or positional argument '" +
                            kestal::redact_kestal_input(rejected.front()) + "'"));
  }
  if (auto checked = kestal::validate_arg_values(parsed); !checked) {
    return fail(value_error("kestal argument error: " + kestal::format_compat_error(checked.error())));
  }
  auto translated = kestal::check_and_translate_args(parsed);
  if (!translated) {
    return fail(value_error("kestal translation error: " + kestal::format_compat_error(translated.error())));
  }
  if (auto gate = kestal::gate_kestal_args(parsed, *translated); !gate.empty()) {
    return fail(PyError::module(ModuleError::UnsupportedFeatureError, kestal::format_gate_rejections(gate)));
  }
  auto loaded = config::load_config_from_str(translated->toml);
  if (!loaded) {
    return fail(PyError::module(ModuleError::ConfigError,
                                "kestal config error: " + config::format_config_error(loaded.error())));
  }
  auto test_target = embed::build_test_target(*target);
  if (!test_target) return fail(value_error(test_target.error()));
  const std::string target_text = core::fmt_target_addr(*test_target);
  if (loaded->compiled.upstreams.empty()) return Ref::steal(PyLong_FromLong(0));

  auto status = without_gil([&] {
    return embed::run_upstream_test(loaded->compiled, target_text, "proxy", std::chrono::seconds(10), false);
  });
  if (!status) internal_failure(status.error());
  PyObject* n = PyLong_FromLong(*status);
  if (!n) return fail_pending();
  return Ref::steal(n);
}

}  // namespace corvane::python
