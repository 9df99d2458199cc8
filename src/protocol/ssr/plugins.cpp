#include "protocol/ssr/plugins.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::protocol::ssr {

namespace {

using shadowsocks::ShadowsocksErrorKind;

constexpr std::array<std::string_view, 6> kNames{"plain",         "origin",        "http_simple", "tls1.2_ticket_auth",
                                                 "verify_simple", "verify_deflate"};

// A pass stops filling a layer beyond this; it is above the largest
// unfinished frame any layer can hold, so a full layer always holds a
// complete frame and the next pass makes progress.
constexpr std::size_t kLayerHighWater = 256 * 1024;
constexpr int kDeflateLevel = 6;
constexpr std::size_t kInflateStep = 64 * 1024;

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put_be16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

ShadowsocksError frame_too_large() { return ShadowsocksError::of(ShadowsocksErrorKind::FrameTooLarge); }

ShadowsocksError zlib_failure(std::string text) {
  return ShadowsocksError::from_io(core::IoError(core::IoErrorKind::InvalidData, std::move(text)));
}

enum class Step { NeedMore, Took };

}  // namespace

// One deflate and one inflate state per stream, made on first use and
// reset for every frame, so frames stay independent without rebuilding
// zlib's tables each time.
class ZlibState {
public:
  ZlibState() = default;
  ZlibState(const ZlibState&) = delete;
  ZlibState& operator=(const ZlibState&) = delete;
  ~ZlibState() {
    if (deflate_ready_) deflateEnd(&deflater_);
    if (inflate_ready_) inflateEnd(&inflater_);
  }

  // Appends the frame of one piece (at most 32,700 bytes) to `out`.
  SsResult<void> deflate_frame(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& out) {
    if (!deflate_ready_) {
      if (deflateInit(&deflater_, kDeflateLevel) != Z_OK) return std::unexpected(zlib_failure("deflate init failed"));
      deflate_ready_ = true;
    } else if (deflateReset(&deflater_) != Z_OK) {
      return std::unexpected(zlib_failure("deflate reset failed"));
    }
    const std::size_t bound = deflateBound(&deflater_, static_cast<uLong>(piece.size()));
    const std::size_t at = out.size();
    out.resize(at + bound);
    deflater_.next_in = const_cast<Bytef*>(piece.data());
    deflater_.avail_in = static_cast<uInt>(piece.size());
    deflater_.next_out = out.data() + at;
    deflater_.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&deflater_, Z_FINISH);
    const std::size_t k = bound - deflater_.avail_out;
    if (rc != Z_STREAM_END) {
      out.resize(at);
      return std::unexpected(zlib_failure(fmt::format("deflate failed: {}", deflater_.msg ? deflater_.msg : "error")));
    }
    if (k < 2) {
      out.resize(at);
      return std::unexpected(ShadowsocksError::other("zlib encoder returned a truncated stream"));
    }
    if (k > 0xFFFF) {
      out.resize(at);
      return std::unexpected(frame_too_large());
    }
    // The 2-byte zlib header gives way to the frame length.
    out[at] = static_cast<std::uint8_t>(k >> 8);
    out[at + 1] = static_cast<std::uint8_t>(k);
    out.resize(at + k);
    return {};
  }

  // Inflates `stream` (a whole zlib stream, header included) onto the end
  // of `out`, refusing more than 256 KiB of output.
  SsResult<void> inflate_frame(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out) {
    if (!inflate_ready_) {
      if (inflateInit(&inflater_) != Z_OK) return std::unexpected(zlib_failure("inflate init failed"));
      inflate_ready_ = true;
    } else if (inflateReset(&inflater_) != Z_OK) {
      return std::unexpected(zlib_failure("inflate reset failed"));
    }
    const std::size_t base = out.size();
    std::size_t produced = 0;
    inflater_.next_in = const_cast<Bytef*>(stream.data());
    inflater_.avail_in = static_cast<uInt>(stream.size());
    for (;;) {
      const std::size_t room = std::min(kVerifyDeflateMaxInflated + 1 - produced, kInflateStep);
      if (room == 0) {
        out.resize(base);
        return std::unexpected(ShadowsocksError::other("verify_deflate frame exceeds maximum decompressed size"));
      }
      out.resize(base + produced + room);
      inflater_.next_out = out.data() + base + produced;
      inflater_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&inflater_, Z_NO_FLUSH);
      produced += room - inflater_.avail_out;
      if (rc == Z_STREAM_END) break;
      if ((rc == Z_OK || rc == Z_BUF_ERROR) && inflater_.avail_out == 0) continue;
      out.resize(base);
      if (rc == Z_OK || rc == Z_BUF_ERROR) return std::unexpected(zlib_failure("deflate stream ended early"));
      return std::unexpected(
          zlib_failure(fmt::format("corrupt deflate stream: {}", inflater_.msg ? inflater_.msg : "error")));
    }
    out.resize(base + produced);
    if (produced > kVerifyDeflateMaxInflated) {
      out.resize(base);
      return std::unexpected(ShadowsocksError::other("verify_deflate frame exceeds maximum decompressed size"));
    }
    return {};
  }

private:
  z_stream deflater_{};
  z_stream inflater_{};
  bool deflate_ready_ = false;
  bool inflate_ready_ = false;
};

namespace {

// ---- the framings, sending ----

void tls_records(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  out.reserve(in.size() + (in.size() / kTlsRecordMaxPayload + 1) * kTlsRecordHeader);
  for (std::size_t at = 0; at < in.size(); at += kTlsRecordMaxPayload) {
    const std::size_t n = std::min(kTlsRecordMaxPayload, in.size() - at);
    out.insert(out.end(), {0x17, 0x03, 0x03});
    put_be16(out, n);
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
               in.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
}

SsResult<void> verify_simple_frames(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  const std::size_t pieces = (in.size() + kVerifySimpleMaxPiece - 1) / kVerifySimpleMaxPiece;
  std::vector<std::uint8_t> random(pieces);
  if (auto r = shadowsocks::fill_random(random); !r) return r;
  out.reserve(in.size() + pieces * (kVerifySimpleMinFrame + 15));
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t at = i * kVerifySimpleMaxPiece;
    const std::size_t n = std::min(kVerifySimpleMaxPiece, in.size() - at);
    const std::size_t pad = random[i] & 0x0F;
    const std::size_t frame = n + pad + kVerifySimpleMinFrame;
    const std::size_t start = out.size();
    put_be16(out, frame);
    out.push_back(static_cast<std::uint8_t>(pad + 1));
    out.insert(out.end(), pad, 0);
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
               in.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::uint32_t sum = verify_simple_checksum({out.data() + start, frame - 4});
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(sum >> (8 * b)));
  }
  return {};
}

SsResult<void> verify_deflate_frames(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                                     ZlibState& zlib) {
  for (std::size_t at = 0; at < in.size(); at += kVerifyDeflateMaxPiece) {
    const std::size_t n = std::min(kVerifyDeflateMaxPiece, in.size() - at);
    if (auto r = zlib.deflate_frame(in.subspan(at, n), out); !r) return r;
  }
  return {};
}

// ---- the framings, receiving: one frame from the front of `p` ----

SsResult<Step> tls_record(std::uint8_t* p, std::size_t avail, std::vector<std::uint8_t>& out, std::size_t& used) {
  if (avail < kTlsRecordHeader) return Step::NeedMore;
  const std::size_t n = be16(p + 3);
  if (avail < kTlsRecordHeader + n) return Step::NeedMore;
  if (n > kTlsRecordMaxPayload) return std::unexpected(frame_too_large());
  // Records other than application data (a stray handshake or alert) are
  // dropped; the version bytes are not checked.
  if (p[0] == 0x17) out.insert(out.end(), p + kTlsRecordHeader, p + kTlsRecordHeader + n);
  used = kTlsRecordHeader + n;
  return Step::Took;
}

SsResult<Step> verify_simple_frame(std::uint8_t* p, std::size_t avail, std::vector<std::uint8_t>& out,
                                   std::size_t& used) {
  if (avail < 2) return Step::NeedMore;
  const std::size_t len = be16(p);
  if (len < kVerifySimpleMinFrame || len > kVerifySimpleMaxFrame) {
    return std::unexpected(ShadowsocksError::other("invalid verify_simple frame length"));
  }
  if (avail < len) return Step::NeedMore;
  const std::uint32_t want = static_cast<std::uint32_t>(p[len - 4]) | static_cast<std::uint32_t>(p[len - 3]) << 8 |
                             static_cast<std::uint32_t>(p[len - 2]) << 16 |
                             static_cast<std::uint32_t>(p[len - 1]) << 24;
  if (verify_simple_checksum({p, len - 4}) != want) {
    return std::unexpected(ShadowsocksError::decryption("verify_simple CRC mismatch"));
  }
  const std::size_t pad = p[2];
  if (pad == 0 || pad + 2 > len - 4) return std::unexpected(ShadowsocksError::other("invalid verify_simple padding"));
  out.insert(out.end(), p + pad + 2, p + len - 4);
  used = len;
  return Step::Took;
}

SsResult<Step> verify_deflate_frame(std::uint8_t* p, std::size_t avail, std::vector<std::uint8_t>& out,
                                    std::size_t& used, ZlibState& zlib) {
  if (avail < 2) return Step::NeedMore;
  const std::size_t len = be16(p);
  if (len < 3) return std::unexpected(ShadowsocksError::other("invalid verify_deflate frame length"));
  if (avail < len) return Step::NeedMore;
  // The length's place takes the zlib header the sender dropped; the frame
  // is consumed either way.
  p[0] = 0x78;
  p[1] = 0x9C;
  if (auto r = zlib.inflate_frame({p, len}, out); !r) return std::unexpected(std::move(r.error()));
  used = len;
  return Step::Took;
}

}  // namespace

std::string_view ssr_plugin_name(SsrPlugin p) noexcept { return kNames[static_cast<std::size_t>(p)]; }

bool is_framing_plugin(SsrPlugin p) noexcept {
  return p == SsrPlugin::Tls12TicketAuth || p == SsrPlugin::VerifySimple || p == SsrPlugin::VerifyDeflate;
}

SsResult<SsrPlugin> parse_ssr_plugin(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<SsrPlugin>(i);
  }
  return std::unexpected(ShadowsocksError::other(
      fmt::format("unknown kestal plugin '{}'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, "
                  "verify_simple, verify_deflate",
                  name)));
}

SsResult<std::vector<SsrPlugin>> parse_ssr_plugin_list(std::span<const std::string> names) {
  std::vector<SsrPlugin> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto p = parse_ssr_plugin(n);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(*p);
  }
  return out;
}

std::uint32_t verify_simple_checksum(std::span<const std::uint8_t> bytes) noexcept {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB per call; frames are far smaller.
  crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
  return ~static_cast<std::uint32_t>(crc);
}

// ---- PluginEncoder ----

PluginEncoder::PluginEncoder(std::span<const SsrPlugin> plugins) {
  for (auto p : plugins) {
    if (is_framing_plugin(p)) framing_.push_back(p);
  }
}
PluginEncoder::PluginEncoder(PluginEncoder&&) noexcept = default;
PluginEncoder& PluginEncoder::operator=(PluginEncoder&&) noexcept = default;
PluginEncoder::~PluginEncoder() = default;

SsResult<void> PluginEncoder::encode(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  out.clear();
  if (bytes.empty()) return {};
  if (framing_.empty()) {
    out.assign(bytes.begin(), bytes.end());
    return {};
  }
  // Each framing reads the previous one's output: alternate two buffers.
  std::span<const std::uint8_t> current = bytes;
  for (std::size_t i = 0; i < framing_.size(); ++i) {
    // The last stage writes `out`, so the stage before it writes scratch_.
    const bool into_out = (framing_.size() - 1 - i) % 2 == 0;
    std::vector<std::uint8_t>& target = into_out ? out : scratch_;
    target.clear();
    switch (framing_[i]) {
      case SsrPlugin::Tls12TicketAuth: tls_records(current, target); break;
      case SsrPlugin::VerifySimple:
        if (auto r = verify_simple_frames(current, target); !r) return r;
        break;
      case SsrPlugin::VerifyDeflate:
        if (!zlib_) zlib_ = std::make_unique<ZlibState>();
        if (auto r = verify_deflate_frames(current, target, *zlib_); !r) return r;
        break;
      default: break;
    }
    current = target;
  }
  return {};
}

SsResult<std::vector<std::uint8_t>> encode_plugin_frames(std::span<const SsrPlugin> plugins,
                                                         std::span<const std::uint8_t> bytes) {
  PluginEncoder encoder(plugins);
  std::vector<std::uint8_t> out;
  if (auto r = encoder.encode(bytes, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- PluginDecoder ----

void PluginDecoder::Layer::compact() {
  if (start == 0) return;
  if (start == bytes.size()) {
    bytes.clear();
  } else {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
  }
  start = 0;
}

PluginDecoder::PluginDecoder(std::span<const SsrPlugin> plugins) {
  for (auto p : plugins) {
    if (is_framing_plugin(p)) framing_.push_back(p);
  }
  layers_.resize(framing_.size() + 1);
}
PluginDecoder::PluginDecoder(PluginDecoder&&) noexcept = default;
PluginDecoder& PluginDecoder::operator=(PluginDecoder&&) noexcept = default;
PluginDecoder::~PluginDecoder() = default;

bool PluginDecoder::holds_bytes() const noexcept {
  return std::any_of(layers_.begin(), layers_.end(), [](const Layer& l) { return l.size() != 0; });
}

SsResult<bool> PluginDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& decoded) {
  if (framing_.empty()) {
    decoded.insert(decoded.end(), bytes.begin(), bytes.end());
    return !bytes.empty();
  }
  layers_[0].bytes.insert(layers_[0].bytes.end(), bytes.begin(), bytes.end());
  bool progress = false;
  const std::size_t k = framing_.size();
  for (std::size_t i = 0; i < k; ++i) {
    Layer& from = layers_[i];
    std::vector<std::uint8_t>& to = layers_[i + 1].bytes;
    const SsrPlugin plugin = framing_[k - 1 - i];
    while (to.size() - layers_[i + 1].start < kLayerHighWater) {
      std::uint8_t* p = from.bytes.data() + from.start;
      const std::size_t avail = from.size();
      std::size_t used = 0;
      SsResult<Step> step = Step::NeedMore;
      switch (plugin) {
        case SsrPlugin::Tls12TicketAuth: step = tls_record(p, avail, to, used); break;
        case SsrPlugin::VerifySimple: step = verify_simple_frame(p, avail, to, used); break;
        case SsrPlugin::VerifyDeflate:
          if (!zlib_) zlib_ = std::make_unique<ZlibState>();
          step = verify_deflate_frame(p, avail, to, used, *zlib_);
          break;
        default: break;
      }
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == Step::NeedMore) break;
      from.start += used;
      progress = true;
    }
    from.compact();
  }
  Layer& last = layers_[k];
  decoded.insert(decoded.end(), last.bytes.begin() + static_cast<std::ptrdiff_t>(last.start), last.bytes.end());
  last.bytes.clear();
  last.start = 0;
  return progress;
}

}  // namespace corvane::protocol::ssr
