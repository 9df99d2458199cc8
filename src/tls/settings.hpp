#pragma once
// TLS material: certificate chains, private keys, root stores, and the
// client and server settings built from them.
//
// Parsed certificates and keys are shared and never modified after parsing;
// OpenSSL wipes key material when the last reference goes.

#include "core/secret.hpp"
#include "tls/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace corvane::tls {

using CertificateRef = std::shared_ptr<x509_st>;
using PrivateKeyRef = std::shared_ptr<evp_pkey_st>;

// Trust anchors parsed from PEM.
struct RootCertStore {
  std::vector<CertificateRef> certificates;
};

// Every certificate of the PEM text; other PEM sections are skipped.
// "no certificates found in PEM root material" when there is none.
TlsResult<RootCertStore> load_pem_root_store(std::string_view pem);

// Every certificate of the PEM text, leaf first; "no certificates found in
// PEM data" when there is none.
TlsResult<std::vector<CertificateRef>> parse_certificate_chain_pem(std::string_view pem);
// The first private key of the PEM text; "no private key found in PEM data"
// when there is none. Encrypted keys are refused (no passphrase prompt).
TlsResult<PrivateKeyRef> parse_private_key_pem(std::string_view pem);

struct TlsServerSettings {
  std::vector<CertificateRef> certificate_chain;
  PrivateKeyRef private_key;
  std::optional<RootCertStore> client_ca_roots;  // verify client certificates
  bool require_client_cert = false;
  std::vector<std::string> alpn;  // in preference order
};

TlsResult<TlsServerSettings> with_certificate_chain_pem(TlsServerSettings settings, std::string_view pem);
TlsResult<TlsServerSettings> with_private_key_pem(TlsServerSettings settings, std::string_view pem);
TlsResult<TlsServerSettings> with_client_ca_pem(TlsServerSettings settings, std::string_view pem);

struct TlsClientSettings {
  // Trust anchors loaded from PEM; absent means the platform trust store.
  std::optional<RootCertStore> pem_roots;
  std::optional<std::string> client_cert_pem;
  std::optional<core::SecretString> client_key_pem;
  // The name the holder of these settings connects with; the built
  // configuration itself is name-free (the name is given per handshake).
  std::optional<std::string> server_name;
  bool insecure = false;
  std::vector<std::string> alpn;  // offered in this order
};

// Stores copies of both PEM texts.
TlsClientSettings with_client_identity(TlsClientSettings settings, std::string_view cert_pem, std::string_view key_pem);

}  // namespace corvane::tls
