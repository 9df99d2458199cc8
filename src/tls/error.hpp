#pragma once
// Errors of the TLS settings builders, configuration builders and handshakes.

#include "core/chain.hpp"

#include <expected>
#include <memory>
#include <string>

namespace corvane::tls {

enum class TlsTransportErrorKind {
  Handshake,                 // "TLS handshake failed: {detail}"
  PemParse,                  // "PEM parsing error: {detail}"
  NoCertificates,            // "no certificates found in PEM data"
  NoPrivateKey,              // "no private key found in PEM data"
  PrivateKeyRequired,        // "private key is required but not provided"
  CertificateChainRequired,  // "certificate chain is required but not provided"
  RootStore,                 // "root certificate store error: {detail}"
  InvalidServerName,         // "invalid server name: {detail}"
  Io,                        // "I/O error: {detail}"
  Config,                    // the detail alone: configuration refusals with fixed texts
};

struct TlsTransportError {
  TlsTransportErrorKind kind = TlsTransportErrorKind::Io;
  std::string detail;

  static TlsTransportError of(TlsTransportErrorKind kind, std::string detail = {}) {
    return TlsTransportError{kind, std::move(detail)};
  }
};

std::string fmt_tls_transport_error(const TlsTransportError& e);

template <class T>
using TlsResult = std::expected<T, TlsTransportError>;

inline std::unexpected<TlsTransportError> tls_fail(TlsTransportErrorKind kind, std::string detail = {}) {
  return std::unexpected(TlsTransportError{kind, std::move(detail)});
}

// A TLS error carried out of a chain hop.
class TlsHopError final : public core::HopError {
public:
  explicit TlsHopError(TlsTransportError error) : error_(std::move(error)) {}
  std::string text() const override { return fmt_tls_transport_error(error_); }
  const TlsTransportError& error() const noexcept { return error_; }

private:
  TlsTransportError error_;
};

inline std::shared_ptr<const core::HopError> to_hop_error(TlsTransportError e) {
  return std::make_shared<const TlsHopError>(std::move(e));
}

}  // namespace corvane::tls
