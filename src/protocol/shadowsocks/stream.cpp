/*
 * Carries plaintext over an inner stream as sealed chunks, each direction with its own subkey,
 * cipher and nonce counter. Reading is a state machine in read_some: fill_to brings ciphertext
 * into rbuf_, take_salt derives the read cipher, then open_length and open_payload alternate, each
 * using up one nonce. Writing seals into wbuf_ through seal_chunk, and drain_writes empties it
 * before write_some reports success. The two factory functions enter midway, at nonce 2, because
 * the first chunk of one direction was handled before the stream existed.
 */
#include "protocol/shadowsocks/stream.hpp"

#include "core/buffer_cache.hpp"

#include "protocol/shadowsocks/replay.hpp"
#include "protocol/stream_util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace corvane::protocol::shadowsocks {

namespace {

using core::IoErrorKind;
using core::IoResult;

// Read-ahead room: it starts at two full chunks and grows once, to eight,
// when a read fills it, so a bulk direction takes many chunks per read while
// a quiet session keeps little memory.
constexpr std::size_t kReadStart = 2 * (kMaxChunkPayload + kChunkOverhead) + 1024;
constexpr std::size_t kReadMax = 8 * (kMaxChunkPayload + kChunkOverhead) + 1024;
// Chunks sealed per write: a relay buffer's worth (64 KiB is four full
// chunks and 4 bytes) goes out in one send, still cut into chunks of at
// most 16383 bytes. The buffer stays below malloc's mmap threshold, so a
// session's buffers come from the heap.
constexpr std::size_t kWriteChunks = 5;
// The salt counts here because a first write puts the salt and up to five chunks into the buffer
// before anything is drained.
constexpr std::size_t kWriteCapacity = kMaxSaltLen + kWriteChunks * (kMaxChunkPayload + kChunkOverhead);

std::unexpected<core::IoError> fail_ss(IoErrorKind kind, ShadowsocksError e) {
  return std::unexpected(to_io_error(kind, std::move(e)));
}
std::unexpected<core::IoError> fail_text(IoErrorKind kind, std::string text) {
  return std::unexpected(core::IoError(kind, std::move(text)));
}

void put_nonce(const NonceCounter& n, NonceBytes& out) {
  (void)nonce_counter_bytes(n, out);  // always the right size here
}

}  // namespace

// Works on a copy of the nonce: the length is sealed under the given value and the payload under
// the next one. The size is not checked here, so the caller must keep the payload within
// kMaxChunkPayload, as seal_first_chunk does.
SsResult<std::vector<std::uint8_t>> seal_stream_chunk(AeadCipher& cipher, const NonceBytes& nonce,
                                                      std::span<const std::uint8_t> payload) {
  NonceBytes n = nonce;
  // High byte first: a payload of 300 bytes gives 0x01, 0x2C.
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(payload.size() >> 8),
                               static_cast<std::uint8_t>(payload.size() & 0xFF)};
  std::vector<std::uint8_t> out(kLengthBlockLen + payload.size() + kTagLen);
  if (auto r = cipher.seal_into(n.data(), len, out.data()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = increment_nonce(n); !r) return std::unexpected(std::move(r.error()));
  if (auto r = cipher.seal_into(n.data(), payload, out.data() + kLengthBlockLen); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

SsResult<std::vector<std::uint8_t>> seal_first_chunk(AeadMethod m, std::span<const std::uint8_t> key, NonceBytes& nonce,
                                                     std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxChunkPayload) {
    return std::unexpected(ShadowsocksError::other(
        fmt::format("payload too large for standard AEAD chunk: {} bytes (max {})", payload.size(), kMaxChunkPayload)));
  }
  auto cipher = new_aead_cipher(m, key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  auto chunk = seal_stream_chunk(*cipher, nonce, payload);
  if (!chunk) return chunk;
  // seal_stream_chunk left the caller's nonce alone, so it is moved past both sealed blocks here.
  // Starting from 0 it ends at 2, the value new_outbound_aead_stream goes on from. A failure
  // before this point leaves the nonce unchanged.
  if (auto r = increment_nonce(nonce); !r) return std::unexpected(std::move(r.error()));
  if (auto r = increment_nonce(nonce); !r) return std::unexpected(std::move(r.error()));
  return chunk;
}

// The master key outlives construction because one direction gets its subkey later, when its salt
// is received (take_salt) or drawn (start_write_direction).
AeadStream::AeadStream(core::BoxedStream inner, AeadMethod method, std::string_view password)
    : inner_(std::move(inner)), method_(method), master_key_(derive_master_key(password)), has_master_key_(true) {}

// The fixed buffers only ever hold ciphertext when a call returns (a chunk
// opened in place is wiped once copied out); the opened rest lives in ready_.
AeadStream::~AeadStream() {
  wipe(ready_);
  core::BufferCache<std::uint8_t>::give(std::move(rbuf_), rcap_);
  core::BufferCache<std::uint8_t>::give(std::move(wbuf_), kWriteCapacity);
}

SsResult<std::unique_ptr<AeadStream>> new_inbound_aead_stream(core::BoxedStream inner, AeadMethod method,
                                                              std::span<const std::uint8_t> client_subkey,
                                                              std::string_view password) {
  auto cipher = new_aead_cipher(method, client_subkey);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  std::unique_ptr<AeadStream> s(new AeadStream(std::move(inner), method, password));
  s->state_ = AeadStream::ReadState::AwaitLength;
  s->read_cipher_.emplace(std::move(*cipher));
  Subkey k;
  std::copy(client_subkey.begin(), client_subkey.end(), k.bytes.begin());
  k.len = client_subkey.size();
  s->read_subkey_ = k;
  // Nonces 0 and 1 went to the length and payload blocks of the client's first chunk. Any other
  // start would make the next length block fail to open.
  s->read_nonce_.counter = 2;
  // There is no write cipher yet; the first write_some sees this flag and creates salt, subkey and
  // cipher together.
  s->salt_pending_ = true;
  return s;
}

SsResult<std::unique_ptr<AeadStream>> new_outbound_aead_stream(core::BoxedStream inner, AeadMethod method,
                                                               std::span<const std::uint8_t> own_subkey,
                                                               std::string_view password) {
  auto cipher = new_aead_cipher(method, own_subkey);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  std::unique_ptr<AeadStream> s(new AeadStream(std::move(inner), method, password));
  // The two directions are reversed compared with the inbound case: the write cipher is ready,
  // while the read cipher has to wait for the peer's salt.
  s->state_ = AeadStream::ReadState::AwaitSalt;
  s->write_cipher_.emplace(std::move(*cipher));
  std::copy(own_subkey.begin(), own_subkey.end(), s->write_subkey_.bytes.begin());
  s->write_subkey_.len = own_subkey.size();
  s->write_nonce_.counter = 2;
  s->salt_pending_ = false;
  return s;
}

// The bytes go behind plaintext that is still waiting, so several calls keep their order. They
// come before wire data because read_some empties ready_ before it looks at the read buffer.
void AeadStream::prepend_read_data(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (ready_pos_ == ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
  }
  ready_.insert(ready_.end(), bytes.begin(), bytes.end());
}

// ---- reading ----

core::awaitable<IoResult<AeadStream::Fill>> AeadStream::fill_to(std::size_t need) {
  // Allocated on first use: many sessions carry little in one direction.
  if (!rbuf_) {
    // After an idle wait the room comes back at the size it had grown to.
    if (rcap_ == 0) rcap_ = kReadStart;
    rbuf_ = core::BufferCache<std::uint8_t>::take(rcap_);
    if (!rbuf_) co_return fail_text(IoErrorKind::OutOfMemory, "read buffer cannot be allocated");
  }
  while (buffered() < need) {
    // Moves the unread bytes to the front only when the space from rstart_ to the end cannot hold
    // the request. With a capacity of 100, rstart_ 90, rend_ 95 and a need of 20, only 10 bytes
    // fit, so the 5 unread ones move. Afterwards there is room for at least one more byte, so a
    // read of zero means the end of the stream and not a full buffer.
    if (rcap_ - rstart_ < need) {
      std::memmove(rbuf_.get(), rbuf_.get() + rstart_, buffered());
      rend_ -= rstart_;
      rstart_ = 0;
    }
    const std::size_t room = rcap_ - rend_;
    auto n = co_await inner_->read_some(core::ByteSpan(reinterpret_cast<std::byte*>(rbuf_.get() + rend_), room));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Whatever was read so far stays buffered, which lets the caller tell a clean end from a cut
    // one.
    if (*n == 0) co_return Fill::Eof;
    rend_ += *n;
    if (*n == room && rcap_ < kReadMax) {
      auto larger = core::BufferCache<std::uint8_t>::take(kReadMax);
      if (!larger) continue;  // keeps the smaller room
      // The copy and the new rend_ both depend on the old rstart_, so that is reset after them.
      // rcap_ changes last, because the old buffer has to be given back with its own size.
      std::memcpy(larger.get(), rbuf_.get() + rstart_, buffered());
      rend_ -= rstart_;
      rstart_ = 0;
      core::BufferCache<std::uint8_t>::give(std::exchange(rbuf_, std::move(larger)), rcap_);
      rcap_ = kReadMax;
    }
  }
  co_return Fill::Filled;
}

// Expects the whole salt to be buffered already. The salt is consumed and the counter set to 0
// only once the new cipher exists.
IoResult<void> AeadStream::take_salt() {
  const std::size_t n = salt_len(method_);
  std::span<const std::uint8_t> salt(rbuf_.get() + rstart_, n);
  if (!has_master_key_) return fail_text(IoErrorKind::Other, "no password for subkey derivation");
  auto subkey = derive_subkey(method_, master_key_.view(), salt);
  if (!subkey) return fail_ss(IoErrorKind::InvalidData, std::move(subkey.error()));
  auto cipher = new_aead_cipher(method_, subkey->view());
  if (!cipher) return fail_ss(IoErrorKind::InvalidData, std::move(cipher.error()));
  read_subkey_ = *subkey;  // the old value is wiped on assignment's release
  read_cipher_.emplace(std::move(*cipher));
  read_nonce_.counter = 0;
  rstart_ += n;
  return {};
}

IoResult<std::uint16_t> AeadStream::open_length() {
  if (!read_cipher_) return fail_text(IoErrorKind::Other, "read cipher not yet derived");
  NonceBytes nonce;
  put_nonce(read_nonce_, nonce);
  std::uint8_t plain[2];
  if (auto r = read_cipher_->open_into(nonce.data(), {rbuf_.get() + rstart_, kLengthBlockLen}, plain); !r) {
    return fail_ss(IoErrorKind::InvalidData, std::move(r.error()));
  }
  // The counter moves only after the block has opened, in step with the sender, who uses one nonce
  // per sealed block.
  if (auto r = advance_nonce_counter(read_nonce_); !r) return fail_ss(IoErrorKind::Other, std::move(r.error()));
  rstart_ += kLengthBlockLen;
  const auto len = static_cast<std::uint16_t>(plain[0] << 8 | plain[1]);
  // Two bytes can state up to 65535, but a chunk ends at 16383 (0x3FFF), so 0x4000 is already
  // refused. This bound also keeps the later fill_to request for payload and tag within the read
  // buffer.
  if (len > kMaxChunkPayload) {
    return fail_text(IoErrorKind::InvalidData,
                     fmt::format("payload length {} exceeds maximum {}", len, kMaxChunkPayload));
  }
  return len;
}

// Needs the payload and its tag buffered in full. It leaves rstart_ where it is, because `out` may
// be that very spot and read_some still has to copy from there; the caller moves on afterwards.
IoResult<void> AeadStream::open_payload(std::size_t len, std::uint8_t* out) {
  if (!read_cipher_) return fail_text(IoErrorKind::Other, "read cipher not yet derived");
  NonceBytes nonce;
  put_nonce(read_nonce_, nonce);
  if (auto r = read_cipher_->open_into(nonce.data(), {rbuf_.get() + rstart_, len + kTagLen}, out); !r) {
    return fail_ss(IoErrorKind::InvalidData, std::move(r.error()));
  }
  if (auto r = advance_nonce_counter(read_nonce_); !r) return fail_ss(IoErrorKind::Other, std::move(r.error()));
  return {};
}

core::awaitable<IoResult<std::size_t>> AeadStream::read_some(core::ByteSpan buf) {
  if (buf.empty()) co_return 0;
  // Sources are served in a fixed order: opened plaintext, then a stored error, then the wire. The
  // stored error belongs to data that follows bytes already handed out.
  if (ready_pos_ < ready_.size()) {
    const std::size_t n = std::min(buf.size(), ready_.size() - ready_pos_);
    std::memcpy(buf.data(), ready_.data() + ready_pos_, n);
    ready_pos_ += n;
    if (ready_pos_ == ready_.size()) {
      wipe(ready_);
      ready_.clear();
      ready_pos_ = 0;
    }
    co_return n;
  }

  if (pending_error_) {
    core::IoError e = std::move(*pending_error_);
    pending_error_.reset();
    co_return std::unexpected(std::move(e));
  }

  auto* out = reinterpret_cast<std::uint8_t*>(buf.data());
  std::size_t delivered = 0;
  // A failure after some plaintext was opened in this call is reported on
  // the next call, so those bytes are not lost.
  auto fail_after = [&](core::IoError e) -> IoResult<std::size_t> {
    if (delivered == 0) return std::unexpected(std::move(e));
    pending_error_ = std::move(e);
    return delivered;
  };
  // One call may open several chunks. With a 1000-byte buffer and buffered chunks of 300, 400 and
  // 500 bytes, the first two are opened straight into it. The third does not fit into the
  // remaining 300, so 700 is returned and the state stays at AwaitPayload for the next call.
  for (;;) {
    switch (state_) {
      case ReadState::Finished: co_return delivered;
      case ReadState::AwaitSalt: {
        auto f = co_await fill_to(salt_len(method_));
        if (!f) {
          rstart_ = rend_ = 0;
          co_return std::unexpected(std::move(f.error()));
        }
        if (*f == Fill::Eof) {
          // Nothing at all from the peer is a clean end; part of a salt is a
          // cut stream.
          const bool cut = buffered() > 0;
          rstart_ = rend_ = 0;
          if (cut) co_return fail_text(IoErrorKind::UnexpectedEof, "unexpected EOF in salt");
          co_return 0;
        }
        if (auto r = take_salt(); !r) co_return std::unexpected(std::move(r.error()));
        state_ = ReadState::AwaitLength;
        break;
      }
      case ReadState::AwaitLength: {
        // Once bytes were handed out, only chunks already buffered are
        // opened: the call never waits with data in hand.
        if (delivered > 0 && buffered() < kLengthBlockLen) co_return delivered;
        auto f = co_await fill_to(kLengthBlockLen);
        if (!f) {
          rstart_ = rend_ = 0;
          co_return std::unexpected(std::move(f.error()));
        }
        if (*f == Fill::Eof) {
          // A peer that stops between chunks has ended its direction; one
          // that stops inside a length block was cut off.
          const bool cut = buffered() > 0;
          rstart_ = rend_ = 0;
          if (cut) co_return fail_text(IoErrorKind::UnexpectedEof, "unexpected EOF in length block");
          co_return 0;
        }
        auto len = open_length();
        if (!len) co_return fail_after(std::move(len.error()));
        // No payload block follows a zero length. Bytes opened earlier in this call are returned
        // first; later calls find Finished and return 0.
        if (*len == 0) {
          state_ = ReadState::Finished;
          co_return delivered;
        }
        // Kept in a member because the call may return before the payload is opened. The length
        // block is consumed and its nonce spent by then, so it could not be opened a second time.
        payload_len_ = *len;
        state_ = ReadState::AwaitPayload;
        break;
      }
      case ReadState::AwaitPayload: {
        const std::size_t need = payload_len_ + kTagLen;
        if (delivered > 0 && buffered() < need) co_return delivered;
        auto f = co_await fill_to(need);
        // This can only happen with nothing delivered: with bytes in hand, the check above returns
        // unless the whole payload is buffered, and then fill_to does not read. So no plaintext is
        // lost. A read error is reported as UnexpectedEof here too.
        if (!f || *f == Fill::Eof) {
          rstart_ = rend_ = 0;
          state_ = ReadState::AwaitLength;
          co_return fail_text(IoErrorKind::UnexpectedEof, "unexpected EOF in payload");
        }
        const std::size_t room = buf.size() - delivered;
        if (payload_len_ <= room) {
          if (auto r = open_payload(payload_len_, out + delivered); !r) co_return fail_after(std::move(r.error()));
          delivered += payload_len_;
          rstart_ += need;
          state_ = ReadState::AwaitLength;
          if (delivered == buf.size()) co_return delivered;
          break;
        }
        if (delivered > 0) co_return delivered;
        // Larger than the caller's buffer: open in place and keep the rest.
        std::uint8_t* in_place = rbuf_.get() + rstart_;
        if (auto r = open_payload(payload_len_, in_place); !r) co_return std::unexpected(std::move(r.error()));
        std::memcpy(out, in_place, room);
        // For a 500-byte chunk and a 300-byte buffer, 300 bytes go to the caller and 200 wait in
        // ready_. Both copies must be made before the wipe, and rstart_ then skips the tag as
        // well.
        ready_.assign(in_place + room, in_place + payload_len_);
        ready_pos_ = 0;
        wipe({in_place, payload_len_});
        rstart_ += need;
        state_ = ReadState::AwaitLength;
        co_return room;
      }
    }
  }
}

// Finished and a stored error count as readable because read_some answers them at once. Buffered
// ciphertext may be only part of a chunk, so true does not promise that read_some will finish
// without waiting.
bool AeadStream::readable_now() noexcept {
  return ready_pos_ < ready_.size() || pending_error_ || state_ == ReadState::Finished || buffered() > 0 ||
         inner_->readable_now();
}

// The wait itself looks only at the inner stream. Plaintext or ciphertext already held here does
// not end it; readable_now is what reports those.
core::awaitable<IoResult<void>> AeadStream::wait_readable() {
  if (buffered() == 0 && rbuf_) {
    // rcap_ stays: the size the room comes back at.
    core::BufferCache<std::uint8_t>::give(std::move(rbuf_), rcap_);
    rstart_ = rend_ = 0;
  }
  if (ready_pos_ == ready_.size()) {
    // Swapping with an empty vector gives up the storage, while clear() would keep the capacity
    // through the idle time.
    std::vector<std::uint8_t>().swap(ready_);
    ready_pos_ = 0;
  }
  co_return co_await inner_->wait_readable();
}

void AeadStream::release_write_buffer() noexcept {
  // A buffer with unsent bytes is kept, since they are already sealed under spent nonces. After a
  // release both indices are 0, so drain_writes has nothing to do and never touches the missing
  // buffer; write_some takes a new one.
  if (wstart_ == wend_ && wbuf_) {
    core::BufferCache<std::uint8_t>::give(std::move(wbuf_), kWriteCapacity);
    wstart_ = wend_ = 0;
  }
  inner_->release_write_buffer();
}

// ---- writing ----

IoResult<void> AeadStream::start_write_direction() {
  // The salt is drawn directly in its place in the write buffer. wend_ and salt_pending_ change
  // only at the end, so after a failure nothing is queued and the next write starts over with a
  // fresh salt.
  const std::size_t n = salt_len(method_);
  std::uint8_t* salt = wbuf_.get() + wend_;
  if (auto r = fill_random({salt, n}); !r) return fail_ss(IoErrorKind::Other, std::move(r.error()));
  if (!has_master_key_) return fail_text(IoErrorKind::Other, "no password for subkey derivation");
  auto subkey = derive_subkey(method_, master_key_.view(), {salt, n});
  if (!subkey) return fail_ss(IoErrorKind::InvalidData, std::move(subkey.error()));
  auto cipher = new_aead_cipher(method_, subkey->view());
  if (!cipher) return fail_ss(IoErrorKind::InvalidData, std::move(cipher.error()));
  write_subkey_ = *subkey;
  write_cipher_.emplace(std::move(*cipher));
  // Counting can restart at 0 because the subkey is new; a nonce must not repeat under the same
  // key.
  write_nonce_.counter = 0;
  // Recorded before the salt can reach the wire, since sending happens later in drain_writes. A
  // listener sharing this filter therefore knows it before any copy can arrive.
  own_salts().insert({salt, n});
  wend_ += n;
  salt_pending_ = false;
  return {};
}

// Appends one chunk at wend_; write_some makes sure there is room. A 300-byte payload takes 18 +
// 300 + 16 = 334 bytes. wend_ moves only after both blocks are sealed, so a half-built chunk is
// never sent.
IoResult<void> AeadStream::seal_chunk(std::span<const std::uint8_t> data) {
  if (!write_cipher_) return fail_text(IoErrorKind::Other, "write cipher not yet derived");
  if (wstart_ == wend_) wstart_ = wend_ = 0;
  std::uint8_t* at = wbuf_.get() + wend_;
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(data.size() >> 8),
                               static_cast<std::uint8_t>(data.size() & 0xFF)};
  NonceBytes nonce;
  put_nonce(write_nonce_, nonce);
  if (auto r = write_cipher_->seal_into(nonce.data(), len, at); !r) {
    return fail_ss(IoErrorKind::InvalidData, std::move(r.error()));
  }
  if (auto r = advance_nonce_counter(write_nonce_); !r) return fail_ss(IoErrorKind::Other, std::move(r.error()));
  // The payload needs the advanced nonce; without this second conversion both blocks would be
  // sealed under the same one.
  put_nonce(write_nonce_, nonce);
  if (auto r = write_cipher_->seal_into(nonce.data(), data, at + kLengthBlockLen); !r) {
    return fail_ss(IoErrorKind::InvalidData, std::move(r.error()));
  }
  if (auto r = advance_nonce_counter(write_nonce_); !r) return fail_ss(IoErrorKind::Other, std::move(r.error()));
  wend_ += kLengthBlockLen + data.size() + kTagLen;
  return {};
}

// wstart_ follows each partial write, so after an error a later call resumes at the first unsent
// byte.
core::awaitable<IoResult<void>> AeadStream::drain_writes() {
  while (wstart_ < wend_) {
    auto n = co_await inner_->write_some(
        core::ConstByteSpan(reinterpret_cast<const std::byte*>(wbuf_.get() + wstart_), wend_ - wstart_));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Taken as an error, because a write that makes no progress would keep this loop running
    // forever.
    if (*n == 0) co_return fail_text(IoErrorKind::WriteZero, "zero-byte write");
    wstart_ += *n;
  }
  wstart_ = wend_ = 0;
  co_return IoResult<void>{};
}

core::awaitable<IoResult<std::size_t>> AeadStream::write_some(core::ConstByteSpan buf) {
  if (!wbuf_) {
    wbuf_ = core::BufferCache<std::uint8_t>::take(kWriteCapacity);
    if (!wbuf_) co_return fail_text(IoErrorKind::OutOfMemory, "write buffer cannot be allocated");
  }
  // With the salt pending, the salt is queued first and the chunks line up behind it. Otherwise
  // anything left from an earlier failed write is drained first, which keeps the byte order and
  // gives the new chunks the buffer from its start.
  if (salt_pending_) {
    if (wstart_ == wend_) wstart_ = wend_ = 0;
    if (auto r = start_write_direction(); !r) co_return std::unexpected(std::move(r.error()));
    // The salt goes out together with the first chunk.
    if (buf.empty()) {
      if (auto r = co_await drain_writes(); !r) co_return std::unexpected(std::move(r.error()));
      co_return 0;
    }
  } else if (auto r = co_await drain_writes(); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  if (buf.empty()) co_return 0;
  // The result counts plaintext, not sealed bytes. A 70000-byte buffer becomes four chunks of
  // 16383 and one of 4468; from 100000 bytes 81915 are taken and the caller has to offer the rest
  // again.
  const std::size_t take = std::min(buf.size(), kWriteChunks * kMaxChunkPayload);
  const auto* data = reinterpret_cast<const std::uint8_t*>(buf.data());
  for (std::size_t done = 0; done < take;) {
    const std::size_t piece = std::min(take - done, kMaxChunkPayload);
    if (auto r = seal_chunk({data + done, piece}); !r) co_return std::unexpected(std::move(r.error()));
    done += piece;
  }
  if (auto r = co_await drain_writes(); !r) co_return std::unexpected(std::move(r.error()));
  co_return take;
}

core::awaitable<IoResult<void>> AeadStream::flush() {
  // This does not start the write direction: while the salt is pending there is nothing to drain.
  // An empty write_some is the call that sends the salt alone.
  if (auto r = co_await drain_writes(); !r) co_return r;
  co_return co_await inner_->flush();
}

core::awaitable<IoResult<void>> AeadStream::shutdown() {
  // Sealed bytes have to leave before the inner stream's write side closes. That closing is the
  // only end mark the peer gets, as no zero-length chunk is sent.
  if (auto r = co_await drain_writes(); !r) co_return r;
  co_return co_await inner_->shutdown();
}

}  // namespace corvane::protocol::shadowsocks
