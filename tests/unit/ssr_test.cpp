// The ShadowsocksR compatibility mode: plugin names, the three framings
// byte for byte, the plugin stream, and both sides' set-up over loopback
// sockets, each side against a hand-written peer and against each other.

#include "server/ssr.hpp"
#include "proto_test_support.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/ssr/handshake.hpp"
#include "protocol/ssr/plugins.hpp"
#include "protocol/ssr/stream.hpp"
#include "server/hop_registry.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

namespace ssr = corvane::protocol::ssr;
namespace ss = corvane::protocol::shadowsocks;
using corvane::core::IoErrorKind;
using corvane::core::TargetAddr;
using corvane::core::TargetHost;
using ptest::B;
using ptest::run;
using ssr::SsrPlugin;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
corvane::core::ConstByteSpan as_span(const Bytes& b) {
  return {reinterpret_cast<const std::byte*>(b.data()), b.size()};
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TargetAddr v4(const char* a, std::uint16_t port) { return TargetAddr::from_ip(boost::asio::ip::make_address(a), port); }
TargetAddr domain(std::string name, std::uint16_t port) { return TargetAddr{TargetHost{std::move(name)}, port}; }

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// Feeds `wire` in pieces of `piece` bytes; the decoded bytes or the error text.
std::string decode_all(std::span<const SsrPlugin> plugins, const Bytes& wire, std::size_t piece = 1u << 20) {
  ssr::PluginDecoder d(plugins);
  Bytes out;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    auto r = d.feed(std::span(wire).subspan(at, std::min(piece, wire.size() - at)), out);
    if (!r) return "error: " + ss::fmt_shadowsocks_error(r.error());
  }
  for (;;) {
    auto r = d.feed({}, out);
    if (!r) return "error: " + ss::fmt_shadowsocks_error(r.error());
    if (!*r) break;
  }
  if (d.holds_bytes()) return "unfinished: " + str(out);
  return str(out);
}

// A verify_simple frame built by hand: length, pad byte, padding, payload, checksum.
Bytes simple_frame(std::string_view payload, std::size_t pad, int pad_byte = -1) {
  Bytes f;
  const std::size_t len = payload.size() + pad + 7;
  f.push_back(static_cast<std::uint8_t>(len >> 8));
  f.push_back(static_cast<std::uint8_t>(len));
  f.push_back(static_cast<std::uint8_t>(pad_byte < 0 ? pad + 1 : pad_byte));
  f.insert(f.end(), pad, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint32_t sum = ssr::verify_simple_checksum(f);
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  return f;
}

// A verify_deflate frame of `plain` compressed at `level`.
Bytes deflate_frame(const Bytes& plain, int level = 9) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, plain.data(), static_cast<uLong>(plain.size()), level), Z_OK);
  z.resize(n);
  z[0] = static_cast<std::uint8_t>(n >> 8);
  z[1] = static_cast<std::uint8_t>(n);
  return z;
}

Bytes inflate_zlib(const Bytes& frame) {
  Bytes z = frame;
  z[0] = 0x78;
  z[1] = 0x9C;
  Bytes out(1 << 20);
  uLongf n = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
  out.resize(n);
  return out;
}

// ---- plugin names ----

TEST(SsrPlugins, NamesParseExactlyAndListsStopAtTheFirstUnknown) {
  const std::vector<std::pair<std::string, SsrPlugin>> known{
      {"plain", SsrPlugin::Plain},
      {"origin", SsrPlugin::Origin},
      {"http_simple", SsrPlugin::HttpSimple},
      {"tls1.2_ticket_auth", SsrPlugin::Tls12TicketAuth},
      {"verify_simple", SsrPlugin::VerifySimple},
      {"verify_deflate", SsrPlugin::VerifyDeflate},
  };
  for (const auto& [name, want] : known) {
    auto p = ssr::parse_ssr_plugin(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(*p, want);
    EXPECT_EQ(ssr::ssr_plugin_name(*p), name);
  }
  for (std::string bad : {"TLS1.2_ticket_auth", "Plain", "verify_simple ", ""}) {
    auto p = ssr::parse_ssr_plugin(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(ss::fmt_shadowsocks_error(p.error()),
              "unknown kestal plugin '" + bad +
                  "'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, verify_simple, verify_deflate");
  }
  const std::vector<std::string> list{"verify_simple", "nope", "also-bad"};
  auto l = ssr::parse_ssr_plugin_list(list);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().text.find("'nope'"), std::string::npos);
  const std::vector<std::string> twice{"http_simple", "verify_simple", "http_simple"};
  auto t = ssr::parse_ssr_plugin_list(twice);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector{SsrPlugin::HttpSimple, SsrPlugin::VerifySimple, SsrPlugin::HttpSimple}));
}

// ---- framings, sending ----

TEST(SsrFraming, TicketAuthSplitsIntoRecordsOf16KiB) {
  const std::vector plugins{SsrPlugin::Tls12TicketAuth};
  const Bytes in = pattern(20000);
  auto wire = ssr::encode_plugin_frames(plugins, in);
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), 20010u);
  EXPECT_EQ(str(std::span(*wire).first(5)), B({0x17, 0x03, 0x03, 0x40, 0x00}));
  EXPECT_EQ(str(std::span(*wire).subspan(5 + 16384, 5)), B({0x17, 0x03, 0x03, 0x0E, 0x20}));
  EXPECT_EQ(decode_all(plugins, *wire, 1000), str(in));
  // Nothing in, nothing out: never an empty record.
  EXPECT_TRUE(ssr::encode_plugin_frames(plugins, {})->empty());
}

TEST(SsrFraming, VerifySimpleFramesCarryPaddingAndTheInvertedCrc) {
  // The register without its final inversion: the complement of CRC-32.
  const Bytes check = bytes("123456789");
  EXPECT_EQ(ssr::verify_simple_checksum(check), ~0xCBF43926u);

  const std::vector plugins{SsrPlugin::VerifySimple};
  const Bytes in = pattern(8101);
  auto wire = ssr::encode_plugin_frames(plugins, in);
  ASSERT_TRUE(wire);
  const std::size_t l1 = be16(*wire, 0);
  const std::size_t pad1 = (*wire)[2] - 1;
  ASSERT_LE(pad1, 15u);
  EXPECT_EQ(l1, 8100 + pad1 + 7);
  for (std::size_t i = 0; i < pad1; ++i) EXPECT_EQ((*wire)[3 + i], 0) << i;
  EXPECT_EQ(str(std::span(*wire).subspan(3 + pad1, 8100)), str(std::span(in).first(8100)));
  const std::uint32_t sum = ssr::verify_simple_checksum(std::span(*wire).first(l1 - 4));
  EXPECT_EQ(str(std::span(*wire).subspan(l1 - 4, 4)),
            B({int(sum & 0xff), int(sum >> 8 & 0xff), int(sum >> 16 & 0xff), int(sum >> 24)}));
  const std::size_t l2 = be16(*wire, l1);
  const std::size_t pad2 = (*wire)[l1 + 2] - 1;
  EXPECT_EQ(l2, 1 + pad2 + 7);
  EXPECT_EQ(wire->size(), l1 + l2);
  EXPECT_EQ(decode_all(plugins, *wire, 3), str(in));
}

TEST(SsrFraming, VerifyDeflateFramesAreZlibStreamsWithoutTheirHeader) {
  const std::vector plugins{SsrPlugin::VerifyDeflate};
  Bytes in = pattern(40000);
  auto wire = ssr::encode_plugin_frames(plugins, in);
  ASSERT_TRUE(wire);
  const std::size_t k1 = be16(*wire, 0);
  ASSERT_LT(k1, wire->size());
  // Two pieces (32,700 and 7,300 bytes), each a whole zlib stream.
  const Bytes first(wire->begin(), wire->begin() + static_cast<std::ptrdiff_t>(k1));
  const Bytes second(wire->begin() + static_cast<std::ptrdiff_t>(k1), wire->end());
  EXPECT_EQ(be16(second, 0), second.size());
  EXPECT_EQ(inflate_zlib(first), Bytes(in.begin(), in.begin() + 32700));
  EXPECT_EQ(inflate_zlib(second), Bytes(in.begin() + 32700, in.end()));
  EXPECT_EQ(decode_all(plugins, *wire, 777), str(in));
}

TEST(SsrFraming, TheFirstListedFramingIsInnermost) {
  const std::vector plugins{SsrPlugin::Plain, SsrPlugin::Tls12TicketAuth, SsrPlugin::HttpSimple,
                            SsrPlugin::VerifyDeflate};
  const Bytes in = bytes("hello through two framings");
  auto wire = ssr::encode_plugin_frames(plugins, in);
  ASSERT_TRUE(wire);
  // Outermost is verify_deflate; inside it one TLS-like record.
  const Bytes inner = inflate_zlib(*wire);
  EXPECT_EQ(str(inner), B({0x17, 0x03, 0x03, 0x00, int(in.size())}) + str(in));
  EXPECT_EQ(decode_all(plugins, *wire, 1), str(in));
  // Listed the other way round the receiver must unframe the other way too.
  const std::vector reversed{SsrPlugin::VerifyDeflate, SsrPlugin::Tls12TicketAuth};
  EXPECT_NE(decode_all(reversed, *wire), str(in));
}

TEST(SsrFraming, ListsWithoutFramingPassBytesUnchanged) {
  const std::vector plugins{SsrPlugin::Plain, SsrPlugin::Origin, SsrPlugin::HttpSimple};
  const Bytes in = pattern(5000);
  EXPECT_EQ(*ssr::encode_plugin_frames(plugins, in), in);
  EXPECT_EQ(decode_all(plugins, in, 100), str(in));
}

// ---- framings, receiving: refusals ----

struct DecodeCase {
  const char* name;
  std::vector<SsrPlugin> plugins;
  Bytes wire;
  std::string want;  // decoded text, or "error: " and the display text
};

TEST(SsrFraming, ReceivedFramesAreCheckedAsTheyArrive) {
  const std::vector tls{SsrPlugin::Tls12TicketAuth};
  const std::vector simple{SsrPlugin::VerifySimple};
  const std::vector deflate{SsrPlugin::VerifyDeflate};
  Bytes altered = simple_frame("payload", 3);
  altered.back() ^= 0x01;
  Bytes big_record = bytes(B({0x17, 0x03, 0x03, 0x40, 0x01}));
  Bytes big_record_whole = big_record;
  big_record_whole.resize(5 + 0x4001, 'x');
  Bytes bad_zlib = bytes(B({0x00, 0x06, 0xff, 0xff, 0xff, 0xff}));
  Bytes cut_zlib = deflate_frame(pattern(1000));
  cut_zlib.resize(cut_zlib.size() - 6);  // Adler-32 and the end of the data gone
  cut_zlib[0] = static_cast<std::uint8_t>(cut_zlib.size() >> 8);
  cut_zlib[1] = static_cast<std::uint8_t>(cut_zlib.size());

  const std::vector<DecodeCase> cases{
      {"handshake record dropped", tls,
       bytes(B({0x16, 0x03, 0x01, 0x00, 0x02, 0x01, 0x02, 0x17, 0x00, 0x00, 0x00, 0x02}) + "ok"), "ok"},
      {"record over 16 KiB waits for its announced length", tls, big_record, "unfinished: "},
      {"record over 16 KiB refused once whole", tls, big_record_whole, "error: frame too large"},
      {"length 6 refused from its two bytes", simple, bytes(B({0x00, 0x06})),
       "error: invalid verify_simple frame length"},
      {"length 32,765 refused from its two bytes", simple, bytes(B({0x7f, 0xfd})),
       "error: invalid verify_simple frame length"},
      {"length 32,764 waits", simple, bytes(B({0x7f, 0xfc})), "unfinished: "},
      {"checksum altered", simple, altered, "error: decryption failed: verify_simple CRC mismatch"},
      {"pad byte 0", simple, simple_frame("x", 0, 0), "error: invalid verify_simple padding"},
      {"pad byte past the checksum", simple, simple_frame("xy", 0, 4), "error: invalid verify_simple padding"},
      {"pad up to the checksum leaves nothing", simple, simple_frame("", 0), ""},
      {"padding bytes are not checked", simple,
       [] {
         Bytes f = simple_frame("data", 2);
         f[3] = 0xAA;
         const std::uint32_t sum = ssr::verify_simple_checksum(std::span(f).first(f.size() - 4));
         for (int i = 0; i < 4; ++i) f[f.size() - 4 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
         return f;
       }(),
       "data"},
      {"deflate length 2", deflate, bytes(B({0x00, 0x02})), "error: invalid verify_deflate frame length"},
      {"deflate garbage", deflate, bad_zlib, "error: IO error: corrupt deflate stream: invalid block type"},
      {"deflate stream cut short", deflate, cut_zlib, "error: IO error: deflate stream ended early"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_all(c.plugins, c.wire), c.want) << c.name;
    // In pieces the result is the same.
    EXPECT_EQ(decode_all(c.plugins, c.wire, 1), c.want) << c.name << " (bytewise)";
  }
}

TEST(SsrFraming, InflatedFramesStopAt256KiB) {
  const std::vector deflate{SsrPlugin::VerifyDeflate};
  const Bytes exact(ssr::kVerifyDeflateMaxInflated, 'z');
  EXPECT_EQ(decode_all(deflate, deflate_frame(exact)), str(exact));
  const Bytes over(ssr::kVerifyDeflateMaxInflated + 1, 'z');
  EXPECT_EQ(decode_all(deflate, deflate_frame(over)), "error: verify_deflate frame exceeds maximum decompressed size");
  // An empty stream is a frame without payload.
  EXPECT_EQ(decode_all(deflate, deflate_frame({})), "");
}

// Compressed frames of compressed frames: one small read would otherwise
// inflate to gigabytes. Each pass holds back once a layer is full, and the
// bytes still all arrive over the following passes.
TEST(SsrFraming, NestedCompressionIsDecodedInBoundedPasses) {
  const std::vector plugins{SsrPlugin::VerifyDeflate, SsrPlugin::VerifyDeflate};
  const Bytes bomb_piece = deflate_frame(Bytes(ssr::kVerifyDeflateMaxInflated, 0));
  Bytes inner;
  while (inner.size() + bomb_piece.size() <= 30000) inner.insert(inner.end(), bomb_piece.begin(), bomb_piece.end());
  const std::size_t inner_frames = inner.size() / bomb_piece.size();
  const Bytes outer = deflate_frame(inner);
  ASSERT_LT(outer.size(), 8192u);

  ssr::PluginDecoder d(plugins);
  std::size_t total = 0;
  std::size_t largest = 0;
  Bytes out;
  auto r = d.feed(outer, out);
  for (int pass = 0; r && (*r || !out.empty()); ++pass) {
    ASSERT_LT(pass, 10000);
    largest = std::max(largest, out.size());
    total += out.size();
    out.clear();
    r = d.feed({}, out);
  }
  ASSERT_TRUE(r);
  EXPECT_FALSE(d.holds_bytes());
  EXPECT_EQ(total, inner_frames * ssr::kVerifyDeflateMaxInflated);
  EXPECT_LE(largest, 1024u * 1024u);
}

// ---- the plugin stream ----

// An inner stream that takes at most `most` bytes per write.
class TrickleStream final : public corvane::core::ProxyStream {
public:
  TrickleStream(corvane::core::BoxedStream inner, std::size_t most) : inner_(std::move(inner)), most_(most) {}
  boost::asio::awaitable<corvane::core::IoResult<std::size_t>> read_some(corvane::core::ByteSpan b) override {
    co_return co_await inner_->read_some(b);
  }
  boost::asio::awaitable<corvane::core::IoResult<std::size_t>> write_some(corvane::core::ConstByteSpan b) override {
    ++writes;
    co_return co_await inner_->write_some(b.first(std::min(b.size(), most_)));
  }
  boost::asio::awaitable<corvane::core::IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  boost::asio::awaitable<corvane::core::IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  int writes = 0;

private:
  corvane::core::BoxedStream inner_;
  std::size_t most_;
};

TEST(SsrPluginStream, APartlyTakenWriteStillReturnsItsWholeLength) {
  auto pair = ptest::loopback_pair();
  auto trickle = std::make_unique<TrickleStream>(std::move(pair.stream), 3);
  auto* t = trickle.get();
  auto s = ssr::new_plugin_codec_chain(std::move(trickle), {SsrPlugin::Tls12TicketAuth});
  const std::string payload = "abcdefghij";
  auto n = run(s->write_some(corvane::core::as_bytes(payload)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, payload.size());
  EXPECT_GE(t->writes, 5);
  ASSERT_TRUE(run(s->shutdown()));
  EXPECT_EQ(ptest::read_all(pair.peer), B({0x17, 0x03, 0x03, 0x00, 0x0a}) + payload);
}

TEST(SsrPluginStream, ReadsWaitForWholeFramesAndHandOutAtMost8KiB) {
  auto pair = ptest::loopback_pair();
  auto s = ssr::new_plugin_codec_chain(std::move(pair.stream), {SsrPlugin::VerifySimple});
  const Bytes frame = simple_frame("split frame", 5);
  const Bytes big = *ssr::encode_plugin_frames(std::vector{SsrPlugin::VerifySimple}, pattern(20000));
  std::thread peer([&] {
    ptest::send(pair.peer, str(frame).substr(0, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ptest::send(pair.peer, str(frame).substr(4) + str(big));
    ptest::send_eof(pair.peer);
  });
  std::string data;
  auto sizes = run([&]() -> boost::asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      out.push_back(*n);
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }());
  peer.join();
  EXPECT_EQ(data, "split frame" + str(pattern(20000)));
  for (auto n : sizes) EXPECT_LE(n, 8192u);
  EXPECT_GE(sizes.size(), 3u);
}

TEST(SsrPluginStream, EndInsideAFrameIsTruncationAndBadFramesStayFailed) {
  {
    auto pair = ptest::loopback_pair();
    auto s = ssr::new_plugin_codec_chain(std::move(pair.stream), {SsrPlugin::VerifySimple});
    ptest::send(pair.peer, B({0x00, 0x10, 0x01}));
    ptest::send_eof(pair.peer);
    std::vector<std::byte> buf(64);
    auto r = run(s->read_some(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "truncated plugin frame");
  }
  {
    auto pair = ptest::loopback_pair();
    auto s = ssr::new_plugin_codec_chain(std::move(pair.stream), {SsrPlugin::VerifySimple});
    Bytes bad = simple_frame("x", 1);
    bad[4] ^= 0xff;
    ptest::send(pair.peer, str(bad) + str(simple_frame("good", 1)));
    std::vector<std::byte> buf(64);
    for (int i = 0; i < 2; ++i) {
      auto r = run(s->read_some(buf));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message(), "decryption failed: verify_simple CRC mismatch");
    }
  }
  {
    // At a frame boundary the end is a clean end of stream.
    auto pair = ptest::loopback_pair();
    auto s = ssr::new_plugin_codec_chain(std::move(pair.stream), {SsrPlugin::VerifySimple});
    ptest::send(pair.peer, str(simple_frame("end", 0)));
    ptest::send_eof(pair.peer);
    EXPECT_EQ(run(ptest::read_n(*s, 100)), "end");
  }
}

// ---- the hop's set-up against a hand-written server ----

struct HopRun {
  std::string sent;   // what the server received, up to the hop's close
  std::string error;  // the hop's error text; empty on success
};

// Runs the hop against a server that first writes `answer`, then reads
// everything until the hop's side closes.
HopRun run_hop(std::vector<std::string> plugins, std::optional<std::string> prefix, TargetAddr target,
               std::string answer) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, answer);
  auto r = run(ssr::connect_ssr_hop(std::move(pair.stream), std::move(target), std::move(plugins), std::move(prefix)));
  HopRun out;
  if (!r) out.error = ss::fmt_shadowsocks_error(r.error());
  r = {};  // closes the connection
  out.sent = ptest::read_all(pair.peer);
  return out;
}

TEST(SsrHop, BareHeaderAndPrefixGoUnframedWithoutPlugins) {
  auto bare = run_hop({}, std::nullopt, v4("192.0.2.1", 80), "");
  EXPECT_EQ(bare.error, "");
  EXPECT_EQ(bare.sent, B({0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x50}));
  auto prefixed = run_hop({"plain", "origin"}, "abc", v4("192.0.2.1", 80), "");
  EXPECT_EQ(prefixed.error, "");
  EXPECT_EQ(prefixed.sent, "abc" + B({0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x50}));
}

TEST(SsrHop, OpeningExchangesRunInListOrderBeforeTheFramedHeader) {
  const std::string ticket_hello = B({0x16, 0x03, 0x01, 0x00, 0x20, 0x01, 0x00, 0x1C}) + std::string(29, '\0');
  const std::string request =
      "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl\r\nAccept-Encoding: gzip, deflate\r\n"
      "Connection: keep-alive\r\n\r\n";
  // The server's answers, in the order the hop reads them; a 404 is as
  // good as any header block.
  const std::string answers = "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\n" + B({0x16, 0x03, 0x03, 0x00, 0x01, 0x02});
  auto r = run_hop({"http_simple", "tls1.2_ticket_auth", "verify_simple"}, "pre", domain("example.com", 8443), answers);
  ASSERT_EQ(r.error, "");
  ASSERT_GE(r.sent.size(), request.size() + 37);
  EXPECT_EQ(r.sent.substr(0, request.size()), request);
  EXPECT_EQ(r.sent.substr(request.size(), 37), ticket_hello);
  const Bytes framed = bytes(r.sent.substr(request.size() + 37));
  const std::string header = "pre" + B({0x03, 11}) + "example.com" + B({0x20, 0xFB});
  // A tls1.2_ticket_auth record inside one verify_simple frame.
  EXPECT_EQ(decode_all(std::vector{SsrPlugin::VerifySimple}, framed),
            B({0x17, 0x03, 0x03, 0x00, int(header.size())}) + header);

  // The other order sends the hello first.
  auto swapped = run_hop({"tls1.2_ticket_auth", "http_simple"}, std::nullopt, v4("192.0.2.1", 80),
                         B({0x16, 0x03, 0x03, 0x00, 0x00}) + "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_EQ(swapped.error, "");
  EXPECT_EQ(swapped.sent.substr(0, 37), ticket_hello);
  EXPECT_EQ(swapped.sent.substr(37, 20), "GET / HTTP/1.1\r\nHost");
  EXPECT_NE(swapped.sent.find("Host: 192.0.2.1\r\n"), std::string::npos);

  // An IPv6 Host has no brackets and no port.
  auto v6 = run_hop({"http_simple"}, std::nullopt, v4("2001:db8::1", 443), "\r\n\r\n");
  ASSERT_EQ(v6.error, "");
  EXPECT_NE(v6.sent.find("Host: 2001:db8::1\r\n"), std::string::npos);
}

TEST(SsrHop, AnswersAreBoundedAndChecked) {
  const std::string head_16385 = std::string(16381, 'h') + "\r\n\r\n";
  const std::vector<std::tuple<const char*, std::vector<std::string>, std::string, std::string>> cases{
      {"ticket answer with a 1.0 version",
       {"tls1.2_ticket_auth"},
       B({0x16, 0x03, 0x01, 0x00, 0x00}),
       "invalid tls1.2_ticket_auth response"},
      {"ticket answer over 16 KiB", {"tls1.2_ticket_auth"}, B({0x16, 0x03, 0x03, 0x40, 0x01}), "frame too large"},
      {"ticket answer of exactly 16 KiB",
       {"tls1.2_ticket_auth"},
       B({0x16, 0x03, 0x03, 0x40, 0x00}) + std::string(16384, 'r'),
       ""},
      {"ticket answer cut short", {"tls1.2_ticket_auth"}, B({0x16, 0x03}), "IO error: early eof"},
      {"http head of exactly 16,385 bytes", {"http_simple"}, head_16385, ""},
      {"http head without an end",
       {"http_simple"},
       std::string(16385, 'h') + "\r\n\r\n",
       "plugin headers exceed 16 KiB"},
      {"http head cut short", {"http_simple"}, "HTTP/1.1 200 OK\r\n", "IO error: early eof"},
  };
  for (const auto& [name, plugins, answer, want] : cases) {
    std::string sent;
    auto pair = ptest::loopback_pair();
    std::thread peer([&, answer = answer] {
      ptest::send(pair.peer, answer);
      if (want == "IO error: early eof") ptest::send_eof(pair.peer);
      sent = ptest::read_all(pair.peer);
    });
    auto r = run(ssr::connect_ssr_hop(std::move(pair.stream), v4("192.0.2.1", 80), plugins, std::nullopt));
    std::string error = r ? "" : ss::fmt_shadowsocks_error(r.error());
    r = {};
    peer.join();
    EXPECT_EQ(error, want) << name;
    if (want.empty()) {
      EXPECT_TRUE(sent.ends_with(B({0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x50}))) << name;
    }
  }
}

TEST(SsrHop, RefusesBeforeWritingAnything) {
  auto unknown = run_hop({"http_simple", "verify_crc"}, std::nullopt, v4("192.0.2.1", 80), "");
  EXPECT_NE(unknown.error.find("unknown kestal plugin 'verify_crc'"), std::string::npos);
  EXPECT_EQ(unknown.sent, "");
  auto long_name = run_hop({}, std::nullopt, domain(std::string(256, 'a'), 80), "");
  EXPECT_EQ(long_name.error, "invalid address: domain too long: 256 bytes (max 255)");
  EXPECT_EQ(long_name.sent, "");
  // A line break in the name would end the http_simple head early.
  auto injected = run_hop({"http_simple"}, std::nullopt, domain("a.example\r\n\r\nX", 80), "");
  EXPECT_EQ(injected.error, "invalid address: domain contains control characters");
  EXPECT_EQ(injected.sent, "");
}

// ---- the listener's set-up against a hand-written client ----

struct AcceptRun {
  std::string answer;  // what the client received
  std::string error;
  std::optional<TargetAddr> target;
  std::string first_bytes;  // read through the plugin stream after the header
};

AcceptRun run_accept(std::vector<std::string> plugins, std::optional<std::string> prefix, std::string client_sends,
                     std::size_t read_after = 0) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, client_sends);
  ptest::send_eof(pair.peer);
  std::optional<corvane::core::SecretString> secret;
  if (prefix) secret = corvane::core::SecretString(*prefix);
  AcceptRun out;
  auto r = run(ssr::accept_ssr(std::move(pair.stream), std::move(plugins), std::move(secret)));
  if (r) {
    out.target = r->target;
    if (read_after) out.first_bytes = run(ptest::read_n(*r->stream, read_after));
  } else {
    out.error = ss::fmt_shadowsocks_error(r.error());
  }
  r = {};
  out.answer = ptest::read_all(pair.peer);
  return out;
}

TEST(SsrAccept, OpeningExchangesAreAnsweredAndChecked) {
  const std::string addr = B({0x01, 0x7f, 0x00, 0x00, 0x01, 0x1f, 0x90});
  const std::string answer92 = std::string(ssr::kHttpSimpleAnswer);
  ASSERT_EQ(answer92.size(), 92u);
  const std::string hello = B({0x16, 0x03, 0x01, 0x00, 0x20, 0x01, 0x00, 0x1C}) + std::string(29, '\0');

  // http_simple then verify_simple: the answer goes out before any framed byte.
  const Bytes framed = *ssr::encode_plugin_frames(std::vector{SsrPlugin::VerifySimple}, bytes(addr + "first"));
  auto ok = run_accept({"http_simple", "verify_simple"}, std::nullopt,
                       "GET /whatever HTTP/1.0\r\nAnything: goes\r\n\r\n" + str(framed), 5);
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.answer, answer92);
  EXPECT_EQ(*ok.target, v4("127.0.0.1", 8080));
  EXPECT_EQ(ok.first_bytes, "first");

  auto ticket =
      run_accept({"tls1.2_ticket_auth"}, std::nullopt,
                 hello + str(*ssr::encode_plugin_frames(std::vector{SsrPlugin::Tls12TicketAuth}, bytes(addr))));
  ASSERT_EQ(ticket.error, "");
  EXPECT_EQ(ticket.answer, B({0x16, 0x03, 0x03, 0x00, 0x01, 0x02}));

  const std::vector<std::tuple<const char*, std::vector<std::string>, std::string, std::string>> refused{
      {"POST", {"http_simple"}, "POST / HTTP/1.1\r\n\r\n" + addr, "invalid http_simple request"},
      {"lower-case get", {"http_simple"}, "get / HTTP/1.1\r\n\r\n" + addr, "invalid http_simple request"},
      {"head without an end", {"http_simple"}, "GET " + std::string(16400, 'x'), "plugin headers exceed 16 KiB"},
      {"hello with version 1.2",
       {"tls1.2_ticket_auth"},
       B({0x16, 0x03, 0x03, 0x00, 0x00}) + addr,
       "invalid tls1.2_ticket_auth hello"},
      {"hello announcing 16,385 bytes", {"tls1.2_ticket_auth"}, B({0x16, 0x03, 0x01, 0x40, 0x01}), "frame too large"},
      {"unknown plugin",
       {"plain", "obfs"},
       addr,
       "unknown kestal plugin 'obfs'; existing plugins: plain, origin, "
       "http_simple, tls1.2_ticket_auth, verify_simple, verify_deflate"},
  };
  for (const auto& [name, plugins, sends, want] : refused) {
    auto r = run_accept(plugins, std::nullopt, sends);
    EXPECT_EQ(r.error, want) << name;
    EXPECT_EQ(r.answer, "") << name;
  }
  // A head of exactly 16,385 bytes is whole.
  auto limit = run_accept({"http_simple"}, std::nullopt, "GET " + std::string(16377, 'x') + "\r\n\r\n" + addr);
  EXPECT_EQ(limit.error, "");
}

TEST(SsrAccept, PrefixAndAddressHeader) {
  const std::string addr = B({0x03, 0x0b}) + "example.com" + B({0x01, 0xbb});
  const std::vector<std::tuple<const char*, std::optional<std::string>, std::string, std::string>> cases{
      {"prefix matches", "secret", "secret" + addr + "data", ""},
      {"prefix differs in its last byte", "secret", "secreT" + addr, "decryption failed: SSR auth prefix mismatch"},
      {"empty prefix reads nothing", "", addr + "data", ""},
      {"no prefix", std::nullopt, addr + "data", ""},
      {"OTA flag on IPv4", std::nullopt, B({0x11}) + std::string(6, '\0'), "SSR OTA framing is not supported"},
      {"OTA flag on a name", std::nullopt, B({0x13, 0x01}) + "a" + B({0, 80}), "SSR OTA framing is not supported"},
      {"OTA flag on IPv6", std::nullopt, B({0x14}), "SSR OTA framing is not supported"},
      {"unknown type", std::nullopt, B({0x05}), "invalid address: unknown SSR address type 0x05"},
      {"short header", std::nullopt, B({0x04, 0x20, 0x01}), "IO error: early eof"},
  };
  for (const auto& [name, prefix, sends, want] : cases) {
    auto r = run_accept({}, prefix, sends, 4);
    EXPECT_EQ(r.error, want) << name;
    if (want.empty()) {
      EXPECT_EQ(*r.target, domain("example.com", 443)) << name;
      EXPECT_EQ(r.first_bytes, "data") << name;
    }
  }
  auto v6 = run_accept({"verify_deflate"}, std::nullopt,
                       str(*ssr::encode_plugin_frames(
                           std::vector{SsrPlugin::VerifyDeflate},
                           bytes(B({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53})))));
  EXPECT_EQ(v6.error, "");
  EXPECT_EQ(*v6.target, v4("2001:db8::1", 53));
}

// ---- our hop against our listener ----

TEST(SsrHopAndListener, EveryPluginOrderCarriesDataBothWays) {
  const std::vector<std::vector<std::string>> orders{
      {},
      {"plain", "origin"},
      {"http_simple"},
      {"tls1.2_ticket_auth"},
      {"verify_simple"},
      {"verify_deflate"},
      {"http_simple", "tls1.2_ticket_auth", "verify_simple"},
      {"tls1.2_ticket_auth", "http_simple", "verify_deflate"},
      {"verify_deflate", "tls1.2_ticket_auth"},
      {"tls1.2_ticket_auth", "verify_deflate", "verify_simple", "origin"},
      {"verify_simple", "verify_simple", "http_simple", "http_simple"},
  };
  const Bytes up = pattern(150000);
  Bytes down = pattern(90000);
  std::reverse(down.begin(), down.end());
  for (const auto& plugins : orders) {
    std::string label;
    for (const auto& p : plugins) label += p + " ";
    auto pair = ptest::loopback_pair();
    auto client = std::make_unique<corvane::core::TcpStream>(std::move(pair.peer));
    using namespace boost::asio::experimental::awaitable_operators;
    auto hop_side = [&]() -> boost::asio::awaitable<std::string> {
      auto s = co_await ssr::connect_ssr_hop(std::move(client), domain("origin.test", 8080), plugins, "pfx");
      if (!s) co_return "hop: " + ss::fmt_shadowsocks_error(s.error());
      auto w = co_await corvane::core::write_all(**s, as_span(up));
      if (!w) co_return "hop write: " + w.error().message();
      (void)co_await (*s)->shutdown();
      const std::string got = co_await ptest::read_n(**s, down.size() + 1);
      co_return got == str(down) ? "" : "hop read " + std::to_string(got.size()) + " bytes";
    };
    auto listener_side = [&]() -> boost::asio::awaitable<std::string> {
      auto a = co_await ssr::accept_ssr(std::move(pair.stream), plugins, corvane::core::SecretString("pfx"));
      if (!a) co_return "accept: " + ss::fmt_shadowsocks_error(a.error());
      if (!(a->target == domain("origin.test", 8080))) co_return "wrong target";
      const std::string got = co_await ptest::read_n(*a->stream, up.size() + 1);
      if (got != str(up)) co_return "listener read " + std::to_string(got.size()) + " bytes";
      auto w = co_await corvane::core::write_all(*a->stream, as_span(down));
      if (!w) co_return "listener write: " + w.error().message();
      (void)co_await a->stream->shutdown();
      co_return "";
    };
    auto [hop_result, listener_result] = run([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
      auto both = co_await (hop_side() && listener_side());
      co_return std::pair{std::get<0>(both), std::get<1>(both)};
    }());
    EXPECT_EQ(hop_result, "") << label;
    EXPECT_EQ(listener_result, "") << label;
  }
}

// ---- the serving side: registry handler and inbound path ----

namespace server = corvane::server;

server::ServeContext ssr_context(std::shared_ptr<const server::SsrListenerSettings> ssr) {
  auto settings = std::make_shared<server::ListenerServeSettings>();
  settings->name = "ssr";
  settings->protocols = {corvane::core::ListenerProtocol::Ssr};
  settings->ssr = std::move(ssr);
  server::ServeContext ctx;
  ctx.listener = std::move(settings);
  return ctx;
}

std::string accept_error(const std::expected<server::AcceptedRequest, server::AcceptError>& r) {
  return r ? "" : r.error().message;
}

TEST(SsrServing, TheRegistryHopReachesTheInboundPath) {
  static const auto registry = server::build_hop_registry(nullptr);
  const corvane::core::ProtocolKind want[] = {corvane::core::ProtocolKind::ShadowsocksR};
  auto handler = corvane::core::find_protocol_handler(registry.handlers, want);
  ASSERT_TRUE(handler);
  EXPECT_EQ((*handler)->protocol(), corvane::core::ProtocolKind::ShadowsocksR);

  corvane::core::ChainHop hop;
  hop.protocols = {corvane::core::ProtocolKind::ShadowsocksR};
  hop.host = "127.0.0.1";
  hop.port = 1;
  hop.ssr_plugins = {"http_simple", "verify_deflate"};
  hop.ssr_auth_prefix = "prefix";
  auto settings = std::make_shared<server::SsrListenerSettings>();
  settings->plugins = hop.ssr_plugins;
  settings->auth_prefix = corvane::core::SecretString("prefix");
  const auto ctx = ssr_context(settings);

  auto pair = ptest::loopback_pair();
  auto hop_stream = std::make_unique<corvane::core::TcpStream>(std::move(pair.peer));
  using namespace boost::asio::experimental::awaitable_operators;
  auto hop_side = [&]() -> boost::asio::awaitable<std::string> {
    auto s = co_await (*handler)->connect(std::move(hop_stream), domain("origin.test", 80), hop, 0);
    if (!s) co_return s.error()->text();
    (void)co_await corvane::core::write_all(**s, corvane::core::as_bytes("ping"));
    (void)co_await (**s).flush();
    co_return "";
  };
  auto listener_side = [&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await server::accept_ssr_inbound(std::move(pair.stream), ctx);
    if (!r) co_return r.error().message;
    auto& req = std::get<server::ConnectRequest>(*r);
    if (req.protocol != server::RequestProtocol::Ssr || req.reply_context != server::ReplyContext::Shadowsocks ||
        req.identity || !(req.target == domain("origin.test", 80))) {
      co_return "wrong request";
    }
    co_return co_await ptest::read_n(*req.stream, 4);
  };
  auto [hop_result, listener_result] = run([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto both = co_await (hop_side() && listener_side());
    co_return std::pair{std::get<0>(both), std::get<1>(both)};
  }());
  EXPECT_EQ(hop_result, "");
  EXPECT_EQ(listener_result, "ping");
}

TEST(SsrServing, InboundRefusalsCarryTheirTexts) {
  {
    auto pair = ptest::loopback_pair();
    auto r = run(server::accept_ssr_inbound(std::move(pair.stream), ssr_context(nullptr)));
    EXPECT_EQ(accept_error(r), "SSR listener requires SSR config");
  }
  auto settings = std::make_shared<server::SsrListenerSettings>();
  settings->auth_prefix = corvane::core::SecretString("key");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"kez" + B({0x01, 1, 2, 3, 4, 0, 80}), "decryption failed: SSR auth prefix mismatch"},
      {"key" + B({0x01, 1, 2}), "early eof"},
      {"key" + B({0x12}), "invalid address: unknown SSR address type 0x12"},
  };
  for (const auto& [sends, want] : cases) {
    auto pair = ptest::loopback_pair();
    ptest::send(pair.peer, sends);
    ptest::send_eof(pair.peer);
    auto r = run(server::accept_ssr_inbound(std::move(pair.stream), ssr_context(settings)));
    EXPECT_EQ(accept_error(r), want) << ptest::hex(sends);
  }
}

}  // namespace
