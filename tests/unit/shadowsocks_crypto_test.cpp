// Shadowsocks methods, keys, ciphers, nonces, the address header and the two
// datagram forms. The known answers come from tests/unit/shadowsocks_vectors.py
// (python3-cryptography), independent of this code.

#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/stream.hpp"
#include "protocol/shadowsocks/udp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ss = corvane::protocol::shadowsocks;
using corvane::core::TargetAddr;
using corvane::core::TargetHost;
using ss::AeadMethod;
using ss::ShadowsocksErrorKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The high nibble comes first and digits are lowercase, so 0xAB becomes "ab". The expected strings
// below are plain text compared exactly, so changing case or order would break each of those
// checks.
std::string to_hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes run 1, 2, 3 and so on, so a 16-byte salt ends in 0x10. The known subkeys and chunks below
// hold only for this sequence. The cast would wrap to 0 at the 256th byte, well past the salt
// lengths used here.
Bytes counting_salt(std::size_t n) {
  Bytes s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

TargetAddr domain(std::string name, std::uint16_t port) { return TargetAddr{TargetHost{std::move(name)}, port}; }
// make_address throws on malformed text, so a mistyped literal stops the test instead of yielding
// some default address.
TargetAddr ip(const char* text, std::uint16_t port) {
  return TargetAddr::from_ip(boost::asio::ip::make_address(text), port);
}

constexpr std::string_view kPassword = "corvane-test-password";

}  // namespace

// Both expected values are 96 hex digits, that is 48 bytes, and no method is passed in. The
// datagram tests hand this same full view to methods with 16-byte and 32-byte keys, so the cut to
// key length happens later, in subkey derivation.
TEST(ShadowsocksKeys, MasterKeysMatchIndependentVectors) {
  EXPECT_EQ(to_hex(ss::derive_master_key(std::string_view()).view()),
            "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f8b8154f03b75f58a6c702235bf643629");
  EXPECT_EQ(to_hex(ss::derive_master_key(kPassword).view()),
            "c505bf652ca8be7080d363cd3e75c1d7c06ae985471b05a7a8be7963d2deca07e96665cd566dcd2b71e8f091d4eb96fa");
}

// Runs the stream path from password to salted subkey to sealed chunk, then opens that chunk in
// two parts. A chunk is a sealed 2-byte length (18 bytes with its tag) followed by the sealed
// payload. With the 18-byte request that gives 18 + 34 = 52 bytes, or 104 hex digits.
TEST(ShadowsocksKeys, SubkeysAndOneSealedChunkPerMethod) {
  struct Case {
    AeadMethod method;
    const char* subkey;
    const char* chunk;
  };
  // The last two rows share one subkey: both methods take 32-byte keys and the same salt, and the
  // derivation does not mix in the method. Their chunks still differ because the ciphers do.
  const Case cases[] = {
      {AeadMethod::Aes128Gcm, "f89372b26e9e102b3fec0012b4eea2e9",
       "6522c3c909b2fbbca95597c292299bc7497fee5285987b0a5589d5ea18f0cc565e70b0105a8df5b78089efdb9b7f25fb36f91e95"},
      {AeadMethod::Aes192Gcm, "b17ee49c5d9d217a1d985f0eb01507a70405599ecf4f16b7",
       "335c5bfeb705f3ac61a161f89cdb7c50ff14182e7e575ea5fc054ea74dec29cafbfe1de921d9736d716d194d5ac645252a0afd2e"},
      {AeadMethod::Aes256Gcm, "345779fcaecdfb42cbd89676515b0974b11bf49723c2acd568bf619b7a363507",
       "d000c2de600148ab308610a46447c188967c9490114504ccf474f8091246edd9a72f351650ae6c27fb93514cba36950b4a3b45e8"},
      {AeadMethod::ChaCha20IetfPoly1305, "345779fcaecdfb42cbd89676515b0974b11bf49723c2acd568bf619b7a363507",
       "6bc8f9e0a69ec980478ab126b0b24e8c99817f9e303c83d84b27028575894b08e5967b3cf84f041084f6b46d81ae2a668642e945"},
  };
  const Bytes payload = bytes("GET / HTTP/1.1\r\n\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ss::method_name(c.method)));
    const Bytes salt = counting_salt(ss::salt_len(c.method));
    auto key = ss::derive_session_key(c.method, kPassword, salt);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->len, ss::key_len(c.method));
    EXPECT_EQ(to_hex(key->view()), c.subkey);
    ss::NonceBytes nonce{};
    auto chunk = ss::seal_first_chunk(c.method, key->view(), nonce, payload);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(to_hex(*chunk), c.chunk);
    // Sealing the length uses one nonce and sealing the payload the next, so a chunk that starts
    // at 0 leaves the caller's nonce at 2, ready for the following chunk.
    EXPECT_EQ(nonce[0], 2);  // advanced by two

    // The same chunk through a long-lived cipher that opens it again.
    auto cipher = ss::new_aead_cipher(c.method, key->view());
    ASSERT_TRUE(cipher);
    ss::NonceBytes zero{};
    // Unlike seal_first_chunk, this call leaves the nonce where it was. The open below relies on
    // that, since it uses the same variable as nonce 0, and a caller sending several chunks must
    // advance by two itself.
    auto again = ss::seal_stream_chunk(*cipher, zero, payload);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *chunk);
    // 18 is the 2 length bytes plus the 16-byte tag.
    auto len = ss::aead_open(*cipher, zero, std::span(*chunk).first(18));
    ASSERT_TRUE(len);
    // The length is big-endian and counts plaintext only, without the tag: 18 bytes of payload
    // read as 0x00 0x12.
    EXPECT_EQ(*len, (Bytes{0, static_cast<std::uint8_t>(payload.size())}));
    // Nonces count from the lowest byte up, so a 1 in the first byte and zeros after it is the
    // nonce following zero, the one the payload was sealed under.
    ss::NonceBytes one{1};
    auto body = ss::aead_open(*cipher, one, std::span(*chunk).subspan(18));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, payload);
  }
}

// Password and method are held equal, so the salt alone must account for the difference.
TEST(ShadowsocksKeys, DifferentSaltsGiveDifferentSubkeys) {
  Bytes a(32, 1), b(32, 2);
  auto ka = ss::derive_session_key(AeadMethod::Aes256Gcm, "pw", a);
  auto kb = ss::derive_session_key(AeadMethod::Aes256Gcm, "pw", b);
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(to_hex(ka->view()), to_hex(kb->view()));
}

TEST(ShadowsocksMethods, NamesParseAsTheTableSays) {
  struct Case {
    const char* name;
    // The non-negative values pin the numeric order of the AeadMethod enumerators, so reordering
    // the enum fails this test.
    int expect;  // a method index, or -1 unsupported, -2 legacy
  };
  // Case is ignored but spaces are not trimmed. The legacy names accept a trailing "!" and a "-py"
  // before it, in that order and once each: "aes-256-cfb-py!" is legacy, while "aes-256-cfb!-py"
  // and "aes-256-cfb!!" are merely unsupported. The suffixes do not work on AEAD names.
  const Case cases[] = {
      {"aes-128-gcm", 0},      {"aes-192-gcm", 1}, {"AES-256-GCM", 2},      {"ChaCha20-IETF-Poly1305", 3},
      {" aes-256-gcm", -1},    {"", -1},           {"aes-128-gcm-py", -1},  {"aes-256-cfb!!", -1},
      {"aes-256-cfb!-py", -1}, {"RC4-MD5", -2},    {"aes-256-cfb-py!", -2}, {"chacha20!", -2},
      {"aes-256-cfb", -2},     {"table", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ss::parse_ss_method(c.name);
    if (c.expect >= 0) {
      ASSERT_TRUE(m);
      EXPECT_EQ(static_cast<int>(*m), c.expect);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind, c.expect == -1 ? ShadowsocksErrorKind::UnsupportedMethod
                                               : ShadowsocksErrorKind::LegacyMethodUnsupported);
      // The error carries the name exactly as given, including its case and leading space; the
      // sentence around it is added by fmt_shadowsocks_error according to the kind.
      EXPECT_EQ(m.error().text, c.name);
    }
  }
  EXPECT_EQ(ss::fmt_shadowsocks_error(ss::parse_ss_method("RC4-MD5").error()),
            "legacy stream cipher 'RC4-MD5' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
            "chacha20-ietf-poly1305)");
  EXPECT_EQ(ss::fmt_shadowsocks_error(ss::parse_ss_method("nope").error()), "unsupported method: nope");
}

TEST(ShadowsocksCipher, KeyLengthTagAndEmptyPlaintext) {
  // 16 bytes would suit Aes128Gcm, so this shows that the length is checked against the chosen
  // method and not against AES key sizes in general.
  auto wrong = ss::new_aead_cipher(AeadMethod::Aes256Gcm, Bytes(16, 7));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ShadowsocksErrorKind::Other);

  auto c = ss::new_aead_cipher(AeadMethod::ChaCha20IetfPoly1305, Bytes(32, 7));
  ASSERT_TRUE(c);
  ss::NonceBytes n{};
  // 15 bytes is one short of a tag. It is reported as an ordinary decryption failure, with no
  // separate length error.
  auto short_input = ss::aead_open(*c, n, Bytes(15));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(ss::fmt_shadowsocks_error(short_input.error()), "decryption failed: aead::Error");
  // 16 bytes can hold a tag around an empty plaintext, so this input gets past the length limit
  // and fails on authentication.
  auto bad_tag = ss::aead_open(*c, n, Bytes(16));
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().kind, ShadowsocksErrorKind::DecryptionFailed);

  auto tag = ss::aead_seal(*c, n, {});
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->size(), 16u);
  // A successful open may return an empty vector, so callers must test the result itself, not
  // whether there are bytes. The same nonce also serves for seal and open, because neither call
  // advances it.
  auto empty = ss::aead_open(*c, n, *tag);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One flipped bit anywhere fails.
  (*tag)[3] ^= 1;
  EXPECT_FALSE(ss::aead_open(*c, n, *tag));
}

TEST(ShadowsocksNonce, CounterAndBufferForms) {
  ss::NonceCounter max{12, UINT64_MAX};
  auto r = ss::advance_nonce_counter(max);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nonce counter overflow");
  // A refused advance leaves the counter at its maximum. Wrapping to 0 would repeat nonces already
  // used under the same key.
  EXPECT_EQ(max.counter, UINT64_MAX);

  ss::NonceCounter c{12, 0x0102};
  Bytes out(12);
  ASSERT_TRUE(ss::nonce_counter_bytes(c, out));
  // The counter is written low byte first, so 0x0102 becomes 2, 1, and the rest of the 12 bytes
  // are zero.
  EXPECT_EQ(out, (Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Eight bytes would hold the 64-bit counter, but the buffer must match the nonce size of 12
  // exactly.
  Bytes wrong(8);
  EXPECT_EQ(ss::nonce_counter_bytes(c, wrong).error().text, "nonce size mismatch");

  ss::NonceBytes all;
  all.fill(0xFF);
  // The buffer form counts over the whole nonce, so it overflows only when every byte is 0xFF,
  // whereas the counter form stops at the 64-bit limit.
  EXPECT_EQ(ss::increment_nonce(all).error().text, "nonce increment overflow");
  ss::NonceBytes carry{0xFF};
  ASSERT_TRUE(ss::increment_nonce(carry));
  EXPECT_EQ(carry, (ss::NonceBytes{0x00, 0x01}));
}

TEST(ShadowsocksAddress, EncodeTable) {
  struct Case {
    TargetAddr target;
    Bytes wire;
  };
  // The layout is a type byte, the address, then the port in big-endian order: 443 is 0x01 0xBB
  // and 8080 is 0x1F 0x90. A name also has a length byte before it, so "ex.io" takes 1 + 1 + 5 + 2
  // = 9 bytes.
  const Case cases[] = {
      {ip("192.0.2.1", 80), {0x01, 192, 0, 2, 1, 0, 80}},
      {ip("2001:db8::1", 443), {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
      {domain("ex.io", 8080), {0x03, 5, 'e', 'x', '.', 'i', 'o', 0x1F, 0x90}},
  };
  for (const auto& c : cases) {
    auto got = ss::encode_ss_address(c.target);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.wire);
    Bytes with_payload = c.wire;
    // The extra byte stands for payload after the header. The decoder must stop before it and
    // report only the header length as consumed, which is how a caller finds where the payload
    // begins.
    with_payload.push_back(0xAA);
    auto back = ss::decode_ss_address(with_payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, c.target);
    EXPECT_EQ(back->consumed, c.wire.size());
  }
  // The length of a name travels in one byte, so 255 is the longest that fits.
  auto too_long = ss::encode_ss_address(domain(std::string(256, 'a'), 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(ss::fmt_shadowsocks_error(too_long.error()), "invalid address: domain too long: 256 bytes (max 255)");
  EXPECT_TRUE(ss::encode_ss_address(domain(std::string(255, 'a'), 1)));
}

TEST(ShadowsocksAddress, DecodeFailures) {
  struct Case {
    Bytes wire;
    const char* text;
  };
  // Each input ends inside a different field, and the text names the field that ran out. For
  // example, 0x03, 4, 'a', 'b' promises four name bytes and supplies two. The texts lack the
  // "invalid address: " prefix, which is added on formatting.
  const Case cases[] = {
      {{}, "empty data"},
      {{0x01, 1, 2, 3}, "truncated IPv4 address"},
      {{0x01, 1, 2, 3, 4, 0}, "truncated port"},
      {{0x04, 1, 2, 3}, "truncated IPv6 address"},
      {{0x03}, "truncated domain length"},
      {{0x03, 4, 'a', 'b'}, "truncated domain"},
      {{0x03, 2, 'a', 'b', 0}, "truncated port"},
      {{0x05, 1, 2}, "unknown ATYP: 0x05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ss::decode_ss_address(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ShadowsocksErrorKind::InvalidAddress);
    EXPECT_EQ(r.error().text, c.text);
  }
  // 0xFF never occurs in UTF-8, and the length and port are complete, so only the encoding can be
  // at fault. Just the prefix is compared, leaving the detail after it free to vary.
  auto bad_utf8 = ss::decode_ss_address(Bytes{0x03, 1, 0xFF, 0, 1});
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().text.starts_with("invalid UTF-8: ")) << bad_utf8.error().text;
  // An empty name is no host.
  auto empty_name = ss::decode_ss_address(Bytes{0x03, 0, 0, 1});
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().text, "invalid domain: empty host");
}

// A name is read as a resolver would read it: one that is an address (in
// any of its numeric forms) is that address, one with a control byte or one
// ending in a number that is no address is refused.
TEST(ShadowsocksAddress, NamesAreReadAsTheResolverReadsThem) {
  // Builds a name header with port 1. The size is the name plus type, length and two port bytes;
  // the high port byte stays zero from the vector's initialisation. Names must be at most 255
  // bytes or the length cast would wrap.
  auto wire = [](std::string_view name) {
    // Byte by byte: GCC 12 sees a false bounds fault in a ranged insert.
    Bytes b(name.size() + 4);
    b[0] = 0x03;
    b[1] = static_cast<std::uint8_t>(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) b[2 + i] = static_cast<std::uint8_t>(name[i]);
    b[name.size() + 3] = 1;
    return b;
  };
  // Written as a name, it is read back as the address.
  EXPECT_EQ(ss::encode_ss_address(domain("1.2.3.4", 1)).value(), wire("1.2.3.4"));
  // Shortened forms let the last number fill the remaining bytes: "0x7f.1" is 127 followed by 1
  // spread over three bytes, giving 127.0.0.1. Brackets are dropped when they enclose an address.
  for (const auto& [name, address] : std::vector<std::pair<std::string, std::string>>{{"1.2.3.4", "1.2.3.4"},
                                                                                      {"0x7f.1", "127.0.0.1"},
                                                                                      {"127.2", "127.0.0.2"},
                                                                                      {"::1", "::1"},
                                                                                      {"[::1]", "::1"},
                                                                                      {"[127.0.0.2]", "127.0.0.2"}}) {
    auto r = ss::decode_ss_address(wire(name));
    ASSERT_TRUE(r) << name << ": " << r.error().text;
    EXPECT_EQ(r->target, ip(address.c_str(), 1)) << name;
  }
  EXPECT_EQ(ss::decode_ss_address(wire("example.org")).value().target, domain("example.org", 1));
  // The first name needs its explicit length of 16, since building a string from the literal alone
  // would stop at the zero byte. Brackets around a name or a zoned address are refused as
  // forbidden characters, and "0x" counts as a number, so it is judged as IPv4.
  const std::pair<std::string, std::string> refused[] = {
      {std::string("blocked.test\0.ok", 16), "invalid domain: control characters not allowed"},
      {"a\tb", "invalid domain: control characters not allowed"},
      {"a\nb", "invalid domain: control characters not allowed"},
      {"a\x7f", "invalid domain: control characters not allowed"},
      {"11.0.0.256", "invalid domain: '11.0.0.256' is not a valid IPv4 address"},
      {"0x", "invalid domain: '0x' is not a valid IPv4 address"},
      {"[evil.test]", "invalid domain: forbidden character '[' not allowed"},
      {"[fe80::1%lo]", "invalid domain: forbidden character '[' not allowed"},
      {"evil.test:80", "invalid domain: forbidden character ':' not allowed"},
  };
  for (const auto& [name, text] : refused) {
    auto r = ss::decode_ss_address(wire(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ShadowsocksErrorKind::InvalidAddress);
    EXPECT_EQ(r.error().text, text);
  }
}

TEST(ShadowsocksDatagram, StandardFormRoundTripsAndRefuses) {
  const auto master = ss::derive_master_key(std::string_view("udp-pw"));
  const AeadMethod m = AeadMethod::Aes256Gcm;
  const Bytes salt(32, 9);
  const Bytes payload = bytes("hello");
  auto packet = ss::encrypt_udp_packet(m, master.view(), ip("192.0.2.7", 53), payload, salt);
  ASSERT_TRUE(packet);
  // Salt, IPv4 header, payload and one tag: 60 bytes. Header and payload are sealed together, with
  // no length field.
  EXPECT_EQ(packet->size(), 32 + 7 + 5 + 16u);
  auto back = ss::decrypt_udp_packet(m, master.view(), *packet);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target, ip("192.0.2.7", 53));
  EXPECT_EQ(back->payload, payload);

  // The body is sealed under the zero nonce only.
  auto subkey = ss::derive_subkey(m, master.view(), salt);
  ss::NonceBytes one{1};
  // Key, salt and plaintext are all valid here, and the plaintext is a complete IPv4 header, so
  // the nonce alone makes the packet fail.
  auto other_nonce = ss::seal_with_key(m, subkey->view(), one, Bytes{0x01, 1, 2, 3, 4, 0, 1});
  Bytes forged(salt);
  forged.insert(forged.end(), other_nonce->begin(), other_nonce->end());
  EXPECT_EQ(ss::decrypt_udp_packet(m, master.view(), forged).error().text, "aead::Error");

  ss::NonceBytes zero{};
  // Authentic but with nothing inside: 32 bytes of salt and a 16-byte tag. It decrypts, and the
  // refusal comes from the address decoder instead.
  auto empty_body = ss::seal_with_key(m, subkey->view(), zero, {});
  Bytes empty(salt);
  empty.insert(empty.end(), empty_body->begin(), empty_body->end());
  EXPECT_EQ(empty.size(), 48u);  // passes the size checks
  EXPECT_EQ(ss::fmt_shadowsocks_error(ss::decrypt_udp_packet(m, master.view(), empty).error()),
            "invalid address: empty data");

  // One byte below the 48-byte minimum of salt plus tag; the next check is one byte above the
  // upper limit.
  EXPECT_EQ(ss::decrypt_udp_packet(m, master.view(), Bytes(47)).error().text, "packet too short");
  EXPECT_EQ(ss::decrypt_udp_packet(m, master.view(), Bytes(65536)).error().text,
            "packet too large: 65536 exceeds maximum 65535");
  EXPECT_EQ(ss::encrypt_udp_packet(m, master.view(), ip("192.0.2.7", 53), payload, Bytes(16)).error().text,
            "salt must be 32 bytes, got 16");
  // The packet path words this limit differently from encode_ss_address, so the two texts are not
  // interchangeable.
  EXPECT_EQ(ss::encrypt_udp_packet(m, master.view(), domain(std::string(256, 'x'), 1), payload, salt).error().text,
            "domain too long: 256 exceeds maximum 255");
}

TEST(ShadowsocksDatagram, ChunkedFormSizesSplitsAndFailures) {
  const auto master = ss::derive_master_key(std::string_view("udp-pw"));
  const AeadMethod m = AeadMethod::Aes128Gcm;
  const Bytes salt(16, 3);
  const auto target = ip("192.0.2.1", 9);
  // 7 header bytes: plaintexts of exactly 16383 and 16384 bytes.
  for (std::size_t plain : {std::size_t{16383}, std::size_t{16384}}) {
    const Bytes payload(plain - 7, 0x5A);
    auto packet = ss::encrypt_udp_packet_chunked(m, master.view(), target, payload, salt);
    ASSERT_TRUE(packet);
    const std::size_t chunks = plain == 16383 ? 1 : 2;
    EXPECT_EQ(packet->size(), 16 + plain + 34 * chunks);
    auto back = ss::decrypt_udp_packet_chunked(m, master.view(), *packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, target);
    EXPECT_EQ(back->payload, payload);
  }
  // The smallest packet is the salt plus one empty chunk, 16 + 34 = 50 bytes; this is one less.
  EXPECT_EQ(ss::decrypt_udp_packet_chunked(m, master.view(), Bytes(16 + 33)).error().text, "packet too short");

  auto packet = ss::encrypt_udp_packet_chunked(m, master.view(), target, bytes("abc"), salt);
  ASSERT_TRUE(packet);
  // A length block takes 18 bytes, so leftovers of 1 and 17 are both too short to start another
  // chunk. They must fail the whole packet rather than be ignored as padding.
  for (std::size_t stray : {std::size_t{1}, std::size_t{17}}) {
    Bytes longer = *packet;
    longer.resize(longer.size() + stray);
    EXPECT_EQ(ss::decrypt_udp_packet_chunked(m, master.view(), longer).error().text,
              "data too short for kestal length block");
  }
  Bytes cut = *packet;
  // The length block still opens and announces 10 bytes (header 7, "abc" 3), which need 26 with
  // the tag, but 25 remain.
  cut.pop_back();
  EXPECT_EQ(ss::decrypt_udp_packet_chunked(m, master.view(), cut).error().text,
            "data too short for kestal payload block");
  // A standard datagram does not open as a chunked one.
  auto standard = ss::encrypt_udp_packet(m, master.view(), target, Bytes(40, 1), salt);
  // At 79 bytes the packet is long enough, but its first 18 sealed bytes are not a length block,
  // so the tag check fails there.
  EXPECT_EQ(ss::decrypt_udp_packet_chunked(m, master.view(), *standard).error().kind,
            ShadowsocksErrorKind::DecryptionFailed);
  EXPECT_EQ(ss::encrypt_udp_packet_chunked(AeadMethod::Aes256Gcm, master.view(), target, {}, salt).error().text,
            "salt must be 32 bytes, got 16");
}

// The packet is assembled by hand to get chunk borders that the size-based split would not
// produce. The receiver has to join the plaintext of all chunks before reading the address, since
// the first one ends after the type, the length and 'h'.
TEST(ShadowsocksDatagram, ChunkedHeaderSplitAcrossChunksAndEmptyChunk) {
  const auto master = ss::derive_master_key(std::string_view("udp-pw"));
  const AeadMethod m = AeadMethod::ChaCha20IetfPoly1305;
  const Bytes salt(32, 4);
  auto subkey = ss::derive_subkey(m, master.view(), salt);
  auto cipher = ss::new_aead_cipher(m, subkey->view());
  const Bytes header{0x03, 4, 'h', 'o', 's', 't', 0, 80};
  Bytes packet(salt);
  ss::NonceBytes n{};
  // The header in two chunks, then a chunk with an empty payload, then data.
  for (const Bytes& piece :
       {Bytes(header.begin(), header.begin() + 3), Bytes(header.begin() + 3, header.end()), Bytes{}, bytes("data")}) {
    auto chunk = ss::seal_stream_chunk(*cipher, n, piece);
    ASSERT_TRUE(chunk);
    packet.insert(packet.end(), chunk->begin(), chunk->end());
    // Two steps per chunk, one for each sealed block, because seal_stream_chunk does not move the
    // nonce. The empty chunk uses up its pair as well, so the four pieces start at 0, 2, 4 and 6.
    ASSERT_TRUE(ss::increment_nonce(n));
    ASSERT_TRUE(ss::increment_nonce(n));
  }
  auto back = ss::decrypt_udp_packet_chunked(m, master.view(), packet);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target, domain("host", 80));
  EXPECT_EQ(back->payload, bytes("data"));
}
