// Fuzz target of the Shadowsocks AEAD stream's reading side, on the
// listener (salt, first chunk with the address header, then the stream) and
// on the client of an upstream (the server's salt, then the stream).
//
// Random bytes never get past a tag, so the input is a recipe: the driver
// seals chunks under the right key and nonces, then damages the result.
// A plain reading of the same bytes, written here chunk by chunk, says what
// must come out: the stream hands out exactly the plaintext of the chunks
// that open, in order, and then ends cleanly (between chunks, or at a
// chunk of length 0) or with one error, as that reading does.
//
// Byte 0: bits 0-1 the method, bit 2 listener or client side, bits 3-5 the
// size of the pieces the bytes arrive in, bits 6-7 the reader's buffer
// size. Then records, an operation byte (its value modulo 5) and operands:
//   0: a chunk: 2 bytes of declared length L; L <= 16383 seals L bytes of
//      payload (taken from the input, then a filler); a larger L seals
//      only the length block, as a peer holding the key could
//   1: n (1 byte) raw bytes from the input
//   2: flip one bit: 2 bytes of position, 1 of bit
//   3: cut the bytes at a position (2 bytes)
//   4: a chunk of length 0 (ends the direction)

#include "driver.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/handshake.hpp"
#include "protocol/shadowsocks/stream.hpp"

#include <memory>

namespace {

using namespace corvane;
using namespace corvane::protocol::shadowsocks;

constexpr std::string_view kPassword = "fuzz-password";
constexpr AeadMethod kMethods[] = {AeadMethod::Aes128Gcm, AeadMethod::Aes192Gcm, AeadMethod::Aes256Gcm,
                                   AeadMethod::ChaCha20IetfPoly1305};
constexpr std::size_t kPieces[] = {1, 2, 7, 18, 19, 100, 4096, 1u << 20};
constexpr std::size_t kBuffers[] = {1, 37, 16383, 65536};
constexpr std::size_t kMaxWire = 3 * (kMaxChunkPayload + kChunkOverhead) + 1024;

class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return at_ >= in_.size(); }
  std::uint8_t byte() { return at_ < in_.size() ? static_cast<std::uint8_t>(in_[at_++]) : 0; }
  std::uint16_t u16() {
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>(hi << 8 | byte());
  }
  std::string take(std::size_t n) {
    const std::string_view s = in_.substr(std::min(at_, in_.size()), n);
    at_ += s.size();
    return std::string(s);
  }

private:
  std::string_view in_;
  std::size_t at_ = 0;
};

NonceBytes nonce_at(std::uint64_t counter) {
  NonceBytes n{};
  (void)nonce_counter_bytes(NonceCounter{kNonceLen, counter}, n);
  return n;
}

std::string build(AeadMethod m, Reader& r, std::string_view input) {
  std::string wire(salt_len(m), '\0');
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<char>(i * 7 + 3);
  auto key = derive_session_key(m, kPassword, {reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
  fuzz::check(key.has_value(), "no session key", input);
  auto cipher = new_aead_cipher(m, key->view());
  fuzz::check(cipher.has_value(), "no cipher", input);
  std::uint64_t counter = 0;
  auto append = [&](const std::vector<std::uint8_t>& v) { wire.append(v.begin(), v.end()); };
  // Up to a little over two chunks past the reader's first buffer, so that
  // it grows once, and no further: bigger inputs only make the run slower.
  for (int records = 0; !r.done() && records < 64 && wire.size() < kMaxWire; ++records) {
    const std::uint8_t op = r.byte() % 5;
    if (op == 0) {
      const std::uint16_t len = r.u16();
      if (len == 0 || len > kMaxChunkPayload) {
        const std::uint8_t be[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)};
        auto sealed = seal_with_key(m, key->view(), nonce_at(counter), be);
        fuzz::check(sealed.has_value(), "sealing a length failed", input);
        append(*sealed);
        counter += 1;
        continue;
      }
      std::string payload = r.take(len);
      for (std::size_t i = payload.size(); i < len; ++i) payload.push_back(static_cast<char>(i * 31));
      auto chunk = seal_stream_chunk(*cipher, nonce_at(counter),
                                     {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
      fuzz::check(chunk.has_value(), "sealing a chunk failed", input);
      append(*chunk);
      counter += 2;
    } else if (op == 4) {
      auto chunk = seal_stream_chunk(*cipher, nonce_at(counter), {});
      fuzz::check(chunk.has_value(), "sealing an empty chunk failed", input);
      append(*chunk);
      counter += 2;
    } else if (op == 1) {
      wire += r.take(r.byte());
    } else if (op == 2) {
      const std::size_t pos = r.u16();
      const std::uint8_t bit = r.byte() & 7;
      wire[pos % wire.size()] ^= static_cast<char>(1u << bit);
    } else {
      // The salt's first byte stays, so that flips always have a target.
      wire.resize(1 + r.u16() % wire.size());
    }
  }
  return wire;
}

// The plain reading: chunk by chunk, each one's length and payload opened
// under the next nonces, up to the first that does not open or fit.
struct Reading {
  std::vector<std::string> chunks;
  bool clean_end = false;  // between chunks at the end of the bytes, or at a chunk of length 0
};

Reading read_plainly(AeadMethod m, std::string_view wire) {
  Reading out;
  const std::size_t n = salt_len(m);
  if (wire.size() < n) return out;
  auto key = derive_session_key(m, kPassword, {reinterpret_cast<const std::uint8_t*>(wire.data()), n});
  if (!key) return out;
  auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  std::uint64_t counter = 0;
  for (std::size_t at = n;;) {
    if (at == wire.size()) {
      out.clean_end = true;
      return out;
    }
    if (wire.size() - at < kLengthBlockLen) return out;
    auto len = open_with_key(m, key->view(), nonce_at(counter), bytes(wire.substr(at, kLengthBlockLen)));
    if (!len || len->size() != 2) return out;
    const std::size_t l = static_cast<std::size_t>((*len)[0]) << 8 | (*len)[1];
    if (l == 0) {
      out.clean_end = true;
      return out;
    }
    if (l > kMaxChunkPayload) return out;
    at += kLengthBlockLen;
    if (wire.size() - at < l + kTagLen) return out;
    auto payload = open_with_key(m, key->view(), nonce_at(counter + 1), bytes(wire.substr(at, l + kTagLen)));
    if (!payload) return out;
    out.chunks.emplace_back(payload->begin(), payload->end());
    at += l + kTagLen;
    counter += 2;
  }
}

// Reads to the end or the first error, in one run of the context.
struct Outcome {
  std::string got;
  bool clean_end = false;
  bool error_without_text = false;
  bool overlong_read = false;
};

core::awaitable<Outcome> read_all(AeadStream& s, std::size_t buffer, std::size_t bound) {
  Outcome out;
  std::vector<std::byte> buf(buffer);
  while (out.got.size() <= bound) {
    auto r = co_await s.read_some(core::ByteSpan(buf.data(), buf.size()));
    if (!r) {
      out.error_without_text = r.error().message().empty() && r.error().payload() == nullptr;
      break;
    }
    if (*r == 0) {
      out.clean_end = true;
      break;
    }
    out.overlong_read = out.overlong_read || *r > buf.size();
    out.got.append(reinterpret_cast<const char*>(buf.data()), std::min(*r, buf.size()));
  }
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const AeadMethod method = kMethods[data[0] & 3];
  const bool listener = (data[0] & 4) != 0;
  const std::size_t piece = kPieces[(data[0] >> 3) & 7];
  const std::size_t buffer = kBuffers[(data[0] >> 6) & 3];
  Reader reader(input.substr(1));
  const std::string wire = build(method, reader, input);
  const Reading plain = read_plainly(method, wire);
  static boost::asio::io_context io;

  std::string written;
  auto inner = std::make_unique<fuzz::MemoryStream>(io.get_executor(), wire, piece, written);
  std::unique_ptr<AeadStream> stream;
  std::string expected;
  for (const auto& c : plain.chunks) expected += c;
  if (listener) {
    auto accepted = fuzz::run(
        io, accept_shadowsocks(std::move(inner), method_name(method), kPassword, ReplayGuard{nullptr, false}), input);
    std::optional<DecodedAddress> header;
    if (!plain.chunks.empty()) {
      const std::string& first = plain.chunks.front();
      auto h = decode_ss_address({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
      if (h) header = std::move(*h);
    }
    if (!accepted) {
      fuzz::check(!fmt_shadowsocks_error(accepted.error()).empty(), "an empty refusal", input);
      fuzz::check(!header, "a first chunk that opens, with a good header, was refused", input);
      return 0;
    }
    fuzz::check(header && header->target == accepted->target, "accepted without the first chunk's target", input);
    fuzz::check(written.empty(), "the listener wrote before the outbound attempt", input);
    expected.erase(0, header->consumed);
    stream = std::move(accepted->stream);
  } else {
    std::vector<std::uint8_t> own_key(key_len(method), 0x5a);
    auto made = new_outbound_aead_stream(std::move(inner), method, own_key, kPassword);
    fuzz::check(made.has_value(), "no client stream", input);
    stream = std::move(*made);
  }
  const Outcome read = fuzz::run(io, read_all(*stream, buffer, wire.size()), input);
  fuzz::check(!read.overlong_read, "a read longer than its buffer", input);
  fuzz::check(!read.error_without_text, "an error without a text", input);
  fuzz::check(read.got == expected, "the plaintext is not that of the chunks that open", input);
  fuzz::check(read.clean_end == plain.clean_end, "a clean end where the bytes were cut, or the reverse", input);
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

using corvane::fuzz::bytes;

const std::string kSeeds[] = {
    // client side: two chunks, then the end
    bytes({0x00, 0, 0, 5}) + "hello" + bytes({0, 0, 3}) + "abc",
    // listener: an IPv4 header and data, a name header, a big chunk
    bytes({0x04, 0, 0, 10, 1, 127, 0, 0, 1, 0, 80}) + "GET" + bytes({0, 0x3f, 0xff}),
    bytes({0x45, 0, 0, 16, 3, 11}) + "example.com" + bytes({1, 187}) + "x" + bytes({4}),
    // an oversized length, a cut, a flipped bit, raw garbage
    bytes({0x01, 0, 0, 4}) + "data" + bytes({0, 0x40, 0x00}),
    bytes({0x06, 0, 0, 8, 1, 10, 0, 0, 1, 0, 53}) + "z" + bytes({3, 0, 40}),
    bytes({0x83, 0, 0, 9}) + "abcdefghi" + bytes({2, 0, 50, 3, 1, 4}) + "junk",
    bytes({0x24, 0, 0, 20, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}) + "q",
};

const std::string_view kTokens[] = {
    std::string_view("\x00\x00\x05", 3),
    std::string_view("\x00\x3f\xff", 3),
    std::string_view("\x00\x40\x00", 3),
    std::string_view("\x01", 1),
    std::string_view("\x03", 1),
    std::string_view("\x04", 1),
    std::string_view("\x02\x00\x10\x07", 4),
    "example.com",
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"ss_stream_fuzz", kSeeds, kTokens, 4096}, argc, argv);
}
#endif
