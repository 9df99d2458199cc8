#include "tls/settings.hpp"

#include "tls/openssl_util.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>

namespace corvane::tls {

using detail::memory_bio;
using detail::take_openssl_error;

namespace {

// Never prompts: an encrypted key without a passphrase fails to parse.
int no_passphrase(char*, int, int, void*) { return 0; }

// True when the last failure of a PEM read was only the end of the input.
bool only_end_of_pem() {
  unsigned long code = ERR_peek_last_error();
  return code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

TlsResult<std::vector<CertificateRef>> read_certificates(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tls_fail(TlsTransportErrorKind::PemParse, "PEM data too large");
  }
  ERR_clear_error();
  auto bio = memory_bio(pem);
  if (!bio) return tls_fail(TlsTransportErrorKind::PemParse, take_openssl_error());
  std::vector<CertificateRef> out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
    if (!cert) break;
    out.emplace_back(cert, X509_free);
  }
  if (!only_end_of_pem()) return tls_fail(TlsTransportErrorKind::PemParse, take_openssl_error());
  ERR_clear_error();
  return out;
}

}  // namespace

std::string fmt_tls_transport_error(const TlsTransportError& e) {
  switch (e.kind) {
    case TlsTransportErrorKind::Handshake: return "TLS handshake failed: " + e.detail;
    case TlsTransportErrorKind::PemParse: return "PEM parsing error: " + e.detail;
    case TlsTransportErrorKind::NoCertificates: return "no certificates found in PEM data";
    case TlsTransportErrorKind::NoPrivateKey: return "no private key found in PEM data";
    case TlsTransportErrorKind::PrivateKeyRequired: return "private key is required but not provided";
    case TlsTransportErrorKind::CertificateChainRequired: return "certificate chain is required but not provided";
    case TlsTransportErrorKind::RootStore: return "root certificate store error: " + e.detail;
    case TlsTransportErrorKind::InvalidServerName: return "invalid server name: " + e.detail;
    case TlsTransportErrorKind::Io: return "I/O error: " + e.detail;
    case TlsTransportErrorKind::Config: return e.detail;
  }
  return e.detail;
}

TlsResult<RootCertStore> load_pem_root_store(std::string_view pem) {
  auto certs = read_certificates(pem);
  if (!certs) return std::unexpected(certs.error());
  if (certs->empty()) {
    return tls_fail(TlsTransportErrorKind::Config, "no certificates found in PEM root material");
  }
  return RootCertStore{std::move(*certs)};
}

TlsResult<std::vector<CertificateRef>> parse_certificate_chain_pem(std::string_view pem) {
  auto certs = read_certificates(pem);
  if (!certs) return std::unexpected(certs.error());
  if (certs->empty()) return tls_fail(TlsTransportErrorKind::NoCertificates);
  return certs;
}

TlsResult<PrivateKeyRef> parse_private_key_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tls_fail(TlsTransportErrorKind::PemParse, "PEM data too large");
  }
  ERR_clear_error();
  auto bio = memory_bio(pem);
  if (!bio) return tls_fail(TlsTransportErrorKind::PemParse, take_openssl_error());
  // Walks the PEM sections to the first key (PKCS#8, PKCS#1 RSA or SEC1 EC),
  // skipping certificates and anything else.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      if (only_end_of_pem()) {
        ERR_clear_error();
        return tls_fail(TlsTransportErrorKind::NoPrivateKey);
      }
      return tls_fail(TlsTransportErrorKind::PemParse, take_openssl_error());
    }
    struct Section {
      char* name;
      char* header;
      unsigned char* data;
      long len;
      ~Section() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(len));
      }
    } section{name, header, data, len};
    std::string_view kind(name);
    if (kind == "ENCRYPTED PRIVATE KEY" || ((kind == "RSA PRIVATE KEY" || kind == "EC PRIVATE KEY") &&
                                            std::string_view(header).find("ENCRYPTED") != std::string_view::npos)) {
      return tls_fail(TlsTransportErrorKind::PemParse, "encrypted private keys are not supported");
    }
    if (kind != "PRIVATE KEY" && kind != "RSA PRIVATE KEY" && kind != "EC PRIVATE KEY") continue;
    const unsigned char* p = data;
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, len);
    if (!key) return tls_fail(TlsTransportErrorKind::PemParse, take_openssl_error("invalid private key"));
    ERR_clear_error();
    return PrivateKeyRef(key, EVP_PKEY_free);
  }
}

TlsResult<TlsServerSettings> with_certificate_chain_pem(TlsServerSettings settings, std::string_view pem) {
  auto chain = parse_certificate_chain_pem(pem);
  if (!chain) return std::unexpected(chain.error());
  settings.certificate_chain = std::move(*chain);
  return settings;
}

TlsResult<TlsServerSettings> with_private_key_pem(TlsServerSettings settings, std::string_view pem) {
  auto key = parse_private_key_pem(pem);
  if (!key) return std::unexpected(key.error());
  settings.private_key = std::move(*key);
  return settings;
}

TlsResult<TlsServerSettings> with_client_ca_pem(TlsServerSettings settings, std::string_view pem) {
  auto roots = load_pem_root_store(pem);
  if (!roots) return std::unexpected(roots.error());
  settings.client_ca_roots = std::move(*roots);
  return settings;
}

TlsClientSettings with_client_identity(TlsClientSettings settings, std::string_view cert_pem,
                                       std::string_view key_pem) {
  settings.client_cert_pem = std::string(cert_pem);
  settings.client_key_pem = core::SecretString(std::string(key_pem));
  return settings;
}

}  // namespace corvane::tls
