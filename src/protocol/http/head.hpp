#pragma once
// HTTP/1 message heads: bounded line and head readers, request-target,
// header, status-line and chunk-size parsers, request body framing, the
// hop-by-hop filter and the two head writers.
//
// Readers take bytes from a BufferedStream one at a time, so nothing behind
// a head is consumed and the same buffer serves the body that follows.

#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/http/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::protocol::http {

template <class T>
using HttpResult = std::expected<T, HttpProtocolError>;

inline constexpr std::size_t kMaxHeadBytes = 32768;
inline constexpr std::size_t kMaxRequestHeaderLines = 128;
inline constexpr std::size_t kMaxResponseHeadLines = 130;
inline constexpr std::size_t kMaxStatusLine = 1024;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
// In arrival order and letter case, duplicates kept.
using HeaderList = std::vector<Header>;

enum class BodyFramingKind : std::uint8_t { None, ContentLength, Chunked };
struct BodyFraming {
  BodyFramingKind kind = BodyFramingKind::None;
  std::uint64_t length = 0;  // ContentLength
  friend bool operator==(const BodyFraming&, const BodyFraming&) = default;
};

struct HttpRequestHead {
  std::string method;
  std::string path;     // from the target's first "/", query included; "/" when absent
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  core::TargetAddr target;
  HeaderList headers;  // without Proxy-Authorization
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool has_body = false;
  bool connection_close = false;
};

struct HttpResponseHead {
  std::string version;  // not validated
  std::uint16_t status = 0;
  std::string reason;
  HeaderList headers;                           // every parsable line, unfiltered
  std::optional<std::uint64_t> content_length;  // absent when a Transfer-Encoding applies
  // The body is framed by its Transfer-Encoding: chunked when the final
  // coding is chunked, otherwise it runs until the upstream closes.
  bool transfer_encoded = false;
  bool chunked = false;
  bool connection_close = false;
};

// ---- readers ----

// One line, CR LF included, of at most `limit` bytes. Request side:
// MalformedRequest "line too long", "incomplete line", "unexpected EOF".
core::awaitable<HttpResult<std::string>> read_http_line(core::BufferedStream& in, std::size_t limit);
// Appends one line to `buf`; the same rules, as MalformedResponse; fails at
// once when `buf` already holds `limit` bytes.
core::awaitable<HttpResult<void>> read_response_line(core::BufferedStream& in, std::string& buf, std::size_t limit);

core::awaitable<HttpResult<HttpRequestHead>> read_request_head(core::BufferedStream& in);
// The parsing half of read_request_head, over a complete head.
HttpResult<HttpRequestHead> parse_request_head(std::string_view head);

core::awaitable<HttpResult<HttpResponseHead>> read_response_head(core::BufferedStream& in);
HttpResult<HttpResponseHead> parse_response_head(std::string_view head);

// ---- parsers ----

// Absolute form only ("http://", port 80; "https://", port 443). Names with
// control characters are refused.
HttpResult<std::pair<core::TargetAddr, std::string>> parse_request_target(std::string_view target);
// A request target or authority as error texts show it: whatever stands
// before its last '@' (a login the client wrote, in any form) is "****:****".
std::string mask_target_login(std::string_view target);
// MalformedRequest "target must not carry a login: {}", the target masked:
// a login inside a target is refused before anything resolves or logs it.
HttpProtocolError login_in_target(std::string_view target);
// Name and value, trimmed; nothing without ":" or with NUL, CR or LF inside.
std::optional<Header> parse_header_line(std::string_view line);
HttpResult<BodyFraming> classify_transfer_encoding(const HeaderList& headers);
// Status code of the head's first line, of at most `max_status_line` bytes.
HttpResult<std::uint16_t> parse_status_line(std::string_view head, std::size_t max_status_line);
// Hexadecimal size of a request chunk-size line (extensions ignored).
HttpResult<std::uint64_t> parse_chunk_size(std::string_view line);

// Lower-cased Connection tokens. An ordered set: no hashing, so no
// chosen-key collisions.
using ConnectionTokens = std::set<std::string>;
void collect_connection_tokens(std::string_view value, ConnectionTokens& tokens);
bool connection_has_close(std::string_view value);
bool connection_has_close(const HeaderList& headers);
bool has_expectation(const HeaderList& headers);
// True when every expectation the Expect headers name is "100-continue"
// (any letter case) and there is at least one.
bool expects_only_continue(const HeaderList& headers);

// te, upgrade, trailers, connection, keep-alive, proxy-connection,
// proxy-authenticate, proxy-authorization (any letter case).
bool is_hop_by_hop_header(std::string_view name);
// Drops the hop-by-hop headers and those the Connection headers name. The
// body passes through unchanged, so its framing headers must keep saying
// what it is: when `transfer_encoded`, every Transfer-Encoding header is kept
// and Content-Length dropped; otherwise Transfer-Encoding is dropped.
// Connection tokens never remove a framing header.
HeaderList filter_forward_headers(const HeaderList& headers, bool transfer_encoded);

// "{method} {path} {version}", the filtered headers, "Connection: close".
std::string write_forward_request_head(const HttpRequestHead& head);
// "HTTP/1.1 {status} {reason}", the filtered headers, and "Connection: close"
// when `close`. Refuses a reason outside 0x20..0x7E and line breaks.
HttpResult<std::string> write_response_head(const HttpResponseHead& head, bool close);

// Splits at every CR LF (pieces may be empty).
std::vector<std::string_view> split_crlf(std::string_view text);

}  // namespace corvane::protocol::http
