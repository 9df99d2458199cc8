// PyCorvaneConfig: a validated native configuration, loaded from TOML text or
// a file, readable back with its secrets masked.

#include "python/classes.hpp"

namespace corvane::python {

namespace {

constexpr Params kFromToml = Params::method("PyCorvaneConfig", "from_toml", {"toml_str"});
constexpr Params kFromFile = Params::method("PyCorvaneConfig", "from_file", {"path"});
constexpr Params kRedactedToml = Params::method("PyCorvaneConfig", "redacted_toml", {});

PyResult<Ref> from_toml(PyObject* /*cls*/, const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "toml_str");
  if (!text) return fail(std::move(text.error()));
  return fail(not_available("PyCorvaneConfig.from_toml"));
}

PyResult<Ref> from_file(PyObject* /*cls*/, const BoundArgs& args) {
  PyResult<std::string> path = text_arg(args[0], "path");
  if (!path) return fail(std::move(path.error()));
  return fail(not_available("PyCorvaneConfig.from_file"));
}

PyResult<Ref> redacted_toml(PyObject* self) {
  PyResult<Borrow> access = borrow(instance<ConfigRecord>(self).flag, BorrowKind::Shared);
  if (!access) return fail(std::move(access.error()));
  return fail(not_available("PyCorvaneConfig.redacted_toml"));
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
