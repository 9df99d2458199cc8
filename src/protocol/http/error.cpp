#include "protocol/http/error.hpp"

#include <fmt/format.h>

namespace corvane::protocol::http {

namespace {

const char* variant_name(HttpErrorKind k) {
  switch (k) {
    case HttpErrorKind::Io: return "Io";
    case HttpErrorKind::MalformedRequest: return "MalformedRequest";
    case HttpErrorKind::MalformedResponse: return "MalformedResponse";
    case HttpErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case HttpErrorKind::MissingHeader: return "MissingHeader";
    case HttpErrorKind::InvalidHeaderValue: return "InvalidHeaderValue";
    case HttpErrorKind::HeaderTooLarge: return "HeaderTooLarge";
    case HttpErrorKind::TooManyHeaders: return "TooManyHeaders";
    case HttpErrorKind::TargetParseError: return "TargetParseError";
    case HttpErrorKind::AuthRequired: return "AuthRequired";
    case HttpErrorKind::AuthFailed: return "AuthFailed";
    case HttpErrorKind::ConnectionRefused: return "ConnectionRefused";
    case HttpErrorKind::GatewayTimeout: return "GatewayTimeout";
    case HttpErrorKind::BadGateway: return "BadGateway";
    case HttpErrorKind::UnexpectedStatus: return "UnexpectedStatus";
    case HttpErrorKind::Upstream: return "Upstream";
    case HttpErrorKind::InvalidContentLength: return "InvalidContentLength";
    case HttpErrorKind::ConflictingContentLength: return "ConflictingContentLength";
    case HttpErrorKind::TransferEncodingWithContentLength: return "TransferEncodingWithContentLength";
    case HttpErrorKind::UnsupportedTransferEncoding: return "UnsupportedTransferEncoding";
    case HttpErrorKind::ChunkedNotFinal: return "ChunkedNotFinal";
    case HttpErrorKind::InvalidCredentials: return "InvalidCredentials";
    case HttpErrorKind::ExpectationFailed: return "ExpectationFailed";
    case HttpErrorKind::UpgradeUnsupported: return "UpgradeUnsupported";
    case HttpErrorKind::TooManyInformationalResponses: return "TooManyInformationalResponses";
  }
  return "Io";
}

bool has_text_payload(HttpErrorKind k) {
  switch (k) {
    case HttpErrorKind::MalformedRequest:
    case HttpErrorKind::MalformedResponse:
    case HttpErrorKind::UnsupportedVersion:
    case HttpErrorKind::MissingHeader:
    case HttpErrorKind::InvalidHeaderValue:
    case HttpErrorKind::TargetParseError:
    case HttpErrorKind::Upstream:
    case HttpErrorKind::UnsupportedTransferEncoding: return true;
    default: return false;
  }
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string fmt_http_protocol_error(const HttpProtocolError& e) {
  using K = HttpErrorKind;
  switch (e.kind) {
    case K::Io: return fmt::format("IO error: {}", e.io ? e.io->message() : std::string());
    case K::MalformedRequest: return fmt::format("malformed request: {}", e.text);
    case K::MalformedResponse: return fmt::format("malformed response: {}", e.text);
    case K::UnsupportedVersion: return fmt::format("unsupported HTTP version: {}", e.text);
    case K::MissingHeader: return fmt::format("missing required header: {}", e.text);
    case K::InvalidHeaderValue: return fmt::format("invalid header value: {}", e.text);
    case K::HeaderTooLarge: return "header too large";
    case K::TooManyHeaders: return "too many header lines";
    case K::TargetParseError: return fmt::format("target address parse error: {}", e.text);
    case K::AuthRequired: return "authentication required (407 Proxy Authentication Required)";
    case K::AuthFailed: return "authentication failed (403 Forbidden)";
    case K::ConnectionRefused: return "connection refused by upstream";
    case K::GatewayTimeout: return "gateway timeout (504)";
    case K::BadGateway: return "bad gateway (502)";
    case K::UnexpectedStatus: return fmt::format("unexpected status code: {}", e.status);
    case K::Upstream: return fmt::format("upstream error: {}", e.text);
    case K::InvalidContentLength: return "invalid Content-Length header";
    case K::ConflictingContentLength: return "conflicting Content-Length values";
    case K::TransferEncodingWithContentLength: return "Transfer-Encoding with Content-Length is not allowed";
    case K::UnsupportedTransferEncoding: return fmt::format("unsupported transfer encoding: {}", e.text);
    case K::ChunkedNotFinal: return "chunked transfer encoding must be the final coding";
    case K::InvalidCredentials: return "invalid credentials: control characters not allowed";
    case K::ExpectationFailed: return "HTTP expectation is not supported";
    case K::UpgradeUnsupported: return "HTTP protocol upgrade is not supported";
    case K::TooManyInformationalResponses: return "too many informational responses";
  }
  return "IO error: ";
}

std::string debug_http_protocol_error(const HttpProtocolError& e) {
  const char* name = variant_name(e.kind);
  if (e.kind == HttpErrorKind::Io) {
    return fmt::format("Io({}, {})", e.io ? core::io_error_kind_name(e.io->kind()) : "Other",
                       quoted(e.io ? e.io->message() : std::string()));
  }
  if (e.kind == HttpErrorKind::UnexpectedStatus) return fmt::format("UnexpectedStatus({})", e.status);
  if (has_text_payload(e.kind)) return fmt::format("{}({})", name, quoted(e.text));
  return name;
}

}  // namespace corvane::protocol::http
