#include "protocol/http/head.hpp"

#include "protocol/stream_util.hpp"
#include "protocol/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::protocol::http {

namespace {

using core::BufferedStream;

std::unexpected<HttpProtocolError> fail(HttpProtocolError e) { return std::unexpected(std::move(e)); }

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// Makes at least one byte available; false at end of stream.
core::awaitable<core::IoResult<bool>> more(BufferedStream& in) {
  if (!in.buffered().empty()) co_return true;
  auto n = co_await in.fill_more();
  if (!n) co_return std::unexpected(std::move(n.error()));
  co_return *n > 0;
}

std::uint8_t byte_at(const BufferedStream& in) { return static_cast<std::uint8_t>(in.buffered()[0]); }

// Reads one line into `buf` with the shared line rules.
core::awaitable<HttpResult<void>> read_line_into(BufferedStream& in, std::string& buf, std::size_t limit,
                                                 bool response) {
  auto malformed = [response](const char* t) {
    return response ? HttpProtocolError::malformed_response(t) : HttpProtocolError::malformed_request(t);
  };
  if (buf.size() >= limit) co_return fail(malformed("line too long"));
  const std::size_t start = buf.size();
  for (;;) {
    auto ok = co_await more(in);
    if (!ok) co_return fail(HttpProtocolError::from_io(std::move(ok.error())));
    if (!*ok) co_return fail(malformed(buf.size() > start ? "incomplete line" : "unexpected EOF"));
    buf.push_back(static_cast<char>(byte_at(in)));
    in.consume(1);
    if (ends_with(buf, "\r\n")) co_return HttpResult<void>{};
    if (buf.size() >= limit) co_return fail(malformed("line too long"));
  }
}

HttpResult<std::uint64_t> parse_content_length(std::string_view value) {
  auto v = parse_unsigned(trim(value), UINT64_MAX);
  if (!v) return fail(HttpProtocolError::of(HttpErrorKind::InvalidContentLength));
  return *v;
}

}  // namespace

core::awaitable<HttpResult<std::string>> read_http_line(BufferedStream& in, std::size_t limit) {
  std::string line;
  auto r = co_await read_line_into(in, line, limit, false);
  if (!r) co_return fail(std::move(r.error()));
  co_return line;
}

core::awaitable<HttpResult<void>> read_response_line(BufferedStream& in, std::string& buf, std::size_t limit) {
  co_return co_await read_line_into(in, buf, limit, true);
}

core::awaitable<HttpResult<HttpRequestHead>> read_request_head(BufferedStream& in) {
  std::string buf;
  buf.reserve(1024);
  bool seen_request_line = false;
  std::size_t header_lines = 0;
  for (;;) {
    auto ok = co_await more(in);
    if (!ok) co_return fail(HttpProtocolError::from_io(std::move(ok.error())));
    if (!*ok) co_return fail(HttpProtocolError::malformed_request("unexpected EOF reading request"));
    buf.push_back(static_cast<char>(byte_at(in)));
    in.consume(1);
    if (ends_with(buf, "\r\n\r\n")) break;
    if (ends_with(buf, "\r\n")) {
      if (!seen_request_line) {
        seen_request_line = true;
      } else if (++header_lines > kMaxRequestHeaderLines) {
        co_return fail(HttpProtocolError::of(HttpErrorKind::TooManyHeaders));
      }
    } else if (buf.size() >= kMaxHeadBytes) {
      co_return fail(HttpProtocolError::of(HttpErrorKind::HeaderTooLarge));
    }
  }
  co_return parse_request_head(buf);
}

HttpResult<HttpRequestHead> parse_request_head(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  if (text.empty()) return fail(HttpProtocolError::malformed_request("empty request"));
  auto lines = split_crlf(text);
  auto parts = split_whitespace(lines[0]);
  if (parts.size() != 3) {
    return fail(
        HttpProtocolError::malformed_request(fmt::format("expected 3 parts in request line, got {}", parts.size())));
  }
  if (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1") {
    return fail(HttpProtocolError::malformed_request(fmt::format("unsupported HTTP version: {}", parts[2])));
  }
  auto target = parse_request_target(parts[1]);
  if (!target) return fail(std::move(target.error()));

  HttpRequestHead head;
  head.method = std::string(parts[0]);
  head.version = std::string(parts[2]);
  head.target = std::move(target->first);
  head.path = std::move(target->second);
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    auto h = parse_header_line(lines[i]);
    if (!h || iequals_ascii(h->name, "proxy-authorization")) continue;
    head.headers.push_back(std::move(*h));
  }
  auto framing = classify_transfer_encoding(head.headers);
  if (!framing) return fail(std::move(framing.error()));
  if (framing->kind == BodyFramingKind::ContentLength) head.content_length = framing->length;
  head.chunked = framing->kind == BodyFramingKind::Chunked;
  head.has_body = head.chunked || (head.content_length && *head.content_length != 0);
  head.connection_close = connection_has_close(head.headers);
  return head;
}

core::awaitable<HttpResult<HttpResponseHead>> read_response_head(BufferedStream& in) {
  std::string buf;
  buf.reserve(1024);
  std::size_t lines = 0;
  for (;;) {
    auto ok = co_await more(in);
    if (!ok) co_return fail(HttpProtocolError::from_io(std::move(ok.error())));
    if (!*ok) co_return fail(HttpProtocolError::malformed_response("unexpected EOF reading response"));
    buf.push_back(static_cast<char>(byte_at(in)));
    in.consume(1);
    if (ends_with(buf, "\r\n") && ++lines > kMaxResponseHeadLines) {
      co_return fail(HttpProtocolError::of(HttpErrorKind::TooManyHeaders));
    }
    if (ends_with(buf, "\r\n\r\n")) break;
    if (buf.size() >= kMaxHeadBytes) co_return fail(HttpProtocolError::of(HttpErrorKind::HeaderTooLarge));
  }
  co_return parse_response_head(buf);
}

HttpResult<HttpResponseHead> parse_response_head(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  if (text.empty()) return fail(HttpProtocolError::malformed_response("empty response"));
  auto lines = split_crlf(text);
  std::string_view status_line = lines[0];
  auto parts = split_whitespace(status_line);
  if (parts.size() < 2) {
    return fail(HttpProtocolError::malformed_response(fmt::format("invalid status line: {}", status_line)));
  }
  auto status = parse_u16(parts[1]);
  if (!status) {
    return fail(HttpProtocolError::malformed_response(fmt::format("invalid status code: {}", status.error())));
  }

  HttpResponseHead head;
  head.version = std::string(parts[0]);
  head.status = *status;
  // The reason runs from behind the code and the white space after it.
  std::size_t after_code = static_cast<std::size_t>(parts[1].data() + parts[1].size() - status_line.data());
  head.reason = std::string(trim_start(status_line.substr(after_code)));

  std::size_t header_lines = 0;
  std::optional<std::uint64_t> length;
  std::vector<std::string> codings;
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    if (++header_lines > kMaxRequestHeaderLines) return fail(HttpProtocolError::of(HttpErrorKind::TooManyHeaders));
    auto h = parse_header_line(lines[i]);
    if (!h) continue;
    if (iequals_ascii(h->name, "connection")) {
      if (connection_has_close(h->value)) head.connection_close = true;
    } else if (iequals_ascii(h->name, "content-length")) {
      auto n = parse_content_length(h->value);
      if (!n) return fail(std::move(n.error()));
      if (length && *length != *n) return fail(HttpProtocolError::of(HttpErrorKind::ConflictingContentLength));
      length = *n;
    } else if (iequals_ascii(h->name, "transfer-encoding")) {
      std::string_view rest = h->value;
      for (;;) {
        auto comma = rest.find(',');
        auto coding = trim(rest.substr(0, comma));
        coding = trim(coding.substr(0, coding.find(';')));
        if (!coding.empty()) codings.emplace_back(coding);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    head.headers.push_back(std::move(*h));
  }
  // A Transfer-Encoding overrides any Content-Length; the body is chunked
  // only when chunked is the final coding, else it ends when the upstream
  // closes.
  head.transfer_encoded = !codings.empty();
  head.chunked = head.transfer_encoded && iequals_ascii(codings.back(), "chunked");
  if (!head.transfer_encoded) head.content_length = length;
  return head;
}

HttpResult<std::pair<core::TargetAddr, std::string>> parse_request_target(std::string_view target) {
  // No control byte belongs in a request target: an origin with a laxer
  // parser could read another request than the one the rules judged.
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail(HttpProtocolError::malformed_request("invalid request target: control characters not allowed"));
  }
  // A fragment is the client's own: it is never part of a request target.
  target = target.substr(0, target.find('#'));
  std::string_view rest;
  std::uint16_t default_port = 0;
  if (target.starts_with("http://")) {
    rest = target.substr(7);
    default_port = 80;
  } else if (target.starts_with("https://")) {
    rest = target.substr(8);
    default_port = 443;
  } else {
    return fail(
        HttpProtocolError::malformed_request(fmt::format("absolute URI required, got: {}", mask_target_login(target))));
  }
  // The authority ends at the first '/', '?' or '#': an '@' behind it is
  // part of the path, query or fragment, not a login.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return fail(login_in_target(target));
  std::string path;
  if (end == std::string_view::npos) {
    path = "/";
  } else if (rest[end] == '/') {
    path = rest.substr(end);
  } else {
    path = fmt::format("/{}", rest.substr(end));
  }

  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(HttpProtocolError::target("unclosed bracket in IPv6 address"));
    }
    auto ip = core::parse_ip_literal(authority.substr(1, close - 1));
    if (!ip) return fail(HttpProtocolError::target("invalid IPv6 address: invalid IP address syntax"));
    std::uint16_t port = default_port;
    auto after = authority.substr(close + 1);
    if (after.starts_with(":")) {
      auto p = parse_u16(after.substr(1));
      if (!p) return fail(HttpProtocolError::target(fmt::format("invalid port: {}", p.error())));
      port = *p;
    }
    return std::pair{core::TargetAddr::from_ip(*ip, port), std::move(path)};
  }

  std::string_view host = authority;
  std::uint16_t port = default_port;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto p = parse_u16(authority.substr(colon + 1));
    if (!p) return fail(HttpProtocolError::target(fmt::format("invalid port: {}", p.error())));
    port = *p;
    host = authority.substr(0, colon);
  }
  if (host.empty()) return fail(HttpProtocolError::target("empty host"));
  auto addr = core::target_addr_from_host_port(host, port);
  if (!addr) return fail(HttpProtocolError::target(addr.error().message));
  return std::pair{std::move(*addr), std::move(path)};
}

std::string mask_target_login(std::string_view target) {
  // Behind "scheme://" or "//" the authority starts; in any other form the
  // login may start the token ("ftp:user:password@host").
  std::size_t start = 0;
  if (const auto sep = target.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (target.starts_with("//")) {
    start = 2;
  }
  // The last '@' anywhere: a password may hold '/', '[' or '#', and hiding a
  // little more of a refused target costs nothing.
  const auto at = target.substr(start).rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  return fmt::format("{}****:****{}", target.substr(0, start), target.substr(start + at));
}

HttpProtocolError login_in_target(std::string_view target) {
  return HttpProtocolError::malformed_request(
      fmt::format("target must not carry a login: {}", mask_target_login(target)));
}

std::optional<Header> parse_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto name = trim(line.substr(0, colon));
  auto value = trim(line.substr(colon + 1));
  auto bad = [](std::string_view s) {
    return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
  };
  if (bad(name) || bad(value)) return std::nullopt;
  return Header{std::string(name), std::string(value)};
}

HttpResult<BodyFraming> classify_transfer_encoding(const HeaderList& headers) {
  std::vector<std::string_view> codings;
  std::vector<std::uint64_t> lengths;
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "transfer-encoding")) {
      std::string_view rest = h.value;
      for (;;) {
        auto comma = rest.find(',');
        auto coding = trim(rest.substr(0, comma));
        if (!coding.empty()) codings.push_back(coding);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (iequals_ascii(h.name, "content-length")) {
      auto n = parse_content_length(h.value);
      if (!n) return fail(std::move(n.error()));
      lengths.push_back(*n);
    }
  }
  if (!lengths.empty()) {
    for (auto n : lengths) {
      if (n != lengths.front()) return fail(HttpProtocolError::of(HttpErrorKind::ConflictingContentLength));
    }
    if (!codings.empty()) return fail(HttpProtocolError::of(HttpErrorKind::TransferEncodingWithContentLength));
    return BodyFraming{BodyFramingKind::ContentLength, lengths.front()};
  }
  if (!codings.empty()) {
    bool any_chunked = false;
    for (auto c : codings) any_chunked = any_chunked || iequals_ascii(c, "chunked");
    if (any_chunked && !iequals_ascii(codings.back(), "chunked")) {
      return fail(HttpProtocolError::of(HttpErrorKind::ChunkedNotFinal));
    }
    for (auto c : codings) {
      if (!iequals_ascii(c, "chunked")) {
        return fail(HttpProtocolError::with_text(HttpErrorKind::UnsupportedTransferEncoding, std::string(c)));
      }
    }
    return BodyFraming{BodyFramingKind::Chunked, 0};
  }
  return BodyFraming{};
}

HttpResult<std::uint16_t> parse_status_line(std::string_view head, std::size_t max_status_line) {
  if (head.empty()) return fail(HttpProtocolError::malformed_response("empty response"));
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > max_status_line) return fail(HttpProtocolError::malformed_response("status line too long"));
  auto parts = split_whitespace(line);
  if (parts.size() < 2) {
    return fail(HttpProtocolError::malformed_response(fmt::format("invalid status line: {}", line)));
  }
  auto status = parse_u16(parts[1]);
  if (!status) {
    return fail(HttpProtocolError::malformed_response(fmt::format("invalid status code: {}", status.error())));
  }
  return *status;
}

HttpResult<std::uint64_t> parse_chunk_size(std::string_view line) {
  auto size_part = line.substr(0, line.find(';'));
  if (size_part.empty()) return fail(HttpProtocolError::malformed_request("empty chunk size"));
  if (!is_valid_utf8(size_part)) return fail(HttpProtocolError::malformed_request("invalid chunk size encoding"));
  auto n = parse_unsigned(trim(size_part), UINT64_MAX, 16);
  if (!n) return fail(HttpProtocolError::malformed_request("invalid chunk size"));
  return *n;
}

void collect_connection_tokens(std::string_view value, ConnectionTokens& tokens) {
  for (;;) {
    auto comma = value.find(',');
    auto token = trim(value.substr(0, comma));
    if (!token.empty()) tokens.insert(to_lower_ascii(token));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

bool connection_has_close(std::string_view value) {
  for (;;) {
    auto comma = value.find(',');
    if (iequals_ascii(trim(value.substr(0, comma)), "close")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool connection_has_close(const HeaderList& headers) {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "connection") && connection_has_close(h.value)) return true;
  }
  return false;
}

bool has_expectation(const HeaderList& headers) {
  for (const auto& h : headers) {
    if (!iequals_ascii(h.name, "expect")) continue;
    std::string_view value = h.value;
    for (;;) {
      auto comma = value.find(',');
      if (!trim(value.substr(0, comma)).empty()) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool expects_only_continue(const HeaderList& headers) {
  bool any = false;
  for (const auto& h : headers) {
    if (!iequals_ascii(h.name, "expect")) continue;
    std::string_view value = h.value;
    for (;;) {
      auto comma = value.find(',');
      auto token = trim(value.substr(0, comma));
      if (!token.empty()) {
        if (!iequals_ascii(token, "100-continue")) return false;
        any = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return any;
}

bool is_hop_by_hop_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "te",         "upgrade",          "trailers",           "connection",
      "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization"};
  for (auto n : kNames) {
    if (iequals_ascii(name, n)) return true;
  }
  return false;
}

HeaderList filter_forward_headers(const HeaderList& headers, bool transfer_encoded) {
  ConnectionTokens tokens;
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "connection")) collect_connection_tokens(h.value, tokens);
  }
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    if (is_hop_by_hop_header(h.name)) continue;
    if (iequals_ascii(h.name, "transfer-encoding")) {
      if (transfer_encoded) out.push_back(h);
      continue;
    }
    if (iequals_ascii(h.name, "content-length")) {
      if (!transfer_encoded) out.push_back(h);
      continue;
    }
    if (tokens.contains(to_lower_ascii(h.name))) continue;
    out.push_back(h);
  }
  return out;
}

std::string write_forward_request_head(const HttpRequestHead& head) {
  std::string out = fmt::format("{} {} {}\r\n", head.method, head.path, head.version);
  for (const auto& h : filter_forward_headers(head.headers, head.chunked)) {
    out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

HttpResult<std::string> write_response_head(const HttpResponseHead& head, bool close) {
  for (unsigned char c : head.reason) {
    if (c < 0x20 || c > 0x7E) {
      return fail(HttpProtocolError::malformed_response("response reason contains non-printable bytes"));
    }
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", head.status, head.reason);
  for (const auto& h : filter_forward_headers(head.headers, head.transfer_encoded)) {
    if (h.name.find_first_of("\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
      return fail(HttpProtocolError::malformed_response("response header contains a line break"));
    }
    out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find("\r\n", start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 2;
  }
}

}  // namespace corvane::protocol::http
