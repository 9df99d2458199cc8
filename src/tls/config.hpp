#pragma once
// Built TLS configurations: immutable, shared by reference counting, used by
// any number of handshakes at once from any thread.

#include "tls/settings.hpp"

#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace corvane::tls {

class TlsClientConfig {
public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // The OpenSSL context; handshakes only create connections from it.
  ssl_ctx_st* native() const noexcept { return ctx_; }
  // The ALPN protocol names offered, in order.
  const std::vector<std::string>& alpn() const noexcept { return alpn_; }

  struct Access;

private:
  friend struct Access;
  TlsClientConfig(ssl_ctx_st* ctx, std::vector<std::string> alpn) : ctx_(ctx), alpn_(std::move(alpn)) {}
  ssl_ctx_st* ctx_;
  std::vector<std::string> alpn_;
};

class TlsServerConfig {
public:
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  ssl_ctx_st* native() const noexcept { return ctx_; }
  // The ALPN protocol names accepted, in the server's order of preference.
  const std::vector<std::string>& alpn() const noexcept { return alpn_; }

  struct Access;

private:
  friend struct Access;
  TlsServerConfig(ssl_ctx_st* ctx, std::vector<std::string> alpn) : ctx_(ctx), alpn_(std::move(alpn)) {}
  ssl_ctx_st* ctx_;
  std::vector<std::string> alpn_;
};

// TLS 1.2 and 1.3, peer verified against the PEM roots or the platform trust
// store, optional client identity, ALPN offered as given. The insecure flag
// is refused: "insecure TLS requires the insecure-tls feature".
TlsResult<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(const TlsClientSettings& settings);

// TLS 1.2 and 1.3 with the certificate chain and key; client certificates
// verified against the client-CA roots when given (and demanded when
// required); ALPN chosen by the server's order of preference.
TlsResult<std::shared_ptr<const TlsServerConfig>> build_tls_server_config(const TlsServerSettings& settings);

// Initialises OpenSSL without its clean-up at process exit, for a host
// process that exits while threads of ours may still be inside OpenSSL (an
// interpreter ends with its daemon threads running): the exit handler would
// free what those threads use. The process's end returns the memory anyway.
// Effective only when it comes before any other first use of OpenSSL in the
// process.
void init_openssl_without_exit_cleanup() noexcept;

// Frees what OpenSSL keeps for the calling thread, which would otherwise be
// freed as the thread ends: a thread that the process's exit waits for
// leaves nothing of OpenSSL's to free once the waiting is over.
void release_thread_openssl_state() noexcept;

// For the process's exit: every configuration built from now on fails ("the
// process is exiting") without loading anything, the trust store above all,
// so that a service start still under way leaves the engine soon.
void refuse_configs_for_exit() noexcept;

}  // namespace corvane::tls
