// PyCorvaneHandle: one running service. Reading methods share the handle;
// shutdown and __exit__ take the service out of it for good.

#include "python/classes.hpp"
#include "python/errors.hpp"

#include <cstdio>
#include <sstream>

namespace corvane::python {

namespace {

constexpr const char* kClass = "PyCorvaneHandle";
constexpr Params kBoundAddresses = Params::method(kClass, "bound_addresses", {});
constexpr Params kStatus = Params::method(kClass, "status", {});
constexpr Params kMetricsText = Params::method(kClass, "metrics_text", {});
constexpr Params kReloadToml = Params::method(kClass, "reload_toml", {"toml_str"});
constexpr Params kShutdown = Params::method(kClass, "shutdown", {});
constexpr Params kEnter = Params::method(kClass, "__enter__", {});
constexpr Params kExit = Params::method(kClass, "__exit__", {"_exc_type", "_exc_value", "_traceback"});

PyResult<Borrow> access(PyObject* self, BorrowKind kind) { return borrow(instance<HandleRecord>(self).flag, kind); }

PyResult<embed::EmbeddedService*> running(PyObject* self) {
  embed::EmbeddedService* service = instance<HandleRecord>(self).record.service.get();
  if (!service) return fail(PyError::module(ModuleError::CorvaneError, "handle consumed"));
  return service;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;  // "[v6]:port" for IPv6, "a.b.c.d:port" for IPv4
  return out.str();
}

PyResult<void> set_item(PyObject* dict, const char* key, PyResult<Ref> value) {
  if (!value) return fail(std::move(value.error()));
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return fail_pending();
  return {};
}

PyResult<Ref> make_u64(std::uint64_t v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (!o) return fail_pending();
  return Ref::steal(o);
}

PyResult<Ref> make_bool(bool v) { return Ref::steal(PyBool_FromLong(v ? 1 : 0)); }

PyResult<Ref> new_dict() {
  PyObject* o = PyDict_New();
  if (!o) return fail_pending();
  return Ref::steal(o);
}

PyResult<Ref> bound_addresses(PyObject* self) {
  PyResult<Borrow> held = access(self, BorrowKind::Shared);
  if (!held) return fail(std::move(held.error()));
  PyResult<embed::EmbeddedService*> service = running(self);
  if (!service) return fail(std::move(service.error()));
  embed::BoundAddresses bound = without_gil([&] { return (*service)->bound_addresses(); });
  PyResult<Ref> dict = new_dict();
  if (!dict) return dict;
  for (const auto& [name, ep] : bound.listeners) {
    if (auto r = set_item(dict->get(), name.c_str(), make_str(endpoint_text(ep))); !r)
      return fail(std::move(r.error()));
  }
  if (bound.admin) {
    if (auto r = set_item(dict->get(), "_admin", make_str(endpoint_text(*bound.admin))); !r) {
      return fail(std::move(r.error()));
    }
  }
  return dict;
}

PyResult<Ref> listener_dict(const embed::ListenerStatus& l) {
  PyResult<Ref> dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (auto r = set_item(d, "name", make_str(l.name)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "bind", make_str(l.bind)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "local_addr", make_str(endpoint_text(l.local_addr))); !r) return fail(std::move(r.error()));
  PyObject* protocols = PyList_New(0);
  if (!protocols) return fail_pending();
  Ref protocols_ref = Ref::steal(protocols);
  for (const auto& p : l.protocols) {
    PyResult<Ref> s = make_str(p);
    if (!s) return fail(std::move(s.error()));
    if (PyList_Append(protocols, s->get()) != 0) return fail_pending();
  }
  if (auto r = set_item(d, "protocols", protocols_ref); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "udp_enabled", make_bool(l.udp_enabled)); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<Ref> status(PyObject* self) {
  PyResult<Borrow> held = access(self, BorrowKind::Shared);
  if (!held) return fail(std::move(held.error()));
  PyResult<embed::EmbeddedService*> service = running(self);
  if (!service) return fail(std::move(service.error()));
  embed::ServiceStatus st = without_gil([&] { return (*service)->status(); });
  PyResult<Ref> dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (auto r = set_item(d, "generation", make_u64(st.generation)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "readiness", make_bool(st.readiness)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "active_connections", make_u64(st.active_connections)); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = set_item(d, "uptime_secs", make_u64(st.uptime_secs)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "listener_count", make_u64(st.listener_count)); !r) return fail(std::move(r.error()));
  if (auto r = set_item(d, "udp_associations_active", make_u64(st.udp_associations_active)); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = set_item(d, "upstream_count", make_u64(st.upstream_count)); !r) return fail(std::move(r.error()));
  PyObject* listeners = PyList_New(0);
  if (!listeners) return fail_pending();
  Ref listeners_ref = Ref::steal(listeners);
  for (const auto& l : st.listeners) {
    PyResult<Ref> ld = listener_dict(l);
    if (!ld) return ld;
    if (PyList_Append(listeners, ld->get()) != 0) return fail_pending();
  }
  if (auto r = set_item(d, "listeners", listeners_ref); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<Ref> metrics_text(PyObject* self) {
  PyResult<Borrow> held = access(self, BorrowKind::Shared);
  if (!held) return fail(std::move(held.error()));
  PyResult<embed::EmbeddedService*> service = running(self);
  if (!service) return fail(std::move(service.error()));
  std::string text = without_gil([&] { return (*service)->metrics_text(); });
  return make_str(text);
}

PyResult<Ref> reload_toml(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = access(self, BorrowKind::Shared);
  if (!held) return fail(std::move(held.error()));
  PyResult<std::string> text = text_arg(args[0], "toml_str");
  if (!text) return fail(std::move(text.error()));
  PyResult<embed::EmbeddedService*> service = running(self);
  if (!service) return fail(std::move(service.error()));
  auto outcome = without_gil([&] { return (*service)->reload_toml(*text); });
  if (!outcome) return fail(embed_error_to_pyerr(outcome.error()));
  PyResult<Ref> dict = new_dict();
  if (!dict) return dict;
  if (auto r = set_item(dict->get(), "generation", make_u64(outcome->generation)); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = set_item(dict->get(), "upstreams", make_u64(outcome->upstreams)); !r) {
    return fail(std::move(r.error()));
  }
  return dict;
}

// Takes the service out first: the handle is consumed whatever the stop does.
std::expected<void, embed::EmbedError> stop(PyObject* self) {
  return stop_service_without_gil(std::move(instance<HandleRecord>(self).record.service), StopKind::Drain);
}

PyResult<Ref> shutdown(PyObject* self) {
  PyResult<Borrow> held = access(self, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  if (auto stopped = stop(self); !stopped) return fail(embed_error_to_pyerr(stopped.error()));
  return Ref::borrow(Py_None);
}

PyResult<Ref> exit_body(PyObject* self, const BoundArgs& /*args*/) {
  PyResult<Borrow> held = access(self, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  // Reported, not raised: an exception of the with block must go on unchanged.
  if (auto stopped = stop(self); !stopped) {
    const std::string line = "shutdown error in __exit__: " + stopped.error().text() + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
  }
  return Ref::borrow(Py_False);
}

}  // namespace

std::expected<void, embed::EmbedError> stop_service_without_gil(std::unique_ptr<embed::EmbeddedService> service,
                                                                StopKind kind) {
  if (!service) return {};
  return without_gil([&] {
    auto stopped = kind == StopKind::Drain ? service->shutdown() : service->shutdown_without_drain();
    service.reset();
    return stopped;
  });
}

// Runs where the interpreter lock is held: the object's release, or a
// record dropped on a failed start.
HandleRecord::~HandleRecord() {
  (void)stop_service_without_gil(std::move(service), StopKind::Cut);  // a release has no one to report to
}

PyResult<PyTypeObject*> handle_type() {
  static const MethodSpec methods[] = {
      plain_spec<kBoundAddresses, bound_addresses>(Receiver::Instance),
      plain_spec<kStatus, status>(Receiver::Instance),
      plain_spec<kMetricsText, metrics_text>(Receiver::Instance),
      call_spec<kReloadToml, reload_toml>(Receiver::Instance),
      plain_spec<kShutdown, shutdown>(Receiver::Instance),
      plain_spec<kEnter, enter_self>(Receiver::Instance),
      call_spec<kExit, exit_body>(Receiver::Instance),
  };
  static OnceCell cell;
  return type_object(cell, qualified_refusal(class_spec<HandleRecord>(kClass, methods)));
}

}  // namespace corvane::python
