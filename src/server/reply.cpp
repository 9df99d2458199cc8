#include "server/reply.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "protocol/http/h2_session.hpp"
#include "protocol/http/inbound.hpp"
#include "protocol/socks/socks4.hpp"
#include "protocol/socks/socks5.hpp"

namespace corvane::server {

namespace {

const core::tcp::endpoint kUnspecifiedV4{core::asio::ip::address_v4::any(), 0};

}  // namespace

core::awaitable<ReplyResult> send_reply(RequestProtocol protocol, ReplyContext reply_context, core::ProxyStream& client,
                                        const FailureClass& failure) {
  if (reply_context_for(protocol) != reply_context) co_return std::unexpected(std::string(kMismatchedReplyContext));
  switch (protocol) {
    case RequestProtocol::Http: {
      auto w = co_await protocol::http::send_http_failure_reply(client, failure);
      if (!w) co_return std::unexpected(w.error().message());
      co_return ReplyResult{};
    }
    case RequestProtocol::Socks4: {
      auto w = co_await protocol::socks::write_socks4_reply(client, 91, kUnspecifiedV4);
      if (!w) co_return std::unexpected(display(w.error()));
      co_return ReplyResult{};
    }
    case RequestProtocol::Socks5: {
      const auto bound = protocol::socks::socks5_unspecified_bound();
      auto w = co_await protocol::socks::write_socks5_reply(client, protocol::socks::socks5_reply_code(failure), bound);
      if (!w) co_return std::unexpected(display(w.error()));
      co_return ReplyResult{};
    }
    case RequestProtocol::H2: {
      // The HTTP/2 stream has had no answer yet: it gets the status of the class.
      int status = 502;
      if (failure.kind == protocol::FailureKind::Timeout) status = 504;
      if (failure.kind == protocol::FailureKind::PolicyDenied) status = 403;
      if (protocol::http::h2_respond(client, status, false)) co_return ReplyResult{};
      (void)co_await client.shutdown();
      co_return ReplyResult{};
    }
    default: (void)co_await client.shutdown(); co_return ReplyResult{};
  }
}

core::awaitable<ReplyResult> send_success_reply(RequestProtocol protocol, ReplyContext reply_context,
                                                core::ProxyStream& client) {
  if (reply_context_for(protocol) != reply_context) co_return std::unexpected(std::string(kMismatchedReplyContext));
  switch (protocol) {
    case RequestProtocol::Http: {
      auto w = co_await core::write_all(client, core::as_bytes(protocol::http::kConnectionEstablished));
      if (!w) co_return std::unexpected(w.error().message());
      co_return ReplyResult{};
    }
    case RequestProtocol::Socks4: {
      auto w = co_await protocol::socks::write_socks4_reply(client, 90, kUnspecifiedV4);
      if (!w) co_return std::unexpected(display(w.error()));
      co_return ReplyResult{};
    }
    case RequestProtocol::Socks5: {
      const auto bound = protocol::socks::socks5_unspecified_bound();
      auto w = co_await protocol::socks::write_socks5_reply(client, 0, bound);
      if (!w) co_return std::unexpected(display(w.error()));
      co_return ReplyResult{};
    }
    case RequestProtocol::H2: {
      // 200 only now that the outbound connection is open.
      auto sent = protocol::http::h2_respond(client, 200, true);
      if (sent && !*sent) co_return std::unexpected(std::string("H2 send 200 response failed"));
      co_return ReplyResult{};
    }
    default: co_return ReplyResult{};
  }
}

}  // namespace corvane::server
