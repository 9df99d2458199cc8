// Fuzz target of the SOCKS5 and SOCKS4/4a server handshakes: any bytes from
// a client end in a request or one clean refusal, and nothing gets past a
// listener with credentials without them.
//
// The first input byte picks the setting: bit 0 the listener's credentials
// (alice/s3cret), bits 1-3 the size of the pieces the client's bytes come
// in. The rest is what the client sends.

#include "driver.hpp"
#include "protocol/socks/socks4.hpp"
#include "protocol/socks/socks5.hpp"

#include <memory>

namespace {

using namespace corvane;
using protocol::InboundAuth;

InboundAuth auth_for(bool required) {
  InboundAuth a;
  if (!required) return a;
  auto creds = std::make_shared<protocol::ListenerCredentials>();
  creds->username = "alice";
  creds->password = core::SecretString("s3cret");
  a.credentials = std::move(creds);
  a.client_ip = boost::asio::ip::make_address("127.0.0.1");
  return a;
}

// A name is never empty and holds no byte a next hop reads as more than a
// name.
bool acceptable_target(const core::TargetAddr& t) {
  return !t.host.is_domain() || core::is_acceptable_domain(t.host.domain());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool required = (data[0] & 1) != 0;
  const std::size_t piece = ((data[0] >> 1) & 7) == 7 ? 65536 : 1 + ((data[0] >> 1) & 7);
  const std::string_view client = input.substr(1);
  static boost::asio::io_context io;

  {
    std::string written;
    auto stream = std::make_unique<fuzz::MemoryStream>(io.get_executor(), client, piece, written);
    auto* raw = stream.get();
    auto r = fuzz::run(io, protocol::socks::accept_socks5(std::move(stream), auth_for(required)), input);
    if (r) {
      fuzz::check(acceptable_target(r->target), "socks5: a target name no host could have", input);
      // The target is the request's address, a name read as a host.
      const auto read = core::read_target(protocol::socks::to_target_addr(r->address));
      fuzz::check(read && r->target == *read, "socks5: target and address differ", input);
      if (required) {
        fuzz::check(r->identity == protocol::ClientIdentity::user_name("alice"),
                    "socks5: accepted without the listener's login", input);
        fuzz::check(client.find("s3cret") != std::string_view::npos, "socks5: accepted without the password", input);
      }
      fuzz::check(raw->consumed() <= client.size(), "socks5: read past the input", input);
    } else if (auto* e = std::get_if<protocol::socks::Socks5Error>(&r.error())) {
      fuzz::check(!protocol::socks::fmt_socks5_error(*e).empty(), "socks5: empty error text", input);
    }
  }
  {
    std::string written;
    auto stream = std::make_unique<fuzz::MemoryStream>(io.get_executor(), client, piece, written);
    auto r = fuzz::run(io, protocol::socks::accept_socks4(std::move(stream), auth_for(required)), input);
    if (r) {
      fuzz::check(!required, "socks4: accepted on a listener that requires a password", input);
      fuzz::check(acceptable_target(r->target), "socks4: a target name no host could have", input);
      fuzz::check(written.empty(), "socks4: a reply before the outbound attempt", input);
    } else {
      const bool rejected = std::holds_alternative<protocol::AuthRejected>(r.error());
      fuzz::check(!rejected || required, "socks4: refused a login on an open listener", input);
      if (rejected) {
        fuzz::check(written == std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), "socks4: not the rejection reply",
                    input);
      } else {
        fuzz::check(written.empty(), "socks4: a reply to a malformed request", input);
        const auto& e = std::get<protocol::socks::Socks4Error>(r.error());
        fuzz::check(!protocol::socks::fmt_socks4_error(e).empty(), "socks4: empty error text", input);
      }
    }
  }
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

using corvane::fuzz::bytes;

const std::string kSeeds[] = {
    // SOCKS5: no auth, CONNECT to an IPv4 address, a name, an IPv6 address.
    bytes({0x0e, 5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
    bytes({0x0e, 5, 2, 0, 2, 5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187}),
    bytes({0x02, 5, 1, 0, 5, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),
    // SOCKS5 with the login, and a BIND.
    bytes({0x0f, 5, 1, 2, 1, 5}) + "alice" + bytes({6}) + "s3cret" + bytes({5, 1, 0, 1, 10, 0, 0, 1, 1, 0}),
    bytes({0x0e, 5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 21}),
    // SOCKS5 names read as addresses, and one refused.
    bytes({0x0e, 5, 1, 0, 5, 1, 0, 3, 1}) + "8" + bytes({0, 80}),
    bytes({0x0e, 5, 1, 0, 5, 1, 0, 3, 11}) + "[127.0.0.2]" + bytes({0, 80}),
    bytes({0x0e, 5, 1, 0, 5, 1, 0, 3, 10}) + "fe80::1%lo" + bytes({0, 80}),
    // SOCKS4 and SOCKS4a.
    bytes({0x0e, 4, 1, 0, 80, 127, 0, 0, 1}) + "bob" + bytes({0}),
    bytes({0x0f, 4, 1, 1, 187, 0, 0, 0, 1}) + "alice" + bytes({0}) + "example.com" + bytes({0}),
};

const std::string_view kTokens[] = {
    std::string_view("\x05", 1),
    std::string_view("\x04", 1),
    std::string_view("\x00", 1),
    std::string_view("\x01", 1),
    std::string_view("\x02", 1),
    std::string_view("\x03", 1),
    std::string_view("\xff", 1),
    "alice",
    "s3cret",
    "example.com",
    std::string_view("\x00\x00\x00\x01", 4),
    std::string_view("\x01\x05", 2),
    "\r\n",
    std::string_view("\x7f", 1),
    "[",
    "]",
    ":",
    "0x",
    "\xef\xbc\x8e",
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"socks_handshake_fuzz", kSeeds, kTokens, 4096}, argc, argv);
}
#endif
