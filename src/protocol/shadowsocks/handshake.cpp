/*
 * Performs both ends of the Shadowsocks opening exchange. The accepting side reads the salt,
 * derives the session key, opens the first chunk and takes the target address from it; the
 * connecting side makes a salt, seals the target address and sends both in one write. Each then
 * wraps the raw connection in an AEAD stream keyed with the same subkey. On the accepting side the
 * checks run in a fixed order, so that nothing is acted on before it has been authenticated.
 */
#include "protocol/shadowsocks/handshake.hpp"

#include "protocol/shadowsocks/address.hpp"
#include "protocol/stream_util.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace corvane::protocol::shadowsocks {

namespace {

// A null counter means nobody is counting. Relaxed order is enough because no other data depends
// on the count.
void bump(std::atomic<std::uint64_t>* c) {
  if (c) c->fetch_add(1, std::memory_order_relaxed);
}

std::span<const std::uint8_t> u8(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

}  // namespace

// The password is a view read again after the first wait, so the caller's string must outlive the
// coroutine. Read errors come back as Io and touch no counter.
core::awaitable<SsResult<ShadowsocksAccepted>> accept_shadowsocks(core::BoxedStream client,
                                                                  std::string_view method_name,
                                                                  std::string_view password, ReplayGuard guard,
                                                                  InboundCounts counts) {
  auto method = parse_ss_method(method_name);
  if (!method) {
    bump(counts.unsupported_method);
    co_return std::unexpected(std::move(method.error()));
  }
  // 16, 24 or 32 bytes by method; only that much of the salt array is used.
  const std::size_t n = salt_len(*method);
  std::array<std::uint8_t, kMaxSaltLen> salt{};
  if (auto r = co_await core::read_exact(*client, in_bytes({salt.data(), n})); !r) {
    co_return std::unexpected(ShadowsocksError::from_io(std::move(r.error())));
  }
  auto subkey = derive_session_key(*method, password, {salt.data(), n});
  if (!subkey) co_return std::unexpected(std::move(subkey.error()));

  // The all-zero nonce opens the length block; the payload that follows uses the next one.
  NonceBytes nonce{};
  std::array<std::uint8_t, kLengthBlockLen> length_block{};
  if (auto r = co_await core::read_exact(*client, in_bytes(length_block)); !r) {
    co_return std::unexpected(ShadowsocksError::from_io(std::move(r.error())));
  }
  auto length = open_with_key(*method, subkey->view(), nonce, length_block);
  if (!length) {
    bump(counts.decrypt_failures);
    co_return std::unexpected(ShadowsocksError::decryption(fmt_shadowsocks_error(length.error())));
  }
  // Only an authenticated salt is remembered, so strangers cannot flood the
  // memory; a known one is refused like a wrong password.
  const std::span<const std::uint8_t> salt_view(salt.data(), n);
  // Our own salts are tested first, so one refused there is not added to guard.seen.
  // insert_if_new() both tests and records, which makes a second connection with the same salt
  // fail. A null guard.seen skips that half.
  if ((guard.refuse_own_salts && own_salts().contains(salt_view)) ||
      (guard.seen && !guard.seen->insert_if_new(salt_view))) {
    bump(counts.decrypt_failures);
    co_return std::unexpected(ShadowsocksError::decryption("repeated salt"));
  }
  if (length->size() != 2) {
    bump(counts.frame_parse_failures);
    co_return std::unexpected(ShadowsocksError::decryption("invalid length block plaintext"));
  }
  // Big-endian: bytes 01 02 give 258. The largest length let through is 0x3FFF, or 16383, which
  // bounds the buffer allocated below.
  const std::size_t len = static_cast<std::size_t>((*length)[0]) << 8 | (*length)[1];
  if (len > kMaxChunkPayload) {
    co_return std::unexpected(
        ShadowsocksError::decryption(fmt::format("address length {} exceeds maximum {}", len, kMaxChunkPayload)));
  }

  std::vector<std::uint8_t> sealed(len + kTagLen);
  if (auto r = co_await core::read_exact(*client, in_bytes(sealed)); !r) {
    co_return std::unexpected(ShadowsocksError::from_io(std::move(r.error())));
  }
  // The second nonce of the session, equal to the zero nonce plus one in little-endian order.
  nonce[0] = 1;
  auto plain = open_with_key(*method, subkey->view(), nonce, u8(sealed));
  if (!plain) {
    bump(counts.decrypt_failures);
    co_return std::unexpected(ShadowsocksError::decryption(fmt_shadowsocks_error(plain.error())));
  }
  // A length of 0 passes the checks above and yields empty plaintext, which is refused here.
  auto header = decode_ss_address(u8(*plain));
  if (!header) {
    wipe(*plain);
    co_return std::unexpected(std::move(header.error()));
  }

  // The client connection moves into the stream. Payload that shared the chunk with the address is
  // put back for the first read: an IPv4 header takes 1 + 4 + 2 = 7 bytes, so a 107-byte chunk
  // leaves 100.
  auto stream = new_inbound_aead_stream(std::move(client), *method, subkey->view(), password);
  if (!stream) {
    wipe(*plain);
    co_return std::unexpected(std::move(stream.error()));
  }
  (*stream)->prepend_read_data(std::span(*plain).subspan(header->consumed));
  // Comes after the prepend, which still needs these bytes.
  wipe(*plain);
  co_return ShadowsocksAccepted{std::move(header->target), std::move(*stream)};
}

// The credentials' user field holds the method name. Everything that can fail on bad input is done
// before the write, so a bad method or target sends nothing to the previous hop.
core::awaitable<SsResult<std::unique_ptr<AeadStream>>> connect_shadowsocks_hop(
    core::BoxedStream previous, std::optional<core::HopCredentials> credentials, core::TargetAddr target,
    HopCounts counts) {
  if (!credentials) {
    co_return std::unexpected(ShadowsocksError::other("shadowsocks requires credentials (method:password)"));
  }
  auto method = parse_ss_method(credentials->user);
  if (!method) {
    bump(counts.unsupported_method);
    co_return std::unexpected(std::move(method.error()));
  }
  const std::string& password = credentials->password.expose();
  const std::size_t n = salt_len(*method);
  std::array<std::uint8_t, kMaxSaltLen> salt{};
  // A fresh salt gives each connection its own subkey, which is what lets the nonce start from
  // zero every time.
  if (auto r = fill_random({salt.data(), n}); !r) co_return std::unexpected(std::move(r.error()));
  auto subkey = derive_session_key(*method, password, {salt.data(), n});
  if (!subkey) co_return std::unexpected(std::move(subkey.error()));
  auto header = encode_ss_address(target);
  if (!header) co_return std::unexpected(std::move(header.error()));
  NonceBytes nonce{};
  auto chunk = seal_first_chunk(*method, subkey->view(), nonce, u8(*header));
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));

  // Salt and sealed address go out together in one buffer, the salt first because the peer cannot
  // derive the key without it.
  std::vector<std::uint8_t> flight;
  flight.reserve(n + chunk->size());
  flight.insert(flight.end(), salt.begin(), salt.begin() + static_cast<std::ptrdiff_t>(n));
  flight.insert(flight.end(), chunk->begin(), chunk->end());
  // A listener of ours that sees this salt again is being played our own
  // flight.
  own_salts().insert({salt.data(), n});
  // The salt is recorded before this wait; recorded afterwards, the flight could come back to us
  // before its salt was known.
  if (auto w = co_await write_all_flush(*previous, out_bytes(flight)); !w) {
    co_return std::unexpected(ShadowsocksError::from_io(std::move(w.error())));
  }
  // Counts a flight that was written and flushed; the peer has not answered yet.
  bump(counts.upstream_sessions);
  auto stream = new_outbound_aead_stream(std::move(previous), *method, subkey->view(), password);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::move(*stream);
}

}  // namespace corvane::protocol::shadowsocks
