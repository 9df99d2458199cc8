// apply_system_proxy and PyAppliedSystemProxy: the desktop's proxy settings
// pointed at an address, and the guard that puts the earlier ones back.

#include "python/classes.hpp"

#include "config/compile.hpp"

namespace corvane::python {

namespace {

constexpr const char* kClass = "PyAppliedSystemProxy";
constexpr Params kRestore = Params::method(kClass, "restore", {});
constexpr Params kEnter = Params::method(kClass, "__enter__", {});
constexpr Params kExit = Params::method(kClass, "__exit__", {"_exc_type", "_exc_value", "_traceback"});

PyError value_error(std::string text) { return PyError::builtin(BuiltinError::ValueError, std::move(text)); }

// Takes the guard out first: a failed restore is never tried again.
PyResult<void> restore_blocking(PyObject* self) {
  std::optional<sysproxy::AppliedSystemProxy> guard = std::move(instance<AppliedProxyRecord>(self).record.guard);
  instance<AppliedProxyRecord>(self).record.guard.reset();
  if (!guard) return {};
  auto restored = without_gil([&] {
    auto r = guard->restore();
    guard.reset();
    return r;
  });
  if (!restored) return fail(value_error(std::move(restored.error())));
  return {};
}

PyResult<Ref> restore(PyObject* self) {
  PyResult<Borrow> held = borrow(instance<AppliedProxyRecord>(self).flag, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  if (auto r = restore_blocking(self); !r) return fail(std::move(r.error()));
  return Ref::borrow(Py_None);
}

PyResult<Ref> exit_body(PyObject* self, const BoundArgs& /*args*/) {
  PyResult<Borrow> held = borrow(instance<AppliedProxyRecord>(self).flag, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  if (auto r = restore_blocking(self); !r) return fail(std::move(r.error()));
  return Ref::borrow(Py_False);
}

}  // namespace

PyResult<Ref> apply_system_proxy(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> kind_text = text_arg(args[0], "kind");
  if (!kind_text) return fail(std::move(kind_text.error()));
  PyResult<std::string> address_text = text_arg(args[1], "address");
  if (!address_text) return fail(std::move(address_text.error()));
  sysproxy::SystemProxyKind kind;
  if (*kind_text == "http") {
    kind = sysproxy::SystemProxyKind::Http;
  } else if (*kind_text == "socks5") {
    kind = sysproxy::SystemProxyKind::Socks5;
  } else {
    return fail(value_error("unknown proxy kind: " + *kind_text));
  }
  auto address = config::parse_socket_address(*address_text);
  if (!address) return fail(value_error("invalid proxy address: invalid socket address syntax"));

  auto applied = without_gil([&] { return sysproxy::apply_system_proxy_settings(kind, *address); });
  if (!applied) return fail(value_error(std::move(applied.error())));
  // Should the object not come about, the record's end restores at once.
  AppliedProxyRecord record{std::move(*applied)};
  PyResult<PyTypeObject*> type = applied_system_proxy_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, std::move(record));
}

PyResult<PyTypeObject*> applied_system_proxy_type() {
  static const MethodSpec methods[] = {
      plain_spec<kRestore, restore>(Receiver::Instance),
      plain_spec<kEnter, enter_self>(Receiver::Instance),
      call_spec<kExit, exit_body>(Receiver::Instance),
  };
  static OnceCell cell;
  return type_object(cell, qualified_refusal(class_spec<AppliedProxyRecord>(kClass, methods)));
}

}  // namespace corvane::python
