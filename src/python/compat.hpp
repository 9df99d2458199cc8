#pragma once
// The kestal-facing module functions that only parse and inspect: they run
// under the interpreter lock.

#include "python/types.hpp"

namespace corvane::python {

PyResult<Ref> validate_kestal_args(PyObject* module, const BoundArgs& args);
PyResult<Ref> kestal_runtime_options(PyObject* module, const BoundArgs& args);
PyResult<Ref> init_kestal_logging(PyObject* module, const BoundArgs& args);
PyResult<Ref> describe_reverse_kestal_uri(PyObject* module, const BoundArgs& args);
PyResult<Ref> check_kestal_uri(PyObject* module, const BoundArgs& args);
PyResult<Ref> redact_kestal_uri(PyObject* module, const BoundArgs& args);
PyResult<Ref> supported_features(PyObject* module);
// Translates the URI as a lone listener with the interpreter lock released.
PyResult<Ref> diagnostics_for_uri(PyObject* module, const BoundArgs& args);

}  // namespace corvane::python
