// PyConnection: a service run from a kestal command line.

#include "python/classes.hpp"

namespace corvane::python {

namespace {

constexpr Params kNew =
    Params::constructor("PyConnection", {"uris"}).positional_only_up_to(1).with_extra();

PyResult<Ref> construct(PyTypeObject* /*type*/, const BoundArgs& args) {
  PyResult<std::vector<std::string>> uris = text_sequence_arg(args[0], "uris");
  if (!uris) return fail(std::move(uris.error()));
  PyResult<std::vector<std::string>> extra = text_sequence_arg(args.extra(), "args");
  if (!extra) return fail(std::move(extra.error()));
  return fail(not_available("PyConnection"));
}

}  // namespace

PyResult<PyTypeObject*> connection_type() {
  static OnceCell cell;
  ClassSpec spec = class_spec<NoRecord>("PyConnection", {});
  spec.constructor = &kNew;
  spec.constructor_entry = &new_entry<kNew, construct>;
  return type_object(cell, spec);
}

}  // namespace corvane::python
