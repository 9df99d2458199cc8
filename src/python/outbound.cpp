// PyOutboundConnector and PyOutboundStream: single outbound streams through
// an upstream chain, without any listener.
//
// Every blocking stream call gives up the interpreter lock before it waits
// for the stream's mutex and lets the mutex go before it takes the lock
// back, so a thread that waits for one never holds the other.

#include "python/classes.hpp"
#include "python/errors.hpp"

#include "core/target_addr.hpp"
#include "embed/outbound.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <exception>
#include <mutex>

namespace corvane::python {

namespace {

namespace asio = boost::asio;

constexpr const char* kConnectorDoc =
    "Python-accessible outbound connector for direct proxy chain connections.\n"
    "\n"
    "Wraps the native `OutboundConnector` and gives Python outbound TCP\n"
    "connections through a configured proxy chain without starting a\n"
    "listener service.\n"
    "\n"
    "A returned stream owns the runtime its transport needs, so it stays\n"
    "usable after the connector is dropped.\n"
    "\n"
    "Blocking methods release the interpreter lock while they wait for\n"
    "network I/O.";

constexpr const char* kStreamDoc =
    "A connected native outbound stream.\n"
    "\n"
    "This deliberately exposes a small socket/asyncio-stream compatible surface\n"
    "instead of a file descriptor. Advanced transports (TLS, WebSocket, H2,\n"
    "and multi-hop chains) do not necessarily have a meaningful OS socket after\n"
    "the first hop. `read`/`write` are the canonical APIs; `sendall` sends\n"
    "all of its data, as a socket's does.";

constexpr std::size_t kMaxRead = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------
// Records.

struct ConnectorRecord {
  embed::SharedConnector connector;
};

// The stream and its lock. Poisoned for good by an internal failure in a
// call that held the lock.
struct StreamSlot {
  std::mutex mutex;
  bool poisoned = false;
  core::BoxedStream stream;
};

struct StreamRecord {
  embed::SharedRuntime runtime;
  asio::any_io_executor executor;  // the stream's strand on the run time
  std::unique_ptr<StreamSlot> slot;
  std::optional<std::string> peername;
  std::optional<std::string> sockname;
  std::uint64_t hop_count = 0;

  StreamRecord(embed::SharedRuntime rt, asio::any_io_executor ex, core::BoxedStream stream,
               std::optional<std::string> peer, std::optional<std::string> local, std::uint64_t hops)
      : runtime(std::move(rt)),
        executor(std::move(ex)),
        slot(std::make_unique<StreamSlot>()),
        peername(std::move(peer)),
        sockname(std::move(local)),
        hop_count(hops) {
    slot->stream = std::move(stream);
  }
  StreamRecord(StreamRecord&&) noexcept = default;

  // The stream goes before the run-time reference. Never waits for the
  // lock: a stream still held by a poisoned lock is dropped last.
  ~StreamRecord() {
    if (slot) {
      std::unique_lock lock(slot->mutex, std::try_to_lock);
      if (lock.owns_lock() && !slot->poisoned) slot->stream.reset();
    }
    runtime.reset();
  }
};

PyError connection_error(std::string text) { return PyError::module(ModuleError::ConnectionError, std::move(text)); }

PyResult<Ref> make_u64(std::uint64_t v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (!o) return fail_pending();
  return Ref::steal(o);
}

PyResult<Ref> optional_str(const std::optional<std::string>& text) {
  if (!text) return Ref::borrow(Py_None);
  return make_str(*text);
}

PyResult<std::int64_t> i64_arg(PyObject* obj, std::string_view param) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return noted(PyResult<std::int64_t>(fail_pending()), param);
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return noted(PyResult<std::int64_t>(fail_pending()), param);
  return static_cast<std::int64_t>(value);
}

PyResult<std::uint16_t> port_arg(PyObject* obj) {
  PyResult<std::uint64_t> value = u64_arg(obj, "port");
  if (!value) return fail(std::move(value.error()));
  if (*value > 65535) {
    return fail(PyError::builtin(BuiltinError::OverflowError, "out of range integral type conversion attempted")
                    .with_note("while processing 'port'"));
  }
  return static_cast<std::uint16_t>(*value);
}

// ---------------------------------------------------------------------------
// The stream call sequence.

enum class SlotState { Open, Closed, Poisoned };

// Runs `make(stream)` on the run time with the interpreter lock released and
// the stream's lock held for the whole wait. The lock is given back before
// the interpreter lock is taken again.
template <class T, class Make>
PyResult<core::IoResult<T>> on_stream(PyObject* self, Make&& make) {
  auto& record = instance<StreamRecord>(self).record;
  embed::SharedRuntime runtime = record.runtime;  // lasts for the call
  SlotState state = SlotState::Open;
  std::optional<core::IoResult<T>> outcome;
  std::exception_ptr fault;
  {
    GilRelease released;
    std::unique_lock lock(record.slot->mutex);
    if (record.slot->poisoned) {
      state = SlotState::Poisoned;
    } else if (!record.slot->stream) {
      state = SlotState::Closed;
    } else {
      try {
        outcome.emplace(runtime->block_on(record.executor, make(*record.slot->stream)));
      } catch (...) {
        record.slot->poisoned = true;
        fault = std::current_exception();
      }
    }
  }
  if (fault) std::rethrow_exception(fault);  // the entry raises it as an internal failure
  if (state == SlotState::Poisoned) return fail(connection_error("outbound stream lock poisoned"));
  if (state == SlotState::Closed) {
    return fail(PyError::module(ModuleError::ConnectionClosedError, "outbound stream is closed"));
  }
  return std::move(*outcome);
}

bool stream_is_closed(StreamRecord& record) {
  GilRelease released;
  std::lock_guard lock(record.slot->mutex);
  return record.slot->poisoned || !record.slot->stream;
}

PyResult<void> close_stream_locked(StreamRecord& record) {
  bool poisoned = false;
  {
    GilRelease released;
    core::BoxedStream dropped;
    std::lock_guard lock(record.slot->mutex);
    if (record.slot->poisoned) {
      poisoned = true;
    } else {
      dropped = std::move(record.slot->stream);
    }
    // `dropped` closes the stream here, still under the lock: no call can
    // reach it meanwhile.
  }
  if (poisoned) return fail(connection_error("outbound stream lock poisoned"));
  return {};
}

PyResult<Borrow> shared_access(PyObject* self) { return borrow(instance<StreamRecord>(self).flag, BorrowKind::Shared); }

template <class T>
PyResult<T> or_io_error(core::IoResult<T> r, std::string_view prefix) {
  if (!r) return fail(connection_error(std::string(prefix) + r.error().message()));
  return std::move(*r);
}

PyResult<Ref> bytes_of(const std::vector<std::byte>& data) {
  PyObject* o =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
  if (!o) return fail_pending();
  return Ref::steal(o);
}

// ---- stream steps (run on the stream's strand) ----------------------------

core::awaitable<core::IoResult<std::vector<std::byte>>> read_to_end(core::ProxyStream& stream) {
  std::vector<std::byte> data;
  std::size_t left = kMaxRead;
  while (left > 0) {
    if (data.capacity() - data.size() < 32) data.reserve(std::max<std::size_t>(64, data.capacity() * 2));
    const std::size_t room = std::min(data.capacity() - data.size(), left);
    const std::size_t old = data.size();
    data.resize(old + room);
    auto n = co_await stream.read_some(core::ByteSpan(data.data() + old, room));
    if (!n) co_return std::unexpected(std::move(n.error()));
    data.resize(old + *n);
    if (*n == 0) break;
    left -= *n;
  }
  co_return data;
}

core::awaitable<core::IoResult<std::vector<std::byte>>> read_once(core::ProxyStream& stream, std::size_t n) {
  std::vector<std::byte> data(n);
  auto got = co_await stream.read_some(core::ByteSpan(data.data(), data.size()));
  if (!got) co_return std::unexpected(std::move(got.error()));
  data.resize(*got);
  co_return data;
}

core::awaitable<core::IoResult<std::vector<std::byte>>> read_exactly(core::ProxyStream& stream, std::size_t n) {
  std::vector<std::byte> data(n);
  std::size_t filled = 0;
  while (filled < n) {
    auto got = co_await stream.read_some(core::ByteSpan(data.data() + filled, n - filled));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::unexpected(core::IoError::early_eof());
    filled += *got;
  }
  co_return data;
}

core::awaitable<core::IoResult<std::size_t>> write_once(core::ProxyStream& stream, core::ConstByteSpan data) {
  co_return co_await stream.write_some(data);
}

core::awaitable<core::IoResult<std::size_t>> write_everything(core::ProxyStream& stream, core::ConstByteSpan data) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(core::IoError(core::IoErrorKind::WriteZero, "write zero"));
    data = data.subspan(*n);
  }
  co_return std::size_t{0};
}

core::awaitable<core::IoResult<std::size_t>> flush_stream(core::ProxyStream& stream) {
  auto r = co_await stream.flush();
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::size_t{0};
}

core::awaitable<core::IoResult<std::size_t>> shutdown_stream(core::ProxyStream& stream) {
  auto r = co_await stream.shutdown();
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::size_t{0};
}

// ---- PyOutboundStream -------------------------------------------------------

constexpr const char* kStream = "PyOutboundStream";
constexpr Params kIsClosing = Params::method(kStream, "is_closing", {});
constexpr Params kGetExtraInfo = Params::method(kStream, "get_extra_info", {"name", "default"});
constexpr Params kRead = Params::method(kStream, "read", {"n"});
constexpr Params kReadExactly = Params::method(kStream, "readexactly", {"n"});
constexpr Params kWrite = Params::method(kStream, "write", {"data"});
constexpr Params kSendall = Params::method(kStream, "sendall", {"data"});
constexpr Params kDrain = Params::method(kStream, "drain", {});
constexpr Params kWriteEof = Params::method(kStream, "write_eof", {});
constexpr Params kClose = Params::method(kStream, "close", {});
constexpr Params kWaitClosed = Params::method(kStream, "wait_closed", {});
constexpr Params kStreamEnter = Params::method(kStream, "__enter__", {});
constexpr Params kStreamExit = Params::method(kStream, "__exit__", {"_exc_type", "_exc_value", "_traceback"});
constexpr Params kDel = Params::method(kStream, "__del__", {});

PyResult<Ref> closed_value(PyObject* self) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  return Ref::borrow(stream_is_closed(instance<StreamRecord>(self).record) ? Py_True : Py_False);
}

PyResult<Ref> is_closing(PyObject* self) { return closed_value(self); }

PyResult<Ref> get_extra_info(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  PyResult<std::string> name = text_arg(args[0], "name");
  if (!name) return fail(std::move(name.error()));
  const auto& record = instance<StreamRecord>(self).record;
  if (*name == "peername" && record.peername) return make_str(*record.peername);
  if (*name == "sockname" && record.sockname) return make_str(*record.sockname);
  if (*name == "hop_count") return make_str(std::to_string(record.hop_count));
  return Ref::borrow(args[1]);
}

PyResult<Ref> read(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  PyResult<std::int64_t> n = i64_arg(args[0], "n");
  if (!n) return fail(std::move(n.error()));
  if (*n < -1) return fail(PyError::builtin(BuiltinError::ValueError, "read length must be -1 or non-negative"));
  if (*n > static_cast<std::int64_t>(kMaxRead)) {
    return fail(
        PyError::builtin(BuiltinError::ValueError, "read length " + std::to_string(*n) + " exceeds maximum 16777216"));
  }
  const std::int64_t count = *n;
  auto done = on_stream<std::vector<std::byte>>(self, [count](core::ProxyStream& s) {
    return count < 0 ? read_to_end(s) : read_once(s, static_cast<std::size_t>(count));
  });
  if (!done) return fail(std::move(done.error()));
  PyResult<std::vector<std::byte>> data = or_io_error(std::move(*done), "read failed: ");
  if (!data) return fail(std::move(data.error()));
  return bytes_of(*data);
}

PyResult<Ref> readexactly(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  PyResult<std::uint64_t> n = u64_arg(args[0], "n");
  if (!n) return fail(std::move(n.error()));
  if (*n > kMaxRead) {
    return fail(PyError::builtin(BuiltinError::ValueError,
                                 "readexactly length " + std::to_string(*n) + " exceeds maximum 16777216"));
  }
  const auto count = static_cast<std::size_t>(*n);
  auto done = on_stream<std::vector<std::byte>>(self, [count](core::ProxyStream& s) { return read_exactly(s, count); });
  if (!done) return fail(std::move(done.error()));
  PyResult<std::vector<std::byte>> data = or_io_error(std::move(*done), "readexactly failed: ");
  if (!data) return fail(std::move(data.error()));
  return bytes_of(*data);
}

// The bytes of `data` where they lie: the argument keeps the object alive
// for the call, and a bytes object never changes.
PyResult<core::ConstByteSpan> bytes_arg(PyObject* obj) {
  if (!PyBytes_Check(obj)) return fail(not_an_instance(obj, "bytes").with_note("while processing 'data'"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return fail_pending();
  return core::ConstByteSpan(reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(size));
}

template <bool All>
PyResult<Ref> write_body(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  PyResult<core::ConstByteSpan> data = bytes_arg(args[0]);
  if (!data) return fail(std::move(data.error()));
  const core::ConstByteSpan span = *data;
  auto done = on_stream<std::size_t>(
      self, [span](core::ProxyStream& s) { return All ? write_everything(s, span) : write_once(s, span); });
  if (!done) return fail(std::move(done.error()));
  PyResult<std::size_t> n = or_io_error(std::move(*done), All ? "sendall failed: " : "write failed: ");
  if (!n) return fail(std::move(n.error()));
  if (All) return Ref::borrow(Py_None);
  return make_u64(*n);
}

template <core::awaitable<core::IoResult<std::size_t>> (*Step)(core::ProxyStream&), const char* Prefix>
PyResult<Ref> simple_step(PyObject* self) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  auto done = on_stream<std::size_t>(self, [](core::ProxyStream& s) { return Step(s); });
  if (!done) return fail(std::move(done.error()));
  PyResult<std::size_t> r = or_io_error(std::move(*done), Prefix);
  if (!r) return fail(std::move(r.error()));
  return Ref::borrow(Py_None);
}

constexpr char kDrainPrefix[] = "drain failed: ";
constexpr char kWriteEofPrefix[] = "write_eof failed: ";

PyResult<Ref> close(PyObject* self) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  if (auto r = close_stream_locked(instance<StreamRecord>(self).record); !r) return fail(std::move(r.error()));
  return Ref::borrow(Py_None);
}

PyResult<Ref> stream_exit(PyObject* self, const BoundArgs& /*args*/) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  if (auto r = close_stream_locked(instance<StreamRecord>(self).record); !r) return fail(std::move(r.error()));
  return Ref::borrow(Py_False);
}

PyResult<Ref> del(PyObject* self) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  auto& record = instance<StreamRecord>(self).record;
  if (stream_is_closed(record)) return Ref::borrow(Py_None);
  // Straight to the descriptor: the interpreter's sys.stderr may be gone.
  constexpr std::string_view warning = "Warning: outbound stream was not explicitly closed; cleaning up\n";
  std::string_view rest = warning;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)close_stream_locked(record);
  return Ref::borrow(Py_None);
}

PyResult<Ref> stream_repr(PyObject* self) {
  PyResult<Borrow> held = shared_access(self);
  if (!held) return fail(std::move(held.error()));
  auto& record = instance<StreamRecord>(self).record;
  std::string text = "OutboundStream(peername=";
  if (record.peername) {
    text += "Some(\"";
    for (char c : *record.peername) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += "\")";
  } else {
    text += "None";
  }
  text += ", hop_count=" + std::to_string(record.hop_count);
  text += std::string(", closed=") + (stream_is_closed(record) ? "true" : "false") + ")";
  return make_str(text);
}

PyObject* repr_entry(PyObject* self) noexcept {
  return guarded([self] { return stream_repr(self); });
}

PyObject* closed_getter(PyObject* self, void* /*closure*/) noexcept {
  return guarded([self] { return closed_value(self); });
}

PyObject* peername_getter(PyObject* self, void* /*closure*/) noexcept {
  return guarded([self]() -> PyResult<Ref> {
    PyResult<Borrow> held = shared_access(self);
    if (!held) return fail(std::move(held.error()));
    return optional_str(instance<StreamRecord>(self).record.peername);
  });
}

PyObject* sockname_getter(PyObject* self, void* /*closure*/) noexcept {
  return guarded([self]() -> PyResult<Ref> {
    PyResult<Borrow> held = shared_access(self);
    if (!held) return fail(std::move(held.error()));
    return optional_str(instance<StreamRecord>(self).record.sockname);
  });
}

// ---- PyOutboundConnector ----------------------------------------------------

constexpr const char* kConnector = "PyOutboundConnector";
constexpr Params kFromKestalUri = Params::method(kConnector, "from_kestal_uri", {"uri"});
constexpr Params kFromToml = Params::method(kConnector, "from_toml", {"config_toml"});
constexpr Params kValidateConfig = Params::method(kConnector, "validate_config", {"config_toml"});
constexpr Params kUpstreamCount = Params::method(kConnector, "upstream_count", {});
constexpr Params kConnectTcp = Params::method(kConnector, "connect_tcp", {"host", "port", "timeout"}).optional_from(2);
constexpr Params kPreviewConnect = Params::method(kConnector, "preview_connect", {"host", "port"});

const embed::OutboundConnector& connector_of(PyObject* self) {
  return *instance<ConnectorRecord>(self).record.connector;
}

PyResult<Borrow> connector_access(PyObject* self) {
  return borrow(instance<ConnectorRecord>(self).flag, BorrowKind::Shared);
}

// A connector built by `build` from the text argument `name`.
template <class Build>
PyResult<Ref> connector_from_text(const BoundArgs& args, const char* name, Build build) {
  PyResult<std::string> text = text_arg(args[0], name);
  if (!text) return fail(std::move(text.error()));
  auto built = build(*text);
  if (!built) return fail(connection_error("failed to create connector: " + built.error().text()));
  PyResult<PyTypeObject*> type = outbound_connector_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, ConnectorRecord{std::move(*built)});
}

PyResult<Ref> from_kestal_uri(PyObject* /*cls*/, const BoundArgs& args) {
  return connector_from_text(args, "uri", [](const std::string& uri) { return embed::outbound_from_kestal_uri(uri); });
}

PyResult<Ref> from_toml(PyObject* /*cls*/, const BoundArgs& args) {
  return connector_from_text(args, "config_toml",
                             [](const std::string& text) { return embed::outbound_from_toml(text); });
}

PyResult<Ref> validate_config(PyObject* /*cls*/, const BoundArgs& args) {
  PyResult<std::string> text = text_arg(args[0], "config_toml");
  if (!text) return fail(std::move(text.error()));
  auto hops = embed::validate_outbound_config(*text);
  if (!hops) return fail(connection_error("config validation failed: " + hops.error().text()));
  return make_u64(*hops);
}

PyResult<Ref> upstream_count(PyObject* self) {
  PyResult<Borrow> held = connector_access(self);
  if (!held) return fail(std::move(held.error()));
  return make_u64(connector_of(self).upstream_count());
}

PyResult<Ref> preview_connect(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = connector_access(self);
  if (!held) return fail(std::move(held.error()));
  PyResult<std::string> host = text_arg(args[0], "host");
  if (!host) return fail(std::move(host.error()));
  PyResult<std::uint16_t> port = port_arg(args[1]);
  if (!port) return fail(std::move(port.error()));
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail_pending();
  PyResult<Ref> host_obj = make_str(*host);
  if (!host_obj) return host_obj;
  PyResult<Ref> port_obj = make_u64(*port);
  if (!port_obj) return port_obj;
  PyResult<Ref> hops = make_u64(connector_of(self).upstream_count());
  if (!hops) return hops;
  if (PyDict_SetItemString(dict.get(), "target_host", host_obj->get()) < 0 ||
      PyDict_SetItemString(dict.get(), "target_port", port_obj->get()) < 0 ||
      PyDict_SetItemString(dict.get(), "hop_count", hops->get()) < 0) {
    return fail_pending();
  }
  return dict;
}

// The timeout argument as given: none for None, else its value in seconds.
PyResult<std::optional<double>> timeout_arg(PyObject* obj) {
  if (obj == Py_None) return std::optional<double>();
  PyResult<double> secs = f64_arg(obj, "timeout");
  if (!secs) return fail(std::move(secs.error()));
  return std::optional(*secs);
}

// A deadline in nanoseconds; none for no timeout or one the clock cannot
// count (about 292 years and beyond).
PyResult<std::optional<std::chrono::nanoseconds>> deadline_of(std::optional<double> secs) {
  if (!secs) return std::optional<std::chrono::nanoseconds>();
  if (!std::isfinite(*secs) || !(*secs > 0)) {
    return fail(PyError::builtin(BuiltinError::ValueError, "timeout must be finite and positive"));
  }
  const long double nanos = static_cast<long double>(*secs) * 1e9L;
  if (nanos >= static_cast<long double>(LLONG_MAX)) return std::optional<std::chrono::nanoseconds>();
  return std::optional(std::chrono::nanoseconds(std::llround(nanos)));
}

core::awaitable<std::expected<embed::OutboundConnection, embed::EmbedError>> connect_bounded(
    embed::SharedConnector connector, std::string host, std::uint16_t port,
    std::optional<std::chrono::nanoseconds> timeout) {
  auto done =
      co_await embed::with_deadline(embed::connect_outbound_tcp(std::move(connector), std::move(host), port), timeout);
  if (!done) co_return std::unexpected(embed::connect_timed_out());
  co_return std::move(*done);
}

PyResult<Ref> connect_tcp(PyObject* self, const BoundArgs& args) {
  PyResult<Borrow> held = connector_access(self);
  if (!held) return fail(std::move(held.error()));
  PyResult<std::string> host = text_arg(args[0], "host");
  if (!host) return fail(std::move(host.error()));
  PyResult<std::uint16_t> port = port_arg(args[1]);
  if (!port) return fail(std::move(port.error()));
  PyResult<std::optional<double>> secs = timeout_arg(args[2]);
  if (!secs) return fail(std::move(secs.error()));
  // Every argument converts first; then the host is checked, then the timeout.
  if (host->empty()) return fail(PyError::builtin(BuiltinError::ValueError, "host must not be empty"));
  PyResult<std::optional<std::chrono::nanoseconds>> timeout = deadline_of(*secs);
  if (!timeout) return fail(std::move(timeout.error()));

  auto runtime = embed::shared_outbound_runtime();
  if (!runtime) return fail(connection_error(runtime.error()));
  embed::SharedRuntime rt = std::move(*runtime);
  embed::SharedConnector connector = instance<ConnectorRecord>(self).record.connector;

  asio::any_io_executor strand;
  auto connected = without_gil([&] {
    strand = rt->new_strand();
    return rt->block_on(strand, connect_bounded(std::move(connector), std::move(*host), *port, *timeout));
  });
  if (!connected) return fail(connection_error("outbound connect failed: " + connected.error().text()));

  PyResult<PyTypeObject*> type = outbound_stream_type();
  if (!type) {
    without_gil([&] { connected->connected_stream.reset(); });
    return fail(std::move(type.error()));
  }
  std::optional<std::string> peer;
  if (connected->peer_addr) peer = core::fmt_endpoint(*connected->peer_addr);
  std::optional<std::string> local;
  if (connected->local_addr) local = core::fmt_endpoint(*connected->local_addr);
  return new_instance(*type, StreamRecord(std::move(rt), std::move(strand), std::move(connected->connected_stream),
                                          std::move(peer), std::move(local), connected->hop_count));
}

constexpr const char* kFromKestalUriDoc = "Create a connector from a kestal-style URI string.";
constexpr const char* kFromTomlDoc = "Create a connector from a TOML config string.";
constexpr const char* kValidateConfigDoc =
    "Validate that a TOML config is usable for outbound connections.\n"
    "\n"
    "Returns the number of hops in the first upstream's chain.";
constexpr const char* kUpstreamCountDoc = "Get the number of upstreams configured.";
constexpr const char* kConnectTcpDoc = "Open a native outbound TCP stream. No local listener is created.";
constexpr const char* kPreviewConnectDoc =
    "Get connection metadata for a target host:port.\n"
    "\n"
    "Resolves the first hop endpoint and returns metadata about the\n"
    "configured chain without actually connecting.";

}  // namespace

PyResult<PyTypeObject*> outbound_connector_type() {
  static const MethodSpec methods[] = {
      call_spec<kFromKestalUri, from_kestal_uri>(Receiver::Static, kFromKestalUriDoc),
      call_spec<kFromToml, from_toml>(Receiver::Static, kFromTomlDoc),
      call_spec<kValidateConfig, validate_config>(Receiver::Static, kValidateConfigDoc),
      plain_spec<kUpstreamCount, upstream_count>(Receiver::Instance, kUpstreamCountDoc),
      call_spec<kConnectTcp, connect_tcp>(Receiver::Instance, kConnectTcpDoc),
      call_spec<kPreviewConnect, preview_connect>(Receiver::Instance, kPreviewConnectDoc),
  };
  static OnceCell cell;
  ClassSpec spec = qualified_refusal(class_spec<ConnectorRecord>(kConnector, methods));
  spec.doc_prose = kConnectorDoc;
  return type_object(cell, spec);
}

PyResult<PyTypeObject*> outbound_stream_type() {
  static const MethodSpec methods[] = {
      plain_spec<kIsClosing, is_closing>(Receiver::Instance),
      call_spec<kGetExtraInfo, get_extra_info>(Receiver::Instance),
      call_spec<kRead, read>(Receiver::Instance),
      call_spec<kReadExactly, readexactly>(Receiver::Instance),
      call_spec<kWrite, write_body<false>>(Receiver::Instance),
      call_spec<kSendall, write_body<true>>(Receiver::Instance),
      plain_spec<kDrain, simple_step<flush_stream, kDrainPrefix>>(Receiver::Instance),
      plain_spec<kWriteEof, simple_step<shutdown_stream, kWriteEofPrefix>>(Receiver::Instance),
      plain_spec<kClose, close>(Receiver::Instance),
      plain_spec<kWaitClosed, close>(Receiver::Instance),
      plain_spec<kStreamEnter, enter_self>(Receiver::Instance),
      call_spec<kStreamExit, stream_exit>(Receiver::Instance),
      plain_spec<kDel, del>(Receiver::Instance),
  };
  static PyGetSetDef getset[] = {
      {"closed", &closed_getter, nullptr, nullptr, nullptr},
      {"peername", &peername_getter, nullptr, nullptr, nullptr},
      {"sockname", &sockname_getter, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<StreamRecord>(kStream, methods);
  spec.doc_prose = kStreamDoc;
  spec.repr = &repr_entry;
  spec.getset = getset;
  return type_object(cell, spec);
}

}  // namespace corvane::python
