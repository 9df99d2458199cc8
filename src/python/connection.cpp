// PyConnection: a service run from a kestal command line, with the
// process-wide counts of live and created connections.

#include "python/classes.hpp"

#include "embed/error.hpp"
#include "kestal/entry.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <sstream>

namespace corvane::python {

namespace {

constexpr const char* kClass = "PyConnection";
constexpr Params kNew = Params::constructor(kClass, {"uris"}).positional_only_up_to(1).with_extra();
constexpr Params kClose = Params::method(kClass, "close", {});
constexpr Params kWaitClosed = Params::method(kClass, "wait_closed", {});
constexpr Params kEnter = Params::method(kClass, "__enter__", {});
constexpr Params kExit = Params::method(kClass, "__exit__", {"_exc_type", "_exc_value", "_traceback"});
constexpr Params kDel = Params::method(kClass, "__del__", {});
constexpr Params kStats = Params::method(kClass, "connection_stats", {});
constexpr Params kResetStats = Params::method(kClass, "reset_connection_stats", {});

constexpr std::array<const char*, 6> kStateText = {"created", "connecting", "connected", "closing", "closed", "failed"};

std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_total_created{0};

using State = ConnectionState;

std::uint8_t raw(State s) { return static_cast<std::uint8_t>(s); }
bool shutting_down(std::uint8_t s) { return s >= raw(State::Closing); }
bool is_closed(std::uint8_t s) { return s == raw(State::Closed) || s == raw(State::Failed); }

void decrement_live() {
  std::uint64_t v = g_live.load();
  while (v != 0 && !g_live.compare_exchange_weak(v, v - 1)) {}
}

// Moves the state to closing; false when it was on its way out already.
bool begin_closing(std::atomic<std::uint8_t>& state) {
  std::uint8_t s = state.load();
  for (;;) {
    if (shutting_down(s)) return false;
    if (state.compare_exchange_weak(s, raw(State::Closing))) return true;
  }
}

PyError connection_error(std::string message) {
  return PyError::module(ModuleError::ConnectionError, std::move(message));
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

PyResult<Ref> construct(PyTypeObject* type, const BoundArgs& args) {
  PyResult<std::vector<std::string>> uris = text_sequence_arg(args[0], "uris");
  if (!uris) return fail(std::move(uris.error()));
  PyResult<std::vector<std::string>> extra = text_sequence_arg(args.extra(), "args");
  if (!extra) return fail(std::move(extra.error()));
  std::vector<std::string> words = std::move(*uris);
  for (auto& w : *extra) words.push_back(std::move(w));
  if (words.empty()) return fail(connection_error("at least one URI argument is required"));

  auto parsed = kestal::parse_kestal_args(words);
  if (!parsed) return fail(connection_error("argument parse error: " + kestal::format_compat_error(parsed.error())));

  kestal::TranslateOptions options;
  options.read_get_files = true;  // the service is about to serve them
  auto translated = without_gil([&] { return kestal::translate_kestal_args_to_toml(*parsed, options); });
  if (!translated) {
    return fail(connection_error("translation failed: " + kestal::format_compat_error(translated.error())));
  }
  const auto unsupported = kestal::collect_unsupported_notes(*translated);
  if (!unsupported.empty()) {
    std::string list;
    for (const auto& u : unsupported) list += (list.empty() ? "" : ", ") + u.feature;
    return fail(PyError::module(ModuleError::UnsupportedFeatureError, "unsupported features: " + list));
  }

  ConnectionRecord record;
  record.config = translated->toml;
  auto started = without_gil([&] { return embed::start_service(std::move(translated->compiled), std::nullopt); });
  if (!started) return fail(connection_error("startup failed: " + embed::fmt_embed_error(started.error())));
  record.service = std::move(*started);
  const embed::BoundAddresses bound = record.service->bound_addresses();
  if (!bound.listeners.empty()) record.bound_addr = endpoint_text(bound.listeners.front().second);
  record.state = std::make_shared<std::atomic<std::uint8_t>>(raw(State::Created));
  g_total_created.fetch_add(1);
  g_live.fetch_add(1);
  return new_instance(type, std::move(record));
}

// ---- getters --------------------------------------------------------------

template <class F>
PyObject* getter(PyObject* self, F&& body) noexcept {
  return guarded([self, &body]() -> PyResult<Ref> {
    auto& inst = instance<ConnectionRecord>(self);
    PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Shared);
    if (!held) return fail(std::move(held.error()));
    return body(inst.record);
  });
}

PyResult<Ref> optional_str(const std::optional<std::string>& text) {
  if (!text) return Ref::borrow(Py_None);
  return make_str(*text);
}

const char* state_text(const ConnectionRecord& r) { return kStateText[r.state->load() % kStateText.size()]; }

PyObject* get_state(PyObject* self, void*) noexcept {
  return getter(self, [](const ConnectionRecord& r) { return make_str(state_text(r)); });
}
PyObject* get_closed(PyObject* self, void*) noexcept {
  return getter(self, [](const ConnectionRecord& r) -> PyResult<Ref> {
    return Ref::steal(PyBool_FromLong(is_closed(r.state->load())));
  });
}
PyObject* get_config(PyObject* self, void*) noexcept {
  return getter(self, [](const ConnectionRecord& r) { return make_str(r.config); });
}
PyObject* get_peername(PyObject* self, void*) noexcept {
  return getter(self, [](const ConnectionRecord& r) { return optional_str(r.peer_addr); });
}
PyObject* get_sockname(PyObject* self, void*) noexcept {
  return getter(self, [](const ConnectionRecord& r) { return optional_str(r.sock_addr ? r.sock_addr : r.bound_addr); });
}

PyResult<void> put(PyObject* dict, const char* key, PyResult<Ref> value) {
  if (!value) return fail(std::move(value.error()));
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return fail_pending();
  return {};
}

PyObject* get_extra_info(PyObject* self, void*) noexcept {
  return getter(self, [](const ConnectionRecord& r) -> PyResult<Ref> {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return fail_pending();
    if (auto p = put(dict.get(), "state", make_str(state_text(r))); !p) return fail(std::move(p.error()));
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"bound_addr", &r.bound_addr}, {"remote_addr", &r.remote_addr}, {"error", &r.error}};
    for (const auto& [key, value] : fields) {
      if (!*value) continue;
      if (auto p = put(dict.get(), key, make_str(**value)); !p) return fail(std::move(p.error()));
    }
    return dict;
  });
}

PyObject* repr(PyObject* self) noexcept {
  return getter(self, [](const ConnectionRecord& r) {
    return make_str(fmt::format("Connection(state='{}', bound='{}')", state_text(r), r.bound_addr.value_or("None")));
  });
}

// ---- stopping ---------------------------------------------------------------

void shutdown_connection_blocking(ConnectionRecord& r) {
  if (!begin_closing(*r.state)) return;
  // close() stops and joins; it reports no outcome
  (void)stop_service_without_gil(std::move(r.service), StopKind::Drain);
  r.state->store(raw(State::Closed));
  decrement_live();
}

PyResult<Ref> close(PyObject* self) {
  auto& inst = instance<ConnectionRecord>(self);
  PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  shutdown_connection_blocking(inst.record);
  return Ref::borrow(Py_None);
}

PyResult<Ref> wait_closed(PyObject* self) {
  auto& inst = instance<ConnectionRecord>(self);
  PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  if (!is_closed(inst.record.state->load())) shutdown_connection_blocking(inst.record);
  return Ref::borrow(Py_None);
}

PyResult<Ref> exit_body(PyObject* self, const BoundArgs& /*args*/) {
  auto& inst = instance<ConnectionRecord>(self);
  PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  shutdown_connection_blocking(inst.record);
  return Ref::borrow(Py_False);
}

PyResult<void> write_stderr(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
    return fail(PyError::module(ModuleError::InternalError, "failed to write to standard error"));
  }
  return {};
}

// The calling thread runs no asynchronous run time of ours, so the service
// is stopped right here.
PyResult<Ref> del(PyObject* self) {
  auto& inst = instance<ConnectionRecord>(self);
  PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Exclusive);
  if (!held) return fail(std::move(held.error()));
  ConnectionRecord& r = inst.record;
  if (!begin_closing(*r.state)) return Ref::borrow(Py_None);
  if (auto w = write_stderr("Warning: Connection object was not properly closed. Calling close() in __del__.\n"); !w) {
    return fail(std::move(w.error()));
  }
  if (r.service) {
    (void)write_stderr(
        "could not schedule shutdown in __del__: there is no asynchronous run time on this thread; dropping handle "
        "to be reaped by runtime\n");
    (void)stop_service_without_gil(std::move(r.service), StopKind::Drain);
  }
  r.state->store(raw(State::Closed));
  decrement_live();
  return Ref::borrow(Py_None);
}

PyResult<Ref> connection_stats(PyObject* /*cls*/) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail_pending();
  const std::uint64_t live = g_live.load();
  const std::uint64_t total = g_total_created.load();
  for (const auto& [key, value] : {std::pair{"live", live}, std::pair{"total_created", total}}) {
    PyObject* n = PyLong_FromUnsignedLongLong(value);
    if (!n) return fail_pending();
    if (auto p = put(dict.get(), key, Ref::steal(n)); !p) return fail(std::move(p.error()));
  }
  return dict;
}

PyResult<Ref> reset_connection_stats(PyObject* /*cls*/) {
  g_live.store(0);
  g_total_created.store(0);
  return Ref::borrow(Py_None);
}

}  // namespace

// Runs where the interpreter lock is held: the object's release, or a record
// dropped on a failed start.
ConnectionRecord::~ConnectionRecord() { (void)stop_service_without_gil(std::move(service), StopKind::Cut); }

PyResult<PyTypeObject*> connection_type() {
  static PyGetSetDef getset[] = {
      {"state", &get_state, nullptr, nullptr, nullptr},
      {"closed", &get_closed, nullptr, nullptr, nullptr},
      {"config", &get_config, nullptr, nullptr, nullptr},
      {"peername", &get_peername, nullptr, nullptr, nullptr},
      {"sockname", &get_sockname, nullptr, nullptr, nullptr},
      {"extra_info", &get_extra_info, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static const MethodSpec methods[] = {
      plain_spec<kClose, close>(Receiver::Instance),
      plain_spec<kWaitClosed, wait_closed>(Receiver::Instance),
      plain_spec<kEnter, enter_self>(Receiver::Instance),
      call_spec<kExit, exit_body>(Receiver::Instance),
      plain_spec<kDel, del>(Receiver::Instance),
      plain_spec<kStats, connection_stats>(Receiver::Static),
      plain_spec<kResetStats, reset_connection_stats>(Receiver::Static),
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<ConnectionRecord>(kClass, methods);
  spec.constructor = &kNew;
  spec.constructor_entry = &new_entry<kNew, construct>;
  spec.getset = getset;
  spec.repr = &repr;
  return type_object(cell, spec);
}

}  // namespace corvane::python
