#pragma once
// The error of HTTP/1 proxying and CONNECT.

#include "core/io_error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::protocol::http {

enum class HttpErrorKind : std::uint8_t {
  Io,
  MalformedRequest,
  MalformedResponse,
  UnsupportedVersion,
  MissingHeader,
  InvalidHeaderValue,
  HeaderTooLarge,
  TooManyHeaders,
  TargetParseError,
  AuthRequired,
  AuthFailed,
  ConnectionRefused,
  GatewayTimeout,
  BadGateway,
  UnexpectedStatus,
  Upstream,
  InvalidContentLength,
  ConflictingContentLength,
  TransferEncodingWithContentLength,
  UnsupportedTransferEncoding,
  ChunkedNotFinal,
  InvalidCredentials,
  ExpectationFailed,
  UpgradeUnsupported,
  TooManyInformationalResponses,
};

struct HttpProtocolError {
  HttpErrorKind kind = HttpErrorKind::Io;
  std::string text;          // the text payload of the text variants
  std::uint16_t status = 0;  // UnexpectedStatus
  std::optional<core::IoError> io;

  static HttpProtocolError of(HttpErrorKind k) { return {k, {}, 0, {}}; }
  static HttpProtocolError with_text(HttpErrorKind k, std::string t) { return {k, std::move(t), 0, {}}; }
  static HttpProtocolError malformed_request(std::string t) {
    return with_text(HttpErrorKind::MalformedRequest, std::move(t));
  }
  static HttpProtocolError malformed_response(std::string t) {
    return with_text(HttpErrorKind::MalformedResponse, std::move(t));
  }
  static HttpProtocolError target(std::string t) { return with_text(HttpErrorKind::TargetParseError, std::move(t)); }
  static HttpProtocolError unexpected_status(std::uint16_t s) { return {HttpErrorKind::UnexpectedStatus, {}, s, {}}; }
  static HttpProtocolError from_io(core::IoError e) { return {HttpErrorKind::Io, {}, 0, std::move(e)}; }
};

// "IO error: {}", "malformed request: {}", ..., "too many informational responses".
std::string fmt_http_protocol_error(const HttpProtocolError& e);
// The variant name, then the payload in parentheses (texts quoted).
std::string debug_http_protocol_error(const HttpProtocolError& e);
inline std::string display(const HttpProtocolError& e) { return fmt_http_protocol_error(e); }

}  // namespace corvane::protocol::http
