// The read-only result classes of the inspection and translation functions.
// Their getters and representations come with those functions.

#include "python/classes.hpp"

namespace corvane::python {

namespace {

PyResult<PyTypeObject*> bare_type(OnceCell& cell, const char* name) {
  return type_object(cell, class_spec<NoRecord>(name, {}));
}

}  // namespace

PyResult<PyTypeObject*> translation_warning_type() {
  static OnceCell cell;
  return bare_type(cell, "PyTranslationWarning");
}

PyResult<PyTypeObject*> unsupported_feature_type() {
  static OnceCell cell;
  return bare_type(cell, "PyUnsupportedFeature");
}

PyResult<PyTypeObject*> translation_result_type() {
  static OnceCell cell;
  return bare_type(cell, "PyTranslationResult");
}

PyResult<PyTypeObject*> reverse_uri_summary_type() {
  static OnceCell cell;
  return bare_type(cell, "PyReverseUriSummary");
}

PyResult<PyTypeObject*> uri_info_type() {
  static OnceCell cell;
  return bare_type(cell, "PyUriInfo");
}

PyResult<PyTypeObject*> diagnostic_type() {
  static OnceCell cell;
  return bare_type(cell, "PyDiagnostic");
}

}  // namespace corvane::python
