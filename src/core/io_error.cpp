#include "core/io_error.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include <cerrno>

namespace corvane::core {

IoError::IoError(IoErrorKind kind, std::shared_ptr<const IoErrorPayload> payload)
    : kind_(kind), message_(payload ? payload->text() : std::string()), payload_(std::move(payload)) {}

namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ECANCELED: return IoErrorKind::Cancelled;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return early_eof();
  if (ec == boost::asio::error::operation_aborted) {
    return IoError(IoErrorKind::Cancelled, "operation cancelled");
  }
  IoError e;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    e.kind_ = kind_of_errno(ec.value());
    e.os_code_ = ec.value();
    e.message_ = fmt::format("{} (os error {})", ec.message(), ec.value());
  } else {
    e.kind_ = IoErrorKind::Other;
    e.message_ = ec.message();
  }
  return e;
}

const char* io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Cancelled: return "Cancelled";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

}  // namespace corvane::core
