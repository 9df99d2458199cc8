#pragma once
// The module's 13 classes: their type objects (created once per process on
// first use) and the native records of those whose state exists already.

#include "python/types.hpp"

#include <optional>
#include <string>

namespace corvane::python {

// A loaded native configuration as Python holds it. The embedding layer's
// loaded configuration (the compiled configuration with its TOML text)
// takes this place once that layer exists.
struct LoadedConfig {
  std::string toml_text;
};

// PyCorvaneConfig: one loaded configuration, never changed after creation.
struct ConfigRecord {
  LoadedConfig config;
};

// PyCorvaneService: the configuration to start; taken out by the first start.
struct ServiceRecord {
  std::optional<LoadedConfig> config;
};

// PyCorvaneHandle: will hold the running service until shutdown takes it.
struct HandleRecord {};

PyResult<PyTypeObject*> config_type();
PyResult<PyTypeObject*> service_type();
PyResult<PyTypeObject*> handle_type();
PyResult<PyTypeObject*> applied_system_proxy_type();
PyResult<PyTypeObject*> translation_warning_type();
PyResult<PyTypeObject*> unsupported_feature_type();
PyResult<PyTypeObject*> translation_result_type();
PyResult<PyTypeObject*> reverse_uri_summary_type();
PyResult<PyTypeObject*> uri_info_type();
PyResult<PyTypeObject*> diagnostic_type();
PyResult<PyTypeObject*> connection_type();
PyResult<PyTypeObject*> outbound_connector_type();
PyResult<PyTypeObject*> outbound_stream_type();

}  // namespace corvane::python
