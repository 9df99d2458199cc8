// The Shadowsocks AEAD stream, the listening-side handshake and the hop's
// client side, over loopback sockets. Raw peers build their bytes with the
// cipher primitives, whose known answers shadowsocks_crypto_test checks.

#include "proto_test_support.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/handshake.hpp"
#include "protocol/shadowsocks/replay.hpp"
#include "protocol/shadowsocks/stream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace ss = corvane::protocol::shadowsocks;
using corvane::core::IoErrorKind;
using corvane::core::TargetAddr;
using corvane::core::TargetHost;
using ptest::run;
using ss::AeadMethod;
using ss::ShadowsocksErrorKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kPw = "stream-test-pw";

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TargetAddr v4(const char* a, std::uint16_t port) { return TargetAddr::from_ip(boost::asio::ip::make_address(a), port); }

// One direction of the wire as a raw peer writes it: a salt, then chunks.
struct Writer {
  // The cipher and nonce carry on from chunk to chunk, so chunks must go out in the order they
  // were made. The out buffer may be emptied between sends without disturbing that state.
  AeadMethod method;
  Bytes salt;
  std::optional<ss::AeadCipher> cipher;
  ss::NonceBytes nonce{};
  Bytes out;

  // The session key comes from the password and the salt, so the same salt byte gives the same key
  // again. The salt is put into the out buffer unencrypted, since the reader needs it to derive
  // the key.
  Writer(AeadMethod m, std::string_view password, std::uint8_t salt_byte = 0x11)
      : method(m), salt(ss::salt_len(m), salt_byte) {
    auto key = ss::derive_session_key(m, password, salt);
    cipher.emplace(std::move(*ss::new_aead_cipher(m, key->view())));
    out = salt;
  }
  // A chunk announcing `announced` bytes with `payload` as its body.
  Writer& chunk(const Bytes& payload, std::optional<std::size_t> announced = std::nullopt) {
    // A length that differs from the body lets a test build a chunk whose header lies, for example
    // 16384 announced with one byte behind it.
    const std::size_t len = announced.value_or(payload.size());
    // The length is two bytes, high byte first: 16383 becomes 3F FF and 16384 becomes 40 00.
    const Bytes len_bytes{static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)};
    // A chunk is two sealed blocks, each under its own nonce: first the length, then the payload.
    // The nonce has to move after each block, so a chunk uses up two values and the next one
    // starts two further on.
    auto a = ss::aead_seal(*cipher, nonce, len_bytes);
    (void)ss::increment_nonce(nonce);
    auto b = ss::aead_seal(*cipher, nonce, payload);
    (void)ss::increment_nonce(nonce);
    out.insert(out.end(), a->begin(), a->end());
    out.insert(out.end(), b->begin(), b->end());
    return *this;
  }
};

// Reads one direction of the wire as a raw peer: the payload lengths and
// the joined plaintext.
struct Reader {
  // One entry for each chunk in wire order, so a test can check where the writer cut the data as
  // well as the data itself.
  std::vector<std::size_t> lengths;
  Bytes plain;
  bool ok = true;
};
// Walks the wire from the salt to its last byte, opening a length block and then the payload it
// announces. Any block that does not open gives an empty result with ok set to false, so tests
// check ok before the contents. A wire holding just the salt is valid and yields no chunks.
Reader open_wire(AeadMethod m, std::string_view password, const std::string& wire) {
  Reader r;
  const std::size_t n = ss::salt_len(m);
  Bytes w(wire.begin(), wire.end());
  // Without a whole salt there is no key to derive, and taking the first n bytes below needs at
  // least n of them.
  if (w.size() < n) return {{}, {}, false};
  auto key = ss::derive_session_key(m, password, std::span(w).first(n));
  auto c = ss::new_aead_cipher(m, key->view());
  ss::NonceBytes nonce{};
  std::size_t pos = n;
  while (pos < w.size()) {
    // A length block is 18 bytes: 2 for the length and 16 for the tag.
    auto len = ss::aead_open(*c, nonce, std::span(w).subspan(pos, 18));
    if (!len) return {{}, {}, false};
    (void)ss::increment_nonce(nonce);
    pos += 18;
    const std::size_t l = (*len)[0] << 8 | (*len)[1];
    // The length counts plaintext only, so the sealed body is 16 bytes longer. A length of 7234
    // means 7250 bytes to open.
    auto body = ss::aead_open(*c, nonce, std::span(w).subspan(pos, l + 16));
    if (!body) return {{}, {}, false};
    (void)ss::increment_nonce(nonce);
    pos += l + 16;
    r.lengths.push_back(l);
    r.plain.insert(r.plain.end(), body->begin(), body->end());
  }
  return r;
}

// A server-side stream whose client is a raw socket: the client's first
// chunk (address header and `first_data`) is already accepted.
struct ServerSide {
  // This is null when the handshake failed, which is why the tests assert on it before using it.
  std::unique_ptr<ss::AeadStream> stream;
  boost::asio::ip::tcp::socket peer;
  std::unique_ptr<Writer> client;
};
// Runs a real handshake against a raw client: the writer seals the address header and the first
// data as one chunk, the peer sends it, and accept_shadowsocks turns the other end into a stream.
// The writer is returned too, because later chunks must continue with its cipher and nonce.
ServerSide accepted_server(AeadMethod m, const Bytes& first_data = {}) {
  auto pair = ptest::loopback_pair();
  auto w = std::make_unique<Writer>(m, kPw);
  Bytes first = *ss::encode_ss_address(v4("192.0.2.1", 80));
  first.insert(first.end(), first_data.begin(), first_data.end());
  w->chunk(first);
  ptest::send(pair.peer, str(w->out));
  // Only the bytes already sent are dropped. The nonce stays at 2, so the next chunk follows on
  // directly and no second salt is sent.
  w->out.clear();
  auto got = run(ss::accept_shadowsocks(std::move(pair.stream), ss::method_name(m), kPw, {}));
  // An ASSERT needs a function returning void, so a failure is recorded here and the caller stops
  // on the null stream.
  EXPECT_TRUE(got) << (got ? "" : ss::fmt_shadowsocks_error(got.error()));
  return {got ? std::move(got->stream) : nullptr, std::move(pair.peer), std::move(w)};
}

// Both arguments are references kept in the coroutine, so the stream and the buffer must live
// until run returns.
boost::asio::awaitable<corvane::core::IoResult<std::size_t>> read_into(ss::AeadStream& s, std::vector<std::byte>& buf) {
  co_return co_await s.read_some(buf);
}

}  // namespace

TEST(ShadowsocksStream, ChunkLimitsOnRead) {
  struct Case {
    std::size_t announced;
    bool accepted;
  };
  for (const Case c : {Case{16383, true}, Case{16384, false}}) {
    SCOPED_TRACE(c.announced);
    auto s = accepted_server(AeadMethod::Aes128Gcm);
    ASSERT_TRUE(s.stream);
    // The oversized case sends one byte of body for 16384 announced. The read still has to fail on
    // the length alone, without waiting for a body that never comes.
    s.client->chunk(Bytes(c.accepted ? c.announced : 1, 0x42), c.announced);
    ptest::send(s.peer, str(s.client->out));
    // The buffer is larger than the biggest chunk, so the buffer is not what limits the result to
    // 16383.
    std::vector<std::byte> buf(20000);
    auto r = run(read_into(*s.stream, buf));
    if (c.accepted) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 16383u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message(), "payload length 16384 exceeds maximum 16383");
    }
  }
}

TEST(ShadowsocksStream, StreamEndingInsideEachPart) {
  // The server's reading direction of a hop's stream starts at the salt.
  struct Case {
    const char* name;
    std::size_t keep;  // bytes of the server's wire sent before its end
    IoErrorKind kind;
    const char* text;
  };
  // The whole wire is 74 bytes: 32 of salt, 18 of length block, and 8 of payload with a 16-byte
  // tag.
  Writer full(AeadMethod::ChaCha20IetfPoly1305, kPw, 0x22);
  full.chunk(bytes("payload!"));
  const std::size_t salt = 32;
  // Each row cuts that wire at another point. An end before the salt or right behind it falls
  // between two parts and is a clean end; an end inside a part is an error that names the part.
  // For example, 32 + 18 + 3 = 53 bytes leave 3 of the 24 payload bytes.
  const Case cases[] = {
      {"nothing", 0, IoErrorKind::Other, nullptr},
      {"inside salt", 10, IoErrorKind::UnexpectedEof, "unexpected EOF in salt"},
      {"after salt", salt, IoErrorKind::Other, nullptr},
      {"inside length block", salt + 9, IoErrorKind::UnexpectedEof, "unexpected EOF in length block"},
      {"inside payload", salt + 18 + 3, IoErrorKind::UnexpectedEof, "unexpected EOF in payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = ptest::loopback_pair();
    corvane::core::HopCredentials creds{"chacha20-ietf-poly1305", corvane::core::SecretString(std::string(kPw))};
    // Connecting needs no answer from the server, so the hop is complete before the peer has sent
    // a byte. The server's salt is therefore first looked for by the read below.
    auto hop = run(ss::connect_shadowsocks_hop(std::move(pair.stream), creds, v4("192.0.2.1", 80)));
    ASSERT_TRUE(hop);
    ptest::send(pair.peer, str(Bytes(full.out.begin(), full.out.begin() + static_cast<std::ptrdiff_t>(c.keep))));
    // The end must be sent explicitly, since a peer that merely stopped sending would leave the
    // read waiting.
    ptest::send_eof(pair.peer);
    std::vector<std::byte> buf(100);
    auto r = run(read_into(**hop, buf));
    // A null text marks a clean end, where the read succeeds with 0 bytes. The kind given in such
    // a row is not checked.
    if (!c.text) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 0u);  // a clean end
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(ShadowsocksStream, WritesAreCutIntoChunksAndTheSaltGoesFirst) {
  auto s = accepted_server(AeadMethod::Aes256Gcm);
  ASSERT_TRUE(s.stream);
  const Bytes data(40000, 0x61);
  // The stream and the data come in as parameters, so the coroutine keeps these references itself
  // and does not depend on captures of the lambda object.
  auto wrote = run([](ss::AeadStream& st, const Bytes& d) -> boost::asio::awaitable<corvane::core::IoResult<void>> {
    auto all = co_await corvane::core::write_all(
        st, corvane::core::ConstByteSpan(reinterpret_cast<const std::byte*>(d.data()), d.size()));
    if (!all) co_return all;
    // The peer reads until the stream ends, so without the shutdown the read_all below would not
    // return.
    co_return co_await st.shutdown();
  }(*s.stream, data));
  ASSERT_TRUE(wrote) << wrote.error().message();
  const std::string wire = ptest::read_all(s.peer);
  auto r = open_wire(AeadMethod::Aes256Gcm, kPw, wire);
  ASSERT_TRUE(r.ok);
  // 40000 bytes make two full chunks of 16383, together 32766, and a rest of 7234.
  EXPECT_EQ(r.lengths, (std::vector<std::size_t>{16383, 16383, 7234}));
  EXPECT_TRUE(r.plain == data);
  // The salt is 32 bytes and each chunk adds 34: the 18-byte length block and the 16-byte payload
  // tag. That gives 32 + 40000 + 102 = 40134.
  EXPECT_EQ(wire.size(), 32 + 40000 + 3 * 34u);
}

TEST(ShadowsocksStream, LargeWritesAreCutIntoFullChunks) {
  auto s = accepted_server(AeadMethod::ChaCha20IetfPoly1305);
  ASSERT_TRUE(s.stream);
  Bytes data(200000);
  // The pattern repeats every 256 bytes while a full chunk is one byte short of a multiple of 256.
  // Each full chunk therefore starts at another point of the pattern, and swapped chunks would
  // show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // Nothing reads from the peer until run has returned, so the whole wire, 200474 bytes here, must
  // fit into the socket buffers. A much larger size would need a second thread, as the bulk read
  // test has for its sender.
  auto wrote = run([](ss::AeadStream& st, const Bytes& d) -> boost::asio::awaitable<corvane::core::IoResult<void>> {
    auto all = co_await corvane::core::write_all(
        st, corvane::core::ConstByteSpan(reinterpret_cast<const std::byte*>(d.data()), d.size()));
    if (!all) co_return all;
    co_return co_await st.shutdown();
  }(*s.stream, data));
  ASSERT_TRUE(wrote);
  auto r = open_wire(AeadMethod::ChaCha20IetfPoly1305, kPw, ptest::read_all(s.peer));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.lengths.size(), 13u);  // 12 full chunks and 3404 bytes
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(r.lengths[i], 16383u);
  EXPECT_EQ(r.lengths.back(), 200000u - 12 * 16383);
  EXPECT_TRUE(r.plain == data);
}

// The three calls share one stream and the peer looks at the wire once at the end, so the size is
// the sum of what they sent.
TEST(ShadowsocksStream, ServerFlushWithoutDataSendsNothingAndAFirstEmptyWriteSendsTheSalt) {
  auto s = accepted_server(AeadMethod::Aes128Gcm);
  ASSERT_TRUE(s.stream);
  auto flushed = run(s.stream->flush());
  ASSERT_TRUE(flushed);
  auto empty = run(s.stream->write_some({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  ASSERT_TRUE(run(s.stream->shutdown()));
  // 16 bytes are exactly the salt of this method. An empty chunk would have added 34 more, one tag
  // and length block plus one bare tag.
  EXPECT_EQ(ptest::read_all(s.peer).size(), 16u);
}

TEST(ShadowsocksStream, ManyChunksInOneReadAndSmallReaderBuffers) {
  auto s = accepted_server(AeadMethod::Aes192Gcm, bytes("first"));
  ASSERT_TRUE(s.stream);
  // These bytes came in with the address header during the handshake, so they have to be delivered
  // ahead of the chunks sent later.
  Bytes expect = bytes("first");
  for (int i = 0; i < 5; ++i) {
    // The pieces differ in length and in letter, 1000 times 'a' up to 1004 times 'e', so a lost or
    // swapped piece changes the text.
    Bytes piece(1000 + i, static_cast<std::uint8_t>('a' + i));
    s.client->chunk(piece);
    expect.insert(expect.end(), piece.begin(), piece.end());
  }
  ptest::send(s.peer, str(s.client->out));
  ptest::send_eof(s.peer);
  // Reads of 7 bytes, then large ones: the same bytes in order.
  std::string got = run([](ss::AeadStream& st) -> boost::asio::awaitable<std::string> {
    std::string out;
    std::vector<std::byte> small(7), large(65536);
    // The bound ends the loop even if the stream kept returning data. It is ample: about 215 small
    // reads reach 1500 bytes, and some 3500 bytes are left for the large buffer.
    for (int i = 0; i < 5000; ++i) {
      // The change of buffer comes at about 1500 bytes, inside the second piece, which begins at
      // 1005. The first large read thus starts with what is left of a chunk that is already
      // opened.
      auto& b = out.size() < 1500 ? small : large;
      auto n = co_await st.read_some(b);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    co_return out;
  }(*s.stream));
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == str(expect));
}

TEST(ShadowsocksStream, BulkReadsKeepEveryByteAcrossChunkAndBufferBoundaries) {
  auto s = accepted_server(AeadMethod::Aes128Gcm);
  ASSERT_TRUE(s.stream);
  Bytes expect;
  // Full chunks and odd sizes, more than the read-ahead holds at first.
  for (std::size_t i = 0; i < 40; ++i) {
    // Indexes 0, 3, 6 and so on up to 39 give 14 full chunks. The others grow from 1037 to 2406
    // bytes, so chunk ends keep falling at new places in the reader's buffers.
    Bytes piece(i % 3 == 0 ? 16383 : 1000 + 37 * i);
    // Adding the index shifts the pattern from one piece to the next, so a repeated or misplaced
    // piece cannot pass for its neighbour.
    for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<std::uint8_t>(k * 31 + i);
    s.client->chunk(piece);
    expect.insert(expect.end(), piece.begin(), piece.end());
  }
  // The wire is over 270000 bytes and may not fit into the socket buffers. Sending it from this
  // thread could block before anyone reads, so the sender runs beside the reader.
  std::thread sender([&] {
    ptest::send(s.peer, str(s.client->out));
    ptest::send_eof(s.peer);
  });
  std::string got = run([](ss::AeadStream& st) -> boost::asio::awaitable<std::string> {
    std::string out;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await st.read_some(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }(*s.stream));
  // The thread uses the socket and the writer by reference and must be finished before they go
  // away; destroying a thread that was not joined would also end the program.
  sender.join();
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == str(expect));
}

TEST(ShadowsocksStream, DamagedChunkFailsAfterTheGoodOnesAreDelivered) {
  auto s = accepted_server(AeadMethod::Aes128Gcm);
  ASSERT_TRUE(s.stream);
  s.client->chunk(bytes("good"));
  s.client->chunk(bytes("evil"));
  // The last byte belongs to the tag of the second payload. Its length block still opens, so the
  // failure arises in the payload.
  s.client->out.back() ^= 1;
  ptest::send(s.peer, str(s.client->out));
  std::vector<std::byte> buf(1000);
  // Both chunks are already on their way, yet the first read must return the 4 good bytes. The
  // damage is reported by the following read, so data that opened correctly is not lost.
  auto first = run(read_into(*s.stream, buf));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4u);
  auto second = run(read_into(*s.stream, buf));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(second.error().message(), "decryption failed: aead::Error");
}

// ---- handshake ----

namespace {

struct Flight {
  Bytes bytes;
  Bytes salt;
};
// Builds what a client sends first: the salt and one chunk. The replay test sends the same result
// twice, and the announced length can be set to a false value for the limit test.
Flight first_flight(AeadMethod m, std::string_view password, const Bytes& plain, std::uint8_t salt_byte = 0x33,
                    std::optional<std::size_t> announced = std::nullopt) {
  Writer w(m, password, salt_byte);
  w.chunk(plain, announced);
  return {w.out, w.salt};
}

// The address takes 15 bytes: a type, a name length, the 11 letters and a 2-byte port. Data behind
// it belongs to the stream, not to the address.
Bytes header_and(std::string_view data) {
  Bytes b = *ss::encode_ss_address(TargetAddr{TargetHost{std::string("example.com")}, 443});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Plays a finished wire to the listening side, which uses aes-256-gcm here, so flights must be
// built with that method. The option set to true refuses salts that this process's own hops have
// sent. The peer closes on return, so an accepted stream can still deliver only what was sent
// before.
ss::SsResult<ss::ShadowsocksAccepted> accept_bytes(const Bytes& wire, ss::SaltFilter* seen, bool close_after,
                                                   ss::InboundCounts counts = {}) {
  auto pair = ptest::loopback_pair();
  ptest::send(pair.peer, str(wire));
  // A wire that is cut short needs the end of the stream, or the handshake would keep waiting for
  // the rest. Complete or refused wires are sent without it, which shows that they are decided
  // without an end.
  if (close_after) ptest::send_eof(pair.peer);
  return run(ss::accept_shadowsocks(std::move(pair.stream), "aes-256-gcm", kPw, {seen, true}, counts));
}

}  // namespace

TEST(ShadowsocksHandshake, FirstChunkDataIsReadFirst) {
  auto f = first_flight(AeadMethod::Aes256Gcm, kPw, header_and(std::string(100, 'd')));
  auto got = accept_bytes(f.bytes, nullptr, false);
  ASSERT_TRUE(got) << ss::fmt_shadowsocks_error(got.error());
  EXPECT_EQ(got->target, (TargetAddr{TargetHost{std::string("example.com")}, 443}));
  // No second chunk was sent, so these 100 bytes can only come from what the handshake kept behind
  // the address.
  std::vector<std::byte> buf(1000);
  auto n = run(read_into(*got->stream, buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
}

TEST(ShadowsocksHandshake, FailuresAndTheirCounts) {
  std::atomic<std::uint64_t> unsupported{0}, decrypt{0}, frame{0};
  // The counts are pointers, and the atomics above have to outlive the handshakes. All rows share
  // them, so the rows must run in order and decrypt_after is a running total.
  ss::InboundCounts counts{&unsupported, &decrypt, &frame};
  struct Case {
    const char* name;
    Bytes wire;
    bool close;
    ShadowsocksErrorKind kind;
    std::string text;
    std::uint64_t decrypt_after;
  };
  Bytes wrong_pw = first_flight(AeadMethod::Aes256Gcm, "other", header_and("x")).bytes;
  Bytes cut_payload = first_flight(AeadMethod::Aes256Gcm, kPw, header_and("abc"), 0x36).bytes;
  // Dropping one byte leaves the payload tag incomplete. With the end of the stream behind it this
  // is an early end of input, not a failed decryption.
  cut_payload.pop_back();
  // Only the wrong password moves the decrypt count. The oversized first chunk also has the kind
  // DecryptionFailed, but it opened correctly under the right key and leaves the count at 1.
  const Case cases[] = {
      {"wrong password", wrong_pw, false, ShadowsocksErrorKind::DecryptionFailed,
       "decryption failed: decryption failed: aead::Error", 1},
      {"half a salt", Bytes(16, 1), true, ShadowsocksErrorKind::Io, "IO error: early eof", 1},
      {"too long first chunk", first_flight(AeadMethod::Aes256Gcm, kPw, Bytes(1, 0x01), 0x34, 16384).bytes, false,
       ShadowsocksErrorKind::DecryptionFailed, "decryption failed: address length 16384 exceeds maximum 16383", 1},
      {"bad address", first_flight(AeadMethod::Aes256Gcm, kPw, Bytes{0x09, 1, 2}, 0x35).bytes, false,
       ShadowsocksErrorKind::InvalidAddress, "invalid address: unknown ATYP: 0x09", 1},
      {"cut payload", cut_payload, true, ShadowsocksErrorKind::Io, "IO error: early eof", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = accept_bytes(c.wire, nullptr, c.close, counts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(ss::fmt_shadowsocks_error(got.error()), c.text);
    EXPECT_EQ(decrypt.load(), c.decrypt_after);
  }
  EXPECT_EQ(frame.load(), 0u);
  EXPECT_EQ(unsupported.load(), 0u);

  auto pair = ptest::loopback_pair();
  // The peer sends nothing and stays open, so the call can return only because the method is
  // checked before any read.
  auto legacy = run(ss::accept_shadowsocks(std::move(pair.stream), "rc4-md5", kPw, {}, counts));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().kind, ShadowsocksErrorKind::LegacyMethodUnsupported);
  EXPECT_EQ(unsupported.load(), 1u);
}

TEST(ShadowsocksHandshake, WrongPasswordReadsOnlySaltAndLengthBlock) {
  auto pair = ptest::loopback_pair();
  std::vector<std::string> reads;
  // Count what the handshake takes from the stream.
  class Counting final : public corvane::core::ProxyStream {
  public:
    Counting(corvane::core::BoxedStream in, std::size_t* n) : in_(std::move(in)), n_(n) {}
    boost::asio::awaitable<corvane::core::IoResult<std::size_t>> read_some(corvane::core::ByteSpan b) override {
      auto r = co_await in_->read_some(b);
      // Only successful reads are added up, and the total lives outside the stream because the
      // handshake takes the stream over and may destroy it.
      if (r) *n_ += *r;
      co_return r;
    }
    boost::asio::awaitable<corvane::core::IoResult<std::size_t>> write_some(corvane::core::ConstByteSpan b) override {
      co_return co_await in_->write_some(b);
    }
    boost::asio::awaitable<corvane::core::IoResult<void>> flush() override { co_return co_await in_->flush(); }
    boost::asio::awaitable<corvane::core::IoResult<void>> shutdown() override { co_return co_await in_->shutdown(); }
    boost::asio::any_io_executor get_executor() override { return in_->get_executor(); }

  private:
    corvane::core::BoxedStream in_;
    std::size_t* n_;
  };
  std::size_t taken = 0;
  // The flight is 581 bytes: 32 of salt, 18 of length block, 515 of address and data, and a
  // 16-byte tag. The whole of it is available, so a handshake that read ahead would show in the
  // count.
  auto f = first_flight(AeadMethod::Aes256Gcm, "not-it", header_and(std::string(500, 'z')));
  ptest::send(pair.peer, str(f.bytes));
  auto got =
      run(ss::accept_shadowsocks(std::make_unique<Counting>(std::move(pair.stream), &taken), "aes-256-gcm", kPw, {}));
  ASSERT_FALSE(got);
  // With the wrong key the length block already fails to open, so reading stops after 50 bytes.
  EXPECT_EQ(taken, 32u + 18u);
}

TEST(ShadowsocksHandshake, ReplayedAndReflectedFlightsAreRefused) {
  ss::SaltFilter seen;
  auto f = first_flight(AeadMethod::Aes256Gcm, kPw, header_and("once"), 0x44);
  // The accepted handshake enters the salt into the filter; the next call sends the identical
  // bytes and is refused for that salt alone.
  ASSERT_TRUE(accept_bytes(f.bytes, &seen, false));
  std::atomic<std::uint64_t> decrypt{0};
  auto again = accept_bytes(f.bytes, &seen, false, {nullptr, &decrypt, nullptr});
  ASSERT_FALSE(again);
  EXPECT_EQ(ss::fmt_shadowsocks_error(again.error()), "decryption failed: repeated salt");
  EXPECT_EQ(decrypt.load(), 1u);
  // Another listener with its own memory accepts it once.
  ss::SaltFilter other;
  EXPECT_TRUE(accept_bytes(f.bytes, &other, false));

  // A flight our own hop sent, played back to one of our listeners.
  auto hop_side = ptest::loopback_pair();
  corvane::core::HopCredentials creds{"aes-256-gcm", corvane::core::SecretString(std::string(kPw))};
  auto hop = run(ss::connect_shadowsocks_hop(std::move(hop_side.stream), creds, v4("192.0.2.9", 9)));
  ASSERT_TRUE(hop);
  hop->reset();  // closes our end; the peer reads the flight to its end
  const std::string flight = ptest::read_all(hop_side.peer);
  // The flight holds the salt, a length block, the 7 bytes of an IPv4 address with its type and
  // port, and a tag: 73 bytes.
  ASSERT_EQ(flight.size(), 32u + 18 + 7 + 16);
  ss::SaltFilter fresh;
  // The filter is new and has not met this salt. The refusal therefore comes from the memory of
  // salts our own hops sent, which the true option in accept_bytes turns on.
  auto reflected = accept_bytes(bytes(flight), &fresh, false);
  ASSERT_FALSE(reflected);
  EXPECT_EQ(ss::fmt_shadowsocks_error(reflected.error()), "decryption failed: repeated salt");
}

TEST(ShadowsocksFilter, BoundedByGenerations) {
  // A generation holds two salts and two generations are kept. After a, b, c and d the older one
  // is {a, b} and the newer {c, d}; the fifth salt starts a new one and pushes a and b out.
  ss::SaltFilter f(2);
  const Bytes a(16, 1), b(16, 2), c(16, 3), d(16, 4);
  EXPECT_TRUE(f.insert_if_new(a));
  EXPECT_FALSE(f.insert_if_new(a));
  EXPECT_TRUE(f.insert_if_new(b));
  EXPECT_TRUE(f.insert_if_new(c));  // a and b become the previous generation
  EXPECT_TRUE(f.contains(a));
  EXPECT_TRUE(f.insert_if_new(d));
  EXPECT_TRUE(f.insert_if_new(Bytes(16, 5)));  // a and b are forgotten now
  EXPECT_FALSE(f.contains(a));
  EXPECT_TRUE(f.contains(d));
}

TEST(ShadowsocksFilter, ChosenSaltsSpreadOverTheBuckets) {
  // A client that knows the password picks every salt; salts that share
  // their first bytes (or differ in one byte only) must not pile up in one
  // bucket, where every handshake would scan them all under the lock.
  struct Case {
    const char* what;
    std::size_t len;
    std::size_t varied_at;  // the bytes from here on carry a counter
  };
  for (const Case c : {Case{"32 bytes, first 8 shared", 32, 8}, Case{"16 bytes, first 8 shared", 16, 8},
                       Case{"32 bytes, only the last 2 differ", 32, 30}}) {
    SCOPED_TRACE(c.what);
    constexpr std::size_t kSalts = 4096;
    // Room for twice as many salts as are inserted keeps them in one generation, so none is
    // forgotten before the last loop looks for it.
    ss::SaltFilter f(2 * kSalts);
    std::vector<Bytes> salts;
    for (std::size_t i = 0; i < kSalts; ++i) {
      Bytes s(c.len, 0xAB);
      // The counter takes two bytes, low byte first: 0x0123 is stored as 23 01. The varied
      // position must leave room for both, so 30 is the last that fits into 32 bytes.
      s[c.varied_at] = static_cast<std::uint8_t>(i);
      s[c.varied_at + 1] = static_cast<std::uint8_t>(i >> 8);
      ASSERT_TRUE(f.insert_if_new(s));
      salts.push_back(std::move(s));
    }
    std::vector<std::size_t> load(f.bucket_count());
    // The filter itself names the bucket of each salt, so the test measures its real placement and
    // not a copy of the hash.
    for (const auto& s : salts) ++load[f.bucket_of(s)];
    const auto fullest = *std::max_element(load.begin(), load.end());
    const auto used = static_cast<std::size_t>(std::count_if(load.begin(), load.end(), [](auto n) { return n > 0; }));
    EXPECT_LE(fullest, 16u);                                       // random placement gives well under 10
    EXPECT_GE(used, kSalts / 2);                                   // about 63% of as many buckets as salts
    for (const auto& s : salts) EXPECT_FALSE(f.insert_if_new(s));  // still found
  }
}

// ---- hop ----

TEST(ShadowsocksHop, FirstFlightSizesAndRefusals) {
  struct Case {
    const char* method;
    std::size_t size;
  };
  // The sizes are the salt of 16 or 32 bytes plus 18 for the length block, 7 for the IPv4 address
  // and 16 for the tag: 57 or 73.
  for (const Case c : {Case{"aes-128-gcm", 57}, Case{"aes-256-gcm", 73}, Case{"chacha20-ietf-poly1305", 73}}) {
    SCOPED_TRACE(c.method);
    auto pair = ptest::loopback_pair();
    std::vector<std::string> writes;
    corvane::core::HopCredentials creds{c.method, corvane::core::SecretString(std::string(kPw))};
    auto hop = run(ss::connect_shadowsocks_hop(
        std::make_unique<ptest::RecordingStream>(std::move(pair.stream), &writes), creds, v4("192.0.2.1", 80)));
    ASSERT_TRUE(hop);
    // The salt and the address chunk must leave together in one write.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), c.size);
    // The address chunk used one nonce for its length and one for its payload, so the next write
    // continues at 2.
    EXPECT_EQ((*hop)->write_nonce(), 2u);
  }

  std::atomic<std::uint64_t> unsupported{0}, sessions{0};
  ss::HopCounts counts{&unsupported, &sessions};
  struct Refusal {
    std::optional<corvane::core::HopCredentials> creds;
    TargetAddr target;
    std::string text;
    std::uint64_t unsupported_after;
  };
  // The counter is shared by the rows and only the legacy method moves it. The name that is too
  // long comes after that row and still expects 1.
  const Refusal refusals[] = {
      {std::nullopt, v4("192.0.2.1", 80), "shadowsocks requires credentials (method:password)", 0},
      {corvane::core::HopCredentials{"aes-256-cfb", corvane::core::SecretString("x")}, v4("192.0.2.1", 80),
       "legacy stream cipher 'aes-256-cfb' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
       "chacha20-ietf-poly1305)",
       1},
      {corvane::core::HopCredentials{"aes-128-gcm", corvane::core::SecretString("x")},
       TargetAddr{TargetHost{std::string(256, 'n')}, 80}, "invalid address: domain too long: 256 bytes (max 255)", 1},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    auto pair = ptest::loopback_pair();
    std::vector<std::string> writes;
    auto hop = run(ss::connect_shadowsocks_hop(
        std::make_unique<ptest::RecordingStream>(std::move(pair.stream), &writes), r.creds, r.target, counts));
    ASSERT_FALSE(hop);
    EXPECT_EQ(ss::fmt_shadowsocks_error(hop.error()), r.text);
    // A refusal must come before the first write, so the next server sees no half-finished
    // handshake.
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(unsupported.load(), r.unsupported_after);
  }
  EXPECT_EQ(sessions.load(), 0u);
}

TEST(ShadowsocksHop, RoundTripThroughOurListenerSideWithDistinctSalts) {
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    // Echoes what it receives. Hop and listener share this process, so with the own-salt check
    // turned on the handshake would be refused, as the reflected flight is in the replay test.
    ptest::BackgroundServer server([method](corvane::core::BoxedStream s) -> boost::asio::awaitable<void> {
      // Our own hop on this host: its salts are ours.
      auto acc = co_await ss::accept_shadowsocks(std::move(s), method, kPw, {nullptr, false});
      if (!acc) co_return;
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await acc->stream->read_some(buf);
        if (!n || *n == 0) break;
        if (!co_await corvane::core::write_all(*acc->stream, std::span(buf).first(*n))) break;
      }
      (void)co_await acc->stream->shutdown();
    });
    std::string salts;
    for (int round = 0; round < 2; ++round) {
      boost::asio::ip::tcp::socket sock(ptest::io());
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
      std::vector<std::string> writes;
      corvane::core::BoxedStream inner = std::make_unique<ptest::RecordingStream>(
          std::make_unique<corvane::core::TcpStream>(std::move(sock)), &writes);
      corvane::core::HopCredentials creds{method, corvane::core::SecretString(std::string(kPw))};
      auto hop = run(ss::connect_shadowsocks_hop(std::move(inner), creds, v4("192.0.2.1", 80)));
      ASSERT_TRUE(hop);
      const std::string data(100000, static_cast<char>('A' + round));
      // The data is passed by value, so the coroutine owns the copy that the writer below refers
      // to.
      auto echoed = run([](ss::AeadStream& st, std::string d) -> boost::asio::awaitable<std::string> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto writer = [](ss::AeadStream& s, std::string& d) -> boost::asio::awaitable<void> {
          (void)co_await corvane::core::write_all(s, corvane::core::as_bytes(d));
          (void)co_await s.shutdown();
        };
        // Writing and reading run at the same time, because the server echoes while data still
        // arrives; if nobody read, both directions could fill up and stall. One byte more than
        // expected is asked for, so the read runs to the end of the stream and a surplus byte
        // would show.
        std::string got = co_await (writer(st, d) && ptest::read_n(st, d.size() + 1));
        co_return got;
      }(**hop, data));
      EXPECT_EQ(echoed.size(), data.size());
      EXPECT_TRUE(echoed == data);
      // The first recorded write starts with the salt in the clear, 16, 24 or 32 bytes depending
      // on the method.
      salts += writes.at(0).substr(0, ss::salt_len(*ss::parse_ss_method(method)));
    }
    const std::size_t n = salts.size() / 2;
    // Nonces start from the same value on each connection, so only a fresh salt keeps two sessions
    // under one password from using the same key and nonce together.
    EXPECT_NE(salts.substr(0, n), salts.substr(n));
  }
}
