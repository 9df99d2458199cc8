/*
 * Evaluates a rule's condition tree against the facts of one request, and builds what such trees
 * hold: nodes, compiled patterns, address prefixes and port lists. evaluate_match enters
 * evaluate_node, which strips negations and hands the rest to evaluate_own; that tests a leaf, or
 * calls evaluate_node again for each child it needs. Host leaves compare the target in normalized
 * form with the text stored in the node, so that text must have gone through normalize_host before
 * the node is built. Nodes are never changed after construction, and evaluation keeps no state
 * between calls.
 */
#include "routing/matcher.hpp"

#include "log/log.hpp"
#include "routing/host_text.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvane::routing {

using host_text::ascii_lower;
using host_text::drop_trailing_dot;
using host_text::IpText;
using host_text::NormalizedHost;
using host_text::write_normalized;

namespace {

constexpr char kMatcherTarget[] = "corvane_routing::matcher";

// Bytes outside A-Z must be equal as they are, so UTF-8 names compare byte for byte.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Appends to whatever `out` already holds, which lets write_v6 put its "::ffff:" prefix first.
// Reads exactly four bytes from `b`.
void write_v4(IpText& out, const std::uint8_t* b) noexcept {
  for (int i = 0; i < 4; ++i) {
    if (i) out.put('.');
    out.put_dec(b[i]);
  }
}

// The prefix is ten zero bytes followed by ff ff; the IPv4 address is then bytes 12 to 15, which
// is why callers pass data() + 12.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) noexcept {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written "::".
void write_v6(IpText& out, const std::array<std::uint8_t, 16>& b) noexcept {
  if (is_v4_mapped(b)) {
    for (char c : std::string_view("::ffff:")) out.put(c);
    write_v4(out, b.data() + 12);
    return;
  }
  unsigned groups[8];
  // Network byte order: bytes 0x20 0x01 become group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0". With best at -1 and best_len at 0, no index below
  // equals best or best + best_len, so the separators all stay.
  if (best_len < 2) {
    best = -1;
    best_len = 0;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.put(':');
      out.put(':');
      // The loop's own ++i skips the last group of the run. For 2001:db8:0:0:0:0:0:1 the run
      // starts at 2 with length 5: i goes 2, 6, then 7, giving "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already ends in one.
    if (i > 0 && i != best + best_len) out.put(':');
    out.put_hex(groups[i]);
  }
}

void write_standard(IpText& out, const core::IpAddr& addr) noexcept {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    write_v4(out, b.data());
  } else {
    write_v6(out, addr.to_v6().to_bytes());
  }
}

// Parses an IP literal (no brackets, no zone) into its normalized text.
bool normalize_ip_literal(std::string_view s, IpText& out) noexcept {
  // Below 64 so that the text and its terminating NUL fit in `z`; inet_pton needs a C string and a
  // string_view need not end in NUL.
  if (s.empty() || s.size() >= 64) return false;
  bool has_colon = false;
  bool only_digits_dots = true;
  for (char c : s) {
    if (c == ':') {
      has_colon = true;
      only_digits_dots = false;
    } else if (c == '.' || (c >= '0' && c <= '9')) {
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      only_digits_dots = false;
    } else {
      // Any other character, such as the "%" of a zone or a bracket, makes the text a name rather
      // than a literal.
      return false;
    }
  }
  char z[64];
  std::memcpy(z, s.data(), s.size());
  z[s.size()] = '\0';
  if (only_digits_dots) {
    std::uint8_t v4[4];
    // A name like "1.2.3" gets this far and fails here, so it is treated as a plain name. Nothing
    // is written to `out` before a parse has succeeded.
    if (::inet_pton(AF_INET, z, v4) != 1) return false;
    write_v4(out, v4);
    return true;
  }
  // Hex letters without a colon, as in "cafe", are a name.
  if (!has_colon) return false;
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, z, v6.data()) != 1) return false;
  if (is_v4_mapped(v6)) {
    write_v4(out, v6.data() + 12);
  } else {
    write_v6(out, v6);
  }
  return true;
}

}  // namespace

namespace host_text {

void write_normalized(IpText& out, const core::IpAddr& addr) noexcept {
  if (addr.is_v6()) {
    auto b = addr.to_v6().to_bytes();
    if (is_v4_mapped(b)) {
      write_v4(out, b.data() + 12);
      return;
    }
    write_v6(out, b);
    return;
  }
  write_standard(out, addr);
}

// The dot goes first, so "10.0.0.1." is still recognised as an address. view_ points into this
// object's own buffers and is valid only as long as the object lives.
NormalizedHost::NormalizedHost(std::string_view host) {
  host = drop_trailing_dot(host);
  if (normalize_ip_literal(host, ip_)) {
    view_ = ip_.view();
    return;
  }
  char* out = small_;
  // Names of up to 256 bytes stay in small_; from 257 on, big_ allocates. The length is carried in
  // view_, so no terminator is needed.
  if (host.size() > sizeof small_) {
    big_.resize(host.size());
    out = big_.data();
  }
  for (std::size_t i = 0; i < host.size(); ++i) out[i] = ascii_lower(host[i]);
  view_ = std::string_view(out, host.size());
}

}  // namespace host_text

namespace {

// Unanchored: the pattern "80" also finds a match in "8080". A pattern that must cover the whole
// text needs its own ^ and $.
bool search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool v4_in(const IpNetwork& net, const std::uint8_t* a) noexcept {
  auto num = [](const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  };
  const std::uint32_t n = num(net.bytes.data());
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. The prefix must
  // not exceed 32, which parse_ip_network ensures.
  const std::uint32_t mask = net.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - net.prefix);
  const std::uint32_t x = num(a);
  return (n & mask) <= x && x <= (n | ~mask);
}

bool v6_in(const IpNetwork& net, const std::array<std::uint8_t, 16>& a) noexcept {
  int bits = net.prefix;
  // Compares byte by byte until the prefix is used up. A /20 takes masks ff, ff and f0, then bits
  // is -4 and the loop ends; a /0 compares nothing and holds for every address.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Family-exact test. With `mapped_as_v4`, an IPv4-mapped IPv6 address is
// also tested as its IPv4 address against IPv4 networks, so "::ffff:10.0.0.1"
// cannot slip past a 10.0.0.0/8 rule.
bool network_contains(const IpNetwork& net, const core::IpAddr& addr, bool mapped_as_v4) noexcept {
  if (!net.v6) {
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      return v4_in(net, b.data());
    }
    if (!mapped_as_v4) return false;
    auto b = addr.to_v6().to_bytes();
    return is_v4_mapped(b) && v4_in(net, b.data() + 12);
  }
  // An IPv4 address is never widened to its mapped form, so an IPv6 network does not contain it.
  if (!addr.is_v6()) return false;
  return v6_in(net, addr.to_v6().to_bytes());
}

// The trailing dot is dropped from the target only. A node text of "example.com." would never
// equal the 11 characters left of a target, and an address must be stored as normalize_host writes
// it, since that comparison is exact.
bool host_exact(const MatchExpr& node, const core::TargetAddr& target) {
  if (target.host.is_domain()) return ascii_iequal(drop_trailing_dot(target.host.domain()), node.text());
  IpText t;
  write_normalized(t, target.host.ip());
  return t.view() == node.text();
}

bool host_suffix(const MatchExpr& node, const core::TargetAddr& target) {
  // The raw name will do here, because host_matches_suffix handles case and the trailing dot
  // itself.
  if (target.host.is_domain()) return host_matches_suffix(target.host.domain(), node.text());
  IpText t;
  write_normalized(t, target.host.ip());
  return host_matches_suffix(t.view(), node.text());
}

// Patterns see the normalized host, as exact and suffix tests do: a client
// must not escape a rule by writing "EXAMPLE.com", "example.com." or an
// IPv4-mapped form of an address.
bool host_regex(const MatchExpr& node, const core::TargetAddr& target) {
  if (target.host.is_domain()) {
    NormalizedHost h(target.host.domain());
    return search(node.regex(), h.view());
  }
  IpText t;
  write_normalized(t, target.host.ip());
  return search(node.regex(), t.view());
}

bool port_regex(const MatchExpr& node, std::uint16_t port) {
  // A port has at most five digits, so the buffer always suffices.
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, unsigned{port});
  return search(node.regex(), std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

bool evaluate_node(const MatchExpr& node, const RouteContext& ctx);

bool evaluate_own(const MatchExpr& node, const RouteContext& ctx) {
  switch (node.kind()) {
    case MatchKind::Always: return true;
    // Stops at the first child that fails; with no children it holds.
    case MatchKind::All:
      for (const auto& c : node.children()) {
        if (!evaluate_node(c, ctx)) return false;
      }
      return true;
    // Stops at the first child that holds; with no children it fails.
    case MatchKind::AnyOf:
      for (const auto& c : node.children()) {
        if (evaluate_node(c, ctx)) return true;
      }
      return false;
    case MatchKind::Not: return false;  // unwound by evaluate_node
    case MatchKind::HostExact: return host_exact(node, ctx.target);
    case MatchKind::HostSuffix: return host_suffix(node, ctx.target);
    case MatchKind::HostRegex: return host_regex(node, ctx.target);
    case MatchKind::DestinationCidr:
      // A target given as a domain name fails this leaf whatever it would resolve to, so the
      // negated leaf holds for it.
      return ctx.target.host.is_ip() && network_contains(node.network(), ctx.target.host.ip(), true);
    case MatchKind::DestinationPort: return port_matches(node.ports(), ctx.target.port);
    case MatchKind::DestinationPortRegex: return port_regex(node, ctx.target.port);
    // Without a source address the leaf is false, and under a Not therefore true. The same goes
    // for SourcePort, and for Identity when there is no identity.
    case MatchKind::SourceCidr: return ctx.source && network_contains(node.network(), ctx.source->address(), false);
    case MatchKind::SourcePort: return ctx.source && port_matches(node.ports(), ctx.source->port());
    case MatchKind::Listener: return ctx.listener == node.text();
    case MatchKind::Protocol: return ctx.protocol == node.protocol_value();
    case MatchKind::Identity: return ctx.identity && *ctx.identity == node.text();
    case MatchKind::Transport: return ctx.transport == node.transport_value();
    // Takes the same name as Listener but holds only for reverse TCP requests; Listener ignores
    // the transport.
    case MatchKind::ReverseListener: return ctx.transport == RouteTransport::ReverseTcp && ctx.listener == node.text();
  }
  return false;
}

bool evaluate_node(const MatchExpr& root, const RouteContext& ctx) {
  // A chain of Not nodes only flips a flag.
  bool invert = false;
  const MatchExpr* node = &root;
  while (node->kind() == MatchKind::Not) {
    invert = !invert;
    node = &node->child();
  }
  // Unequal acts as exclusive or: two Nots around a leaf leave invert false and the leaf's own
  // result, three reverse it. Looping rather than recursing keeps long chains of Not off the
  // stack.
  return evaluate_own(*node, ctx) != invert;
}

}  // namespace

std::expected<SharedRegex, std::string> compile_regex(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);  // the caller reports the error text
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // A bad pattern still yields an RE2 object, so ok() must be checked before the regex is handed
  // out.
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = core::parse_ip_literal(text.substr(0, slash));
  auto len_text = text.substr(slash + 1);
  // Three digits at most keep `len` at 999 or below, so the sum cannot overflow.
  if (!addr || len_text.empty() || len_text.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  IpNetwork net;
  net.v6 = addr->is_v6();
  // Must come before the narrowing to eight bits, where 300 would turn into 44.
  if (len > (net.v6 ? 128u : 32u)) return std::nullopt;
  net.prefix = static_cast<std::uint8_t>(len);
  if (net.v6) {
    net.bytes = addr->to_v6().to_bytes();
  } else {
    auto b = addr->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), net.bytes.begin());
  }
  return net;
}

// Empty for Single and Range, which carry no list. The span borrows from the shared list and must
// not outlive the last matcher holding it.
std::span<const std::uint16_t> PortMatcher::set() const noexcept {
  if (!set_) return {};
  return {set_->data(), set_->size()};
}

PortMatcher build_port_set(std::vector<std::uint16_t> ports) {
  if (ports.size() <= 20) {
    for (std::size_t i = 1; i < ports.size(); ++i) {
      auto v = ports[i];
      std::size_t j = i;
      for (; j > 0 && ports[j - 1] > v; --j) ports[j] = ports[j - 1];
      ports[j] = v;
    }
  } else {
    std::sort(ports.begin(), ports.end());
  }
  // unique removes only adjacent duplicates, hence the sort before it: 443, 80, 443 becomes 80,
  // 443, 443 and then 80, 443.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return PortMatcher(PortMatcher::Kind::Set, 0, 0,
                     std::make_shared<const std::vector<std::uint16_t>>(std::move(ports)));
}

bool port_matches(const PortMatcher& m, std::uint16_t port) {
  switch (m.kind()) {
    case PortMatcher::Kind::Single: return port == m.port();
    case PortMatcher::Kind::Range:
      // The comparison below would also be false for such a range; this branch adds the warning,
      // logged on each evaluation that reaches it.
      if (m.end() < m.start()) {
        CORVANE_EVENT(log::Level::Warn, kMatcherTarget,
                      fmt::format("inverted PortMatcher::Range ({}..{}) matches nothing", m.start(), m.end()));
        return false;
      }
      return m.start() <= port && port <= m.end();
    case PortMatcher::Kind::Set: {
      auto s = m.set();
      // Relies on the ascending order that build_port_set establishes.
      return std::binary_search(s.begin(), s.end(), port);
    }
  }
  return false;
}

MatchExpr MatchExpr::all(std::vector<MatchExpr> children) {
  return MatchExpr(MatchKind::All, std::make_shared<const std::vector<MatchExpr>>(std::move(children)));
}

MatchExpr MatchExpr::any_of(std::vector<MatchExpr> children) {
  return MatchExpr(MatchKind::AnyOf, std::make_shared<const std::vector<MatchExpr>>(std::move(children)));
}

// Stored as a list of one, the shape in which child() and children() read it.
MatchExpr MatchExpr::negate(MatchExpr child) {
  std::vector<MatchExpr> one;
  one.push_back(std::move(child));
  return MatchExpr(MatchKind::Not, std::make_shared<const std::vector<MatchExpr>>(std::move(one)));
}

MatchExpr MatchExpr::host_exact(std::string_view normalized) {
  return MatchExpr(MatchKind::HostExact, make_shared_text(normalized));
}
MatchExpr MatchExpr::host_suffix(std::string_view normalized) {
  return MatchExpr(MatchKind::HostSuffix, make_shared_text(normalized));
}
MatchExpr MatchExpr::host_regex(SharedRegex re) { return MatchExpr(MatchKind::HostRegex, std::move(re)); }
MatchExpr MatchExpr::destination_port_regex(SharedRegex re) {
  return MatchExpr(MatchKind::DestinationPortRegex, std::move(re));
}
MatchExpr MatchExpr::listener(std::string_view name) { return MatchExpr(MatchKind::Listener, make_shared_text(name)); }
MatchExpr MatchExpr::identity(std::string_view name) { return MatchExpr(MatchKind::Identity, make_shared_text(name)); }
MatchExpr MatchExpr::reverse_listener(std::string_view name) {
  return MatchExpr(MatchKind::ReverseListener, make_shared_text(name));
}

std::span<const MatchExpr> MatchExpr::children() const noexcept {
  const auto* c = std::get_if<Children>(&payload_);
  // Kinds without a child list give an empty span, whereas child() throws on them.
  if (!c || !*c) return {};
  return {(*c)->data(), (*c)->size()};
}

bool evaluate_match(const MatchExpr& node, const RouteContext& ctx) { return evaluate_node(node, ctx); }

std::string normalize_host(std::string_view host) {
  NormalizedHost h(host);
  return std::string(h.view());
}

bool host_matches_suffix(std::string_view host, std::string_view suffix) noexcept {
  host = drop_trailing_dot(host);
  suffix = drop_trailing_dot(suffix);
  // Equal lengths leave no room for a dot before the suffix, so only full equality counts. Past
  // the next check the host is strictly longer, so start is at least 1 and host[start - 1] is in
  // range.
  if (host.size() == suffix.size()) return ascii_iequal(host, suffix);
  if (suffix.size() > host.size()) return false;
  const std::size_t start = host.size() - suffix.size();
  // The bound matters for an empty suffix, where start equals host.size().
  if (start < host.size() && (static_cast<unsigned char>(host[start]) & 0xC0) == 0x80) {
    return false;  // inside a UTF-8 character
  }
  // For "a.example.com" and "example.com" start is 2 and host[1] is the dot, so it matches; for
  // "badexample.com" start is 3 and host[2] is "d", so it does not.
  return host[start - 1] == '.' && ascii_iequal(host.substr(start), suffix);
}

std::string fmt_ip_standard(const core::IpAddr& addr) {
  IpText t;
  write_standard(t, addr);
  return std::string(t.view());
}

}  // namespace corvane::routing
