#pragma once
// The module's 13 classes: their type objects (created once per process on
// first use) and the native records of those whose state exists already.

#include "python/types.hpp"

#include "embed/loader.hpp"
#include "embed/service.hpp"

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::python {

// PyCorvaneConfig: one loaded configuration, never changed after creation.
struct ConfigRecord {
  embed::EmbeddedConfig config;
};

// PyCorvaneService: the configuration to start; taken out by the first start.
struct ServiceRecord {
  std::optional<embed::EmbeddedConfig> config;
};

// PyCorvaneHandle: the running service until shutdown takes it. Released
// while still holding it, the service is stopped and its thread joined with
// the interpreter lock released, as shutdown() does: the stop can wait out
// the whole shutdown grace, and other Python threads must run meanwhile.
struct HandleRecord {
  std::unique_ptr<embed::EmbeddedService> service;

  explicit HandleRecord(std::unique_ptr<embed::EmbeddedService> s) noexcept : service(std::move(s)) {}
  HandleRecord(HandleRecord&&) noexcept = default;
  HandleRecord& operator=(HandleRecord&&) = delete;
  ~HandleRecord();
};

// PyUriInfo: one checked kestal URI, or the text of its parse failure.
struct UriInfoRecord {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool ssl = false;
  bool inbound = false;
  std::uint32_t backward_num = 0;
  bool has_auth = false;
  bool has_rule = false;
  bool is_reverse_listener = false;
  std::string redacted_display;
  std::optional<std::string> error;
};

// PyReverseUriSummary: the reverse-tunnel role of one kestal URI.
struct ReverseSummaryRecord {
  std::string role;
  std::string scheme;
  std::string target;
  bool has_auth = false;
  std::string toml_section;
  bool tls = false;
  std::vector<std::string> modifiers;
};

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
