#include "protocol/trojan/client.hpp"

#include "protocol/stream_util.hpp"
#include "tls/stream.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <mutex>

namespace corvane::protocol::trojan {

std::expected<std::shared_ptr<const tls::TlsClientConfig>, TrojanError> default_trojan_client_config() {
  static std::mutex mutex;
  // Never destroyed: a hop may still be built while the process exits.
  static auto& cell = *new std::shared_ptr<const tls::TlsClientConfig>();
  std::lock_guard lock(mutex);
  if (cell) return cell;
  auto built = tls::build_tls_client_config(tls::TlsClientSettings{});
  if (!built) {
    const auto& e = built.error();
    const char* what =
        e.kind == tls::TlsTransportErrorKind::RootStore ? "failed to load system roots" : "failed to build TLS config";
    return std::unexpected(TrojanError::tls(fmt::format("{}: {}", what, tls::fmt_tls_transport_error(e))));
  }
  cell = *built;
  return cell;
}

core::awaitable<std::expected<core::BoxedStream, TrojanError>> connect_trojan_hop(
    core::BoxedStream previous, std::optional<core::SecretString> password, std::string server_name,
    core::TargetAddr target, std::shared_ptr<const tls::TlsClientConfig> config) {
  if (!password) co_return std::unexpected(TrojanError::protocol("trojan requires credentials (password)"));
  if (!config) {
    auto fallback = default_trojan_client_config();
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    config = std::move(*fallback);
  }
  if (!tls::parse_server_name(server_name)) co_return std::unexpected(TrojanError::tls("invalid dns name"));

  auto session = co_await tls::connect_tls_client(std::move(config), std::move(server_name), std::move(previous));
  if (!session) co_return std::unexpected(TrojanError::tls(std::move(session.error().detail)));
  core::BoxedStream stream = std::move(*session);

  auto request = write_trojan_request(target, password->expose());
  if (!request) co_return std::unexpected(std::move(request.error()));
  // One buffer, written whole, so the request leaves in one record.
  auto sent = co_await write_all_flush(*stream, out_bytes(*request));
  OPENSSL_cleanse(request->data(), request->size());
  if (!sent) co_return std::unexpected(TrojanError::from_io(std::move(sent.error())));
  co_return stream;
}

}  // namespace corvane::protocol::trojan
