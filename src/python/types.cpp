#include "python/types.hpp"

#include <deque>
#include <vector>

namespace corvane::python {

namespace {

// Docstrings and names the interpreter keeps pointers to for the life of
// the process: never freed, not even by static destruction at exit. Only
// touched with the interpreter lock held.
const char* keep(std::string text) {
  static auto* store = new std::deque<std::string>;
  return store->emplace_back(std::move(text)).c_str();
}

std::string attribute_text(PyObject* obj, const char* attr) {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, attr));
  if (!value) {
    PyErr_Clear();
    return "<unknown>";
  }
  PyResult<std::string> text = to_text(value.get());
  if (!text) {
    PyErr_Clear();
    return "<unknown>";
  }
  return *text;
}

// The constructor slots of classes that Python cannot instantiate: one names
// the class alone, the other by its module ("builtins") and qualified name.
PyObject* refuse_construction(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
  return guarded([type]() -> PyResult<Ref> {
    auto* obj = reinterpret_cast<PyObject*>(type);
    return fail(PyError::type_error("cannot create '" + attribute_text(obj, "__qualname__") + "' instances"));
  });
}

PyObject* refuse_construction_qualified(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
  return guarded([type]() -> PyResult<Ref> {
    auto* obj = reinterpret_cast<PyObject*>(type);
    return fail(PyError::type_error("cannot create '" + attribute_text(obj, "__module__") + "." +
                                    attribute_text(obj, "__qualname__") + "' instances"));
  });
}

}  // namespace

std::string text_signature(const Params& params, bool with_self) {
  std::vector<std::string> parts;
  if (with_self) parts.emplace_back("$self");
  for (std::size_t i = 0; i < params.count; ++i) {
    std::string p = params.names[i];
    if (i >= params.required) p += "=None";
    parts.push_back(std::move(p));
    if (params.positional_only > 0 && i + 1 == params.positional_only) parts.emplace_back("/");
  }
  if (params.collects_extra) parts.emplace_back("*args");
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out + ")";
}

std::string signature_doc(const char* name, const Params& params, bool with_self, std::string_view prose) {
  return std::string(name) + text_signature(params, with_self) + "\n--\n\n" + std::string(prose);
}

PyMethodDef* method_table(std::span<const MethodSpec> specs) {
  static auto* tables = new std::deque<std::vector<PyMethodDef>>;
  std::vector<PyMethodDef>& table = tables->emplace_back();
  table.reserve(specs.size() + 1);
  for (const MethodSpec& spec : specs) {
    const char* doc = keep(signature_doc(spec.params->name, *spec.params, spec.is_method, spec.prose));
    table.push_back(PyMethodDef{spec.params->name, spec.entry, spec.flags, doc});
  }
  table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return table.data();
}

PyResult<Ref> enter_self(PyObject* self) { return Ref::borrow(self); }

PyResult<PyTypeObject*> type_object(OnceCell& cell, const ClassSpec& spec) {
  PyResult<PyObject*> type = cell.get([&spec]() -> PyObject* {
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.release)});
    if (spec.constructor) {
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor_entry)});
      slots.push_back(
          {Py_tp_doc, const_cast<char*>(keep(signature_doc(spec.name, *spec.constructor, false, spec.doc_prose)))});
    } else {
      slots.push_back({Py_tp_new, spec.refusal_names_module ? reinterpret_cast<void*>(&refuse_construction_qualified)
                                                            : reinterpret_cast<void*>(&refuse_construction)});
      // No docstring slot at all leaves __doc__ None instead of "".
      if (*spec.doc_prose) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc_prose)});
    }
    if (!spec.methods.empty()) slots.push_back({Py_tp_methods, method_table(spec.methods)});
    if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
    if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    slots.push_back({0, nullptr});

    // "builtins." makes the class report "builtins" as its module; without
    // Py_TPFLAGS_BASETYPE it cannot be subclassed.
    PyType_Spec type_spec{keep(std::string("builtins.") + spec.name), spec.basicsize, 0, Py_TPFLAGS_DEFAULT,
                          slots.data()};
    return PyType_FromSpec(&type_spec);
  });
  if (!type) return fail(std::move(type.error()));
  return reinterpret_cast<PyTypeObject*>(*type);
}

PyResult<PyObject*> instance_arg(PyObject* obj, PyTypeObject* type, std::string_view class_name,
                                 std::string_view param) {
  if (!PyObject_TypeCheck(obj, type)) {
    return fail(not_an_instance(obj, class_name).with_note("while processing '" + std::string(param) + "'"));
  }
  return obj;
}

}  // namespace corvane::python
