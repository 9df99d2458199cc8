// PyCorvaneHandle: one running service. Reading methods share the handle;
// shutdown and __exit__ take the service out of it for good.

#include "python/classes.hpp"

namespace corvane::python {

namespace {

constexpr const char* kClass = "PyCorvaneHandle";
constexpr Params kBoundAddresses = Params::method(kClass, "bound_addresses", {});
constexpr Params kStatus = Params::method(kClass, "status", {});
constexpr Params kMetricsText = Params::method(kClass, "metrics_text", {});
constexpr Params kReloadToml = Params::method(kClass, "reload_toml", {"toml_str"});
constexpr Params kShutdown = Params::method(kClass, "shutdown", {});
constexpr Params kEnter = Params::method(kClass, "__enter__", {});
constexpr Params kExit =
    Params::method(kClass, "__exit__", {"_exc_type", "_exc_value", "_traceback"});

PyResult<Borrow> access(PyObject* self, BorrowKind kind) {
  return borrow(instance<HandleRecord>(self).flag, kind);
}

template <const Params& P, BorrowKind Kind>
PyResult<Ref> unavailable(PyObject* self) {
  PyResult<Borrow> held = access(self, Kind);
  if (!held) return fail(std::move(held.error()));
  return fail(not_available(std::string(kClass) + "." + P.name));
}

PyResult<Ref> reload_toml(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = access(self, BorrowKind::Shared);
  if (!held) return fail(std::move(held.error()));
  PyResult<std::string> text = text_arg(args[0], "toml_str");
  if (!text) return fail(std::move(text.error()));
  return fail(not_available("PyCorvaneHandle.reload_toml"));
}

PyResult<Ref> exit_body(PyObject* self, const BoundArgs& /*args*/) {
  PyResult<Borrow> held = access(self, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  return fail(not_available("PyCorvaneHandle.__exit__"));
}

}  // namespace

PyResult<PyTypeObject*> handle_type() {
  static const MethodSpec methods[] = {
      plain_spec<kBoundAddresses, unavailable<kBoundAddresses, BorrowKind::Shared>>(
          Receiver::Instance),
      plain_spec<kStatus, unavailable<kStatus, BorrowKind::Shared>>(Receiver::Instance),
      plain_spec<kMetricsText, unavailable<kMetricsText, BorrowKind::Shared>>(Receiver::Instance),
      call_spec<kReloadToml, reload_toml>(Receiver::Instance),
      plain_spec<kShutdown, unavailable<kShutdown, BorrowKind::Exclusive>>(Receiver::Instance),
      plain_spec<kEnter, enter_self>(Receiver::Instance),
      call_spec<kExit, exit_body>(Receiver::Instance),
  };
  static OnceCell cell;
  return type_object(cell, class_spec<HandleRecord>(kClass, methods));
}

}  // namespace corvane::python
