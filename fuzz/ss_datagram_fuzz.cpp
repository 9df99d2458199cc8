// Fuzz target of the Shadowsocks datagram decoders, the standard form (one
// sealed block) and the chunked form (stream chunks in one datagram).
//
// Byte 0: bits 0-1 the method, bit 2 the form, bits 3-4 what is done with
// the rest: 0 decode it as it is; otherwise seal it as the plaintext
// (address header and payload) under the right key, then 1 leave it, 2 flip
// one bit (bytes 1-2 its position, byte 3 the bit), 3 cut it at the
// position of bytes 1-2. Bits 5-6 the chunk size of the chunked form.
//
// A sealed undamaged datagram decodes exactly as its plaintext's header
// reads; a damaged one is refused (a chunked one cut between chunks may
// decode to a prefix of the plaintext); what decodes encodes again to a
// datagram that decodes to the same.

#include "driver.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/stream.hpp"
#include "protocol/shadowsocks/udp.hpp"

namespace {

using namespace corvane;
using namespace corvane::protocol::shadowsocks;

constexpr AeadMethod kMethods[] = {AeadMethod::Aes128Gcm, AeadMethod::Aes192Gcm, AeadMethod::Aes256Gcm,
                                   AeadMethod::ChaCha20IetfPoly1305};
constexpr std::size_t kChunkSizes[] = {1, 5, 100, kMaxChunkPayload};

using Bytes = std::vector<std::uint8_t>;

Bytes seal(AeadMethod m, std::span<const std::uint8_t> master, const Bytes& salt, std::span<const std::uint8_t> plain,
           bool chunked, std::size_t chunk, std::string_view input) {
  auto subkey = derive_subkey(m, master, salt);
  fuzz::check(subkey.has_value(), "no subkey", input);
  Bytes out = salt;
  if (!chunked) {
    auto sealed = seal_with_key(m, subkey->view(), NonceBytes{}, plain);
    fuzz::check(sealed.has_value(), "sealing failed", input);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
  }
  auto cipher = new_aead_cipher(m, subkey->view());
  fuzz::check(cipher.has_value(), "no cipher", input);
  NonceCounter counter;
  for (std::size_t at = 0; at < plain.size(); at += chunk) {
    NonceBytes nonce{};
    (void)nonce_counter_bytes(counter, nonce);
    auto sealed = seal_stream_chunk(*cipher, nonce, plain.subspan(at, std::min(chunk, plain.size() - at)));
    fuzz::check(sealed.has_value(), "sealing a chunk failed", input);
    out.insert(out.end(), sealed->begin(), sealed->end());
    counter.counter += 2;
  }
  return out;
}

SsResult<DecodedDatagram> decode(AeadMethod m, std::span<const std::uint8_t> master,
                                 std::span<const std::uint8_t> datagram, bool chunked) {
  return chunked ? decrypt_udp_packet_chunked(m, master, datagram) : decrypt_udp_packet(m, master, datagram);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const AeadMethod m = kMethods[data[0] & 3];
  const bool chunked = (data[0] & 4) != 0;
  const unsigned mode = (data[0] >> 3) & 3;
  const std::size_t chunk = kChunkSizes[(data[0] >> 5) & 3];
  static const MasterKey master_key = derive_master_key(std::string_view("fuzz-password"));
  const auto master = master_key.view();

  if (mode == 0) {
    const std::span<const std::uint8_t> datagram(data + 1, size - 1);
    for (bool form : {false, true}) {
      auto d = decode(m, master, datagram, form);
      if (!d) fuzz::check(!fmt_shadowsocks_error(d.error()).empty(), "an empty error text", input);
    }
    return 0;
  }
  if (size < 4) return 0;
  const std::size_t pos = static_cast<std::size_t>(data[1]) << 8 | data[2];
  const std::uint8_t bit = data[3] & 7;
  const std::span<const std::uint8_t> plain(data + 4, size - 4);
  Bytes salt(salt_len(m));
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 13 + data[0]);
  Bytes datagram = seal(m, master, salt, plain, chunked, chunk, input);
  const std::size_t sealed_size = datagram.size();
  if (mode == 2) datagram[pos % datagram.size()] ^= static_cast<std::uint8_t>(1u << bit);
  if (mode == 3) datagram.resize(pos % (datagram.size() + 1));
  const bool flipped = mode == 2;
  const bool cut = datagram.size() != sealed_size;

  auto d = decode(m, master, datagram, chunked);
  auto header = decode_ss_address(plain);
  if (!d) {
    fuzz::check(!fmt_shadowsocks_error(d.error()).empty(), "an empty error text", input);
    const bool oversized = !chunked && datagram.size() > kMaxUdpPacket;
    fuzz::check(flipped || cut || oversized || !header.has_value(),
                "an undamaged datagram with a good header was refused", input);
    return 0;
  }
  fuzz::check(!flipped, "a datagram with a flipped bit decoded", input);
  fuzz::check(!cut || chunked, "a cut datagram decoded", input);
  fuzz::check(chunked || datagram.size() <= kMaxUdpPacket, "an oversized datagram decoded", input);
  // Cut between chunks, a chunked datagram is a shorter one that decodes
  // to the plaintext's first chunks.
  fuzz::check(header.has_value() && header->target == d->target, "the target is not the header's", input);
  const auto rest = plain.subspan(header->consumed);
  fuzz::check(d->payload.size() <= rest.size() && std::equal(d->payload.begin(), d->payload.end(), rest.begin()),
              "the payload is not what followed the header", input);
  fuzz::check(cut || d->payload.size() == rest.size(), "an undamaged datagram lost payload", input);

  // What decoded encodes again (a name over 255 bytes never decodes).
  auto again = chunked ? encrypt_udp_packet_chunked(m, master, d->target, d->payload, salt)
                       : encrypt_udp_packet(m, master, d->target, d->payload, salt);
  fuzz::check(again.has_value(), "a decoded datagram does not encode", input);
  auto back = decode(m, master, *again, chunked);
  fuzz::check(back.has_value() && back->target == d->target && back->payload == d->payload,
              "encode and decode disagree", input);
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

using corvane::fuzz::bytes;

const std::string kSeeds[] = {
    bytes({0x08, 0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "query",
    bytes({0x0c, 0, 0, 0, 3, 11}) + "example.com" + bytes({1, 187}) + "payload",
    bytes({0x6d, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}) + "x",
    bytes({0x10, 0, 9, 3, 1, 10, 0, 0, 1, 0, 80}) + "flip",
    bytes({0x3c, 0, 40, 0, 1, 10, 0, 0, 1, 0, 80}) + std::string(60, 'c'),
    bytes({0x00}) + std::string(48, '\x11'),
    bytes({0x0b, 0, 0, 0, 3, 0, 0, 80}),
};

const std::string_view kTokens[] = {
    std::string_view("\x01", 1),
    std::string_view("\x03", 1),
    std::string_view("\x04", 1),
    std::string_view("\xff", 1),
    "example.com",
    std::string_view("\x00\x35", 2),
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"ss_datagram_fuzz", kSeeds, kTokens, 70000}, argc, argv);
}
#endif
