// Fuzz target of the SOCKS5 UDP request header: any datagram decodes to an
// address and a payload inside it, or to one clean error; what decodes
// encodes again to a header that decodes to the same.

#include "driver.hpp"
#include "protocol/socks/socks5_udp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::protocol::socks;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> datagram(data, size);
  auto d = decode_socks5_udp_header(datagram);
  if (!d) {
    corvane::fuzz::check(!fmt_socks5_udp_error(d.error()).empty(), "empty error text", input);
    return 0;
  }
  corvane::fuzz::check(d->payload.data() >= data && d->payload.data() + d->payload.size() == data + size,
                       "payload is not the tail of the datagram", input);
  std::vector<std::uint8_t> out;
  auto e = encode_socks5_udp_header(d->address, d->payload, out);
  corvane::fuzz::check(e.has_value(), "a decoded address does not encode", input);
  corvane::fuzz::check(out.size() <= size, "the encoded header is longer than the one decoded", input);
  auto again = decode_socks5_udp_header(out);
  corvane::fuzz::check(
      again.has_value() && again->address == d->address &&
          std::equal(again->payload.begin(), again->payload.end(), d->payload.begin(), d->payload.end()),
      "encode and decode disagree", input);
  (void)format_socks5_host(d->address);
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

using corvane::fuzz::bytes;

const std::string kSeeds[] = {
    bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "payload",
    bytes({0, 0, 0, 3, 11}) + "example.com" + bytes({1, 187}) + "x",
    bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),
    bytes({0, 0, 1, 1, 10, 0, 0, 1, 0, 80}),
    bytes({0, 0, 0, 3, 0, 0, 80}),
};

const std::string_view kTokens[] = {
    std::string_view("\x00\x00\x00", 3),
    std::string_view("\x01", 1),
    std::string_view("\x03", 1),
    std::string_view("\x04", 1),
    std::string_view("\xff", 1),
    "example.com",
    std::string_view("\x00", 1),
    "\xc3\xa9",
    "\x80",
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"socks5_udp_fuzz", kSeeds, kTokens, 70000}, argc, argv);
}
#endif
