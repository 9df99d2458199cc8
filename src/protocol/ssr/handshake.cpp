#include "protocol/ssr/handshake.hpp"

#include "protocol/shadowsocks/address.hpp"
#include "protocol/stream_util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::protocol::ssr {

namespace {

using shadowsocks::ShadowsocksErrorKind;

std::unexpected<ShadowsocksError> io_failure(core::IoError e) {
  return std::unexpected(ShadowsocksError::from_io(std::move(e)));
}

// Reads one byte per call until CR LF CR LF, so nothing behind the head
// is taken from the stream.
core::awaitable<SsResult<void>> skip_http_head(core::ProxyStream& s, std::string* head) {
  std::string buf;
  buf.reserve(256);
  for (;;) {
    if (buf.size() >= PLUGIN_HEAD_LIMIT)
      co_return std::unexpected(ShadowsocksError::other("plugin headers exceed 16 KiB"));
    auto b = co_await read_u8(s);
    if (!b) co_return io_failure(std::move(b.error()));
    buf.push_back(static_cast<char>(*b));
    if (buf.size() >= 4 && buf.ends_with("\r\n\r\n")) break;
  }
  if (head) *head = std::move(buf);
  co_return SsResult<void>{};
}

// A handshake record's header, then its body (at most 16 KiB), dropped.
core::awaitable<SsResult<void>> skip_record(core::ProxyStream& s, std::uint8_t version_minor, std::string_view bad) {
  std::array<std::uint8_t, kTlsRecordHeader> header{};
  if (auto r = co_await core::read_exact(s, in_bytes(header)); !r) co_return io_failure(std::move(r.error()));
  if (header[0] != 0x16 || header[1] != 0x03 || header[2] != version_minor) {
    co_return std::unexpected(ShadowsocksError::other(std::string(bad)));
  }
  const std::size_t n = static_cast<std::size_t>(header[3]) << 8 | header[4];
  if (n > kTlsRecordMaxPayload) co_return std::unexpected(ShadowsocksError::of(ShadowsocksErrorKind::FrameTooLarge));
  std::vector<std::uint8_t> body(n);
  if (auto r = co_await core::read_exact(s, in_bytes(body)); !r) co_return io_failure(std::move(r.error()));
  co_return SsResult<void>{};
}

constexpr std::array<std::uint8_t, kTicketHelloLen> ticket_hello() {
  std::array<std::uint8_t, kTicketHelloLen> h{};
  h[0] = 0x16;
  h[1] = 0x03;
  h[2] = 0x01;
  h[3] = 0x00;
  h[4] = 0x20;
  h[5] = 0x01;
  h[6] = 0x00;
  h[7] = 0x1C;
  return h;
}

core::awaitable<SsResult<void>> send_all(core::ProxyStream& s, core::ConstByteSpan bytes) {
  if (auto r = co_await write_all_flush(s, bytes); !r) co_return io_failure(std::move(r.error()));
  co_return SsResult<void>{};
}

}  // namespace

std::string http_simple_request(const core::TargetAddr& target) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl\r\nAccept-Encoding: gzip, deflate\r\nConnection: "
      "keep-alive\r\n\r\n",
      core::fmt_target_host(target));
}

core::awaitable<SsResult<std::unique_ptr<PluginStream>>> connect_ssr_hop(core::BoxedStream previous,
                                                                         core::TargetAddr target,
                                                                         std::vector<std::string> plugin_names,
                                                                         std::optional<std::string> auth_prefix) {
  auto plugins = parse_ssr_plugin_list(plugin_names);
  if (!plugins) co_return std::unexpected(std::move(plugins.error()));
  const std::optional<core::SecretString> prefix =
      auth_prefix ? std::optional<core::SecretString>(core::SecretString(std::move(*auth_prefix))) : std::nullopt;
  if (auth_prefix) core::wipe_string(*auth_prefix);

  // The first payload is built before anything is sent, so a target that
  // cannot be written fails the hop with nothing on the wire.
  std::vector<std::uint8_t> first;
  if (prefix) first.assign(prefix->expose().begin(), prefix->expose().end());
  if (auto r = shadowsocks::encode_ss_address_into(target, first); !r) {
    shadowsocks::wipe(first);
    co_return std::unexpected(std::move(r.error()));
  }

  // The name goes into http_simple's Host line: a line break would end the
  // head early and leave the framed bytes inside it.
  const bool http_simple = std::find(plugins->begin(), plugins->end(), SsrPlugin::HttpSimple) != plugins->end();
  if (http_simple && target.host.is_domain() &&
      std::any_of(target.host.domain().begin(), target.host.domain().end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    shadowsocks::wipe(first);
    co_return std::unexpected(ShadowsocksError::invalid_address("domain contains control characters"));
  }

  for (const SsrPlugin p : *plugins) {
    if (p == SsrPlugin::HttpSimple) {
      const std::string request = http_simple_request(target);
      if (auto r = co_await send_all(*previous, core::as_bytes(request)); !r) co_return std::unexpected(r.error());
      if (auto r = co_await skip_http_head(*previous, nullptr); !r) co_return std::unexpected(r.error());
    } else if (p == SsrPlugin::Tls12TicketAuth) {
      static constexpr auto kHello = ticket_hello();
      if (auto r = co_await send_all(*previous, out_bytes(kHello)); !r) co_return std::unexpected(r.error());
      if (auto r = co_await skip_record(*previous, 0x03, "invalid tls1.2_ticket_auth response"); !r) {
        co_return std::unexpected(r.error());
      }
    }
  }

  auto stream = new_plugin_codec_chain(std::move(previous), std::move(*plugins));
  auto written = co_await stream->write_some(out_bytes(first));
  shadowsocks::wipe(first);
  if (!written) co_return io_failure(std::move(written.error()));
  if (*written != first.size()) co_return io_failure(core::IoError::write_zero());
  if (auto r = co_await stream->flush(); !r) co_return io_failure(std::move(r.error()));
  co_return std::move(stream);
}

core::awaitable<SsResult<SsrAccepted>> accept_ssr(core::BoxedStream client, std::vector<std::string> plugin_names,
                                                  std::optional<core::SecretString> auth_prefix) {
  auto plugins = parse_ssr_plugin_list(plugin_names);
  if (!plugins) co_return std::unexpected(std::move(plugins.error()));

  for (const SsrPlugin p : *plugins) {
    if (p == SsrPlugin::HttpSimple) {
      std::string head;
      if (auto r = co_await skip_http_head(*client, &head); !r) co_return std::unexpected(r.error());
      if (!head.starts_with("GET ")) co_return std::unexpected(ShadowsocksError::other("invalid http_simple request"));
      if (auto r = co_await send_all(*client, core::as_bytes(kHttpSimpleAnswer)); !r) {
        co_return std::unexpected(r.error());
      }
    } else if (p == SsrPlugin::Tls12TicketAuth) {
      if (auto r = co_await skip_record(*client, 0x01, "invalid tls1.2_ticket_auth hello"); !r) {
        co_return std::unexpected(r.error());
      }
      if (auto r = co_await send_all(*client, out_bytes(kTicketAnswer)); !r) co_return std::unexpected(r.error());
    }
  }

  auto stream = new_plugin_codec_chain(std::move(client), std::move(*plugins));
  if (auth_prefix) {
    std::string got(auth_prefix->size(), '\0');
    core::WipeOnExit wipe_got(got);
    if (!got.empty()) {
      if (auto r =
              co_await core::read_exact(*stream, core::ByteSpan(reinterpret_cast<std::byte*>(got.data()), got.size()));
          !r) {
        co_return io_failure(std::move(r.error()));
      }
    }
    if (!core::constant_time_equal(got, auth_prefix->expose())) {
      co_return std::unexpected(ShadowsocksError::decryption("SSR auth prefix mismatch"));
    }
  }

  // type, address, port: at most 1 + 1 + 255 + 2 bytes
  std::array<std::uint8_t, 259> header{};
  std::size_t len = 0;
  if (auto r = co_await core::read_exact(*stream, in_bytes({header.data(), 1})); !r) {
    co_return io_failure(std::move(r.error()));
  }
  switch (header[0]) {
    case 0x01: len = 7; break;
    case 0x04: len = 19; break;
    case 0x03:
      if (auto r = co_await core::read_exact(*stream, in_bytes({header.data() + 1, 1})); !r) {
        co_return io_failure(std::move(r.error()));
      }
      len = std::size_t{header[1]} + 4;
      break;
    case 0x11:
    case 0x13:
    case 0x14: co_return std::unexpected(ShadowsocksError::other("SSR OTA framing is not supported"));
    default:
      co_return std::unexpected(
          ShadowsocksError::invalid_address(fmt::format("unknown SSR address type {:#04x}", header[0])));
  }
  const std::size_t have = header[0] == 0x03 ? 2 : 1;
  if (auto r = co_await core::read_exact(*stream, in_bytes({header.data() + have, len - have})); !r) {
    co_return io_failure(std::move(r.error()));
  }
  auto decoded = shadowsocks::decode_ss_address({header.data(), len});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return SsrAccepted{std::move(decoded->target), std::move(stream)};
}

}  // namespace corvane::protocol::ssr
