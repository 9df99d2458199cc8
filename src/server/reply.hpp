#pragma once
// What the client is told in its own protocol once its outbound attempt is
// decided: the success reply, or the failure reply of the failure class.

#include "core/stream.hpp"
#include "protocol/failure_class.hpp"
#include "server/dispatch.hpp"

#include <expected>
#include <string>

namespace corvane::server {

inline constexpr std::string_view kMismatchedReplyContext = "mismatched protocol and reply context";

// The error's display text.
using ReplyResult = std::expected<void, std::string>;

// HTTP: 403, 504 or 502 (not flushed); SOCKS4: status 91; SOCKS5: the REP
// of the class; every other protocol: the stream is shut down.
core::awaitable<ReplyResult> send_reply(RequestProtocol protocol, ReplyContext reply_context, core::ProxyStream& client,
                                        const FailureClass& failure);

// HTTP: "200 Connection Established"; SOCKS4 status 90; SOCKS5 REP 0; no
// reply for the protocols whose handshake already answered or has none.
core::awaitable<ReplyResult> send_success_reply(RequestProtocol protocol, ReplyContext reply_context,
                                                core::ProxyStream& client);

}  // namespace corvane::server
