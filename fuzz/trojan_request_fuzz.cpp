// Fuzz target of the Trojan request decoder and the listening side's
// decision: any bytes end in a request, a mismatch that consumed nothing,
// or one clean error; a decoded request encodes again to one that decodes
// to the same target; nothing gets through without the password's hash.
//
// The first input byte picks the size of the pieces the client's bytes come
// in; the rest is what the client sends.

#include "driver.hpp"
#include "protocol/trojan/server.hpp"
#include "protocol/trojan/wire.hpp"

#include <memory>

namespace {

using namespace corvane;
namespace tj = protocol::trojan;

const std::string kPassword = "fuzz-pw";
// The static is filled on the first call, so the hash is derived once and the same string serves
// every later input.
const std::string& hash() {
  static const std::string h = tj::trojan_password_hash(kPassword);
  return h;
}

// The span borrows the view's bytes, so whatever owns them has to outlive it.
std::span<const std::uint8_t> u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes the client's bytes in one piece, without a stream. The need-more case has to be ruled
// out before std::get below, which throws on any other alternative.
void check_decoder(std::string_view client, std::string_view input) {
  auto d = tj::read_trojan_request(u8(client), hash());
  if (!d) {
    fuzz::check(!tj::fmt_trojan_error(d.error()).empty(), "empty error text", input);
    return;
  }
  if (const auto* more = std::get_if<tj::TrojanNeedMore>(&*d)) {
    // A total no larger than what is already there would leave a caller waiting for bytes it has,
    // and the upper limit bounds how much it may have to buffer.
    fuzz::check(more->total > client.size() && more->total <= tj::kMaxRequestLen, "need-more out of bounds", input);
    return;
  }
  const auto& request = std::get<tj::TrojanRequest>(*d);
  fuzz::check(request.length <= client.size() && request.length <= tj::kMaxRequestLen, "request length out of bounds",
              input);
  fuzz::check(client.substr(0, tj::kHashLen) == hash(), "a request accepted without the hash", input);
  fuzz::check(!request.target.host.is_domain() || core::is_acceptable_domain(request.target.host.domain()),
              "a target name no host could have", input);
  // Encoding starts from the password while decoding compares with hash(), so this also checks
  // that both derive the same hash. Targets are compared, not the new bytes with the client's.
  auto again = tj::write_trojan_request(request.target, kPassword);
  fuzz::check(again.has_value(), "a decoded target does not encode", input);
  const std::string_view bytes(reinterpret_cast<const char*>(again->data()), again->size());
  auto redecoded = tj::read_trojan_request(u8(bytes), hash());
  fuzz::check(redecoded.has_value() && std::holds_alternative<tj::TrojanRequest>(*redecoded) &&
                  std::get<tj::TrojanRequest>(*redecoded).target == request.target &&
                  std::get<tj::TrojanRequest>(*redecoded).length == bytes.size(),
              "encode and decode disagree", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The low three bits count: 0 to 6 give pieces of 1 to 7 bytes, 7 gives 65536.
  const std::size_t piece = (data[0] & 7) == 7 ? 65536 : 1 + (data[0] & 7);
  const std::string_view client = input.substr(1);
  check_decoder(client, input);

  static boost::asio::io_context io;
  // Declared ahead of the stream that is handed it, so it is destroyed after that stream.
  std::string written;
  auto memory = std::make_unique<fuzz::MemoryStream>(io.get_executor(), client, piece, written);
  core::BufferedStream in(std::move(memory));
  auto r = fuzz::run(io, tj::accept_trojan(in, hash()), input);
  fuzz::check(written.empty(), "the listening side wrote during the handshake", input);
  if (!r) {
    fuzz::check(!tj::fmt_trojan_error(r.error()).empty(), "empty error text", input);
    return 0;
  }
  // Bytes read from the memory stream but not consumed. With small pieces the client's last bytes
  // may not have been read yet, so the checks below compare only left.size() bytes.
  const auto rest = in.buffered();
  const std::string_view left(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (const auto* matched = std::get_if<tj::TrojanMatched>(&*r)) {
    auto whole = tj::read_trojan_request(u8(client), hash());
    fuzz::check(whole && std::holds_alternative<tj::TrojanRequest>(*whole) &&
                    std::get<tj::TrojanRequest>(*whole).target == matched->target,
                "the stream and the decoder disagree", input);
    // The offset where the payload starts. In the first seed the request is the hash and 20 more
    // bytes (5, the 11 of the name, 4), so what is left must begin as "GET /" does.
    const std::size_t length = std::get<tj::TrojanRequest>(*whole).length;
    // What stays buffered is the payload right behind the request.
    fuzz::check(client.substr(length, left.size()) == left, "payload bytes lost or reordered", input);
  } else {
    // A client shorter than the hash passes here, since substr clamps and the shorter string
    // differs.
    fuzz::check(client.substr(0, tj::kHashLen) != hash(), "the password's hash taken for a mismatch", input);
    // A mismatch consumed nothing: a fallback target would get every byte.
    fuzz::check(client.substr(0, left.size()) == left, "bytes consumed on a mismatch", input);
  }
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

using corvane::fuzz::bytes;

// Must stay below kPassword and above kSeeds: these globals are initialised in the order they are
// declared.
const std::string kHashSeed = tj::trojan_password_hash(kPassword);
// In order: a name on port 443 with payload, IPv4 in one-byte pieces, IPv6, plain HTTP with no
// hash, and another password's hash with the request broken off.
const std::string kSeeds[] = {
    bytes({7}) + kHashSeed + bytes({0x0D, 0x0A, 0x01, 0x03, 11}) + "example.com" + bytes({1, 187, 0x0D, 0x0A}) +
        "GET /",
    bytes({0}) + kHashSeed + bytes({0x0D, 0x0A, 0x01, 0x01, 127, 0, 0, 1, 0, 80, 0x0D, 0x0A}),
    bytes({3}) + kHashSeed +
        bytes({0x0D, 0x0A, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80, 0x0D, 0x0A}),
    bytes({2}) + "GET / HTTP/1.1\r\nHost: example\r\n\r\n",
    bytes({7}) + tj::trojan_password_hash("other") + bytes({0x0D, 0x0A, 0x01}),
};

// The zero byte needs its explicit length, as a bare literal would end at it and give an empty
// token. The two high-byte tokens are a valid UTF-8 letter and a lone continuation byte.
const std::string_view kTokens[] = {
    std::string_view("\r\n", 2),
    std::string_view("\x01", 1),
    std::string_view("\x03", 1),
    std::string_view("\x04", 1),
    "example.com",
    "127.0.0.1",
    "::1",
    std::string_view("\x00", 1),
    "\xc3\xa9",
    "\x80",
    "0123456789abcdef",
};

}  // namespace

// Built only without CORVANE_LIBFUZZER, because libFuzzer brings its own main.
int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"trojan_request_fuzz", kSeeds, kTokens, 4096}, argc, argv);
}
#endif
