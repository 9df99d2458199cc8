// PyCorvaneConfig: a validated native configuration, loaded from TOML text or
// a file, readable back with its secrets masked.

#include "python/classes.hpp"
#include "python/errors.hpp"

#include "embed/loader.hpp"
#include "embed/redact.hpp"

namespace corvane::python {

namespace {

constexpr Params kFromToml = Params::method("PyCorvaneConfig", "from_toml", {"toml_str"});
constexpr Params kFromFile = Params::method("PyCorvaneConfig", "from_file", {"path"});
constexpr Params kRedactedToml = Params::method("PyCorvaneConfig", "redacted_toml", {});

PyResult<Ref> wrap(std::expected<embed::EmbeddedConfig, embed::EmbedError> loaded) {
  if (!loaded) return fail(embed_error_to_pyerr(loaded.error()));
  PyResult<PyTypeObject*> type = config_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, ConfigRecord{std::move(*loaded)});
}

PyResult<Ref> from_toml(PyObject* /*cls*/, const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "toml_str");
  if (!text) return fail(std::move(text.error()));
  return wrap(without_gil([&] { return embed::config_from_toml(*text); }));
}

PyResult<Ref> from_file(PyObject* /*cls*/, const BoundArgs& args) {
  PyResult<std::string> path = text_arg(args[0], "path");
  if (!path) return fail(std::move(path.error()));
  return wrap(without_gil([&] { return embed::read_config_file(*path); }));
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
  return type_object(cell, class_spec<ConfigRecord>("PyCorvaneConfig", methods));
}

}  // namespace corvane::python
