#pragma once
// The module's 13 classes: their type objects (created once per process on
// first use) and the native records of those whose state exists already.

#include "python/types.hpp"

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "kestal/notes.hpp"
#include "sysproxy/apply.hpp"

#include <atomic>
#include <expected>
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

// How a service stops: an orderly stop (shutdown(), close()) lets open
// connections drain for the shutdown grace; a release of the object, which
// the collector may run on any thread, cuts them at once.
enum class StopKind { Drain, Cut };

// Stops a service and joins its thread with the interpreter lock released:
// the stop can wait out the whole shutdown grace, and other Python threads
// must run meanwhile. Called with the lock held; a null service is nothing
// to stop.
std::expected<void, embed::EmbedError> stop_service_without_gil(std::unique_ptr<embed::EmbeddedService> service,
                                                                StopKind kind);

// PyCorvaneHandle: the running service until shutdown takes it. Released
// while still holding it, the service is stopped without its drain.
struct HandleRecord {
  std::unique_ptr<embed::EmbeddedService> service;

  explicit HandleRecord(std::unique_ptr<embed::EmbeddedService> s) noexcept : service(std::move(s)) {}
  HandleRecord(HandleRecord&&) noexcept = default;
  HandleRecord& operator=(HandleRecord&&) = delete;
  ~HandleRecord();
};

// PyConnection: a service started from a kestal command line. The state cell
// is shared so that it can be read and moved on atomically.
enum class ConnectionState : std::uint8_t { Created, Connecting, Connected, Closing, Closed, Failed };

// Released while still holding its service, the record stops it as close()
// does.
struct ConnectionRecord {
  std::unique_ptr<embed::EmbeddedService> service;
  std::string config;
  std::optional<std::string> bound_addr;
  std::optional<std::string> remote_addr;
  std::optional<std::string> peer_addr;
  std::optional<std::string> sock_addr;
  std::optional<std::string> error;
  std::shared_ptr<std::atomic<std::uint8_t>> state;

  ConnectionRecord() = default;
  ConnectionRecord(ConnectionRecord&&) noexcept = default;
  ConnectionRecord& operator=(ConnectionRecord&&) = delete;
  ~ConnectionRecord();
};

// PyTranslationResult: one whole translation, never changed after creation.
struct TranslationResultRecord {
  kestal::TranslationResult result;
};

// PyTranslationWarning and PyUnsupportedFeature: one note's message and its
// word of the fixed vocabulary (the category or the feature id).
struct NoteRecord {
  std::string message;
  std::string word;
};

// PyDiagnostic: one compatibility note about a kestal URI.
struct DiagnosticRecord {
  std::string code;
  std::optional<std::string> feature_id;
  std::optional<std::string> tier;
  std::string message;
  std::optional<std::string> suggestion;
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

// PyAppliedSystemProxy: the guard of one apply until the first restore.
// Released while still holding it, the earlier settings are put back.
struct AppliedProxyRecord {
  std::optional<sysproxy::AppliedSystemProxy> guard;
};

PyResult<PyTypeObject*> config_type();
PyResult<PyTypeObject*> service_type();
PyResult<PyTypeObject*> handle_type();
PyResult<PyTypeObject*> applied_system_proxy_type();
// The module function apply_system_proxy(kind, address).
PyResult<Ref> apply_system_proxy(PyObject* module, const BoundArgs& args);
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
