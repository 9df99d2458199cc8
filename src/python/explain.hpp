#pragma once
// Module functions that explain a native configuration or a route decision,
// and the plain TCP test of a proxy URI's endpoint.

#include "python/types.hpp"

namespace corvane::python {

PyResult<Ref> explain_config_toml(PyObject* module, const BoundArgs& args);
// A kestal command line or URI translated, then explained with the
// translation's notes.
PyResult<Ref> explain_kestal_args(PyObject* module, const BoundArgs& args);
PyResult<Ref> explain_kestal_uri(PyObject* module, const BoundArgs& args);
PyResult<Ref> route_explain(PyObject* module, const BoundArgs& args);
PyResult<Ref> test_upstream_connect(PyObject* module, const BoundArgs& args);

}  // namespace corvane::python
