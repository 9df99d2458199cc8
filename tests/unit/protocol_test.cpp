/*
 * Pins the texts of the protocol vocabulary: words parsed into kinds, kinds and listener protocols
 * turned into names, and reject reasons into messages. The tests call free functions on fixed
 * values and share no state, so their order does not matter.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>

using namespace corvane::core;

TEST(ProtocolVocabulary, WordsMapToKinds) {
  struct Case {
    const char* word;
    std::optional<ProtocolKind> kind;
  };
  // Several words may give one kind, as ws and wss both give WebSocket. The nullopt rows fix that
  // matching is case-sensitive and that an unlisted scheme such as https is refused.
  const Case cases[] = {
      {"http", ProtocolKind::Http},
      {"httponly", ProtocolKind::HttpOnly},
      {"socks4", ProtocolKind::Socks4},
      {"socks4a", ProtocolKind::Socks4},
      {"socks5", ProtocolKind::Socks5},
      {"ss", ProtocolKind::Shadowsocks},
      {"shadowsocks", ProtocolKind::Shadowsocks},
      {"ssr", ProtocolKind::ShadowsocksR},
      {"trojan", ProtocolKind::Trojan},
      {"h2", ProtocolKind::Http2},
      {"h3", ProtocolKind::Http3},
      {"quic", ProtocolKind::Quic},
      {"ws", ProtocolKind::WebSocket},
      {"wss", ProtocolKind::WebSocket},
      {"raw", ProtocolKind::Raw},
      {"tunnel", ProtocolKind::Raw},
      {"ssh", ProtocolKind::Ssh},
      {"unix", ProtocolKind::Unix},
      {"HTTP", std::nullopt},
      {"https", std::nullopt},
      {"tls", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_from_word(c.word), c.kind) << c.word;
  }
}

TEST(ProtocolVocabulary, NamesFollowVariantOrder) {
  // The index is the enumerator's value: 2 is cast to ProtocolKind and must yield "Socks4". A new
  // kind needs its name at the same position, or the loop runs out of step with this array.
  const char* variants[] = {"Http",  "HttpOnly", "Socks4", "Socks5",    "Shadowsocks", "ShadowsocksR", "Trojan",
                            "Http2", "Http3",    "Quic",   "WebSocket", "Raw",         "Ssh",          "Unix"};
  for (std::size_t i = 0; i < kProtocolKindCount; ++i) {
    EXPECT_EQ(protocol_kind_name(static_cast<ProtocolKind>(i)), variants[i]);
  }
  const char* listeners[] = {"http", "socks4", "socks5",    "shadowsocks", "ssr",  "trojan", "h2",
                             "h3",   "quic",   "websocket", "raw",         "echo", "reverse"};
  for (std::size_t i = 0; i < kListenerProtocolCount; ++i) {
    EXPECT_EQ(fmt_listener_protocol(static_cast<ListenerProtocol>(i)), listeners[i]);
  }
}

TEST(ProtocolVocabulary, StripAndJoin) {
  std::vector<ProtocolKind> p{ProtocolKind::Http3, ProtocolKind::Http, ProtocolKind::Quic, ProtocolKind::Socks5};
  // Http3 and Quic both drop out while the others keep their order, so four kinds leave two.
  auto stripped = strip_quic_protocols(p);
  EXPECT_EQ(join_protocol_names(stripped), "Http+Socks5");
  EXPECT_EQ(join_protocol_names(std::vector<ProtocolKind>{}), "");
}

TEST(ProtocolVocabulary, RejectReasonTexts) {
  EXPECT_EQ(fmt_reject_reason(RejectReason::Blocked), "target address blocked");
  EXPECT_EQ(fmt_reject_reason(RejectReason::AuthRequired), "authentication required");
  EXPECT_EQ(reject_reason_debug(RejectReason::Blocked), "Blocked");
}
