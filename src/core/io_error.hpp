#pragma once
// I/O error value shared by every stream, connector and listener.
//
// It carries a kind (what callers branch on), a display text, and
// optionally a typed payload (for example the "listener cancelled" marker)
// that callers recognise by type rather than by text.

#include <boost/system/error_code.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvane::core {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkUnreachable,
  HostUnreachable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Cancelled,
  Other,
};

// Typed payload carried inside an IoError; `text()` is its display text.
class IoErrorPayload {
public:
  virtual ~IoErrorPayload() = default;
  virtual std::string text() const = 0;
};

class IoError {
public:
  IoError() = default;
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  IoError(IoErrorKind kind, std::shared_ptr<const IoErrorPayload> payload);

  // Operating-system errors read "<system message> (os error <code>)".
  static IoError from_error_code(const boost::system::error_code& ec);
  static IoError early_eof() { return {IoErrorKind::UnexpectedEof, "early eof"}; }
  static IoError write_zero() { return {IoErrorKind::WriteZero, "failed to write whole buffer"}; }

  IoErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  int os_code() const noexcept { return os_code_; }
  const IoErrorPayload* payload() const noexcept { return payload_.get(); }
  template <class T>
  const T* payload_as() const noexcept {
    return dynamic_cast<const T*>(payload_.get());
  }
  // True for the error a cancelled asynchronous operation reports.
  bool is_cancelled() const noexcept { return kind_ == IoErrorKind::Cancelled; }

private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;
  int os_code_ = 0;
  std::shared_ptr<const IoErrorPayload> payload_;
};

const char* io_error_kind_name(IoErrorKind kind) noexcept;
// Display text: the message.
inline const std::string& fmt_io_error(const IoError& e) { return e.message(); }

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected<IoError>(IoError(kind, std::move(message)));
}
inline std::unexpected<IoError> io_fail(const boost::system::error_code& ec) {
  return std::unexpected<IoError>(IoError::from_error_code(ec));
}

}  // namespace corvane::core
