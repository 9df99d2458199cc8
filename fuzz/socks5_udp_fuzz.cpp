// Fuzz target of the SOCKS5 UDP request header: any datagram decodes to an
// address and a payload inside it, or to one clean error; what decodes
// encodes again to the same datagram (a name read as an address, to that
// address), which decodes to the same.

#include "core/target_addr.hpp"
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
  // A name is read as a host: what is left a name is one read_host keeps
  // as it is (never empty, no byte a next hop reads as more than a name).
  if (d->address.value.index() == 1) {
    const std::string& name = std::get<1>(d->address.value).name;
    auto read = corvane::core::read_host(name);
    corvane::fuzz::check(read.has_value() && read->is_domain() && read->domain() == name,
                         "a decoded name does not read as itself", input);
    corvane::fuzz::check(corvane::core::is_acceptable_domain(name), "a decoded name is not fit to carry", input);
  }
  std::vector<std::uint8_t> out;
  auto e = encode_socks5_udp_header(d->address, d->payload, out);
  corvane::fuzz::check(e.has_value(), "a decoded address does not encode", input);
  // A name is encoded as it came; a name read as an address is encoded as
  // that address, whose header may be longer than the name's.
  const bool read_as_address = data[3] == 0x03 && d->address.value.index() != 1;
  const std::size_t header = d->address.value.index() == 0 ? 10 : 22;
  corvane::fuzz::check(read_as_address ? out.size() == header + d->payload.size()
                                       : std::equal(out.begin(), out.end(), data, data + size),
                       read_as_address ? "a name read as an address does not encode as that address"
                                       : "the encoded datagram differs from the one decoded",
                       input);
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
    bytes({0, 0, 0, 3, 1}) + "8" + bytes({0, 80}) + "x",
    bytes({0, 0, 0, 3, 7}) + "[::1]:8" + bytes({0, 80}),
    bytes({0, 0, 0, 3, 6}) + "\xef\xbc\x91.0x" + bytes({0, 80}),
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
    "[",
    "]",
    ":",
    "%",
    "0x",
    "\xef\xbc\x8e",
    "\xe3\x80\x82",
    "\xef\xbc\xbb",
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"socks5_udp_fuzz", kSeeds, kTokens, 70000}, argc, argv);
}
#endif
