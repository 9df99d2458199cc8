#include "tls/config.hpp"

#include "tls/openssl_util.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace corvane::tls {

using detail::SslCtxPtr;
using detail::take_openssl_error;

struct TlsClientConfig::Access {
  static std::shared_ptr<const TlsClientConfig> make(SslCtxPtr ctx, std::vector<std::string> alpn) {
    return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(ctx.release(), std::move(alpn)));
  }
};

struct TlsServerConfig::Access {
  static std::shared_ptr<TlsServerConfig> make(SslCtxPtr ctx, std::vector<std::string> alpn) {
    return std::shared_ptr<TlsServerConfig>(new TlsServerConfig(ctx.release(), std::move(alpn)));
  }
};

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }
TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

namespace {

// ALPN names travel with a one-byte length: 1 to 255 bytes each.
TlsResult<std::string> alpn_wire(const std::vector<std::string>& names) {
  std::string wire;
  for (const auto& n : names) {
    if (n.empty() || n.size() > 255) {
      return tls_fail(TlsTransportErrorKind::Config, "invalid ALPN protocol name: '" + n + "'");
    }
    wire.push_back(static_cast<char>(n.size()));
    wire += n;
  }
  return wire;
}

TlsResult<SslCtxPtr> new_context(const SSL_METHOD* method) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return tls_fail(TlsTransportErrorKind::Io, take_openssl_error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Renegotiation is refused: it has known attacks and no use here.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

TlsResult<void> add_roots(X509_STORE* store, const RootCertStore& roots) {
  for (const auto& cert : roots.certificates) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long code = ERR_peek_last_error();
      // The same anchor twice is harmless.
      if (ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return tls_fail(TlsTransportErrorKind::RootStore, take_openssl_error());
    }
  }
  return {};
}

// Installs the leaf, its chain and the key; the key must belong to the leaf.
TlsResult<void> use_identity(SSL_CTX* ctx, const std::vector<CertificateRef>& chain, EVP_PKEY* key,
                             std::string_view mismatch_text) {
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    return tls_fail(TlsTransportErrorKind::Config, "unusable certificate: " + take_openssl_error());
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return tls_fail(TlsTransportErrorKind::Config, "unusable chain certificate: " + take_openssl_error());
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return tls_fail(TlsTransportErrorKind::Config, std::string(mismatch_text));
  }
  return {};
}

// Picks the first of the server's protocols that the client offers. No
// common protocol ends the handshake with no_application_protocol.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  const auto* config = static_cast<const TlsServerConfig*>(arg);
  for (const auto& want : config->alpn()) {
    unsigned int i = 0;
    while (i < inlen) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

void init_openssl_without_exit_cleanup() noexcept {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);  // later first uses add the rest as before
}

void release_thread_openssl_state() noexcept { OPENSSL_thread_stop(); }

namespace {

std::atomic<bool> g_refusing_for_exit{false};

}  // namespace

void refuse_configs_for_exit() noexcept { g_refusing_for_exit.store(true); }

TlsResult<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(const TlsClientSettings& settings) {
  if (g_refusing_for_exit.load()) return tls_fail(TlsTransportErrorKind::Config, "the process is exiting");
  if (settings.insecure) {
    return tls_fail(TlsTransportErrorKind::Config, "insecure TLS requires the insecure-tls feature");
  }
  if (settings.client_cert_pem.has_value() != settings.client_key_pem.has_value()) {
    return tls_fail(TlsTransportErrorKind::Config, "mTLS client config requires both client certificate and key");
  }
  auto wire = alpn_wire(settings.alpn);
  if (!wire) return std::unexpected(wire.error());

  auto ctx = new_context(TLS_client_method());
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);

  if (settings.pem_roots) {
    auto added = add_roots(SSL_CTX_get_cert_store(ctx->get()), *settings.pem_roots);
    if (!added) return std::unexpected(added.error());
  } else if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) {
    return tls_fail(TlsTransportErrorKind::RootStore, take_openssl_error());
  }

  if (settings.client_cert_pem) {
    auto chain = parse_certificate_chain_pem(*settings.client_cert_pem);
    if (!chain) return std::unexpected(chain.error());
    auto key = parse_private_key_pem(settings.client_key_pem->expose());
    if (!key) return std::unexpected(key.error());
    auto used =
        use_identity(ctx->get(), *chain, key->get(), "client private key does not match the client certificate");
    if (!used) return std::unexpected(used.error());
  }

  if (!wire->empty() && SSL_CTX_set_alpn_protos(ctx->get(), reinterpret_cast<const unsigned char*>(wire->data()),
                                                static_cast<unsigned int>(wire->size())) != 0) {
    return tls_fail(TlsTransportErrorKind::Io, take_openssl_error());
  }
  return TlsClientConfig::Access::make(std::move(*ctx), settings.alpn);
}

TlsResult<std::shared_ptr<const TlsServerConfig>> build_tls_server_config(const TlsServerSettings& settings) {
  if (g_refusing_for_exit.load()) return tls_fail(TlsTransportErrorKind::Config, "the process is exiting");
  if (settings.certificate_chain.empty()) {
    return tls_fail(TlsTransportErrorKind::CertificateChainRequired);
  }
  if (!settings.private_key) return tls_fail(TlsTransportErrorKind::PrivateKeyRequired);
  if (settings.require_client_cert && !settings.client_ca_roots) {
    return tls_fail(TlsTransportErrorKind::RootStore,
                    "client certificates are required but no client CA roots are configured");
  }
  auto wire = alpn_wire(settings.alpn);
  if (!wire) return std::unexpected(wire.error());

  auto ctx = new_context(TLS_server_method());
  if (!ctx) return std::unexpected(ctx.error());
  auto used = use_identity(ctx->get(), settings.certificate_chain, settings.private_key.get(),
                           "private key does not match the certificate");
  if (!used) return std::unexpected(used.error());

  // Resumed sessions must belong to this configuration's client checks.
  static constexpr unsigned char kSessionContext[] = "corvane";
  SSL_CTX_set_session_id_context(ctx->get(), kSessionContext, sizeof(kSessionContext) - 1);

  if (settings.client_ca_roots) {
    auto added = add_roots(SSL_CTX_get_cert_store(ctx->get()), *settings.client_ca_roots);
    if (!added) return std::unexpected(added.error());
    for (const auto& cert : settings.client_ca_roots->certificates) {
      // Names the acceptable issuers in the certificate request.
      if (SSL_CTX_add_client_CA(ctx->get(), cert.get()) != 1) ERR_clear_error();
    }
    int mode = SSL_VERIFY_PEER;
    if (settings.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx->get(), mode, nullptr);
  } else {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  }

  SSL_CTX* raw = ctx->get();
  auto config = TlsServerConfig::Access::make(std::move(*ctx), settings.alpn);
  // The callback reads the list from the configuration, which every TLS
  // stream made from it keeps alive.
  if (!config->alpn().empty()) SSL_CTX_set_alpn_select_cb(raw, select_alpn, config.get());
  return std::shared_ptr<const TlsServerConfig>(std::move(config));
}

}  // namespace corvane::tls
