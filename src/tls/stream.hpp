#pragma once
// TLS over any stream, as client or server.
//
// The TLS stream keeps the ProxyStream rules: one read and one write may be
// outstanding at the same time. shutdown() sends close_notify and then
// half-closes the stream below; reading stays possible until the peer ends
// its side. A peer that closes without close_notify makes the read fail
// (truncation is never mistaken for a clean end). raw_tcp_socket() is always
// nullptr: the bytes on the socket are records, not payload.

#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "tls/config.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::tls {

class TlsStream : public core::ProxyStream {
public:
  // The protocol chosen by ALPN, if any.
  virtual std::optional<std::string> alpn_protocol() const = 0;
  // Whether the peer presented a certificate (a client in mutual TLS).
  virtual bool peer_certificate_presented() const = 0;
};

// The ALPN protocol of `s` when it is a TLS stream.
std::optional<std::string> negotiated_alpn(const core::ProxyStream& s);

// A TLS server name: a DNS name (sent as SNI, checked against the DNS
// entries of the certificate) or an IP address (checked against its address
// entries, no SNI).
struct ServerName {
  std::variant<std::string, core::IpAddr> value;
  bool is_ip() const noexcept { return value.index() == 1; }
};

// A bare IPv4 or IPv6 literal (no brackets) or a DNS name; anything else is
// "invalid server name: {text}".
TlsResult<ServerName> parse_server_name(std::string_view text);

// Client handshake over `stream`, offering the configuration's ALPN list.
// Any failure of the set-up or handshake is kind Io with the TLS library's
// reason; the stream is released on failure. No time limit of its own.
core::awaitable<TlsResult<core::BoxedStream>> connect_tls_client(std::shared_ptr<const TlsClientConfig> config,
                                                                 std::string server_name, core::BoxedStream stream);

// Server handshake over an accepted stream; the stream is consumed either
// way. Safe to abandon midway (through asio cancellation).
core::awaitable<TlsResult<core::BoxedStream>> accept_tls(core::BoxedStream stream,
                                                         std::shared_ptr<const TlsServerConfig> config);

}  // namespace corvane::tls
