#pragma once
// Setting up a ShadowsocksR compatibility connection on either side: the
// plugins' opening exchanges (http_simple, tls1.2_ticket_auth) on the raw
// stream in list order, then a PluginStream carrying the optional auth
// prefix and the Shadowsocks address header. Both ends must be configured
// alike; nothing on the wire negotiates the plugins.

#include "core/secret.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/ssr/stream.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol::ssr {

// An http_simple head, its blank line included, is at most this long.
inline constexpr std::size_t PLUGIN_HEAD_LIMIT = 16385;

inline constexpr std::string_view kHttpSimpleAnswer =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n";
inline constexpr std::size_t kTicketHelloLen = 37;
inline constexpr std::array<std::uint8_t, 6> kTicketAnswer{0x16, 0x03, 0x03, 0x00, 0x01, 0x02};

// The request the hop's http_simple sends for a target.
std::string http_simple_request(const core::TargetAddr& target);

// The client side over the previous hop's stream. Returns once the prefix
// and the address header have been written and flushed; no answer follows.
core::awaitable<SsResult<std::unique_ptr<PluginStream>>> connect_ssr_hop(core::BoxedStream previous,
                                                                         core::TargetAddr target,
                                                                         std::vector<std::string> plugin_names,
                                                                         std::optional<std::string> auth_prefix);

struct SsrAccepted {
  core::TargetAddr target;
  std::unique_ptr<PluginStream> stream;  // bytes after the header come first
};

// The listening side. The prefix is compared in constant time.
core::awaitable<SsResult<SsrAccepted>> accept_ssr(core::BoxedStream client, std::vector<std::string> plugin_names,
                                                  std::optional<core::SecretString> auth_prefix);

}  // namespace corvane::protocol::ssr
