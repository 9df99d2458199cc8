// PyCorvaneConfig: a validated native configuration, loaded from TOML text or
// a file, readable back with its secrets masked.

#include "python/classes.hpp"
#include "python/config_source.hpp"
#include "python/errors.hpp"

#include "embed/loader.hpp"
#include "embed/redact.hpp"

namespace corvane::python {

namespace {

constexpr Params kFromToml = Params::method("PyCorvaneConfig", "from_toml", {"toml_str"});
constexpr Params kFromFile = Params::method("PyCorvaneConfig", "from_file", {"path"});
constexpr Params kRedactedToml = Params::method("PyCorvaneConfig", "redacted_toml", {});

PyResult<Ref> wrap(PyResult<embed::EmbeddedConfig> loaded) {
  if (!loaded) return fail(std::move(loaded.error()));
  PyResult<PyTypeObject*> type = config_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, ConfigRecord{std::move(*loaded)});
}

PyResult<Ref> from_toml(PyObject* /*cls*/, const BoundArgs& args) {
  return wrap(load_config_argument(args, ConfigSource::TomlText));
}

PyResult<Ref> from_file(PyObject* /*cls*/, const BoundArgs& args) {
  return wrap(load_config_argument(args, ConfigSource::File));
}

PyResult<Ref> redacted_toml(PyObject* self) {
  auto& inst = instance<ConfigRecord>(self);
  PyResult<Borrow> access = borrow(inst.flag, BorrowKind::Shared);
  if (!access) return fail(std::move(access.error()));
  auto redacted = without_gil([&] { return embed::redact_config_toml(inst.record.config); });
  if (!redacted) return fail(embed_error_to_pyerr(redacted.error()));
  return make_str(*redacted);
}

}  // namespace

PyResult<PyTypeObject*> config_type() {
  static const MethodSpec methods[] = {
      call_spec<kFromToml, from_toml>(Receiver::Static),
      call_spec<kFromFile, from_file>(Receiver::Static),
      plain_spec<kRedactedToml, redacted_toml>(Receiver::Instance),
  };
  static OnceCell cell;
  return type_object(cell, qualified_refusal(class_spec<ConfigRecord>("PyCorvaneConfig", methods)));
}

}  // namespace corvane::python
