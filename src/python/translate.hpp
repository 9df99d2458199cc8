#pragma once
// The kestal translation functions: the translation itself runs with the
// interpreter lock released.

#include "python/types.hpp"

namespace corvane::python {

// Shared by translate_kestal_args, check_kestal_args and explain_kestal_args.
PyResult<Ref> translate_args_to_result(const BoundArgs& args);

PyResult<Ref> translate_kestal_args(PyObject* module, const BoundArgs& args);
PyResult<Ref> translate_kestal_uri(PyObject* module, const BoundArgs& args);

}  // namespace corvane::python
