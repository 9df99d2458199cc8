#include "python/errors.hpp"

#include <array>
#include <string>

namespace corvane::python {

PyResult<PyObject*> exception_class(ModuleError e) {
  static std::array<OnceCell, kModuleErrorCount> cells;

  PyObject* base = PyExc_Exception;
  if (e != ModuleError::CorvaneError) {
    PyResult<PyObject*> root = exception_class(ModuleError::CorvaneError);
    if (!root) return root;
    base = *root;
  }
  const std::string qualified = "_corvane." + std::string(module_error_name(e));
  PyResult<PyObject*> cls = cells[static_cast<std::size_t>(e)].get(
      [&] { return PyErr_NewExceptionWithDoc(qualified.c_str(), nullptr, base, nullptr); });
  if (!cls && cls.error().is_pending()) {
    PyErr_Clear();
    internal_failure("Failed to initialize new exception type.");
  }
  return cls;
}

PyResult<PyObject*> panic_exception_class() {
  static OnceCell cell;
  return cell.get([] {
    return PyErr_NewExceptionWithDoc("_corvane.PanicException",
                                     "An internal failure of the native code. Derived from BaseException so\n"
                                     "that handlers for Exception do not swallow it.",
                                     PyExc_BaseException, nullptr);
  });
}

PyError embed_error_to_pyerr(const EngineError& error) {
  return PyError::module(engine_error_mapping(error.kind).raised_as, error.text());
}

}  // namespace corvane::python
