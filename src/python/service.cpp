// PyCorvaneService: a configured service that has not started yet. Starting
// consumes its configuration and hands the running service to a handle.

#include "python/classes.hpp"
#include "python/config_source.hpp"
#include "python/errors.hpp"

#include "embed/service.hpp"
#include "runtime/topology.hpp"
#include "sysproxy/supervisor_backend.hpp"

namespace corvane::python {

namespace {

constexpr Params kNew = Params::constructor("PyCorvaneService", {"config"});
constexpr Params kFromToml = Params::method("PyCorvaneService", "from_toml", {"toml_str"});
constexpr Params kFromFile = Params::method("PyCorvaneService", "from_file", {"path"});
constexpr Params kStart = Params::method("PyCorvaneService", "start", {});
constexpr Params kStartCompat =
    Params::method("PyCorvaneService", "start_with_compatibility_options", {"auth_timeout_seconds", "system_proxy"});

constexpr const char* kStartCompatDoc =
    "Start with the compatibility-only runtime hooks parsed from kestal\n"
    "arguments. Native Corvane service startup never uses this path.\n"
    "\n"
    "Only `--auth` reuse and `--sys` reach the supervisor as typed hooks;\n"
    "`-d`/`-v` log policy is resolved by the caller via\n"
    "`default_log_level()`/`init_kestal_logging` before startup.";

// The service takes its own copy, so the configuration object and every
// service built from it stay independent.
PyResult<Ref> construct(PyTypeObject* type, const BoundArgs& args) {
  PyResult<PyTypeObject*> config_cls = config_type();
  if (!config_cls) return fail(std::move(config_cls.error()));
  PyResult<PyObject*> config = instance_arg(args[0], *config_cls, "PyCorvaneConfig", "config");
  if (!config) return fail(std::move(config.error()));

  auto& source = instance<ConfigRecord>(*config);
  PyResult<Borrow> access = borrow(source.flag, BorrowKind::Shared);
  if (!access) return fail(std::move(access.error()));
  ServiceRecord record{source.record.config};
  return new_instance(type, std::move(record));
}

PyResult<Ref> wrap(PyResult<embed::EmbeddedConfig> loaded) {
  if (!loaded) return fail(std::move(loaded.error()));
  PyResult<PyTypeObject*> type = service_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, ServiceRecord{std::move(*loaded)});
}

PyResult<Ref> from_toml(PyObject* /*cls*/, const BoundArgs& args) {
  return wrap(load_config_argument(args, ConfigSource::TomlText));
}

PyResult<Ref> from_file(PyObject* /*cls*/, const BoundArgs& args) {
  return wrap(load_config_argument(args, ConfigSource::File));
}

// The configuration is spent by the attempt, whatever its outcome.
PyResult<embed::EmbeddedConfig> take_config(ServiceRecord& record) {
  if (!record.config) return fail(PyError::module(ModuleError::CorvaneError, "service already started"));
  embed::EmbeddedConfig config = std::move(*record.config);
  record.config.reset();
  return config;
}

PyResult<Ref> start_from(ServiceRecord& record, std::optional<runtime::CompatStartOptions> options) {
  PyResult<embed::EmbeddedConfig> config = take_config(record);
  if (!config) return fail(std::move(config.error()));
  auto started = without_gil([&] {
    embed::EmbeddedConfig spent = std::move(*config);
    return embed::start_service(std::move(spent.compiled), std::move(options));
  });
  if (!started) return fail(embed_error_to_pyerr(started.error()));
  PyResult<PyTypeObject*> type = handle_type();
  if (!type) {
    without_gil([&] { (void)(*started)->shutdown(); });  // the type failure is the one to raise
    return fail(std::move(type.error()));
  }
  HandleRecord handle{std::move(*started)};
  return new_instance(*type, std::move(handle));
}

PyResult<Ref> start(PyObject* self) {
  auto& inst = instance<ServiceRecord>(self);
  PyResult<Borrow> access = borrow(inst.flag, BorrowKind::Exclusive);
  if (!access) return fail(std::move(access.error()));
  return start_from(inst.record, std::nullopt);
}

PyResult<Ref> start_with_compatibility_options(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> access = borrow(instance<ServiceRecord>(self).flag, BorrowKind::Exclusive);
  if (!access) return fail(std::move(access.error()));
  PyResult<std::uint64_t> auth_timeout = u64_arg(args[0], "auth_timeout_seconds");
  if (!auth_timeout) return fail(std::move(auth_timeout.error()));
  PyResult<bool> system_proxy = bool_arg(args[1], "system_proxy");
  if (!system_proxy) return fail(std::move(system_proxy.error()));
  auto& record = instance<ServiceRecord>(self).record;
  if (!record.config) return fail(PyError::module(ModuleError::CorvaneError, "service already started"));
  runtime::CompatStartOptions options =
      runtime::new_auth_reuse_cache(*auth_timeout, *system_proxy, runtime::ssh_insecure_host_keys_from_env());
  if (*system_proxy) options.system_proxy_backend = sysproxy::supervisor_backend();
  return start_from(record, std::move(options));
}

}  // namespace

PyResult<PyTypeObject*> service_type() {
  static const MethodSpec methods[] = {
      call_spec<kFromToml, from_toml>(Receiver::Static),
      call_spec<kFromFile, from_file>(Receiver::Static),
      plain_spec<kStart, start>(Receiver::Instance),
      call_spec<kStartCompat, start_with_compatibility_options>(Receiver::Instance, kStartCompatDoc),
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<ServiceRecord>("PyCorvaneService", methods);
  spec.constructor = &kNew;
  spec.constructor_entry = &new_entry<kNew, construct>;
  return type_object(cell, spec);
}

}  // namespace corvane::python
