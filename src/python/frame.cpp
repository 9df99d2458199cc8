#include "python/frame.hpp"

#include "python/errors.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace corvane::python {

namespace {

PyObject* builtin_class(BuiltinError e) noexcept {
  switch (e) {
    case BuiltinError::TypeError: return PyExc_TypeError;
    case BuiltinError::ValueError: return PyExc_ValueError;
    case BuiltinError::OverflowError: return PyExc_OverflowError;
    case BuiltinError::RuntimeError: return PyExc_RuntimeError;
    case BuiltinError::NotImplementedError: return PyExc_NotImplementedError;
    case BuiltinError::ImportError: return PyExc_ImportError;
  }
  return PyExc_SystemError;
}

// Messages are decoded leniently: a stray byte must not turn one error into
// another.
Ref message_str(std::string_view text) {
  Ref s = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!s) {
    PyErr_Clear();
    internal_failure("could not create an exception message");
  }
  return s;
}

void set_error(PyObject* cls, std::string_view message) {
  Ref text = message_str(message);
  PyErr_SetObject(cls, text.get());
}

// Exception notes exist from 3.11 on; older interpreters get the error as it is.
void add_note_to_pending(const std::string& note) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  if (value && PyObject_HasAttrString(value, "add_note")) {
    Ref add_note = Ref::steal(PyObject_GetAttrString(value, "add_note"));
    Ref text = message_str(note);
    Ref done = add_note ? Ref::steal(PyObject_CallFunctionObjArgs(add_note.get(), text.get(), nullptr)) : Ref();
    if (!done) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// The text of a str whatever it holds, for messages that quote it.
std::string display_text(PyObject* str) {
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return "<unknown>";
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
    PyErr_Clear();
    return "<unknown>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<unknown>";
  }
  return display_text(name.get());
}

}  // namespace

void PyError::raise() const {
  if (const auto* e = std::get_if<BuiltinError>(&target_)) {
    set_error(builtin_class(*e), message_);
  } else if (const auto* m = std::get_if<ModuleError>(&target_)) {
    PyResult<PyObject*> cls = exception_class(*m);
    if (!cls) {
      cls.error().raise();
      return;
    }
    set_error(*cls, message_);
  } else if (!PyErr_Occurred()) {
    // A pending error whose indicator is empty is a bug in the body.
    internal_failure("error value without an exception set");
  }
  if (!note_.empty()) add_note_to_pending(note_);
}

PyError not_available(std::string_view callable) {
  return PyError::builtin(BuiltinError::NotImplementedError,
                          std::string(callable) + " is not available in this build yet");
}

PyResult<Ref> make_str(std::string_view text) {
  Ref s = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!s) return fail_pending();
  return s;
}

void internal_failure(std::string what) { throw std::runtime_error(std::move(what)); }

void raise_panic(std::string_view what) noexcept {
  try {
    PyResult<PyObject*> cls = panic_exception_class();
    if (!cls) abort_at_boundary();
    set_error(*cls, what.empty() ? std::string_view(kPanicGenericText) : what);
  } catch (...) {
    abort_at_boundary();
  }
}

void abort_at_boundary() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

void park_exiting_thread() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

// Sequentially consistent, both: an entering call either finds the exit
// begun, or is counted before the exit reads the count.
std::atomic<std::size_t> g_calls_inside{0};
std::atomic<bool> g_engine_closed{false};

}  // namespace

void enter_engine() noexcept {
  g_calls_inside.fetch_add(1);
  if (!g_engine_closed.load()) return;
  g_calls_inside.fetch_sub(1);
  park_exiting_thread();
}

void leave_engine() noexcept { g_calls_inside.fetch_sub(1); }

void close_engine_for_exit() noexcept { g_engine_closed.store(true); }

std::size_t calls_inside_engine() noexcept { return g_calls_inside.load(); }

std::string Params::display() const {
  std::string out;
  if (owner) {
    out += owner;
    out += '.';
  }
  out += name;
  out += "()";
  return out;
}

PyResult<BoundArgs> bind(const Params& params, PyObject* args, PyObject* kwargs) {
  BoundArgs out;
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return fail_pending();
  const auto given = static_cast<std::size_t>(nargs);

  if (given > params.count && !params.collects_extra) {
    const char* verb = given == 1 ? "was" : "were";
    std::string text = params.display() + " takes ";
    if (params.required != params.count) {
      text += "from " + std::to_string(params.required) + " to ";
    }
    text += std::to_string(params.count) + " positional arguments but " + std::to_string(given) + " " + verb + " given";
    return fail(PyError::type_error(std::move(text)));
  }

  const std::size_t positional = std::min(given, params.count);
  for (std::size_t i = 0; i < positional; ++i) {
    out.values_[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  }
  if (params.collects_extra) {
    out.extra_ = args ? Ref::steal(PyTuple_GetSlice(args, static_cast<Py_ssize_t>(positional), nargs))
                      : Ref::steal(PyTuple_New(0));
    if (!out.extra_) return fail_pending();
  }

  if (kwargs) {
    std::vector<std::string> positional_only_by_keyword;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        return fail(PyError::type_error(params.display() + " keywords must be strings"));
      }
      std::size_t index = params.count;
      for (std::size_t i = 0; i < params.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
          index = i;
          break;
        }
      }
      if (index == params.count) {
        return fail(
            PyError::type_error(params.display() + " got an unexpected keyword argument '" + display_text(key) + "'"));
      }
      if (index < params.positional_only) {
        positional_only_by_keyword.emplace_back(params.names[index]);
        continue;
      }
      if (out.values_[index]) {
        return fail(
            PyError::type_error(params.display() + " got multiple values for argument '" + params.names[index] + "'"));
      }
      out.values_[index] = value;
    }
    if (!positional_only_by_keyword.empty()) {
      return fail(PyError::type_error(params.display() +
                                      " got some positional-only arguments passed as keyword arguments: " +
                                      quoted_names(positional_only_by_keyword)));
    }
  }

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < params.required; ++i) {
    if (!out.values_[i]) missing.emplace_back(params.names[i]);
  }
  if (!missing.empty()) {
    return fail(PyError::type_error(params.display() + " missing " + std::to_string(missing.size()) +
                                    " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                                    quoted_names(missing)));
  }
  for (std::size_t i = params.required; i < params.count; ++i) {
    if (!out.values_[i]) out.values_[i] = Py_None;
  }
  return out;
}

PyError not_an_instance(PyObject* obj, std::string_view expected) {
  std::string tail = " is not an instance of '" + std::string(expected) + "'";
  if (obj == Py_None) return PyError::type_error("'None'" + tail);
  return PyError::type_error("'" + type_name(obj) + "' object" + tail);
}

PyResult<std::string> to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return fail(not_an_instance(obj, "str"));
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(obj));
  if (!bytes) return fail_pending();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return fail_pending();
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::vector<std::string>> to_text_sequence(PyObject* obj) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    PyResult<PyObject*> abc = sequence_abc();
    if (!abc) return fail(std::move(abc.error()));
    int is_sequence = PyObject_IsInstance(obj, *abc);
    if (is_sequence < 0) return fail_pending();
    if (is_sequence == 0) return fail(not_an_instance(obj, "Sequence"));
  }
  Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return fail_pending();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) return fail_pending();
    PyResult<std::string> text = to_text(item.get());
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

PyResult<std::optional<std::vector<std::string>>> optional_text_sequence_arg(PyObject* obj, std::string_view param) {
  if (obj == Py_None) return std::optional<std::vector<std::string>>();
  PyResult<std::vector<std::string>> items = text_sequence_arg(obj, param);
  if (!items) return fail(std::move(items.error()));
  return std::optional(std::move(*items));
}

PyResult<std::uint64_t> to_u64(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return fail_pending();
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_pending();
  return static_cast<std::uint64_t>(value);
}

PyResult<double> to_f64(PyObject* obj) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return fail_pending();
  return value;
}

PyResult<bool> to_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) return fail(not_an_instance(obj, "bool"));
  return obj == Py_True;
}

PyResult<Borrow> borrow(BorrowFlag& flag, BorrowKind kind) {
  std::optional<Borrow> b = Borrow::take(flag, kind);
  if (!b) return fail(PyError::runtime_error(borrow_refusal_text(kind)));
  return std::move(*b);
}

PyResult<PyObject*> sequence_abc() {
  static OnceCell cell;
  return cell.get([]() -> PyObject* {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return nullptr;
    return PyObject_GetAttrString(abc.get(), "Sequence");
  });
}

}  // namespace corvane::python
