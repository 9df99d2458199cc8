#pragma once
// A client stream that first replays bytes already read from it (the
// protocol sniff), then reads the stream itself.

#include "core/stream.hpp"

#include <cstdint>
#include <vector>

namespace corvane::server {

class PrefixedStream final : public core::ProxyStream {
public:
  PrefixedStream(std::vector<std::uint8_t> prefix, core::BoxedStream inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  // While prefix bytes remain they are handed out without touching the
  // inner stream.
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override;
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override;
  core::awaitable<core::IoResult<void>> flush() override;
  core::awaitable<core::IoResult<void>> shutdown() override;
  bool is_write_vectored() const noexcept override { return false; }
  core::tcp::socket* raw_tcp_socket() noexcept override {
    return pos_ == prefix_.size() ? inner_->raw_tcp_socket() : nullptr;
  }
  core::tcp::socket* transport_socket() noexcept override { return inner_->transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return inner_->unsent_bytes(); }
  bool readable_now() noexcept override { return pos_ < prefix_.size() || inner_->readable_now(); }
  core::awaitable<core::IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  void release_write_buffer() noexcept override { inner_->release_write_buffer(); }
  core::asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
  core::BoxedStream inner_;
};

}  // namespace corvane::server
