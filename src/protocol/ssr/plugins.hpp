#pragma once
// The ShadowsocksR compatibility mode's plugins: their names, and the three
// framings (tls1.2_ticket_auth records, verify_simple checksummed frames,
// verify_deflate compressed frames) that package the bytes of a connection.
// There is no cipher: the framings only disguise and delimit.

#include "protocol/shadowsocks/crypto.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol::ssr {

using shadowsocks::ShadowsocksError;
using shadowsocks::SsResult;

enum class SsrPlugin : std::uint8_t { Plain, Origin, HttpSimple, Tls12TicketAuth, VerifySimple, VerifyDeflate };

// "plain", "origin", "http_simple", "tls1.2_ticket_auth", "verify_simple", "verify_deflate".
std::string_view ssr_plugin_name(SsrPlugin p) noexcept;
// Whether the plugin frames the data after the opening exchanges.
bool is_framing_plugin(SsrPlugin p) noexcept;

// Exact, case-sensitive names; anything else is Other("unknown kestal plugin '...'; existing plugins: ...").
SsResult<SsrPlugin> parse_ssr_plugin(std::string_view name);
// In the given order; the first name that fails gives its error.
SsResult<std::vector<SsrPlugin>> parse_ssr_plugin_list(std::span<const std::string> names);

inline constexpr std::size_t kTlsRecordMaxPayload = 0x4000;
inline constexpr std::size_t kTlsRecordHeader = 5;
inline constexpr std::size_t kVerifySimpleMaxPiece = 8100;
inline constexpr std::size_t kVerifySimpleMinFrame = 7;
inline constexpr std::size_t kVerifySimpleMaxFrame = 32764;
inline constexpr std::size_t kVerifyDeflateMaxPiece = 32700;
inline constexpr std::size_t kVerifyDeflateMaxInflated = 262144;
inline constexpr std::size_t kPluginReadChunk = 8192;

// The verify_simple checksum: the CRC-32 register (reflected 0xEDB88320,
// all bits set at the start) without the final inversion.
std::uint32_t verify_simple_checksum(std::span<const std::uint8_t> bytes) noexcept;

class ZlibState;  // compressor and decompressor, reset per frame

// Applies the framing plugins of a list to outgoing bytes, in list order:
// the first listed framing is innermost on the wire.
class PluginEncoder {
public:
  explicit PluginEncoder(std::span<const SsrPlugin> plugins);
  PluginEncoder(PluginEncoder&&) noexcept;
  PluginEncoder& operator=(PluginEncoder&&) noexcept;
  ~PluginEncoder();

  // Replaces `out` with the framing of `bytes`; empty input gives empty output.
  SsResult<void> encode(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

private:
  std::vector<SsrPlugin> framing_;
  std::vector<std::uint8_t> scratch_;
  std::unique_ptr<ZlibState> zlib_;
};

// Removes the framings in reverse list order. Layer 0 receives the bytes
// read; layer i belongs to the framing listed i-th from the end. Each pass
// stops filling a layer once the layer after it holds more than a few
// frames' worth, so one small read of nested compressed frames cannot make
// the stream hold more than about a megabyte at a time.
class PluginDecoder {
public:
  explicit PluginDecoder(std::span<const SsrPlugin> plugins);
  PluginDecoder(PluginDecoder&&) noexcept;
  PluginDecoder& operator=(PluginDecoder&&) noexcept;
  ~PluginDecoder();

  // Appends `bytes` to layer 0, moves complete frames through the layers
  // and appends the finished payloads to `decoded`. Returns whether any
  // frame was taken (a pass without new bytes may still make progress).
  // An error is final: the decoder must not be used again.
  SsResult<bool> feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& decoded);
  // Whether some layer holds bytes of a frame not yet finished.
  bool holds_bytes() const noexcept;
  bool has_framing() const noexcept { return !framing_.empty(); }

private:
  struct Layer {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;  // bytes before it are consumed
    std::size_t size() const noexcept { return bytes.size() - start; }
    void compact();
  };
  std::vector<SsrPlugin> framing_;  // in list order
  std::vector<Layer> layers_;       // framing_.size() + 1
  std::unique_ptr<ZlibState> zlib_;
};

// One-shot forms of the two directions (tests, fuzzing).
SsResult<std::vector<std::uint8_t>> encode_plugin_frames(std::span<const SsrPlugin> plugins,
                                                         std::span<const std::uint8_t> bytes);

}  // namespace corvane::protocol::ssr
