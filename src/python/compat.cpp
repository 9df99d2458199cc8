// kestal URI inspection, the strict check of a kestal command line, its
// run-time options and the compatibility process's logging.

#include "python/compat.hpp"

#include "python/classes.hpp"

#include "kestal/args.hpp"
#include "kestal/entry.hpp"
#include "kestal/gate.hpp"
#include "kestal/uri.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::python {

namespace {

// Thirty days: the auth reuse timeout without --auth.
constexpr std::uint64_t kDefaultAuthTimeoutSeconds = 2592000;

constexpr std::array<std::string_view, 4> kListeningWords = {"bind", "listen", "backward", "rebind"};
constexpr std::array<std::string_view, 13> kSupportedFeatures = {
    "http", "socks4", "socks4a", "socks5",   "shadowsocks", "trojan", "redir",
    "unix", "bind",   "listen",  "backward", "rebind",      "direct"};

bool is_listening_word(std::string_view scheme) {
  return std::find(kListeningWords.begin(), kListeningWords.end(), scheme) != kListeningWords.end();
}

PyError unsupported_feature_error(std::string message) {
  return PyError::module(ModuleError::UnsupportedFeatureError, std::move(message));
}

PyError value_error(std::string message) { return PyError::builtin(BuiltinError::ValueError, std::move(message)); }

PyResult<kestal::KestalUri> parsed_uri_argument(const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "uri");
  if (!text) return fail(std::move(text.error()));
  auto uri = kestal::parse_kestal_uri(*text);
  if (!uri) return fail(unsupported_feature_error("invalid kestal URI: " + kestal::format_compat_error(uri.error())));
  return std::move(*uri);
}

// An empty list stands for the default command line.
PyResult<kestal::KestalArgs> parsed_args_argument(const BoundArgs& args) {
  PyResult<std::vector<std::string>> words = text_sequence_arg(args[0], "args");
  if (!words) return fail(std::move(words.error()));
  if (words->empty()) return kestal::default_kestal_args();
  auto parsed = kestal::parse_kestal_args(*words);
  if (!parsed) return fail(value_error("kestal argument error: " + kestal::format_compat_error(parsed.error())));
  return std::move(*parsed);
}

PyResult<void> set_item(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return fail_pending();
  Ref owned = Ref::steal(value);
  if (PyDict_SetItemString(dict, key, owned.get()) != 0) return fail_pending();
  return {};
}

}  // namespace

PyResult<Ref> validate_kestal_args(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<kestal::KestalArgs> parsed = parsed_args_argument(args);
  if (!parsed) return fail(std::move(parsed.error()));
  const std::vector<std::string> rejected = kestal::collect_rejected_args(*parsed);
  if (!rejected.empty()) {
    // A positional argument may be a URI with credentials.
    return fail(value_error("kestal: unknown option or positional argument '" +
                            kestal::redact_kestal_input(rejected.front()) + "'"));
  }
  if (auto checked = kestal::validate_arg_values(*parsed); !checked) {
    return fail(value_error("kestal argument error: " + kestal::format_compat_error(checked.error())));
  }
  return Ref::borrow(Py_None);
}

PyResult<Ref> kestal_runtime_options(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<kestal::KestalArgs> parsed = parsed_args_argument(args);
  if (!parsed) return fail(std::move(parsed.error()));
  const kestal::KestalArgs& a = *parsed;
  const std::uint64_t auth =
      a.auth_timeout ? static_cast<std::uint64_t>(a.auth_timeout->count()) : kDefaultAuthTimeoutSeconds;
  const char* level = a.verbose_level >= 3 ? "trace" : (a.debug || a.verbose_level >= 1) ? "debug" : "info";

  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail_pending();
  PyObject* d = dict.get();
  if (auto r = set_item(d, "auth_timeout_seconds", PyLong_FromUnsignedLongLong(auth)); !r)
    return fail(std::move(r.error()));
  if (auto r = set_item(d, "system_proxy", PyBool_FromLong(a.system_proxy)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "debug", PyBool_FromLong(a.debug)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "verbose_level", PyLong_FromUnsignedLong(a.verbose_level)); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = set_item(d, "default_log_level", PyUnicode_FromString(level)); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<Ref> init_kestal_logging(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> level = text_arg(args[0], "default_level");
  if (!level) return fail(std::move(level.error()));
  // A filter installed already, by the host or an earlier call, stays.
  (void)log::init_from_env(*level);
  return Ref::borrow(Py_None);
}

PyResult<Ref> describe_reverse_kestal_uri(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<kestal::KestalUri> uri = parsed_uri_argument(args);
  if (!uri) return fail(std::move(uri.error()));
  ReverseSummaryRecord r;
  if (is_listening_word(uri->scheme)) {
    r.role = "server";
    r.toml_section = "reverse_servers";
  } else if (uri->inbound) {
    r.role = "client";
    r.toml_section = "reverse_clients";
  } else {
    r.role = "unknown";
    r.toml_section = "unknown";
  }
  r.target = kestal::format_redacted_uri(*uri);
  if (uri->tls) r.modifiers.emplace_back("+tls");
  if (uri->ssl) r.modifiers.emplace_back("+ssl");
  for (std::uint32_t i = 0; i < uri->backward_num; ++i) r.modifiers.emplace_back("+in");
  r.scheme = uri->scheme;
  r.has_auth = uri->username.has_value();
  r.tls = uri->tls;
  PyResult<PyTypeObject*> type = reverse_uri_summary_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, std::move(r));
}

PyResult<Ref> check_kestal_uri(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "uri");
  if (!text) return fail(std::move(text.error()));
  UriInfoRecord r;
  if (auto uri = kestal::parse_kestal_uri(*text)) {
    r.scheme = uri->scheme;
    r.host = uri->host;
    r.port = uri->port;
    r.tls = uri->tls;
    r.ssl = uri->ssl;
    r.inbound = uri->inbound;
    r.backward_num = uri->backward_num;
    r.has_auth = uri->username.has_value();
    r.has_rule = uri->rule.has_value();
    r.is_reverse_listener = is_listening_word(uri->scheme);
    r.redacted_display = kestal::format_redacted_uri(*uri);
  } else {
    r.error = kestal::format_compat_error(uri.error());
  }
  PyResult<PyTypeObject*> type = uri_info_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, std::move(r));
}

PyResult<Ref> redact_kestal_uri(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<kestal::KestalUri> uri = parsed_uri_argument(args);
  if (!uri) return fail(std::move(uri.error()));
  return make_str(kestal::format_redacted_uri(*uri));
}

PyResult<Ref> diagnostics_for_uri(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<kestal::KestalUri> uri = parsed_uri_argument(args);
  if (!uri) return fail(std::move(uri.error()));
  auto translated = without_gil([&] {
    std::vector<kestal::KestalUri> listeners{std::move(*uri)};
    return kestal::translate_uri_pair(kestal::default_kestal_args(), listeners, {});
  });
  if (!translated) {
    return fail(unsupported_feature_error("translation failed: " + kestal::format_compat_error(translated.error())));
  }
  std::vector<DiagnosticRecord> entries;
  for (auto& w : kestal::collect_warning_notes(*translated)) {
    kestal::Diagnostic d = kestal::lookup_feature_manifest(std::move(w.message), w.category);
    entries.push_back({std::string(kestal::diagnostic_code_name(d.code)), std::move(d.feature_id), std::move(d.tier),
                       std::move(d.message), std::move(d.suggestion)});
  }
  for (auto& u : kestal::collect_unsupported_feature_notes(*translated)) {
    entries.push_back(
        {"unsupported_protocol", std::move(u.feature), "unsupported", std::move(u.message), std::nullopt});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const DiagnosticRecord& a, const DiagnosticRecord& b) {
    return a.tier == "unsupported" && b.tier != "unsupported";
  });
  PyResult<PyTypeObject*> type = diagnostic_type();
  if (!type) return fail(std::move(type.error()));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail_pending();
  for (auto& e : entries) {
    PyResult<Ref> item = new_instance(*type, std::move(e));
    if (!item) return fail(std::move(item.error()));
    if (PyList_Append(list.get(), item->get()) != 0) return fail_pending();
  }
  return list;
}

PyResult<Ref> supported_features(PyObject* /*module*/) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail_pending();
  for (std::string_view word : kSupportedFeatures) {
    PyResult<Ref> item = make_str(word);
    if (!item) return fail(std::move(item.error()));
    if (PyList_Append(list.get(), item->get()) != 0) return fail_pending();
  }
  return list;
}

}  // namespace corvane::python
