#include "protocol/ssr/stream.hpp"

#include "protocol/stream_util.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::protocol::ssr {

namespace {

core::IoError codec_error(ShadowsocksError e) {
  return shadowsocks::to_io_error(core::IoErrorKind::InvalidData, std::move(e));
}

}  // namespace

PluginStream::PluginStream(core::BoxedStream inner, std::vector<SsrPlugin> plugins)
    : plugins_(std::move(plugins)), inner_(std::move(inner)), encoder_(plugins_), decoder_(plugins_) {}

std::unique_ptr<PluginStream> new_plugin_codec_chain(core::BoxedStream inner, std::vector<SsrPlugin> plugins) {
  return std::make_unique<PluginStream>(std::move(inner), std::move(plugins));
}

std::size_t PluginStream::hand_out(core::ByteSpan buf) {
  const std::size_t n = std::min({buf.size(), kPluginReadChunk, decoded_.size() - decoded_pos_});
  std::memcpy(buf.data(), decoded_.data() + decoded_pos_, n);
  decoded_pos_ += n;
  if (decoded_pos_ == decoded_.size()) {
    decoded_.clear();
    decoded_pos_ = 0;
  }
  return n;
}

core::awaitable<core::IoResult<std::size_t>> PluginStream::read_some(core::ByteSpan buf) {
  if (read_failed_) co_return std::unexpected(*read_failed_);
  if (buf.empty()) co_return 0;
  if (decoded_pos_ < decoded_.size()) co_return hand_out(buf);
  if (!decoder_.has_framing()) {
    // Nothing to unframe: read straight into the caller's buffer.
    co_return co_await inner_->read_some(buf.first(std::min(buf.size(), kPluginReadChunk)));
  }
  for (;;) {
    // Frames left behind by an earlier pass come first.
    if (decoder_.holds_bytes()) {
      auto progress = decoder_.feed({}, decoded_);
      if (!progress) {
        read_failed_ = codec_error(std::move(progress.error()));
        co_return std::unexpected(*read_failed_);
      }
      if (decoded_pos_ < decoded_.size()) co_return hand_out(buf);
      if (*progress) continue;
    }
    auto n = co_await inner_->read_some(in_bytes(read_buf_));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      if (decoder_.holds_bytes()) {
        read_failed_ = core::IoError(core::IoErrorKind::InvalidData, "truncated plugin frame");
        co_return std::unexpected(*read_failed_);
      }
      co_return 0;
    }
    auto progress = decoder_.feed({read_buf_.data(), *n}, decoded_);
    if (!progress) {
      read_failed_ = codec_error(std::move(progress.error()));
      co_return std::unexpected(*read_failed_);
    }
    if (decoded_pos_ < decoded_.size()) co_return hand_out(buf);
  }
}

core::awaitable<core::IoResult<void>> write_all_plugin_bytes(PluginStream& s) {
  while (s.pending_pos_ < s.pending_write_.size()) {
    auto n = co_await s.inner_->write_some(
        out_bytes(std::span<const std::uint8_t>(s.pending_write_).subspan(s.pending_pos_)));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      co_return std::unexpected(core::IoError(core::IoErrorKind::InvalidData, "plugin stream write returned zero"));
    }
    s.pending_pos_ += *n;
  }
  s.pending_write_.clear();
  s.pending_pos_ = 0;
  co_return core::IoResult<void>{};
}

core::awaitable<core::IoResult<std::size_t>> PluginStream::write_some(core::ConstByteSpan buf) {
  if (write_failed_) co_return std::unexpected(*write_failed_);
  if (auto r = co_await write_all_plugin_bytes(*this); !r) co_return std::unexpected(std::move(r.error()));
  if (buf.empty()) co_return 0;
  const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
  if (auto r = encoder_.encode(in, pending_write_); !r) {
    write_failed_ = codec_error(std::move(r.error()));
    co_return std::unexpected(*write_failed_);
  }
  pending_pos_ = 0;
  if (auto r = co_await write_all_plugin_bytes(*this); !r) co_return std::unexpected(std::move(r.error()));
  co_return buf.size();
}

core::awaitable<core::IoResult<void>> PluginStream::flush() {
  if (auto r = co_await write_all_plugin_bytes(*this); !r) co_return r;
  co_return co_await inner_->flush();
}

core::awaitable<core::IoResult<void>> PluginStream::shutdown() {
  if (auto r = co_await write_all_plugin_bytes(*this); !r) co_return r;
  if (auto r = co_await inner_->flush(); !r) co_return r;
  co_return co_await inner_->shutdown();
}

core::tcp::socket* PluginStream::raw_tcp_socket() noexcept {
  if (decoder_.has_framing() || decoded_pos_ < decoded_.size() || pending_pos_ < pending_write_.size()) return nullptr;
  return inner_->raw_tcp_socket();
}

}  // namespace corvane::protocol::ssr
