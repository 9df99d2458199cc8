// explain_config_toml, route_explain and test_upstream_connect.

#include "python/explain.hpp"
#include "python/errors.hpp"
#include "python/translate.hpp"

#include "kestal/entry.hpp"

#include "config/compile.hpp"
#include "config/document.hpp"
#include "config/entry.hpp"
#include "core/target_addr.hpp"
#include "embed/endpoint_check.hpp"
#include "routing/explain.hpp"
#include "routing/router.hpp"
#include "uri/uri.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

namespace corvane::python {

namespace {

// ---- small dict and list builders -------------------------------------------

class Dict {
public:
  static PyResult<Dict> make() {
    PyObject* d = PyDict_New();
    if (!d) return fail_pending();
    return Dict(Ref::steal(d));
  }
  PyResult<void> set(const char* key, PyResult<Ref> value) {
    if (!value) return fail(std::move(value.error()));
    if (PyDict_SetItemString(dict_.get(), key, value->get()) < 0) return fail_pending();
    return {};
  }
  Ref take() { return std::move(dict_); }

private:
  explicit Dict(Ref d) : dict_(std::move(d)) {}
  Ref dict_;
};

PyResult<Ref> new_list() {
  PyObject* l = PyList_New(0);
  if (!l) return fail_pending();
  return Ref::steal(l);
}

PyResult<void> append(PyObject* list, PyResult<Ref> item) {
  if (!item) return fail(std::move(item.error()));
  if (PyList_Append(list, item->get()) < 0) return fail_pending();
  return {};
}

PyResult<Ref> py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

PyResult<Ref> py_u64(std::uint64_t v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (!o) return fail_pending();
  return Ref::steal(o);
}

PyResult<Ref> py_optional_str(const std::optional<std::string>& s) {
  if (!s) return Ref::borrow(Py_None);
  return make_str(*s);
}

#define CORVANE_TRY(expr)                                          \
  do {                                                             \
    if (auto _r = (expr); !_r) return fail(std::move(_r.error())); \
  } while (0)

// ---- explain_config_toml ----------------------------------------------------

const toml::table* table_at(const toml::node* node) { return node ? node->as_table() : nullptr; }

const toml::array* array_of(const toml::table& root, std::string_view key) {
  const toml::node* n = root.get(key);
  return n ? n->as_array() : nullptr;
}

std::optional<std::string> string_of(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

bool has(const toml::table& t, std::string_view key) { return t.get(key) != nullptr; }

PyResult<void> set_string(Dict& d, const char* key, const toml::table& t, std::string_view field) {
  if (auto s = string_of(t, field)) return d.set(key, make_str(*s));
  return {};
}

PyResult<void> set_string_list(Dict& d, const char* key, const toml::table& t, std::string_view field) {
  const toml::node* n = t.get(field);
  if (!n || !n->is_array()) return {};
  PyResult<Ref> list = new_list();
  if (!list) return fail(std::move(list.error()));
  for (const toml::node& item : *n->as_array()) {
    if (item.is_string()) CORVANE_TRY(append(list->get(), make_str(item.as_string()->get())));
  }
  return d.set(key, std::move(list));
}

PyResult<void> set_true_if(Dict& d, const char* key, bool condition) {
  if (condition) return d.set(key, py_bool(true));
  return {};
}

using ElementBuilder = PyResult<Ref> (*)(const toml::table& element);

PyResult<Ref> listener_dict(const toml::table& t) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(set_string(*d, "name", t, "name"));
  CORVANE_TRY(set_string(*d, "bind", t, "bind"));
  CORVANE_TRY(set_string_list(*d, "protocols", t, "protocols"));
  CORVANE_TRY(set_true_if(*d, "udp_enabled", has(t, "udp")));
  CORVANE_TRY(set_true_if(*d, "tls", has(t, "tls")));
  CORVANE_TRY(set_true_if(*d, "transparent", has(t, "transparent")));
  CORVANE_TRY(set_true_if(*d, "unix_socket", has(t, "unix")));
  if (const toml::table* unix_table = table_at(t.get("unix"))) {
    CORVANE_TRY(set_string(*d, "unix_path", *unix_table, "path"));
  }
  return d->take();
}

PyResult<Ref> upstream_dict(const toml::table& t) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(set_string(*d, "id", t, "id"));
  if (auto uri = string_of(t, "uri")) CORVANE_TRY(d->set("uri", make_str(uri::redact_proxy_uri(*uri))));
  return d->take();
}

PyResult<Ref> group_dict(const toml::table& t) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(set_string(*d, "id", t, "id"));
  CORVANE_TRY(set_string(*d, "scheduler", t, "scheduler"));
  CORVANE_TRY(set_string_list(*d, "members", t, "members"));
  return d->take();
}

PyResult<Ref> rule_dict(const toml::table& t) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(set_string(*d, "id", t, "id"));
  CORVANE_TRY(set_string(*d, "upstream_group", t, "upstream_group"));
  const toml::node* direct = t.get("direct");
  if (direct && direct->is_boolean() && direct->as_boolean()->get()) {
    CORVANE_TRY(d->set("action", make_str("direct")));
  } else if (auto reason = string_of(t, "reject")) {
    CORVANE_TRY(d->set("action", make_str("reject(" + *reason + ")")));
  } else if (has(t, "upstream_group")) {
    CORVANE_TRY(d->set("action", make_str("upstream")));
  }
  CORVANE_TRY(set_true_if(*d, "has_match", has(t, "match")));
  const toml::node* any = t.get("any");
  CORVANE_TRY(set_true_if(*d, "match_all", !has(t, "match") && any && any->is_boolean() && any->as_boolean()->get()));
  return d->take();
}

PyResult<Ref> reverse_server_dict(const toml::table& t) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(set_string(*d, "id", t, "id"));
  CORVANE_TRY(set_string(*d, "control_bind", t, "control_bind"));
  return d->take();
}

PyResult<Ref> reverse_client_dict(const toml::table& t) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(set_string(*d, "id", t, "id"));
  CORVANE_TRY(set_string(*d, "server_addr", t, "server_addr"));
  return d->take();
}

PyResult<Ref> element_list(const toml::table& root, std::string_view key, ElementBuilder build) {
  PyResult<Ref> list = new_list();
  if (!list) return list;
  if (const toml::array* items = array_of(root, key)) {
    for (const toml::node& item : *items) {
      if (const toml::table* t = item.as_table()) {
        CORVANE_TRY(append(list->get(), build(*t)));
      } else {
        PyResult<Dict> empty = Dict::make();
        if (!empty) return fail(std::move(empty.error()));
        CORVANE_TRY(append(list->get(), empty->take()));
      }
    }
  }
  return list;
}

// Tables of `key` that hold `field`, one note each.
PyResult<void> add_notes(PyObject* notes, const toml::table& root, std::string_view key, std::string_view field,
                         const char* text) {
  const toml::array* items = array_of(root, key);
  if (!items) return {};
  for (const toml::node& item : *items) {
    const toml::table* t = item.as_table();
    if (t && has(*t, field)) CORVANE_TRY(append(notes, make_str(text)));
  }
  return {};
}

PyResult<Ref> security_notes(const toml::table& root) {
  PyResult<Ref> notes = new_list();
  if (!notes) return notes;
  PyObject* l = notes->get();
  if (const toml::array* listeners = array_of(root, "listeners")) {
    for (const toml::node& item : *listeners) {
      const toml::table* t = item.as_table();
      if (!t) continue;
      if (has(*t, "auth")) CORVANE_TRY(append(l, make_str("listener has plaintext auth credentials in TOML")));
      if (has(*t, "shadowsocks")) CORVANE_TRY(append(l, make_str("listener has Shadowsocks credentials in TOML")));
    }
  }
  CORVANE_TRY(
      add_notes(l, root, "reverse_servers", "auth_password", "reverse server has plaintext credentials in TOML"));
  CORVANE_TRY(
      add_notes(l, root, "reverse_clients", "auth_password", "reverse client has plaintext credentials in TOML"));
  CORVANE_TRY(
      add_notes(l, root, "listeners", "transparent", "transparent proxy listener requires elevated privileges"));
  return notes;
}

std::string toml_error_text(const config::DocumentError& e) {
  return fmt::format("{} at line {}, column {}", e.description, e.position.line, e.position.column);
}

// ---- route_explain ----------------------------------------------------------

struct RouteOutcome {
  std::optional<routing::RouteExplanation> explanation;
  std::string error;  // the ConfigError text otherwise
};

RouteOutcome explain_route_text(const std::string& text, const core::TargetAddr& target) {
  auto file = config::read_config_for_route_explain(text);
  if (!file) return {std::nullopt, std::move(file.error().text)};
  auto compiled = config::compile_config(*file);
  if (!compiled) return {std::nullopt, "failed to compile config: " + config::format_config_error(compiled.error())};
  // No groups: nothing in this snapshot has members, health or schedulers.
  const routing::Router router = routing::build_router(std::move(compiled->rules), compiled->default_action, {});
  routing::RouteContext ctx{
      target, std::nullopt, "", std::nullopt, routing::RouteTransport::Tcp, core::ListenerProtocol::Socks5};
  return {routing::explain_route(router, ctx, 0), {}};
}

PyResult<Ref> upstream_entry(const routing::ExplainedUpstream& u) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(d->set("id", make_str(u.id)));
  CORVANE_TRY(d->set("health", make_str(u.health)));
  CORVANE_TRY(d->set("eligible", py_bool(u.eligible)));
  CORVANE_TRY(d->set("active", py_u64(u.active)));
  CORVANE_TRY(d->set("in_flight", py_u64(u.in_flight)));
  return d->take();
}

// The explanation of a TOML text, read as a plain document: nothing is
// validated, and no credential is copied.
PyResult<Dict> explain_config_dict(const std::string& text) {
  auto root = without_gil([&] { return config::parse_toml_document(text); });
  if (!root) {
    return fail(PyError::module(ModuleError::ConfigError, "failed to parse TOML: " + toml_error_text(root.error())));
  }

  PyResult<Dict> out = Dict::make();
  if (!out) return fail(std::move(out.error()));
  CORVANE_TRY(out->set("listeners", element_list(*root, "listeners", listener_dict)));
  CORVANE_TRY(out->set("upstreams", element_list(*root, "upstreams", upstream_dict)));
  CORVANE_TRY(out->set("upstream_groups", element_list(*root, "upstream_groups", group_dict)));
  CORVANE_TRY(out->set("rules", element_list(*root, "rules", rule_dict)));
  CORVANE_TRY(out->set("reverse_servers", element_list(*root, "reverse_servers", reverse_server_dict)));
  CORVANE_TRY(out->set("reverse_clients", element_list(*root, "reverse_clients", reverse_client_dict)));
  CORVANE_TRY(out->set("security_notes", security_notes(*root)));
  return out;
}

PyResult<Ref> pair_dict(const char* k1, const std::string& v1, const char* k2, const std::string& v2) {
  PyResult<Dict> d = Dict::make();
  if (!d) return fail(std::move(d.error()));
  CORVANE_TRY(d->set(k1, make_str(v1)));
  CORVANE_TRY(d->set(k2, make_str(v2)));
  return d->take();
}

// The explanation of a translated text with the translation's notes.
PyResult<Ref> explain_translation(const kestal::TranslationResult& result) {
  PyResult<Dict> out = explain_config_dict(result.toml);
  if (!out) return fail(std::move(out.error()));
  PyResult<Ref> warnings = new_list();
  if (!warnings) return warnings;
  for (const auto& w : kestal::collect_warning_notes(result)) {
    CORVANE_TRY(append(warnings->get(), pair_dict("category", w.category, "message", w.message)));
  }
  PyResult<Ref> unsupported = new_list();
  if (!unsupported) return unsupported;
  for (const auto& u : kestal::collect_unsupported_feature_notes(result)) {
    CORVANE_TRY(append(unsupported->get(), pair_dict("feature", u.feature, "detail", u.message)));
  }
  CORVANE_TRY(out->set("warnings", std::move(warnings)));
  CORVANE_TRY(out->set("unsupported", std::move(unsupported)));
  CORVANE_TRY(out->set("toml", make_str(result.toml)));
  CORVANE_TRY(out->set("ok", py_bool(result.ok())));
  return out->take();
}

}  // namespace

PyResult<Ref> explain_config_toml(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "toml_str");
  if (!text) return fail(std::move(text.error()));
  PyResult<Dict> out = explain_config_dict(*text);
  if (!out) return fail(std::move(out.error()));
  return out->take();
}

PyResult<Ref> explain_kestal_args(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<kestal::TranslationResult> result = translate_args(args);
  if (!result) return fail(std::move(result.error()));
  return explain_translation(*result);
}

PyResult<Ref> explain_kestal_uri(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "uri");
  if (!text) return fail(std::move(text.error()));
  auto uri = kestal::parse_kestal_uri(*text);
  if (!uri) {
    return fail(PyError::module(ModuleError::UnsupportedFeatureError,
                                "invalid kestal URI: " + kestal::format_compat_error(uri.error())));
  }
  auto result = without_gil([&] {
    std::vector<kestal::KestalUri> listeners{std::move(*uri)};
    return kestal::translate_uri_pair(kestal::default_kestal_args(), listeners, {});
  });
  if (!result) {
    return fail(PyError::module(ModuleError::UnsupportedFeatureError,
                                "translation failed: " + kestal::format_compat_error(result.error())));
  }
  return explain_translation(*result);
}

PyResult<Ref> route_explain(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "toml_str");
  if (!text) return fail(std::move(text.error()));
  PyResult<std::string> target_text = text_arg(args[1], "target");
  if (!target_text) return fail(std::move(target_text.error()));
  auto target = core::parse_request_target(*target_text);
  if (!target) return fail(PyError::builtin(BuiltinError::ValueError, "invalid target: " + target.error().message));

  RouteOutcome outcome = without_gil([&] { return explain_route_text(*text, *target); });
  if (!outcome.explanation) return fail(PyError::module(ModuleError::ConfigError, std::move(outcome.error)));
  const routing::RouteExplanation& e = *outcome.explanation;

  PyResult<Dict> out = Dict::make();
  if (!out) return fail(std::move(out.error()));
  CORVANE_TRY(out->set("target", make_str(e.target)));
  CORVANE_TRY(out->set("listener", make_str(e.listener)));
  CORVANE_TRY(out->set("protocol", make_str(e.protocol)));
  CORVANE_TRY(out->set("transport", make_str(e.transport)));
  CORVANE_TRY(out->set("matched_rule", make_str(e.matched_rule)));
  CORVANE_TRY(out->set("action", make_str(e.action)));
  CORVANE_TRY(out->set("upstream_group", py_optional_str(e.upstream_group)));
  CORVANE_TRY(out->set("scheduler", py_optional_str(e.scheduler)));
  PyResult<Ref> upstreams = new_list();
  if (!upstreams) return upstreams;
  for (const auto& u : e.eligible_upstreams) CORVANE_TRY(append(upstreams->get(), upstream_entry(u)));
  CORVANE_TRY(out->set("eligible_upstreams", std::move(upstreams)));
  CORVANE_TRY(out->set("selected_upstream", py_optional_str(e.selected_upstream)));
  CORVANE_TRY(out->set("chain", py_optional_str(e.chain)));
  CORVANE_TRY(out->set("generation", py_u64(e.generation)));
  return out->take();
}

PyResult<Ref> test_upstream_connect(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> uri = text_arg(args[0], "uri");
  if (!uri) return fail(std::move(uri.error()));
  PyResult<double> secs = f64_arg(args[1], "timeout_secs");
  if (!secs) return fail(std::move(secs.error()));

  auto endpoint = embed::describe_uri_endpoint(*uri);
  if (!endpoint) return fail(PyError::builtin(BuiltinError::ValueError, std::move(endpoint.error())));
  PyResult<Dict> out = Dict::make();
  if (!out) return fail(std::move(out.error()));
  CORVANE_TRY(out->set("host", make_str(endpoint->host)));
  CORVANE_TRY(out->set("port", py_u64(endpoint->port)));
  CORVANE_TRY(out->set("scheme", make_str(endpoint->scheme)));
  CORVANE_TRY(out->set("has_auth", py_bool(endpoint->has_auth)));
  CORVANE_TRY(out->set("redacted_uri", make_str(endpoint->redacted_uri)));

  // A bad time limit is the caller's mistake, not an engine failure.
  auto timeout = embed::duration_from_secs(*secs);
  if (!timeout) return fail(PyError::builtin(BuiltinError::ValueError, std::move(timeout.error())));
  const std::string address = endpoint->host + ":" + std::to_string(endpoint->port);
  embed::TcpConnectReport report;
  if (auto why = embed::unusable_hop(*uri)) {
    // A reachable port says nothing when the hop's handshake cannot start.
    report.error = std::move(*why);
  } else {
    report = without_gil([&] { return embed::connect_with_timeout_blocking(*timeout, address); });
  }
  CORVANE_TRY(out->set("connected", py_bool(report.connected)));
  CORVANE_TRY(out->set("latency_us", report.latency_us ? py_u64(*report.latency_us) : Ref::borrow(Py_None)));
  CORVANE_TRY(out->set("error", py_optional_str(report.error)));
  return out->take();
}

}  // namespace corvane::python
