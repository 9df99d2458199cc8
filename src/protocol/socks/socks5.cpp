/*
 * Speaks SOCKS5 from both ends and converts between its wire addresses and the program's targets.
 * The listening side goes through greeting, method choice, optional login and request in that
 * order, and returns the checked target with the stream; apart from a refused BIND, the reply to
 * the request is left to the caller. The hop side runs the same exchange as a client and returns
 * the stream once the server reports success. Both sides read exactly the bytes of each message,
 * so tunnelled data behind the handshake stays in the stream. The address encoder serves replies
 * and hop requests alike.
 */
#include "protocol/socks/socks5.hpp"

#include "protocol/stream_util.hpp"
#include "protocol/text.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/ip/address.hpp>

namespace corvane::protocol::socks {

using core::BoxedStream;
using core::IoError;
using core::ProxyStream;

// ---- Socks5Addr ----

Socks5Addr Socks5Addr::from_ip(const core::IpAddr& ip, std::uint16_t port) {
  if (ip.is_v4()) return ipv4(ip.to_v4().to_bytes(), port);
  return ipv6(ip.to_v6().to_bytes(), port);
}

std::uint16_t Socks5Addr::port() const noexcept {
  // One generic lambda serves the three alternatives, so each of them needs a member called port.
  return std::visit([](const auto& v) { return v.port; }, value);
}

core::TargetAddr to_target_addr(const Socks5Addr& a) {
  // The index follows the order of the variant's alternatives: 0 is IPv4, 1 a name, 2 IPv6.
  // Reordering them would break this switch and the others like it below. A name is passed on as
  // it is, which is why accept_socks5 sends the result through core::read_target.
  switch (a.value.index()) {
    case 0: {
      const auto& v = std::get<0>(a.value);
      return core::TargetAddr::from_ip(boost::asio::ip::address_v4(v.addr), v.port);
    }
    case 1: {
      const auto& v = std::get<1>(a.value);
      return core::TargetAddr{core::TargetHost{v.name}, v.port};
    }
    default: {
      const auto& v = std::get<2>(a.value);
      return core::TargetAddr::from_ip(boost::asio::ip::address_v6(v.addr), v.port);
    }
  }
}

Socks5Addr to_socks5_addr(const core::TargetAddr& t) {
  // The length of a name is not tested here; append_socks5_address refuses one over 255 bytes when
  // it is encoded.
  if (t.host.is_ip()) return Socks5Addr::from_ip(t.host.ip(), t.port);
  return Socks5Addr::domain(t.host.domain(), t.port);
}

std::string debug_socks5_addr(const Socks5Addr& a) {
  switch (a.value.index()) {
    case 0: {
      const auto& v = std::get<0>(a.value);
      return fmt::format("IPv4({}, {})", boost::asio::ip::address_v4(v.addr).to_string(), v.port);
    }
    case 1: {
      const auto& v = std::get<1>(a.value);
      std::string quoted;
      // Quotes and backslashes get a backslash in front, so the closing quote stays unambiguous:
      // a"b is shown as a\"b.
      for (char c : v.name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return fmt::format("Domain(\"{}\", {})", quoted, v.port);
    }
    default: {
      const auto& v = std::get<2>(a.value);
      return fmt::format("IPv6({}, {})", boost::asio::ip::address_v6(v.addr).to_string(), v.port);
    }
  }
}

// ---- errors ----

std::string fmt_socks5_error(const Socks5Error& e) {
  using K = Socks5ErrorKind;
  // Each kind reads only the field that belongs to it: code, detail, length or io. DomainTooLong
  // needs length, because a size above 255 does not fit the one-byte code. An Io error without a
  // stored cause prints an empty message.
  switch (e.kind) {
    case K::Io: return fmt::format("IO error: {}", e.io ? e.io->message() : std::string());
    case K::UnsupportedVersion: return fmt::format("unsupported SOCKS version: {}", e.code);
    case K::UnsupportedCommand: return fmt::format("unsupported command: {}", e.code);
    case K::UnsupportedAddressType: return fmt::format("unsupported address type: {}", e.code);
    case K::UnsupportedAuthMethod: return fmt::format("unsupported authentication method: {}", e.code);
    case K::AuthFailed: return "authentication failed";
    case K::CredentialsTooLong: return "credentials too long (max 255 bytes)";
    case K::ConnectionRefused: return "connection refused by SOCKS server";
    case K::ConnectionFailed: return fmt::format("connection failed: {}", e.detail);
    case K::MalformedMessage: return fmt::format("malformed message: {}", e.detail);
    case K::MethodNegotiationFailed: return "method negotiation failed";
    case K::UnexpectedEof: return "unexpected end of stream";
    case K::AddressTooLong: return "address too long";
    case K::InvalidReservedByte: return fmt::format("non-zero reserved byte: {}", e.code);
    case K::DomainTooLong: return fmt::format("domain exceeds SOCKS5 255-byte limit: {}", e.length);
  }
  return "IO error: ";
}

std::string debug_socks5_error(const Socks5Error& e) {
  using K = Socks5ErrorKind;
  // Mirrors the display text with the bare names of the kinds. An Io error without a stored cause
  // is shown as Other with an empty message.
  switch (e.kind) {
    case K::Io:
      return fmt::format("Io({}, \"{}\")", e.io ? core::io_error_kind_name(e.io->kind()) : "Other",
                         e.io ? e.io->message() : std::string());
    case K::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", e.code);
    case K::UnsupportedCommand: return fmt::format("UnsupportedCommand({})", e.code);
    case K::UnsupportedAddressType: return fmt::format("UnsupportedAddressType({})", e.code);
    case K::UnsupportedAuthMethod: return fmt::format("UnsupportedAuthMethod({})", e.code);
    case K::AuthFailed: return "AuthFailed";
    case K::CredentialsTooLong: return "CredentialsTooLong";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionFailed: return fmt::format("ConnectionFailed(\"{}\")", e.detail);
    case K::MalformedMessage: return fmt::format("MalformedMessage(\"{}\")", e.detail);
    case K::MethodNegotiationFailed: return "MethodNegotiationFailed";
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::AddressTooLong: return "AddressTooLong";
    case K::InvalidReservedByte: return fmt::format("InvalidReservedByte({})", e.code);
    case K::DomainTooLong: return fmt::format("DomainTooLong({})", e.length);
  }
  return "Io";
}

// ---- address codec ----

namespace {

// High byte first, as SOCKS5 sends ports: 8080 is 0x1F90 and becomes 1F 90.
void put_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// Wraps a protocol fault in the accept result, which can hold AuthRejected instead when a login
// fails.
std::unexpected<AcceptError<Socks5Error>> accept_fail(Socks5Error e) {
  return std::unexpected(AcceptError<Socks5Error>(std::move(e)));
}
// A read of the listening side that failed or met the end of the stream,
// with the message it was reading.
std::unexpected<AcceptError<Socks5Error>> accept_io(IoError e, std::string message) {
  return accept_fail(Socks5Error::from_io_in(std::move(e), std::move(message)));
}

// Wipes a received secret before its storage goes away.
struct WipeOnExit {
  // Only a reference, so the buffer has to be declared before the guard: locals are destroyed in
  // reverse order and the wipe must still find the storage. It clears the storage the vector has
  // at that moment; a reallocation while the guard is active would leave the old block as it was.
  std::vector<std::uint8_t>& buf;
  ~WipeOnExit() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  }
};

}  // namespace

// Appends type, address and port behind whatever out already holds. It returns false only for a
// name over 255 bytes, and tests that before the first push, so out is unchanged then.
bool append_socks5_address(const Socks5Addr& a, std::vector<std::uint8_t>& out) {
  switch (a.value.index()) {
    case 0: {
      const auto& v = std::get<0>(a.value);
      out.push_back(kAtypIpv4);
      out.insert(out.end(), v.addr.begin(), v.addr.end());
      put_port(out, v.port);
      return true;
    }
    case 1: {
      const auto& v = std::get<1>(a.value);
      if (v.name.size() > 255) return false;
      out.push_back(kAtypDomain);
      // The length goes in one byte. For example.com port 443 the result is the type, 0B, the 11
      // name bytes and 01 BB, 15 bytes in all.
      out.push_back(static_cast<std::uint8_t>(v.name.size()));
      out.insert(out.end(), v.name.begin(), v.name.end());
      put_port(out, v.port);
      return true;
    }
    default: {
      const auto& v = std::get<2>(a.value);
      out.push_back(kAtypIpv6);
      out.insert(out.end(), v.addr.begin(), v.addr.end());
      put_port(out, v.port);
      return true;
    }
  }
}

std::expected<std::vector<std::uint8_t>, Socks5Error> encode_socks5_address(const Socks5Addr& a) {
  std::vector<std::uint8_t> out;
  if (!append_socks5_address(a, out)) {
    // std::get cannot throw here, since a name is the only alternative that append_socks5_address
    // refuses.
    return std::unexpected(Socks5Error::domain_too_long(std::get<Socks5Addr::Domain>(a.value).name.size()));
  }
  return out;
}

std::expected<std::string, Socks5Error> parse_socks5_reply_address(std::string_view name_bytes) {
  // Only the encoding is judged. The hop uses this to test the bound name in a reply and does not
  // keep the string.
  if (auto err = utf8_error(name_bytes)) {
    return std::unexpected(
        Socks5Error::with_detail(Socks5ErrorKind::MalformedMessage, "invalid domain in reply: " + *err));
  }
  return std::string(name_bytes);
}

// ---- reply writers ----

awaitable<std::expected<void, Socks5Error>> write_socks5_auth_reply(ProxyStream& s, bool success) {
  // The first byte is the version of the login exchange, which is 1, not the SOCKS version 5.
  // Status 0 means success.
  const std::uint8_t reply[2] = {0x01, static_cast<std::uint8_t>(success ? 0x00 : 0x01)};
  auto w = co_await write_all_flush(s, out_bytes(reply));
  if (!w) co_return std::unexpected(Socks5Error::from_io(std::move(w.error())));
  co_return std::expected<void, Socks5Error>{};
}

awaitable<std::expected<void, Socks5Error>> write_socks5_reply(ProxyStream& s, std::uint8_t rep,
                                                               const Socks5Addr& bound) {
  // Encoded before anything is written, so an address that does not fit sends nothing instead of
  // half a reply.
  auto addr = encode_socks5_address(bound);
  if (!addr) co_return std::unexpected(std::move(addr.error()));
  std::vector<std::uint8_t> msg{kSocks5Version, rep, 0x00};
  msg.insert(msg.end(), addr->begin(), addr->end());
  auto w = co_await write_all_flush(s, out_bytes(msg));
  if (!w) co_return std::unexpected(Socks5Error::from_io(std::move(w.error())));
  co_return std::expected<void, Socks5Error>{};
}

// The table is indexed by the numeric value of failure.kind, so its order has to follow that enum.
// Kind 1 gives 0x05, and kinds 3 and 4 share 0x04 (host unreachable). A kind beyond the seven
// entries falls back to the general failure code instead of reading past the table.
std::uint8_t socks5_reply_code(const FailureClass& failure) noexcept {
  static constexpr std::uint8_t table[] = {0x06, 0x05, 0x03, 0x04, 0x04, 0x01, 0x02};
  auto i = static_cast<std::size_t>(failure.kind);
  return i < sizeof(table) ? table[i] : kRepGeneralFailure;
}

// ---- listening side ----

namespace {

// Reads ATYP, the address and the port of a request.
awaitable<std::expected<Socks5Addr, Socks5Error>> read_request_address(ProxyStream& s) {
  // The type decides how many bytes follow, so it is read alone; address and port then come in one
  // read.
  auto atyp = co_await read_u8(s);
  if (!atyp) co_return std::unexpected(Socks5Error::from_io(std::move(atyp.error())));
  Socks5Addr addr;
  if (*atyp == kAtypIpv4) {
    std::array<std::uint8_t, 6> b{};
    auto r = co_await core::read_exact(s, in_bytes(b));
    if (!r) co_return std::unexpected(Socks5Error::from_io(std::move(r.error())));
    addr = Socks5Addr::ipv4({b[0], b[1], b[2], b[3]}, static_cast<std::uint16_t>(b[4] << 8 | b[5]));
  } else if (*atyp == kAtypIpv6) {
    std::array<std::uint8_t, 18> b{};
    auto r = co_await core::read_exact(s, in_bytes(b));
    if (!r) co_return std::unexpected(Socks5Error::from_io(std::move(r.error())));
    std::array<std::uint8_t, 16> a{};
    std::copy(b.begin(), b.begin() + 16, a.begin());
    addr = Socks5Addr::ipv6(a, static_cast<std::uint16_t>(b[16] << 8 | b[17]));
  } else if (*atyp == kAtypDomain) {
    auto len = co_await read_u8(s);
    if (!len) co_return std::unexpected(Socks5Error::from_io(std::move(len.error())));
    // Name and port together. A name of 11 bytes takes 13, with the port at indexes 11 and 12. A
    // length of 0 passes here, and the empty name is refused later by core::read_target.
    std::vector<std::uint8_t> b(static_cast<std::size_t>(*len) + 2);
    auto r = co_await core::read_exact(s, in_bytes(b));
    if (!r) co_return std::unexpected(Socks5Error::from_io(std::move(r.error())));
    // A view into b, which ends with this coroutine, so the name is copied into a string before it
    // is returned.
    std::string_view name = text_of(std::span(b).first(*len));
    if (auto err = utf8_error(name)) {
      co_return std::unexpected(Socks5Error::with_detail(Socks5ErrorKind::MalformedMessage, "invalid domain: " + *err));
    }
    addr = Socks5Addr::domain(std::string(name), static_cast<std::uint16_t>(b[*len] << 8 | b[*len + 1]));
  } else {
    // Without a known type the length of the rest is unknown, so the request cannot be read any
    // further.
    co_return std::unexpected(Socks5Error::with_code(Socks5ErrorKind::UnsupportedAddressType, *atyp));
  }
  co_return addr;
}

// RFC 1929 on the server: the user name when the client proved the
// listener's pair. Any fault (wrong version, end of stream, I/O error) is a
// plain "no"; a whole login with a wrong pair is one that was sent.
awaitable<std::expected<std::string, AuthRejected>> read_and_check_user_pass(ProxyStream& s,
                                                                             const ListenerCredentials& expected) {
  // The value for a login that did not arrive whole; both of its fields stay at their defaults.
  const auto none = std::unexpected(AuthRejected{});
  auto ver = co_await read_u8(s);
  if (!ver || *ver != 0x01) co_return none;
  auto ulen = co_await read_u8(s);
  if (!ulen) co_return none;
  std::vector<std::uint8_t> user(*ulen);
  // Both guards run on every way out, early returns included. The returned name is built before
  // they run, so it does not suffer from the wipe.
  WipeOnExit wipe_user{user};
  if (!(co_await core::read_exact(s, in_bytes(user)))) co_return none;
  auto plen = co_await read_u8(s);
  if (!plen) co_return none;
  std::vector<std::uint8_t> pass(*plen);
  WipeOnExit wipe_pass{pass};
  if (!(co_await core::read_exact(s, in_bytes(pass)))) co_return none;
  // The pair is compared as the raw bytes received. utf8_lossy is applied only to the name handed
  // back, so replaced characters cannot influence the match.
  if (!check_listener_credentials(expected, text_of(user), text_of(pass)))
    co_return std::unexpected(AuthRejected{true, utf8_lossy(text_of(user))});
  co_return utf8_lossy(text_of(user));
}

}  // namespace

// Each stage must finish before the next byte is read, because the client waits for the method
// choice and for the login status. Replies written here are those two and the refusal of BIND. On
// every failure client is never handed on, so the stream goes away with the coroutine.
awaitable<std::expected<Socks5Request, AcceptError<Socks5Error>>> accept_socks5(BoxedStream client, InboundAuth auth) {
  ProxyStream& s = *client;

  // Greeting.
  auto ver = co_await read_u8(s);
  if (!ver) co_return accept_io(std::move(ver.error()), "greeting");
  // Judged before the next read, so a peer that speaks another protocol is turned away on its
  // first byte.
  if (*ver != kSocks5Version) {
    co_return accept_fail(Socks5Error::with_code(Socks5ErrorKind::UnsupportedVersion, *ver));
  }
  auto nmethods = co_await read_u8(s);
  if (!nmethods) co_return accept_io(std::move(nmethods.error()), "greeting");
  // A count of 0 leaves the list empty: nothing is offered, and the choice below stays at "no
  // acceptable method".
  std::vector<std::uint8_t> methods(*nmethods);
  if (auto r = co_await core::read_exact(s, in_bytes(methods)); !r) {
    co_return accept_io(std::move(r.error()), "greeting");
  }
  auto offered = [&](std::uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };

  // Method choice: a client the reuse table knows may skip the login.
  std::optional<AuthReuseHit> reuse_hit;
  // Stays in force unless a rule below finds a match. Without credentials on the listener only "no
  // login" is accepted, so a client that offers nothing but user and password is refused. With
  // credentials, a reuse hit skips the login only if the client offered that; otherwise it has to
  // log in like the rest.
  std::uint8_t method = kMethodNoAcceptable;
  if (!auth.required()) {
    if (offered(kMethodNoAuth)) method = kMethodNoAuth;
  } else {
    reuse_hit = auth.lookup_reuse();
    if (reuse_hit && offered(kMethodNoAuth)) {
      method = kMethodNoAuth;
    } else if (offered(kMethodUserPass)) {
      method = kMethodUserPass;
    }
  }
  // Sent even when no method fits, so that the client learns of the refusal before the error is
  // returned.
  const std::uint8_t selection[2] = {kSocks5Version, method};
  if (auto w = co_await write_all_flush(s, out_bytes(selection)); !w) {
    co_return accept_fail(Socks5Error::from_io(std::move(w.error())));
  }
  if (method == kMethodNoAcceptable) {
    co_return accept_fail(Socks5Error::of(Socks5ErrorKind::MethodNegotiationFailed));
  }

  Identity identity;
  if (method == kMethodNoAuth) {
    // Empty on a listener without credentials, and the identity then keeps its default. With
    // credentials, this branch is reached only through a reuse hit.
    if (reuse_hit) identity = reuse_hit->identity;
  } else {
    // The dereference relies on the choice above: the login method is picked only when
    // auth.required() holds.
    auto user = co_await read_and_check_user_pass(s, *auth.credentials);
    // The result of the failure reply is dropped, so the caller gets the rejection itself even if
    // the client has already gone.
    if (!user) {
      (void)co_await write_socks5_auth_reply(s, false);
      co_return std::unexpected(AcceptError<Socks5Error>(std::move(user.error())));
    }
    identity = ClientIdentity::user_name(std::move(*user));
    // Recorded before the success reply goes out, so a client that opens its next connection as
    // soon as it sees the reply can already be found. A client admitted through a reuse hit is not
    // recorded again here.
    auth.record_reuse(identity);
    auto w = co_await write_socks5_auth_reply(s, true);
    if (!w) co_return accept_fail(std::move(w.error()));
  }

  // Request.
  std::uint8_t head[3] = {};
  // Read and judged byte by byte, so a wrong value ends the request without waiting for bytes that
  // may not come.
  for (std::size_t i = 0; i < 3; ++i) {
    auto b = co_await read_u8(s);
    if (!b) co_return accept_io(std::move(b.error()), "request");
    head[i] = *b;
    if (i == 0 && head[0] != kSocks5Version) {
      co_return accept_fail(Socks5Error::with_code(Socks5ErrorKind::UnsupportedVersion, head[0]));
    }
    // 1, 2 and 3 are CONNECT, BIND and UDP ASSOCIATE. BIND passes here although it is not served,
    // so that it gets a proper reply below; other values fail without one.
    if (i == 1 && (head[1] < 0x01 || head[1] > 0x03)) {
      co_return accept_fail(Socks5Error::with_code(Socks5ErrorKind::UnsupportedCommand, head[1]));
    }
    if (i == 2 && head[2] != 0x00) {
      co_return accept_fail(Socks5Error::with_code(Socks5ErrorKind::InvalidReservedByte, head[2]));
    }
  }
  auto addr = co_await read_request_address(s);
  if (!addr) {
    // The address reader does not know which message it serves, so the name of the part is added
    // here. Other kinds keep their own detail, such as "invalid domain: ...".
    if (addr.error().kind == Socks5ErrorKind::Io) addr.error().detail = "request";
    co_return accept_fail(std::move(addr.error()));
  }

  // The range test above leaves only 1 to 3, so the cast gives a named command.
  auto command = static_cast<Socks5Command>(head[1]);
  // Refused only after the address has been read: the reply repeats that address, and no part of
  // the request is left unread. The client gets the reply, and the caller still gets an error.
  if (command == Socks5Command::Bind) {
    auto w = co_await write_socks5_reply(s, kRepCommandNotSupported, *addr);
    if (!w) co_return accept_fail(std::move(w.error()));
    co_return accept_fail(Socks5Error::with_code(Socks5ErrorKind::UnsupportedCommand, 0x02));
  }
  // A name goes on into request lines and resolvers: an empty one, and one
  // with a byte no host name holds, is refused, and one a resolver reads as
  // an address is that address.
  auto target = core::read_target(to_target_addr(*addr));
  if (!target) {
    // A refused byte is shown escaped, with the name around it.
    const auto fault = target.error().host_fault;
    const bool bytes = fault == core::HostFault::ControlCharacters || fault == core::HostFault::ForbiddenCharacters;
    co_return accept_fail(
        Socks5Error::with_detail(Socks5ErrorKind::MalformedMessage,
                                 "invalid domain: " + (bytes ? target.error().reason : target.error().detail)));
  }

  Socks5Request req;
  req.command = command;
  req.target = std::move(*target);
  // address keeps what the client sent, while target is what core::read_target made of it; the two
  // can differ.
  req.address = std::move(*addr);
  req.identity = std::move(identity);
  req.stream = std::move(client);
  co_return req;
}

// ---- client side ----

awaitable<std::expected<BoxedStream, Socks5Error>> connect_socks5_hop(BoxedStream previous, core::TargetAddr target,
                                                                      std::optional<core::HopCredentials> credentials) {
  // s stays usable as long as previous is not moved, which happens only in the final return. On a
  // failure the stream is not given back, so a hop that was refused cannot be tried again on it.
  ProxyStream& s = *previous;
  auto io_fail = [](IoError e) { return std::unexpected(Socks5Error::from_io(std::move(e))); };

  // Greeting.
  std::vector<std::uint8_t> greeting{kSocks5Version, 0x01, kMethodNoAuth};
  // The second byte counts the methods that follow and has to match them. With credentials both
  // methods are offered, so a server that needs no login can still skip it.
  if (credentials) greeting = {kSocks5Version, 0x02, kMethodNoAuth, kMethodUserPass};
  if (auto w = co_await write_all_flush(s, out_bytes(greeting)); !w) co_return io_fail(std::move(w.error()));

  auto ver = co_await read_u8(s);
  if (!ver) co_return io_fail(std::move(ver.error()));
  if (*ver != kSocks5Version) {
    co_return std::unexpected(Socks5Error::with_code(Socks5ErrorKind::UnsupportedVersion, *ver));
  }
  auto method = co_await read_u8(s);
  if (!method) co_return io_fail(std::move(method.error()));
  if (*method == kMethodNoAcceptable) {
    co_return std::unexpected(Socks5Error::of(Socks5ErrorKind::MethodNegotiationFailed));
  }
  // A server that picks the login although no credentials exist fails this test and ends in the
  // unsupported method error below, with code 2.
  if (*method == kMethodUserPass && credentials) {
    const std::string& user = credentials->user;
    const std::string& pass = credentials->password.expose();
    // Each length is sent in one byte. The test applies only when the server asks for the login;
    // with no login the credentials are not used at all.
    if (user.size() > 255 || pass.size() > 255) {
      co_return std::unexpected(Socks5Error::of(Socks5ErrorKind::CredentialsTooLong));
    }
    std::vector<std::uint8_t> msg;
    // The exact size: version and two length bytes plus the texts, so a 5-byte user and an 8-byte
    // password take 16. No push reallocates, so the password sits in one block, which the guard
    // below wipes.
    msg.reserve(3 + user.size() + pass.size());
    msg.push_back(0x01);
    msg.push_back(static_cast<std::uint8_t>(user.size()));
    msg.insert(msg.end(), user.begin(), user.end());
    msg.push_back(static_cast<std::uint8_t>(pass.size()));
    msg.insert(msg.end(), pass.begin(), pass.end());
    // Placed after the message is complete and run at the end of this block, so it covers failed
    // writes and a refused login as well.
    WipeOnExit wipe{msg};
    if (auto w = co_await write_all_flush(s, out_bytes(msg)); !w) co_return io_fail(std::move(w.error()));
    auto sver = co_await read_u8(s);
    if (!sver) co_return io_fail(std::move(sver.error()));
    // The login exchange has its own version number, 1.
    if (*sver != 0x01) {
      co_return std::unexpected(Socks5Error::with_code(Socks5ErrorKind::UnsupportedVersion, *sver));
    }
    auto status = co_await read_u8(s);
    if (!status) co_return io_fail(std::move(status.error()));
    if (*status != 0x00) co_return std::unexpected(Socks5Error::of(Socks5ErrorKind::AuthFailed));
  } else if (*method != kMethodNoAuth) {
    co_return std::unexpected(Socks5Error::with_code(Socks5ErrorKind::UnsupportedAuthMethod, *method));
  }

  // Request, in one write.
  if (target.host.is_domain() && target.host.domain().size() > 255) {
    co_return std::unexpected(Socks5Error::of(Socks5ErrorKind::AddressTooLong));
  }
  auto addr = encode_socks5_address(to_socks5_addr(target));
  if (!addr) co_return std::unexpected(Socks5Error::of(Socks5ErrorKind::AddressTooLong));
  // Version 5, command 1 (CONNECT) and the reserved zero; the encoded address with its port
  // completes the message.
  std::vector<std::uint8_t> request{kSocks5Version, 0x01, 0x00};
  request.insert(request.end(), addr->begin(), addr->end());
  if (auto w = co_await write_all_flush(s, out_bytes(request)); !w) co_return io_fail(std::move(w.error()));

  // Reply: read it whole before judging it.
  auto rver = co_await read_u8(s);
  if (!rver) co_return io_fail(std::move(rver.error()));
  if (*rver != kSocks5Version) {
    co_return std::unexpected(Socks5Error::with_code(Socks5ErrorKind::UnsupportedVersion, *rver));
  }
  auto rep = co_await read_u8(s);
  if (!rep) co_return io_fail(std::move(rep.error()));
  // Read to stay in step with the message; its value is not judged.
  auto rsv = co_await read_u8(s);
  if (!rsv) co_return io_fail(std::move(rsv.error()));
  auto atyp = co_await read_u8(s);
  if (!atyp) co_return io_fail(std::move(atyp.error()));
  // Sized by the address type so that one read takes address and port together. An IPv4 reply
  // needs 4 + 2 = 6 bytes, a name of 11 bytes needs 13. Reading less would leave reply bytes in
  // front of the target's data.
  std::vector<std::uint8_t> bound;
  bool bound_is_name = false;
  if (*atyp == kAtypIpv4) {
    bound.resize(4);
  } else if (*atyp == kAtypIpv6) {
    bound.resize(16);
  } else if (*atyp == kAtypDomain) {
    auto len = co_await read_u8(s);
    if (!len) co_return io_fail(std::move(len.error()));
    bound.resize(*len);
    bound_is_name = true;
  } else {
    co_return std::unexpected(Socks5Error::with_code(Socks5ErrorKind::UnsupportedAddressType, *atyp));
  }
  bound.resize(bound.size() + 2);  // the port
  if (auto r = co_await core::read_exact(s, in_bytes(bound)); !r) co_return io_fail(std::move(r.error()));

  // Reply code 5 gives the text "SOCKS5 server returned error: 0x05" and code 5 in the error.
  if (*rep != kRepSucceeded) {
    // The reply code is kept beside its text, for those that put it in words.
    auto refused = Socks5Error::with_detail(Socks5ErrorKind::ConnectionFailed,
                                            fmt::format("SOCKS5 server returned error: {:#04x}", *rep));
    refused.code = *rep;
    co_return std::unexpected(std::move(refused));
  }
  // The bound address is not returned to the caller. A name is still tested for valid UTF-8,
  // without its last two bytes, the port, and a bad one fails the hop even though the server
  // reported success.
  if (bound_is_name) {
    auto name = parse_socks5_reply_address(text_of(std::span(bound).first(bound.size() - 2)));
    if (!name) co_return std::unexpected(std::move(name.error()));
  }
  co_return std::move(previous);
}

}  // namespace corvane::protocol::socks

// Starts from the index of the alternative, then mixes in the address and the port, so equal
// addresses give equal hashes and the kind of address counts too. Names are hashed by their exact
// bytes: Example.com and example.com are different inputs.
std::size_t std::hash<corvane::protocol::socks::Socks5Addr>::operator()(
    const corvane::protocol::socks::Socks5Addr& a) const noexcept {
  using corvane::protocol::socks::Socks5Addr;
  std::size_t h = std::hash<std::size_t>{}(a.value.index());
  // Each step also depends on the hash so far, so the order of the mix calls is part of the
  // result.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Socks5Addr::Domain>) {
          mix(std::hash<std::string>{}(v.name));
        } else {
          // The standard library has no hash for std::array, so its bytes are viewed as text, 4
          // for IPv4 and 16 for IPv6. The explicit size keeps zero bytes in the address from
          // ending the view early.
          mix(std::hash<std::string_view>{}(
              std::string_view(reinterpret_cast<const char*>(v.addr.data()), v.addr.size())));
        }
        mix(v.port);
      },
      a.value);
  return h;
}
