// The read-only result classes of the inspection and translation functions:
// immutable records behind properties that convert the stored value on
// every read, and a representation.

#include "python/classes.hpp"

#include <fmt/format.h>

namespace corvane::python {

namespace {

PyResult<Ref> to_py(const std::string& text) { return make_str(text); }
PyResult<Ref> to_py(bool value) { return Ref::steal(PyBool_FromLong(value ? 1 : 0)); }
PyResult<Ref> to_py(std::uint32_t value) {
  PyObject* o = PyLong_FromUnsignedLong(value);
  if (!o) return fail_pending();
  return Ref::steal(o);
}
PyResult<Ref> to_py(std::uint16_t value) { return to_py(static_cast<std::uint32_t>(value)); }
PyResult<Ref> to_py(const std::optional<std::string>& text) {
  if (!text) return Ref::borrow(Py_None);
  return make_str(*text);
}
// A new list on every read: changing it changes nothing in the object.
PyResult<Ref> to_py(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail_pending();
  for (const auto& text : texts) {
    PyResult<Ref> item = make_str(text);
    if (!item) return fail(std::move(item.error()));
    if (PyList_Append(list.get(), item->get()) != 0) return fail_pending();
  }
  return list;
}

template <class Record, auto Member>
PyObject* get_field(PyObject* self, void* /*closure*/) noexcept {
  return guarded([self]() -> PyResult<Ref> {
    auto& inst = instance<Record>(self);
    PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Shared);
    if (!held) return fail(std::move(held.error()));
    return to_py(inst.record.*Member);
  });
}

template <class Record, auto Member>
constexpr PyGetSetDef property(const char* name) {
  return PyGetSetDef{name, &get_field<Record, Member>, nullptr, nullptr, nullptr};
}

const char* flag_text(bool value) { return value ? "true" : "false"; }

template <class Record, std::string (*Text)(const Record&)>
PyObject* repr_entry(PyObject* self) noexcept {
  return guarded([self]() -> PyResult<Ref> {
    auto& inst = instance<Record>(self);
    PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Shared);
    if (!held) return fail(std::move(held.error()));
    return make_str(Text(inst.record));
  });
}

std::string uri_info_text(const UriInfoRecord& r) {
  if (r.error) return fmt::format("UriInfo(error='{}')", *r.error);
  return fmt::format("UriInfo(scheme='{}', host='{}', port={}, tls={})", r.scheme, r.host, r.port, flag_text(r.tls));
}

std::string reverse_summary_text(const ReverseSummaryRecord& r) {
  return fmt::format("ReverseUriSummary(role={}, target={}, toml_section={}, has_auth={})", r.role, r.target,
                     r.toml_section, flag_text(r.has_auth));
}

std::string diagnostic_text(const DiagnosticRecord& r) { return fmt::format("[{}] {}", r.code, r.message); }

}  // namespace

PyResult<PyTypeObject*> reverse_uri_summary_type() {
  using R = ReverseSummaryRecord;
  static PyGetSetDef getset[] = {
      property<R, &R::role>("role"),
      property<R, &R::scheme>("scheme"),
      property<R, &R::target>("target"),
      property<R, &R::has_auth>("has_auth"),
      property<R, &R::toml_section>("toml_section"),
      property<R, &R::tls>("tls"),
      property<R, &R::modifiers>("modifiers"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<R>("PyReverseUriSummary", {});
  spec.getset = getset;
  spec.repr = &repr_entry<R, reverse_summary_text>;
  return type_object(cell, spec);
}

PyResult<PyTypeObject*> uri_info_type() {
  using R = UriInfoRecord;
  static PyGetSetDef getset[] = {
      property<R, &R::scheme>("scheme"),
      property<R, &R::host>("host"),
      property<R, &R::port>("port"),
      property<R, &R::tls>("tls"),
      property<R, &R::ssl>("ssl"),
      property<R, &R::inbound>("inbound"),
      property<R, &R::backward_num>("backward_num"),
      property<R, &R::has_auth>("has_auth"),
      property<R, &R::has_rule>("has_rule"),
      property<R, &R::is_reverse_listener>("is_reverse_listener"),
      property<R, &R::redacted_display>("redacted_display"),
      property<R, &R::error>("error"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<R>("PyUriInfo", {});
  spec.getset = getset;
  spec.repr = &repr_entry<R, uri_info_text>;
  return type_object(cell, spec);
}

PyResult<PyTypeObject*> diagnostic_type() {
  using R = DiagnosticRecord;
  static PyGetSetDef getset[] = {
      property<R, &R::code>("code"),
      property<R, &R::feature_id>("feature_id"),
      property<R, &R::tier>("tier"),
      property<R, &R::message>("message"),
      property<R, &R::suggestion>("suggestion"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<R>("PyDiagnostic", {});
  spec.getset = getset;
  spec.repr = &repr_entry<R, diagnostic_text>;
  return type_object(cell, spec);
}

}  // namespace corvane::python
