// Fuzz target of the WebSocket listener's handshake and of our URL and
// credential checks: any bytes from a client end in a tunnel or one clean
// refusal, nothing gets past a listener with credentials without them, and
// whatever follows an accepted upgrade is read as messages without a crash.
//
// The first input byte picks the setting: bit 0 the listener's credentials
// (alice/s3cret), bits 1-3 the size of the pieces the client's bytes come
// in. The rest is what the client sends; it is also tried as a hop URL.

#include "driver.hpp"
#include "protocol/websocket/tunnel.hpp"

#include <memory>

namespace {

using namespace corvane;
namespace ws = protocol::websocket;

constexpr std::string_view kGoodLogin = "YWxpY2U6czNjcmV0";  // alice:s3cret

std::shared_ptr<const protocol::ListenerCredentials> creds_for(bool required) {
  if (!required) return nullptr;
  auto creds = std::make_shared<protocol::ListenerCredentials>();
  creds->username = "alice";
  creds->password = core::SecretString("s3cret");
  return creds;
}

core::awaitable<std::size_t> drain(ws::WsAccepted accepted) {
  std::vector<std::byte> buf(512);
  std::size_t total = 0;
  for (;;) {
    auto r = co_await accepted.stream->read_some(buf);
    if (!r || *r == 0) break;
    total += *r;
  }
  co_return total;
}

void check_url(std::string_view text, std::string_view input) {
  auto url = ws::parse_ws_url(text);
  if (!url) return;
  auto again = ws::parse_ws_url(ws::ws_hop_url(url->host, url->port, url->tls));
  fuzz::check(again && again->host == url->host && again->port == url->port && again->tls == url->tls,
              "url: rendering does not parse back", input);
  const std::string host = ws::ws_host_header(*url);
  fuzz::check(host.find_first_of("\r\n/") == std::string::npos, "url: Host header with a line break or path", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool required = (data[0] & 1) != 0;
  const std::size_t piece = ((data[0] >> 1) & 7) == 7 ? 65536 : 1 + ((data[0] >> 1) & 7);
  const std::string_view client = input.substr(1);
  static boost::asio::io_context io;

  check_url(client, input);
  {
    protocol::ListenerCredentials creds{"alice", core::SecretString("s3cret")};
    if (auto user = ws::check_ws_proxy_authorization(client, creds)) {
      fuzz::check(*user == "alice", "auth: another user name accepted", input);
      fuzz::check(client.find(kGoodLogin) != std::string_view::npos, "auth: accepted without the login", input);
    }
  }

  std::string written;
  auto stream = std::make_unique<fuzz::MemoryStream>(io.get_executor(), client, piece, written);
  auto r = fuzz::run(io, ws::accept_websocket(std::move(stream), creds_for(required)), input);
  if (r) {
    fuzz::check(written.starts_with("HTTP/1.1 101"), "accepted without a 101 answer", input);
    if (required) {
      fuzz::check(r->identity == protocol::ClientIdentity::user_name("alice"), "accepted without the login", input);
      fuzz::check(client.find(kGoodLogin) != std::string_view::npos, "accepted without the password", input);
    } else {
      fuzz::check(!r->identity, "an identity without credentials", input);
    }
    auto total = fuzz::run(io, drain(std::move(*r)), input);
    fuzz::check(total <= client.size(), "read more than the client sent", input);
  } else {
    fuzz::check(r.error().kind == ws::WebSocketErrorKind::Handshake, "not a handshake error", input);
    fuzz::check(!written.starts_with("HTTP/1.1 101"), "refused after a 101 answer", input);
  }
  // The Close a dropped tunnel sends runs to its end here.
  io.restart();
  io.run();
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

std::string upgrade(std::string_view extra) {
  return "GET /any HTTP/1.1\r\nHost: h:80\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

// A masked client frame: FIN set, opcode, payload.
std::string frame(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // payloads below 126 bytes
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

const std::string kSeeds[] = {
    "\x0e" + upgrade("") + frame(2, "hello") + frame(1, "text") + frame(2, "") + frame(9, "ping") + frame(8, ""),
    "\x0f" + upgrade("Proxy-Authorization: Basic " + std::string(kGoodLogin) + "\r\n") + frame(2, "data"),
    "\x03" + upgrade("Proxy-Authorization: basic " + std::string(kGoodLogin) + "\r\n"),
    "\x0e" + upgrade("") + std::string("\x82\x7f\x00\x00\x00\x00\x00\x80\x00\x01", 10),
    "\x0eGET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "\x0ews://[::1]:8080",
    "\x0ewss://example.com:443",
    "\x0e"
    "Basic YWxpY2U6czNjcmV0",
};

const std::string_view kTokens[] = {
    "\r\n",
    ": ",
    "Upgrade",
    "websocket",
    "Connection",
    "Sec-WebSocket-Key",
    "Sec-WebSocket-Version: 13",
    "Proxy-Authorization",
    "Basic ",
    kGoodLogin,
    "ws://",
    "wss://",
    "[",
    "]",
    ":",
    std::string_view("\x82", 1),
    std::string_view("\x88", 1),
    std::string_view("\x89", 1),
    std::string_view("\x00", 1),
    std::string_view("\x7f", 1),
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"websocket_handshake_fuzz", kSeeds, kTokens, 4096}, argc, argv);
}
#endif
