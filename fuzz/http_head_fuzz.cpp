// Fuzz target of HTTP/1 head parsing and of the listener's intake: any
// bytes end in a head or one clean error; what is parsed, written again,
// never carries a line break the parser let through; nothing gets past a
// listener with credentials without them.
//
// The first input byte picks the setting: bit 0 the listener's credentials
// (alice/s3cret), bits 1-3 the size of the pieces the client's bytes come
// in. The rest is the text.

#include "driver.hpp"
#include "protocol/http/head.hpp"
#include "protocol/http/inbound.hpp"

#include <memory>

namespace {

using namespace corvane;
using namespace corvane::protocol::http;

protocol::InboundAuth auth_for(bool required) {
  protocol::InboundAuth a;
  if (!required) return a;
  auto creds = std::make_shared<protocol::ListenerCredentials>();
  creds->username = "alice";
  creds->password = core::SecretString("s3cret");
  a.credentials = std::move(creds);
  return a;
}

// Every line break is CR LF, and the only empty line ends the head.
bool well_framed(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return false;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
  }
  return head.find("\r\n\r\n") == head.size() - 4;
}

bool acceptable_target(const core::TargetAddr& t) {
  return !t.host.is_domain() || core::is_acceptable_domain(t.host.domain());
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && std::equal(name.begin(), name.end(), h.name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

void parsers(std::string_view text, std::string_view input) {
  if (auto req = parse_request_head(text)) {
    fuzz::check(!req->method.empty(), "request head without a method", input);
    fuzz::check(acceptable_target(req->target), "request target name no host could have", input);
    fuzz::check(!has_header(req->headers, "proxy-authorization"), "Proxy-Authorization kept in the head", input);
    fuzz::check(well_framed(write_forward_request_head(*req)), "forwarded request head badly framed", input);
  }
  if (auto resp = parse_response_head(text)) {
    for (bool close : {false, true}) {
      auto written = write_response_head(*resp, close);
      if (!written) continue;
      fuzz::check(well_framed(*written), "relayed response head badly framed", input);
      auto again = parse_response_head(*written);
      fuzz::check(again.has_value() && again->status == resp->status, "relayed response head does not parse back",
                  input);
    }
  }
  const auto eol = text.find("\r\n");
  if (eol != std::string_view::npos) (void)parse_chunk_size(text.substr(0, eol + 2));
  (void)parse_request_target(text.substr(0, text.find(' ')));
  if (auto a = parse_connect_authority(text.substr(0, text.find(' ')))) {
    fuzz::check(acceptable_target(*a), "CONNECT authority name no host could have", input);
  }
  (void)parse_header_line(text.substr(0, eol));
  (void)sniff_http_method(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), std::min<std::size_t>(text.size(), 65)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool required = (data[0] & 1) != 0;
  const std::size_t piece = ((data[0] >> 1) & 7) == 7 ? 65536 : 1 + 97 * ((data[0] >> 1) & 7);
  const std::string_view text = input.substr(1);
  parsers(text, input);

  static boost::asio::io_context io;
  std::string written;
  auto stream = std::make_unique<fuzz::MemoryStream>(io.get_executor(), text, piece, written);
  auto r = fuzz::run(io, accept_http_forward(std::move(stream), auth_for(required)), input);
  if (r) {
    if (required) {
      fuzz::check(text.find("YWxpY2U6czNjcmV0") != std::string_view::npos, "accepted without the login", input);
    }
    if (auto* f = std::get_if<HttpForwardRequest>(&*r)) {
      fuzz::check(!has_header(f->head.headers, "proxy-authorization"), "Proxy-Authorization goes on", input);
      fuzz::check(acceptable_target(f->head.target), "forward target name no host could have", input);
    } else {
      fuzz::check(acceptable_target(std::get<HttpConnectRequest>(*r).target), "CONNECT target name no host could have",
                  input);
    }
    fuzz::check(written.empty(), "an answer before the outbound attempt", input);
  } else if (std::holds_alternative<protocol::AuthRejected>(r.error())) {
    fuzz::check(required, "a login refused on an open listener", input);
    fuzz::check(written.starts_with("HTTP/1.1 407 "), "refused without the 407", input);
  } else {
    fuzz::check(!fmt_http_protocol_error(std::get<HttpProtocolError>(r.error())).empty(), "empty error text", input);
  }
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

const std::string kSeeds[] = {
    std::string("\x0e") + "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
    std::string("\x0f") + "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
    std::string("\x0f") +
        "POST http://[::1]:8080/u HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
        "Transfer-Encoding: gzip, chunked\r\nConnection: X-Hop, close\r\nX-Hop: 1\r\n\r\n4\r\nbody\r\n",
    std::string("\x02") + "PUT https://h/ HTTP/1.0\r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\nhello world!",
    std::string("\x0e") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
    std::string("\x0e") + "HTTP/1.0 103 Early Hints\r\nLink: </s>\r\n\r\n",
    std::string("\x0e") + "CONNECT [::1]:80 HTTP/1.1\r\nHost: x\r\n\r\n",
};

const std::string_view kTokens[] = {
    "\r\n",
    "\r\n\r\n",
    " ",
    ":",
    "HTTP/1.1",
    "HTTP/1.0",
    "http://",
    "https://",
    "Host: ",
    "Content-Length: ",
    "Transfer-Encoding: chunked",
    "Connection: close",
    "Proxy-Authorization: Basic ",
    "YWxpY2U6czNjcmV0",
    "CONNECT ",
    "GET ",
    "[",
    "]",
    "%",
    "\t",
    std::string_view("\0", 1),
    "\n",
    "\r",
    "18446744073709551616",
    "ffffffffffffffff",
    ";ext",
    "\xc3\xa9",
    "\xff",
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"http_head_fuzz", kSeeds, kTokens, 1u << 16}, argc, argv);
}
#endif
