// Fuzz target of the ShadowsocksR plugin framings and the listener's
// set-up. The first byte picks a plugin list; then, by its top bits:
//  - the rest is received through the framings in pieces: every frame is
//    taken or refused with one clean error, and no pass grows the output
//    beyond its bound;
//  - the rest is framed and received again, which must give it back;
//  - the rest is a client's first flight to an ssr listener.

#include "driver.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/ssr/handshake.hpp"
#include "protocol/ssr/plugins.hpp"

#include <array>
#include <optional>

namespace {

using corvane::protocol::ssr::SsrPlugin;

constexpr std::array<SsrPlugin, 6> kAll{SsrPlugin::Plain,           SsrPlugin::Origin,       SsrPlugin::HttpSimple,
                                        SsrPlugin::Tls12TicketAuth, SsrPlugin::VerifySimple, SsrPlugin::VerifyDeflate};

// Up to three plugins from the low six bits.
std::vector<SsrPlugin> pick(std::uint8_t selector) {
  std::vector<SsrPlugin> out;
  const unsigned count = selector & 3;
  unsigned rest = selector >> 2 & 0x0F;
  for (unsigned i = 0; i < count; ++i) {
    // Framing plugins mostly: they are what is under test.
    out.push_back(kAll[3 + (rest + i) % 3]);
    rest = rest * 5 + 1;
  }
  if (selector & 0x08) out.push_back(SsrPlugin::HttpSimple);
  return out;
}

std::vector<std::string> names(const std::vector<SsrPlugin>& plugins) {
  std::vector<std::string> out;
  for (auto p : plugins) out.emplace_back(corvane::protocol::ssr::ssr_plugin_name(p));
  return out;
}

boost::asio::io_context& io() {
  static boost::asio::io_context ctx;
  return ctx;
}

// Reads to the end; false when a read misbehaves.
corvane::core::awaitable<bool> drain(corvane::protocol::ssr::PluginStream& s) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return !n.error().message().empty();
    if (*n == 0) co_return true;
    if (*n > 8192) co_return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ssr = corvane::protocol::ssr;
  namespace ss = corvane::protocol::shadowsocks;
  using corvane::fuzz::check;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size == 0) return 0;
  const auto plugins = pick(data[0]);
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const unsigned mode = data[0] >> 6;

  if (mode == 0 || mode == 3) {
    ssr::PluginDecoder decoder(plugins);
    std::vector<std::uint8_t> out;
    const std::size_t piece = 1 + (size % 97) * 37;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      auto r = decoder.feed(body.subspan(at, std::min(piece, body.size() - at)), out);
      if (!r) {
        check(!ss::fmt_shadowsocks_error(r.error()).empty(), "empty error text", input);
        return 0;
      }
      for (int pass = 0; r && *r; ++pass) {
        check(out.size() <= (2u << 20), "one pass decoded more than its bound", input);
        check(pass < 100000, "the passes do not end", input);
        out.clear();
        r = decoder.feed({}, out);
      }
      if (!r) return 0;
      out.clear();
    }
    return 0;
  }

  if (mode == 1) {
    auto wire = ssr::encode_plugin_frames(plugins, body);
    check(wire.has_value(), "framing failed", input);
    ssr::PluginDecoder decoder(plugins);
    std::vector<std::uint8_t> out;
    auto r = decoder.feed(*wire, out);
    while (r && *r) r = decoder.feed({}, out);
    check(r.has_value(), "our own frames were refused", input);
    check(!decoder.holds_bytes(), "our own frames were left unfinished", input);
    check(out.size() == body.size() && std::equal(out.begin(), out.end(), body.begin()), "round trip differs", input);
    return 0;
  }

  // An ssr listener with this list, a prefix on odd selectors.
  std::string sink;
  auto& ctx = io();
  const std::string_view flight(reinterpret_cast<const char*>(body.data()), body.size());
  auto stream = std::make_unique<corvane::fuzz::MemoryStream>(ctx.get_executor(), flight, 1 + size % 13, sink);
  std::optional<corvane::core::SecretString> prefix;
  if (data[0] & 1) prefix = corvane::core::SecretString("pre");
  auto accepted = corvane::fuzz::run(ctx, ssr::accept_ssr(std::move(stream), names(plugins), std::move(prefix)), input);
  if (!accepted) {
    check(!ss::fmt_shadowsocks_error(accepted.error()).empty(), "empty error text", input);
  } else {
    // Whatever follows the header reads out cleanly or fails cleanly.
    check(corvane::fuzz::run(ctx, drain(*accepted->stream), input), "a read after the header misbehaved", input);
  }
  // Only the opening answers are ever written back.
  check(sink.size() <= plugins.size() * ssr::kHttpSimpleAnswer.size(), "the listener wrote more than its answers",
        input);
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

using corvane::fuzz::bytes;

std::string framed(std::uint8_t selector, const std::string& plain) {
  auto wire = corvane::protocol::ssr::encode_plugin_frames(
      pick(selector), {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
  return std::string(1, static_cast<char>(selector)) + std::string(wire->begin(), wire->end());
}

const std::string kAddr = bytes({0x01, 127, 0, 0, 1, 0x1f, 0x90});
const std::string kHello = bytes({0x16, 0x03, 0x01, 0x00, 0x20, 0x01, 0x00, 0x1C}) + std::string(29, '\0');

const std::string kSeeds[] = {
    framed(0x01, "hello"),                          // one framing, received
    framed(0x07, std::string(3000, 'a') + "tail"),  // three framings, received
    framed(0x36, "abc"),
    std::string(1, '\x45') + "round trip bytes",
    std::string(1, '\x47') + std::string(20000, 'r'),
    std::string(1, '\x88') + "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + kAddr + "payload",
    std::string(1, '\x80') + kAddr + "payload",
    std::string(1, '\x81') + "pre" + bytes({0x03, 3}) + "abc" + bytes({0, 80}),
    std::string(1, '\x8d') + "GET / HTTP/1.1\r\n\r\n" + kHello + "pre" + kAddr,
};

const std::string_view kTokens[] = {
    std::string_view("\x17\x03\x03", 3),
    std::string_view("\x16\x03\x01\x00\x20", 5),
    std::string_view("\x00\x07", 2),
    std::string_view("\x7f\xfc", 2),
    std::string_view("\x78\x9c", 2),
    "\r\n\r\n",
    "GET ",
    std::string_view("\x40\x00", 2),
    std::string_view("\xff\xff", 2),
    std::string_view("\x13", 1),
    std::string_view("\x03\xff", 2),
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"ssr_plugins_fuzz", kSeeds, kTokens, 70000}, argc, argv);
}
#endif
