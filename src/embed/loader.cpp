#include "embed/loader.hpp"

#include "core/io_error.hpp"
#include "core/text.hpp"

#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace corvane::embed {
namespace {

std::string os_error_text(int code) {
  return core::fmt_io_error(
      core::IoError::from_error_code(boost::system::error_code(code, boost::system::system_category())));
}

// The whole file, or the operating system's error text.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  // The system call would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));

  std::string content;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error_text(code));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::expected<EmbeddedConfig, EmbedError> config_from_toml(std::string_view text) {
  auto compiled = load_config_toml(text);
  if (!compiled) return std::unexpected(EmbedError::config(std::move(compiled.error())));
  return EmbeddedConfig{std::move(*compiled), std::string(text)};
}

std::expected<EmbeddedConfig, EmbedError> read_config_file(const std::string& path) {
  auto content = read_whole_file(path);
  if (content && !core::is_valid_utf8(*content)) {
    content = std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  if (!content) {
    return std::unexpected(EmbedError::config("failed to read " + path + ": " + content.error()));
  }
  return config_from_toml(*content);
}

}  // namespace corvane::embed
