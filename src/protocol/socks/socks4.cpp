/*
 * Speaks SOCKS4 CONNECT from both ends. On the listening side a request is read in stages (fixed
 * header, user ID, then a name if the address marks one), its target is checked, and the
 * listener's credentials decide whether it gets in; the stream is handed on with the result. The
 * hop side builds the matching request, sends it over an existing stream and gives that stream
 * back once the reply grants it. Faults on both sides use one error type, which two formatters
 * turn into text.
 */
#include "protocol/socks/socks4.hpp"

#include "protocol/stream_util.hpp"
#include "protocol/text.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace corvane::protocol::socks {

using core::BoxedStream;
using core::ProxyStream;

std::string fmt_socks4_error(const Socks4Error& e) {
  using K = Socks4ErrorKind;
  // There is no default label, so a compiler that checks enum switches can point out a new kind;
  // the return at the end covers values outside the enum. For Io only the I/O message is printed,
  // not the part kept in detail.
  switch (e.kind) {
    case K::Io: return fmt::format("IO error: {}", e.io ? e.io->message() : std::string());
    case K::InvalidVersion: return fmt::format("invalid SOCKS version: expected 0x04, got 0x{:02x}", e.code);
    case K::UnsupportedCommand: return fmt::format("unsupported command: 0x{:02x} (only CONNECT is supported)", e.code);
    case K::ConnectionRefused: return "connection refused by SOCKS server";
    case K::ConnectionFailed: return "connection failed: failed to connect to target";
    case K::FailedNoIdent: return "connection failed: no identifying userid accepted";
    case K::FailedDifferentUser: return "connection failed: different userid than expected";
    case K::UnknownStatus: return fmt::format("unknown reply status: {}", e.code);
    case K::UserIdTooLong: return "user ID exceeds maximum length of 255 bytes";
    case K::MalformedRequest: return fmt::format("malformed request: {}", e.detail);
    case K::DomainTooLong: return "domain name exceeds maximum length";
    case K::UnsupportedAddressType: return "unsupported address type for SOCKS4";
  }
  return "IO error: ";
}

std::string debug_socks4_error(const Socks4Error& e) {
  using K = Socks4ErrorKind;
  // Gives the kind by name and codes in decimal: a version byte of 5 reads InvalidVersion(5) here
  // and 0x05 in the display text.
  switch (e.kind) {
    case K::Io:
      return fmt::format("Io({}, \"{}\")", e.io ? core::io_error_kind_name(e.io->kind()) : "Other",
                         e.io ? e.io->message() : std::string());
    case K::InvalidVersion: return fmt::format("InvalidVersion({})", e.code);
    case K::UnsupportedCommand: return fmt::format("UnsupportedCommand({})", e.code);
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionFailed: return "ConnectionFailed";
    case K::FailedNoIdent: return "FailedNoIdent";
    case K::FailedDifferentUser: return "FailedDifferentUser";
    case K::UnknownStatus: return fmt::format("UnknownStatus({})", e.code);
    case K::UserIdTooLong: return "UserIdTooLong";
    case K::MalformedRequest: return fmt::format("MalformedRequest(\"{}\")", e.detail);
    case K::DomainTooLong: return "DomainTooLong";
    case K::UnsupportedAddressType: return "UnsupportedAddressType";
  }
  return "Io";
}

namespace {

std::unexpected<AcceptError<Socks4Error>> accept_fail(Socks4Error e) {
  return std::unexpected(AcceptError<Socks4Error>(std::move(e)));
}

// How a field ended. A failed read is not among these: it travels as the error of the IoResult
// around it.
enum class FieldEnd { Ok, TooLong, Eof };

// Reads one NUL-terminated field a byte at a time, so nothing behind the
// request is taken from the stream. Refuses at `limit` bytes.
core::awaitable<core::IoResult<FieldEnd>> read_field(ProxyStream& s, std::string& out, std::size_t limit) {
  for (;;) {
    auto b = co_await read_u8_or_eof(s);
    if (!b) co_return std::unexpected(std::move(b.error()));
    if (!*b) co_return FieldEnd::Eof;
    if (**b == 0) co_return FieldEnd::Ok;
    out.push_back(static_cast<char>(**b));
    // Tested after the byte is added, and the NUL is not counted: with a limit of 256, 255 bytes
    // and a NUL pass, while a 256th byte refuses the field.
    if (out.size() >= limit) co_return FieldEnd::TooLong;
  }
}

}  // namespace

core::awaitable<std::expected<Socks4Request, AcceptError<Socks4Error>>> accept_socks4(BoxedStream client,
                                                                                      InboundAuth auth) {
  // s refers to the stream behind client. client is moved only into the final result, so on every
  // earlier return the stream is given up together with the coroutine.
  ProxyStream& s = *client;
  std::array<std::uint8_t, 8> head{};
  if (auto r = co_await core::read_exact(s, in_bytes(head)); !r) {
    co_return accept_fail(Socks4Error::from_io_in(std::move(r.error()), "request header"));
  }
  if (head[0] != 0x04) co_return accept_fail(Socks4Error::with_code(Socks4ErrorKind::InvalidVersion, head[0]));
  if (head[1] != 0x01) co_return accept_fail(Socks4Error::with_code(Socks4ErrorKind::UnsupportedCommand, head[1]));
  // Network byte order: 01 BB gives 1 * 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>(head[2] << 8 | head[3]);
  const bool socks4a = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;

  std::string user_id;
  auto uend = co_await read_field(s, user_id, 256);
  if (!uend) co_return accept_fail(Socks4Error::from_io(std::move(uend.error())));
  if (*uend == FieldEnd::TooLong) co_return accept_fail(Socks4Error::of(Socks4ErrorKind::UserIdTooLong));
  if (*uend == FieldEnd::Eof) co_return accept_fail(Socks4Error::malformed("unexpected EOF reading user ID"));
  if (!is_valid_utf8(user_id)) co_return accept_fail(Socks4Error::malformed("invalid UTF-8 in user ID"));

  core::TargetAddr target;
  if (socks4a) {
    std::string name;
    auto dend = co_await read_field(s, name, 256);
    if (!dend) co_return accept_fail(Socks4Error::from_io(std::move(dend.error())));
    if (*dend == FieldEnd::TooLong) co_return accept_fail(Socks4Error::of(Socks4ErrorKind::DomainTooLong));
    if (*dend == FieldEnd::Eof) co_return accept_fail(Socks4Error::malformed("unexpected EOF reading domain"));
    if (name.empty()) co_return accept_fail(Socks4Error::malformed("empty domain in SOCKS4a request"));
    if (!is_valid_utf8(name)) co_return accept_fail(Socks4Error::malformed("invalid UTF-8 in domain"));
    // The name goes on into request lines and resolvers.
    auto read = core::read_target(core::TargetAddr{core::TargetHost{std::move(name)}, port});
    // Control characters get a fixed text, so the name's own bytes stay out of that message; other
    // faults carry the detail from read_target.
    if (!read) {
      co_return accept_fail(Socks4Error::malformed(read.error().host_fault == core::HostFault::ControlCharacters
                                                       ? std::string("control characters in domain")
                                                       : "invalid domain: " + read.error().detail));
    }
    target = std::move(*read);
  } else {
    target = core::TargetAddr::from_ip(boost::asio::ip::address_v4({head[4], head[5], head[6], head[7]}), port);
  }

  // A listener with credentials requires a password, which SOCKS4 cannot
  // carry: a user ID alone proves nothing. Only an address that proved the
  // password recently (a reuse entry) gets in; anything else is refused
  // with the rejection reply once the request is read whole.
  Identity identity;
  // This is what the client claims, not proof. It stands only on a listener without credentials;
  // otherwise the identity of the reuse entry replaces it below.
  if (!user_id.empty()) identity = ClientIdentity::socks4_user_id(user_id);
  if (auth.required()) {
    auto hit = auth.lookup_reuse();
    if (!hit) {
      const auto none = core::tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
      (void)co_await write_socks4_reply(s, kSocks4Rejected, none);
      co_return std::unexpected(AcceptError<Socks4Error>(AuthRejected{}));
    }
    identity = hit->identity;
    auth.record_reuse(identity);
  }

  co_return Socks4Request{std::move(target), std::move(identity), std::move(client)};
}

core::awaitable<std::expected<void, Socks4Error>> write_socks4_reply(ProxyStream& s, std::uint8_t status,
                                                                     const core::tcp::endpoint& bound) {
  std::array<std::uint8_t, 4> ip{};
  if (bound.address().is_v4()) ip = bound.address().to_v4().to_bytes();
  const std::uint8_t reply[8] = {0x00,
                                 status,
                                 static_cast<std::uint8_t>(bound.port() >> 8),
                                 static_cast<std::uint8_t>(bound.port() & 0xFF),
                                 ip[0],
                                 ip[1],
                                 ip[2],
                                 ip[3]};
  auto w = co_await write_all_flush(s, out_bytes(reply));
  if (!w) co_return std::unexpected(Socks4Error::from_io(std::move(w.error())));
  co_return std::expected<void, Socks4Error>{};
}

core::awaitable<std::expected<BoxedStream, Socks4Error>> connect_socks4_hop(
    BoxedStream previous, core::TargetAddr target, std::optional<core::HopCredentials> credentials) {
  // These three tests come before the first write, so a request that SOCKS4 cannot carry fails
  // without a byte reaching the previous hop. IPv6 is refused because the address field has only 4
  // bytes.
  if (credentials && credentials->user.size() > 255) {
    co_return std::unexpected(Socks4Error::of(Socks4ErrorKind::UserIdTooLong));
  }
  if (target.host.is_domain() && target.host.domain().size() > 255) {
    co_return std::unexpected(Socks4Error::of(Socks4ErrorKind::DomainTooLong));
  }
  if (target.host.is_ip() && target.host.ip().is_v6()) {
    co_return std::unexpected(Socks4Error::of(Socks4ErrorKind::UnsupportedAddressType));
  }

  std::vector<std::uint8_t> req;
  req.reserve(64);
  req.push_back(0x04);
  req.push_back(0x01);
  req.push_back(static_cast<std::uint8_t>(target.port >> 8));
  req.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
  if (target.host.is_ip()) {
    auto b = target.host.ip().to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    // The SOCKS4a mark. For example.com port 80 without credentials the request is 04 01 00 50 00
    // 00 00 01 00, the 11 name bytes and 00, 21 bytes in all.
    req.insert(req.end(), {0, 0, 0, 1});
  }
  if (credentials) req.insert(req.end(), credentials->user.begin(), credentials->user.end());
  // Written without credentials too: an empty user ID is a lone NUL, and the server looks for the
  // name behind it.
  req.push_back(0x00);
  if (target.host.is_domain()) {
    req.insert(req.end(), target.host.domain().begin(), target.host.domain().end());
    req.push_back(0x00);
  }

  ProxyStream& s = *previous;
  if (auto w = co_await write_all_flush(s, out_bytes(req)); !w) {
    co_return std::unexpected(Socks4Error::from_io(std::move(w.error())));
  }
  std::array<std::uint8_t, 8> reply{};
  if (auto r = co_await core::read_exact(s, in_bytes(reply)); !r) {
    co_return std::unexpected(Socks4Error::from_io(std::move(r.error())));
  }
  // Replies start with 0, not with the protocol number 4.
  if (reply[0] != 0x00) co_return std::unexpected(Socks4Error::with_code(Socks4ErrorKind::InvalidVersion, reply[0]));
  switch (reply[1]) {
    // The address and port in the reply are not used. Just its 8 bytes were read, so whatever the
    // target sends next is still in the stream.
    case kSocks4Granted: co_return std::move(previous);
    case 91: co_return std::unexpected(Socks4Error::of(Socks4ErrorKind::ConnectionFailed));
    case 92: co_return std::unexpected(Socks4Error::of(Socks4ErrorKind::FailedNoIdent));
    case 93: co_return std::unexpected(Socks4Error::of(Socks4ErrorKind::FailedDifferentUser));
    default: co_return std::unexpected(Socks4Error::with_code(Socks4ErrorKind::UnknownStatus, reply[1]));
  }
}

}  // namespace corvane::protocol::socks
