#include "embed/endpoint_check.hpp"

#include "config/vocabulary.hpp"
#include "core/io_error.hpp"
#include "core/target_addr.hpp"
#include "embed/url_parts.hpp"
#include "uri/uri.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <vector>

namespace corvane::embed {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::uint16_t scheme_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https" || scheme == "trojan") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5") return 1080;
  if (scheme == "ss") return 8388;
  return 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::unexpected<std::string> invalid(std::string_view reason) {
  return std::unexpected("invalid URI: " + std::string(reason));
}

}  // namespace

std::expected<UriEndpoint, std::string> describe_uri_endpoint(std::string_view uri) {
  auto parts = split_url(uri);
  if (!parts) return invalid(parts.error().text);
  UriEndpoint out;
  out.scheme = lower(parts->scheme);
  if (!parts->has_authority) return std::unexpected(std::string("URI has no host"));
  const bool special = is_special_scheme(out.scheme);

  if (parts->bracketed) {
    auto ip = core::parse_ip_literal(parts->host);
    if (!ip || !ip->is_v6()) return invalid("invalid IPv6 address");
    out.host = "[" + ip->to_string() + "]";
  } else {
    std::string host = special ? lower(uri::percent_decode(parts->host)) : parts->host;
    if (host.empty()) {
      if (special) return invalid("empty host");
      return std::unexpected(std::string("URI has no host"));
    }
    for (char c : host) {
      if (core::is_forbidden_host_char(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20)
        return invalid("invalid domain character");
    }
    out.host = std::move(host);
  }

  std::optional<std::uint16_t> port;
  if (parts->port && !parts->port->empty()) {
    unsigned long value = 0;
    for (char c : *parts->port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return invalid("invalid port number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return invalid("invalid port number");
    }
    // A port written out is the port meant, also where it equals the
    // scheme's default: dropping it would send ws and wss to port 0.
    port = static_cast<std::uint16_t>(value);
  }
  out.port = port ? *port : scheme_port(out.scheme);

  if (parts->userinfo) {
    const auto split = uri::split_user_password(*parts->userinfo);
    // Without a ':' the whole user information is the user name.
    const std::string_view user = split.had_colon ? split.first : split.second;
    const std::string_view password = split.had_colon ? split.second : std::string_view();
    out.has_auth = !user.empty() || !password.empty();
  }
  out.redacted_uri = fmt::format("{}://{}{}:{}", out.scheme, out.has_auth ? "****@" : "", out.host, out.port);
  return out;
}

std::expected<std::chrono::nanoseconds, std::string> duration_from_secs(double secs) {
  if (std::isnan(secs) || secs >= 18446744073709551616.0) {
    return std::unexpected(std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
  }
  if (secs < 0) return std::unexpected(std::string("cannot convert float seconds to Duration: value is negative"));
  // Saturates where the clock cannot count further (about 292 years).
  const long double nanos = static_cast<long double>(secs) * 1e9L;
  if (nanos >= static_cast<long double>(std::chrono::nanoseconds::max().count())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(nanos)));
}

TcpConnectReport connect_with_timeout_blocking(std::chrono::nanoseconds timeout, std::string_view address) {
  TcpConnectReport report;
  std::string_view host = address;
  std::string_view port_text;
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  asio::io_context context(1);
  std::vector<tcp::endpoint> endpoints;
  if (auto ip = core::parse_ip_literal(host)) {
    auto port = uri::parse_port(port_text);
    endpoints.emplace_back(*ip, port ? *port : 0);
  } else {
    tcp::resolver resolver(context);
    boost::system::error_code ec;
    auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
    if (ec) {
      report.error = "DNS resolution failed: " + core::IoError::from_error_code(ec).message();
      return report;
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  for (const auto& ep : endpoints) {
    const std::string where = core::fmt_endpoint(ep);
    if (timeout.count() == 0) {
      report.error = "connect to " + where + " failed: cannot set a 0 duration timeout";
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    tcp::socket socket(context);
    asio::steady_timer timer(context);
    boost::system::error_code result = asio::error::would_block;
    bool timed_out = false;
    socket.async_connect(ep, [&](const boost::system::error_code& ec) {
      result = ec;
      timer.cancel();
    });
    timer.expires_after(std::min<std::chrono::nanoseconds>(
        timeout, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365 * 100))));
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    context.restart();
    context.run();
    if (!timed_out && !result) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
      report.connected = true;
      report.latency_us =
          static_cast<std::uint64_t>(secs.count()) * 1'000'000 + static_cast<std::uint64_t>(nanos.count()) / 1000;
      report.error.reset();
      return report;
    }
    report.error = "connect to " + where + " failed: " +
                   (timed_out ? std::string("connection timed out") : core::IoError::from_error_code(result).message());
  }
  return report;
}

}  // namespace corvane::embed

namespace corvane::embed {

std::optional<std::string> unusable_hop(std::string_view text) {
  auto parsed = uri::parse_proxy_uri(text);
  if (!parsed) return std::nullopt;
  for (std::size_t i = 0; i < parsed->hops.size(); ++i) {
    if (auto why = config::shadowsocks_hop_problem(parsed->hops[i], i + 1)) return why;
  }
  return std::nullopt;
}

}  // namespace corvane::embed
