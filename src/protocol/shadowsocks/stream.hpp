#pragma once
// The Shadowsocks AEAD stream over TCP, the same on both sides.
//
// Each direction: the sender's salt, then chunks of a sealed 2-byte
// big-endian length (18 bytes) and the sealed payload (length + 16), nonces
// counting up from 0 per direction. Payloads are 1 to 16383 bytes; a length
// of 0 ends the direction (never sent here).
//
// The stream reads ahead from its inner stream into one fixed buffer and
// opens chunks in place or straight into the caller's buffer; it seals
// straight from the caller's bytes into one fixed write buffer. Nothing is
// allocated per chunk.

#include "core/stream.hpp"
#include "protocol/shadowsocks/crypto.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::protocol::shadowsocks {

// Length block (nonce) then payload block (nonce + 1) in a new buffer; the
// caller's nonce is unchanged.
SsResult<std::vector<std::uint8_t>> seal_stream_chunk(AeadCipher& cipher, const NonceBytes& nonce,
                                                      std::span<const std::uint8_t> payload);
// One chunk under a cipher made for the call; `nonce` advances by two. A
// payload over 16383 bytes: Other("payload too large for standard AEAD
// chunk: {} bytes (max 16383)").
SsResult<std::vector<std::uint8_t>> seal_first_chunk(AeadMethod m, std::span<const std::uint8_t> key, NonceBytes& nonce,
                                                     std::span<const std::uint8_t> payload);

// Released with the stream: lets the layer that built a stream tie a count
// to its lifetime.
class StreamReleaseHook {
public:
  virtual ~StreamReleaseHook() = default;
};

// Salts this process sends, shared with the listeners' replay check so
// that a recorded flight of ours played back to us is refused.
class SaltFilter;
SaltFilter& own_salts();

class AeadStream final : public core::ProxyStream {
public:
  enum class ReadState : std::uint8_t { AwaitSalt, AwaitLength, AwaitPayload, Finished };

  ~AeadStream() override;
  AeadStream(const AeadStream&) = delete;
  AeadStream& operator=(const AeadStream&) = delete;

  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override;
  // Takes up to five chunks' worth (5 x 16383 bytes), sealed as chunks of
  // at most 16383 bytes and written out in one piece.
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override;
  core::awaitable<core::IoResult<void>> flush() override;
  core::awaitable<core::IoResult<void>> shutdown() override;
  core::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  core::tcp::socket* transport_socket() noexcept override { return inner_->transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return inner_->unsent_bytes(); }
  // An idle direction holds no buffer: the read-ahead room goes back while
  // nothing of a chunk is in it, and the write buffer once drained.
  bool readable_now() noexcept override;
  core::awaitable<core::IoResult<void>> wait_readable() override;
  void release_write_buffer() noexcept override;
  // Eight full chunks: a relay then seals or opens a batch per system call
  // instead of four chunks and a 4-byte one per 64 KiB.
  std::size_t relay_buffer_hint() const noexcept override { return kRelayBatch; }
  static constexpr std::size_t kRelayBatch = 8 * kMaxChunkPayload;

  // Plaintext handed out before anything read from the wire.
  void prepend_read_data(std::span<const std::uint8_t> bytes);
  void set_release_hook(std::unique_ptr<StreamReleaseHook> hook) { hook_ = std::move(hook); }

  ReadState read_state() const noexcept { return state_; }
  std::uint64_t write_nonce() const noexcept { return write_nonce_.counter; }
  std::uint64_t read_nonce() const noexcept { return read_nonce_.counter; }

private:
  friend SsResult<std::unique_ptr<AeadStream>> new_inbound_aead_stream(core::BoxedStream, AeadMethod,
                                                                       std::span<const std::uint8_t>, std::string_view);
  friend SsResult<std::unique_ptr<AeadStream>> new_outbound_aead_stream(core::BoxedStream, AeadMethod,
                                                                        std::span<const std::uint8_t>,
                                                                        std::string_view);
  AeadStream(core::BoxedStream inner, AeadMethod method, std::string_view password);

  enum class Fill : std::uint8_t { Filled, Eof };
  // Reads from inner until `need` bytes are buffered (reading ahead as far
  // as the buffer allows). Eof: the inner stream ended first.
  core::awaitable<core::IoResult<Fill>> fill_to(std::size_t need);
  std::size_t buffered() const noexcept { return rend_ - rstart_; }
  core::IoResult<void> take_salt();
  core::IoResult<std::uint16_t> open_length();
  // Opens the payload of `len` at rstart_ into `out`.
  core::IoResult<void> open_payload(std::size_t len, std::uint8_t* out);
  core::IoResult<void> start_write_direction();
  core::IoResult<void> seal_chunk(std::span<const std::uint8_t> data);
  core::awaitable<core::IoResult<void>> drain_writes();

  core::BoxedStream inner_;
  AeadMethod method_;
  MasterKey master_key_;
  bool has_master_key_ = false;

  ReadState state_ = ReadState::AwaitSalt;
  std::size_t payload_len_ = 0;
  std::optional<AeadCipher> read_cipher_;
  std::optional<Subkey> read_subkey_;
  NonceCounter read_nonce_;
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_ = 0;  // the room's size, kept while it is given back
  std::size_t rstart_ = 0;
  std::size_t rend_ = 0;
  // Opened plaintext not yet handed out.
  std::vector<std::uint8_t> ready_;
  std::size_t ready_pos_ = 0;
  std::optional<core::IoError> pending_error_;

  std::optional<AeadCipher> write_cipher_;
  Subkey write_subkey_;
  NonceCounter write_nonce_;
  bool salt_pending_ = false;
  std::unique_ptr<std::uint8_t[]> wbuf_;
  std::size_t wstart_ = 0;
  std::size_t wend_ = 0;

  std::unique_ptr<StreamReleaseHook> hook_;
};

// Listening side, after the first chunk: reads go on under the client's
// subkey from nonce 2; the write direction picks its own salt on its first
// write.
SsResult<std::unique_ptr<AeadStream>> new_inbound_aead_stream(core::BoxedStream inner, AeadMethod method,
                                                              std::span<const std::uint8_t> client_subkey,
                                                              std::string_view password);
// Client side, after the salt and first chunk went out: writes go on under
// our subkey from nonce 2; the first read takes the server's salt.
SsResult<std::unique_ptr<AeadStream>> new_outbound_aead_stream(core::BoxedStream inner, AeadMethod method,
                                                               std::span<const std::uint8_t> own_subkey,
                                                               std::string_view password);

}  // namespace corvane::protocol::shadowsocks
