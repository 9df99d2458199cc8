// The `_corvane` module: its definition record and the execution step that
// publishes the classes, functions, exceptions and version, each name also
// appended to __all__ in registration order.
//
// Type objects and exception classes are shared by the whole process, so the
// module refuses to load into a sub-interpreter rather than hand one
// interpreter's objects to another.

#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"

#include "embed/service.hpp"
#include "tls/config.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be defined by the build"
#endif

namespace corvane::python {

namespace {

struct ClassEntry {
  const char* name;
  PyResult<PyTypeObject*> (*get)();
};

constexpr ClassEntry kClasses[] = {
    {"PyCorvaneConfig", config_type},
    {"PyCorvaneService", service_type},
    {"PyCorvaneHandle", handle_type},
    {"PyAppliedSystemProxy", applied_system_proxy_type},
    {"PyTranslationWarning", translation_warning_type},
    {"PyUnsupportedFeature", unsupported_feature_type},
    {"PyTranslationResult", translation_result_type},
    {"PyReverseUriSummary", reverse_uri_summary_type},
    {"PyUriInfo", uri_info_type},
    {"PyDiagnostic", diagnostic_type},
    {"PyConnection", connection_type},
    {"PyOutboundConnector", outbound_connector_type},
    {"PyOutboundStream", outbound_stream_type},
};

// Appends `name` to __all__ (creating the list when the module has none),
// then sets the attribute.
PyResult<void> add_module_attribute(PyObject* module, std::string_view name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_pending();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return fail_pending();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail_pending();
  } else if (!PyList_Check(all.get())) {
    return fail(not_an_instance(all.get(), "list"));
  }
  PyResult<Ref> key = make_str(name);
  if (!key) return fail(std::move(key.error()));
  if (PyList_Append(all.get(), key->get()) < 0) {
    PyErr_Clear();
    internal_failure("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, key->get(), value) < 0) return fail_pending();
  return {};
}

PyResult<void> add_functions(PyObject* module) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return fail_pending();
  // One table for every module object of the process (re-imports included).
  static PyMethodDef* const defs = method_table(module_functions());
  for (PyMethodDef* def = defs; def->ml_name; ++def) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return fail_pending();
    Ref name_obj = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name_obj) return fail_pending();
    PyResult<std::string> name = to_text(name_obj.get());
    if (!name) return fail(std::move(name.error()));
    PyResult<void> added = add_module_attribute(module, *name, fn.get());
    if (!added) return added;
  }
  return {};
}

// How long the exit waits for calls still inside the engine and for the
// services it stopped.
constexpr auto kExitWait = std::chrono::seconds(2);

// Runs once when the process exits, after the interpreter has finalized,
// with daemon threads perhaps still inside engine calls and services that
// nobody stopped still serving. Registered with the interpreter, it runs at
// the end of its finalization, before the process's exit destroys any
// static that those calls read; registered with the C exit too, for an exit
// that does not finalize the interpreter. Either way it runs before the exit
// clean-up of an OpenSSL that the host started earlier (`import ssl` first,
// registered earlier and so run later), which would free what those threads
// use.
void leave_engine_at_exit() noexcept {
  static std::atomic<bool> ran{false};
  if (ran.exchange(true)) return;
  close_engine_for_exit();
  tls::refuse_configs_for_exit();
  embed::stop_services_for_exit();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while ((calls_inside_engine() > 0 || embed::running_services() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

PyResult<void> exec_module(PyObject* module) {
  if (!PyModule_Check(module)) return fail(not_an_instance(module, "module"));
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    return fail(
        PyError::builtin(BuiltinError::ImportError,
                         "_corvane cannot be loaded into a sub-interpreter: its classes are shared by the whole "
                         "process"));
  }

  // The interpreter exits with its daemon threads still running, some of
  // them perhaps inside engine calls that use OpenSSL.
  tls::init_openssl_without_exit_cleanup();
  static const bool registered = [] {
    const bool at_finalization = Py_AtExit(&leave_engine_at_exit) == 0;
    return std::atexit(&leave_engine_at_exit) == 0 || at_finalization;
  }();
  (void)registered;  // without either the exit goes on as before

  for (const ClassEntry& entry : kClasses) {
    PyResult<PyTypeObject*> type = entry.get();
    if (!type) return fail(std::move(type.error()));
    PyResult<void> added = add_module_attribute(module, entry.name, reinterpret_cast<PyObject*>(*type));
    if (!added) return added;
  }

  if (PyResult<void> added = add_functions(module); !added) return added;

  for (std::size_t i = 0; i < kModuleErrorCount; ++i) {
    auto which = static_cast<ModuleError>(i);
    PyResult<PyObject*> cls = exception_class(which);
    if (!cls) return fail(std::move(cls.error()));
    PyResult<void> added = add_module_attribute(module, module_error_name(which), *cls);
    if (!added) return added;
  }

  PyResult<Ref> version = make_str(CORVANE_VERSION);
  if (!version) return fail(std::move(version.error()));
  return add_module_attribute(module, "__version__", version->get());
}

int module_exec(PyObject* module) noexcept {
  return guarded_status([module] { return exec_module(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_corvane",  // m_name
    "",          // m_doc
    0,           // m_size
    nullptr,     // m_methods: functions are added by the execution step
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace corvane::python

PyMODINIT_FUNC PyInit__corvane(void) { return PyModuleDef_Init(&corvane::python::module_def); }
