#pragma once
// The kestal translation functions: the translation itself runs with the
// interpreter lock released.

#include "python/types.hpp"

#include "kestal/notes.hpp"

namespace corvane::python {

// The translation of the `args` argument, shared by translate_kestal_args,
// check_kestal_args and explain_kestal_args.
PyResult<kestal::TranslationResult> translate_args(const BoundArgs& args);

PyResult<Ref> translate_kestal_args(PyObject* module, const BoundArgs& args);
PyResult<Ref> translate_kestal_uri(PyObject* module, const BoundArgs& args);
// Probes the upstreams of a translated command line; the status as an int.
PyResult<Ref> run_kestal_test(PyObject* module, const BoundArgs& args);

}  // namespace corvane::python
