#pragma once
// The module's exception classes as Python objects, the panic exception of
// the frame, and the turning of engine failures into error values.

#include "python/frame.hpp"

namespace corvane::python {

// The class of `e`, created on first use (CorvaneError first, since every
// other class derives from it). Borrowed; lives until the process ends.
PyResult<PyObject*> exception_class(ModuleError e);

// The exception of internal failures: "_corvane.PanicException", derived
// directly from BaseException and published under no module name.
PyResult<PyObject*> panic_exception_class();
inline constexpr const char* kPanicGenericText = "native code failed without a message";

// The exception an engine failure is raised as, carrying its whole text.
PyError embed_error_to_pyerr(const EngineError& error);

}  // namespace corvane::python
