#pragma once
// The calling frame between the interpreter and engine code: owned object
// references, error values, the entry guard that keeps C++ exceptions out of
// Python, argument binding with the interpreter's usual wording, argument
// conversion, instance access flags and the release of the interpreter lock.
//
// Only the stable (limited) C API is used; Python.h comes first because it
// sets feature macros that the standard headers read.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/borrow.hpp"
#include "python/error_map.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::python {

// ---------------------------------------------------------------------------
// Owned references.

class Ref {
public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Error values. Bodies return these instead of touching the error indicator;
// the entry raises them on the way out.

enum class BuiltinError {
  TypeError,
  ValueError,
  OverflowError,
  RuntimeError,
  NotImplementedError,
  ImportError,
};

class PyError {
public:
  // The interpreter's error indicator already holds the exception.
  static PyError pending() { return PyError(Pending{}, {}); }
  static PyError builtin(BuiltinError e, std::string message) { return PyError(e, std::move(message)); }
  static PyError module(ModuleError e, std::string message) { return PyError(e, std::move(message)); }
  static PyError type_error(std::string message) { return builtin(BuiltinError::TypeError, std::move(message)); }
  static PyError runtime_error(std::string message) { return builtin(BuiltinError::RuntimeError, std::move(message)); }

  // Attached as an exception note where the interpreter has notes (3.11+).
  PyError&& with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

  const std::string& message() const noexcept { return message_; }
  const std::string& note() const noexcept { return note_; }
  bool is_pending() const noexcept { return std::holds_alternative<Pending>(target_); }

  // Sets the interpreter's error indicator from this value. A pending error
  // only gets its note.
  void raise() const;

private:
  struct Pending {};
  using Target = std::variant<Pending, BuiltinError, ModuleError>;
  PyError(Target t, std::string m) : target_(t), message_(std::move(m)) {}
  Target target_;
  std::string message_;
  std::string note_;
};

template <class T>
using PyResult = std::expected<T, PyError>;

inline std::unexpected<PyError> fail(PyError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<PyError> fail_pending() { return std::unexpected(PyError::pending()); }

// The stand-in body of a member whose engine part is not built yet.
PyError not_available(std::string_view callable);

// A new str, or the pending error.
PyResult<Ref> make_str(std::string_view text);

// ---------------------------------------------------------------------------
// Entry guard. Every function the interpreter calls runs its body inside one
// of these: a value is returned, an error value is raised, and a C++
// exception becomes the module's panic exception (derived from BaseException,
// so ordinary `except Exception` handlers let it pass).

// An internal failure: a broken invariant of native code. The guard raises it
// as the panic exception.
[[noreturn]] void internal_failure(std::string what);

// Raises the panic exception with `what`, or a generic text when empty.
void raise_panic(std::string_view what) noexcept;
// For failures that cannot be reported: while raising, or in a release.
[[noreturn]] void abort_at_boundary() noexcept;

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    try {
      PyResult<Ref> r = body();
      if (r) return r->release();
      r.error().raise();
    } catch (const std::exception& e) {
      raise_panic(e.what());
    } catch (...) {
      raise_panic({});
    }
  } catch (...) {
    abort_at_boundary();
  }
  return nullptr;
}

// For slots that answer 0 or -1 (the module's execution step).
template <class Body>
int guarded_status(Body&& body) noexcept {
  try {
    try {
      PyResult<void> r = body();
      if (r) return 0;
      r.error().raise();
    } catch (const std::exception& e) {
      raise_panic(e.what());
    } catch (...) {
      raise_panic({});
    }
  } catch (...) {
    abort_at_boundary();
  }
  return -1;
}

// Storage release cannot report anything: a failure there ends the process.
template <class Body>
void guarded_release(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    abort_at_boundary();
  }
}

// ---------------------------------------------------------------------------
// Releasing the interpreter lock around engine work. Convert every argument
// before, build every Python result after; nothing in between may touch a
// Python object. The lock is taken back also when the work throws. Every
// release of the lock in the module goes through this guard.

// A thread that asks for the lock back once the interpreter has begun to
// finalize is ended by the interpreter (pthread_exit, a forced unwind on
// older versions); unwound through engine frames it would reach a noexcept
// frame and end the process. Such a thread sleeps here instead until the
// process exits, as newer interpreters do by themselves: it never runs
// Python again, and nothing of its call is unwound.
[[noreturn]] void park_exiting_thread() noexcept;

// Calls inside the engine with the lock released are counted, so that the
// process's exit can give them a moment to leave before OpenSSL's own exit
// clean-up runs (see close_engine_for_exit). Once the exit has begun a call
// that would go in parks instead.
void enter_engine() noexcept;
void leave_engine() noexcept;

// For the process's exit: no call goes into the engine from now on.
void close_engine_for_exit() noexcept;
// The calls still inside.
std::size_t calls_inside_engine() noexcept;

class GilRelease {
public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) { enter_engine(); }
  ~GilRelease() {
    leave_engine();
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      // Only the interpreter's forced unwind of this thread leaves that C
      // call. It carries no C++ object, so it is caught without binding one;
      // leaving the handler without a rethrow would end the process too.
      park_exiting_thread();
    }
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

private:
  PyThreadState* state_;
};

template <class Work>
decltype(auto) without_gil(Work&& work) {
  GilRelease released;
  return std::forward<Work>(work)();
}

// ---------------------------------------------------------------------------
// Parameter descriptions and binding.

struct Params {
  static constexpr std::size_t kMaxParams = 4;

  const char* owner = nullptr;  // class name for methods and constructors
  const char* name = "";        // "__new__" for constructors
  std::array<const char*, kMaxParams> names{};
  std::size_t count = 0;
  std::size_t positional_only = 0;
  std::size_t required = 0;  // the first `required` parameters have no default
  bool collects_extra = false;

  static constexpr Params function(const char* name, std::initializer_list<const char*> names) {
    return Params(nullptr, name, names);
  }
  static constexpr Params method(const char* owner, const char* name, std::initializer_list<const char*> names) {
    return Params(owner, name, names);
  }
  static constexpr Params constructor(const char* owner, std::initializer_list<const char*> names) {
    return Params(owner, "__new__", names);
  }
  // Parameters from `first` on are optional and default to None.
  constexpr Params optional_from(std::size_t first) const {
    Params p = *this;
    p.required = first;
    return p;
  }
  constexpr Params positional_only_up_to(std::size_t n) const {
    Params p = *this;
    p.positional_only = n;
    return p;
  }
  // Surplus positional arguments are collected instead of refused.
  constexpr Params with_extra() const {
    Params p = *this;
    p.collects_extra = true;
    return p;
  }

  // "PyCorvaneConfig.from_toml()", "route_explain()": how messages name it.
  std::string display() const;

private:
  constexpr Params(const char* o, const char* n, std::initializer_list<const char*> ns) : owner(o), name(n) {
    for (const char* s : ns) names[count++] = s;
    required = count;
  }
};

class BoundArgs {
public:
  // Borrowed; None for an optional parameter the caller left out.
  PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }
  // The collected surplus positional arguments (an empty tuple when none).
  PyObject* extra() const noexcept { return extra_.get(); }

private:
  friend PyResult<BoundArgs> bind(const Params&, PyObject*, PyObject*);
  std::array<PyObject*, Params::kMaxParams> values_{};
  Ref extra_;
};

// Matches the positional tuple and the keyword dict (or null) to `params`.
PyResult<BoundArgs> bind(const Params& params, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Conversions. The plain forms keep the error as it is; the *_arg forms add
// the note "while processing '<parameter>'".

// "'int' object is not an instance of 'str'"; "'None' is not an instance of ...".
PyError not_an_instance(PyObject* obj, std::string_view expected);

PyResult<std::string> to_text(PyObject* obj);
PyResult<std::vector<std::string>> to_text_sequence(PyObject* obj);
PyResult<std::uint64_t> to_u64(PyObject* obj);
PyResult<double> to_f64(PyObject* obj);
PyResult<bool> to_bool(PyObject* obj);

template <class T>
PyResult<T> noted(PyResult<T> r, std::string_view param) {
  if (!r) {
    return fail(std::move(r.error()).with_note("while processing '" + std::string(param) + "'"));
  }
  return r;
}

inline PyResult<std::string> text_arg(PyObject* obj, std::string_view param) { return noted(to_text(obj), param); }
inline PyResult<std::vector<std::string>> text_sequence_arg(PyObject* obj, std::string_view param) {
  return noted(to_text_sequence(obj), param);
}
// None for "no value", otherwise a sequence of text.
PyResult<std::optional<std::vector<std::string>>> optional_text_sequence_arg(PyObject* obj, std::string_view param);
inline PyResult<std::uint64_t> u64_arg(PyObject* obj, std::string_view param) { return noted(to_u64(obj), param); }
inline PyResult<double> f64_arg(PyObject* obj, std::string_view param) { return noted(to_f64(obj), param); }
inline PyResult<bool> bool_arg(PyObject* obj, std::string_view param) { return noted(to_bool(obj), param); }

// ---------------------------------------------------------------------------
// Instance access.

PyResult<Borrow> borrow(BorrowFlag& flag, BorrowKind kind);

// ---------------------------------------------------------------------------
// Process-wide objects created once on first use (type objects, exception
// classes, looked-up types). A thread that finds the creation running in
// another thread waits for it with the interpreter lock released.

class OnceCell {
public:
  // `create` returns a new reference, or null with the error set. The cell
  // keeps that reference for the life of the process; the result is borrowed.
  template <class Create>
  PyResult<PyObject*> get(Create&& create) {
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    if (creator_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      return fail(PyError::runtime_error("recursive initialisation of a module object"));
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      GilRelease released;
      lock.lock();
    }
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    creator_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    PyObject* created = create();
    creator_.store(std::thread::id(), std::memory_order_relaxed);
    if (!created) return fail_pending();
    value_.store(created, std::memory_order_release);
    return created;
  }

private:
  std::atomic<PyObject*> value_{nullptr};
  std::atomic<std::thread::id> creator_{};
  std::mutex mutex_;
};

// collections.abc.Sequence, for sequence parameters.
PyResult<PyObject*> sequence_abc();

}  // namespace corvane::python
