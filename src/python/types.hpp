#pragma once
// Building the module's classes: instance storage, entries of the
// interpreter's calling convention, method tables with their text
// signatures, and type objects created from specs at run time.
//
// Every class shares these properties: base `object`, final, no instance
// __dict__ or weak references, "builtins" as its module, and no Python
// constructor unless its ClassSpec names one.

#include "python/frame.hpp"

#include <new>
#include <span>
#include <type_traits>

namespace corvane::python {

// ---------------------------------------------------------------------------
// Instances: the object header, the access flag, then the native record.

template <class Record>
struct Instance {
  PyObject ob_base;
  BorrowFlag flag;
  Record record;
};

template <class Record>
Instance<Record>& instance(PyObject* self) noexcept {
  return *reinterpret_cast<Instance<Record>*>(self);
}

// A new instance of `type` holding `record`.
template <class Record>
PyResult<Ref> new_instance(PyTypeObject* type, Record record) {
  static_assert(std::is_nothrow_move_constructible_v<Record>);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return fail_pending();
  auto* inst = reinterpret_cast<Instance<Record>*>(obj);
  new (&inst->flag) BorrowFlag();
  new (&inst->record) Record(std::move(record));
  return Ref::steal(obj);
}

// The storage release of every class: drop the record, free the object.
template <class Record>
void release_instance(PyObject* self) noexcept {
  guarded_release([self] {
    PyTypeObject* type = Py_TYPE(self);
    auto* inst = reinterpret_cast<Instance<Record>*>(self);
    inst->record.~Record();
    inst->flag.~BorrowFlag();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
  });
}

// The record of a class whose native state comes with its behaviour.
struct NoRecord {};

// ---------------------------------------------------------------------------
// Entries. A body returns a new reference or an error value; the entry binds
// the arguments first and keeps C++ exceptions out of the interpreter.

using CallBody = PyResult<Ref> (*)(PyObject* self, const BoundArgs& args);
using PlainBody = PyResult<Ref> (*)(PyObject* self);
using NewBody = PyResult<Ref> (*)(PyTypeObject* type, const BoundArgs& args);

template <const Params& P, CallBody Body>
PyObject* call_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyResult<Ref> {
    PyResult<BoundArgs> bound = bind(P, args, kwargs);
    if (!bound) return fail(std::move(bound.error()));
    return Body(self, *bound);
  });
}

template <PlainBody Body>
PyObject* plain_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded([&] { return Body(self); });
}

template <const Params& P, NewBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyResult<Ref> {
    PyResult<BoundArgs> bound = bind(P, args, kwargs);
    if (!bound) return fail(std::move(bound.error()));
    return Body(type, *bound);
  });
}

// One function or method: its parameters (which also give its name and text
// signature), its entry and the prose of its docstring after the signature.
struct MethodSpec {
  const Params* params;
  PyCFunction entry;
  int flags;
  bool is_method;  // instance method: the signature starts with $self
  const char* prose;
};

template <class F>
PyCFunction as_cfunction(F f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

enum class Receiver { Instance, Static, Module };

template <const Params& P, CallBody Body>
MethodSpec call_spec(Receiver receiver, const char* prose = "") {
  return {&P, as_cfunction(&call_entry<P, Body>),
          METH_VARARGS | METH_KEYWORDS | (receiver == Receiver::Static ? METH_STATIC : 0),
          receiver == Receiver::Instance, prose};
}

template <const Params& P, PlainBody Body>
MethodSpec plain_spec(Receiver receiver, const char* prose = "") {
  return {&P, as_cfunction(&plain_entry<Body>), METH_NOARGS | (receiver == Receiver::Static ? METH_STATIC : 0),
          receiver == Receiver::Instance, prose};
}

// "(a, b)", "($self, host, port, timeout=None)", "(uris, /, *args)".
std::string text_signature(const Params& params, bool with_self);

// "<name><signature>\n--\n\n<prose>": the interpreter reads the signature
// from it and shows only the prose as __doc__ (None when the prose is empty).
std::string signature_doc(const char* name, const Params& params, bool with_self, std::string_view prose);

// A method table that lives as long as the process, built from `specs`.
// Build each table once: every call makes a new one.
PyMethodDef* method_table(std::span<const MethodSpec> specs);

// The shared `__enter__` body: the object itself, no access taken.
PyResult<Ref> enter_self(PyObject* self);

// ---------------------------------------------------------------------------
// Type objects.

struct ClassSpec {
  const char* name;  // bare class name
  int basicsize;
  destructor release;
  std::span<const MethodSpec> methods;
  const char* doc_prose = "";           // docstring after any signature
  const Params* constructor = nullptr;  // parameters of the Python constructor
  newfunc constructor_entry = nullptr;  // from new_entry<>
  reprfunc repr = nullptr;
  PyGetSetDef* getset = nullptr;
  // How a refused construction names the class: bare, or as "module.Class"
  // (the classes of the service and outbound API keep the qualified form
  // their callers already match on).
  bool refusal_names_module = false;
};

template <class Record>
ClassSpec class_spec(const char* name, std::span<const MethodSpec> methods) {
  return ClassSpec{name, static_cast<int>(sizeof(Instance<Record>)), &release_instance<Record>, methods};
}

inline ClassSpec qualified_refusal(ClassSpec spec) {
  spec.refusal_names_module = true;
  return spec;
}

// The type object of `spec`, created in `cell` on first use. Borrowed.
PyResult<PyTypeObject*> type_object(OnceCell& cell, const ClassSpec& spec);

// Is `obj` an instance of `type`? Otherwise the conversion error naming the
// class, with the note for `param`.
PyResult<PyObject*> instance_arg(PyObject* obj, PyTypeObject* type, std::string_view class_name,
                                 std::string_view param);

}  // namespace corvane::python
