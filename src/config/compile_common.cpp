#include "config/compile_detail.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace corvane::config {

ProcessSettings default_process_config() { return ProcessSettings{}; }

std::uint64_t duration_millis(const Duration& d) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = d.nanos / 1'000'000;
  if (d.secs > (kMax - extra) / 1000) return kMax;
  return d.secs * 1000 + extra;
}

routing::HealthSettings to_health_settings(const CompiledHealthSettings& s) {
  auto ns = [](const Duration& d) {
    using std::chrono::nanoseconds;
    constexpr auto kMaxSecs =
        static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000) - 1;
    if (d.secs > kMaxSecs) return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(d.secs) * 1'000'000'000 + d.nanos);
  };
  routing::HealthSettings out;
  out.interval = ns(s.interval);
  out.timeout = ns(s.timeout);
  out.failures_to_unhealthy = s.failures_to_unhealthy;
  out.successes_to_healthy = s.successes_to_healthy;
  out.initial_state = s.initial_state;
  return out;
}

CompileResult<std::optional<SecretString>> resolve_password_env(const std::optional<SecretString>& literal,
                                                                const std::optional<std::string>& env_name,
                                                                std::string_view path) {
  if (env_name) {
    const char* value = std::getenv(env_name->c_str());
    // A name holding a NUL byte cannot name a variable.
    if (value == nullptr || env_name->find('\0') != std::string::npos || !detail::is_valid_utf8(value)) {
      return std::unexpected(config_error_at(
          std::string(path),
          fmt::format("environment variable '{}' not set (referenced by auth_password_env)", *env_name)));
    }
    return std::optional<SecretString>(SecretString(std::string(value)));
  }
  return literal;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // The socket-address form takes plain digits only, no sign.
  if (!port_text.empty() && port_text.front() == '+') return std::nullopt;
  auto port = core::parse_u16(port_text);
  if (!port) return std::nullopt;
  // An IPv6 address may carry a numeric zone (the interface index), as the
  // validation's literal grammar allows; an interface name is no literal.
  std::optional<std::uint32_t> scope;
  if (const auto pct = host.find('%'); pct != std::string_view::npos) {
    if (!v6) return std::nullopt;
    const std::string_view zone = host.substr(pct + 1);
    std::uint32_t value = 0;
    const auto [end, err] = std::from_chars(zone.data(), zone.data() + zone.size(), value);
    if (zone.empty() || err != std::errc() || end != zone.data() + zone.size()) {
      return std::nullopt;
    }
    scope = value;
    host = host.substr(0, pct);
  }
  if (host.empty()) return std::nullopt;
  boost::system::error_code ec;
  core::IpAddr ip;
  if (v6) {
    auto v6addr = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (!ec && scope) v6addr.scope_id(*scope);
    ip = v6addr;
  } else {
    ip = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(ip, *port);
}

namespace detail {

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  auto os_error = [](int err) { return std::error_code(err, std::system_category()).message(); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

CompileResult<Duration> duration_or(const std::optional<std::string>& text, Duration fallback, std::string_view path) {
  if (!text) return fallback;
  auto d = parse_duration_field(*text);
  if (!d) return std::unexpected(config_error_at(std::string(path), format_config_error(d.error())));
  return *d;
}

}  // namespace detail
}  // namespace corvane::config
