#pragma once
// PluginStream: a byte stream that applies a ShadowsocksR plugin list's
// framings over the stream below it. Writes are framed in one pass per
// framing plugin; reads unframe in reverse list order and hand out at most
// 8,192 bytes each.

#include "core/stream.hpp"
#include "protocol/ssr/plugins.hpp"

#include <array>
#include <optional>
#include <vector>

namespace corvane::protocol::ssr {

class PluginStream final : public core::ProxyStream {
public:
  PluginStream(core::BoxedStream inner, std::vector<SsrPlugin> plugins);

  // A read that meets a bad frame, or the end of the stream inside one,
  // fails with InvalidData; the failure is final for the stream.
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override;
  // Takes all of `buf` once it is framed; returns after the stream below has
  // taken the frames.
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override;
  core::awaitable<core::IoResult<void>> flush() override;
  core::awaitable<core::IoResult<void>> shutdown() override;
  // Without framing and with nothing decoded ahead, the socket below
  // carries the bytes as they are.
  core::tcp::socket* raw_tcp_socket() noexcept override;
  core::tcp::socket* transport_socket() noexcept override { return inner_->transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return inner_->unsent_bytes(); }
  core::asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  const std::vector<SsrPlugin>& plugins() const noexcept { return plugins_; }

private:
  std::size_t hand_out(core::ByteSpan buf);

  std::vector<SsrPlugin> plugins_;
  core::BoxedStream inner_;
  PluginEncoder encoder_;
  PluginDecoder decoder_;
  std::vector<std::uint8_t> decoded_;
  std::size_t decoded_pos_ = 0;
  std::vector<std::uint8_t> pending_write_;
  std::size_t pending_pos_ = 0;
  std::optional<core::IoError> read_failed_;
  std::optional<core::IoError> write_failed_;
  std::array<std::uint8_t, kPluginReadChunk> read_buf_{};

  friend core::awaitable<core::IoResult<void>> write_all_plugin_bytes(PluginStream& s);
};

// The plugin stream over `inner`; nothing is read or written yet.
std::unique_ptr<PluginStream> new_plugin_codec_chain(core::BoxedStream inner, std::vector<SsrPlugin> plugins);

// Writes the framed bytes not yet taken by the stream below.
core::awaitable<core::IoResult<void>> write_all_plugin_bytes(PluginStream& s);

}  // namespace corvane::protocol::ssr
