#pragma once
// A service measured from outside: it runs in a child process of its own,
// so that its resident memory and descriptors are its own, and answers
// this process's questions through two pipes.
//
// The child reports one port, then reads one byte at a time from its
// command pipe: 'm' asks for the allocator's bytes in use (mallinfo2), sent
// back as a uint64 on the port pipe; the pipe's end stops it.

#include "log/log.hpp"
#include "our_service.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane_bench {

// Runs `body` in a child that dies with this process; it reports one port
// through a pipe and stays until `stop_fd` (its end of another pipe) closes.
inline pid_t spawn_child(int& port_fd, int& stop_fd, int (*body)(int port_out, int stop_in, std::size_t),
                         std::size_t n) {
  int port_pipe[2];
  int stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    _exit(body(port_pipe[1], stop_pipe[0], n));
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  port_fd = port_pipe[0];
  stop_fd = stop_pipe[1];
  return pid;
}

inline std::uint16_t read_port(int fd) {
  std::uint16_t port = 0;
  if (::read(fd, &port, sizeof port) != sizeof port) return 0;
  return port;
}

// Starts `config`, reports the port of each of `listeners` in that order,
// then answers commands until its command pipe ends.
inline int serve_in_child(const std::string& config, const std::vector<std::string>& listeners, int port_out,
                          int stop_in) {
  corvane::log::init_from_env("error");
  auto started = start_our_service(config);
  if (!started) return 1;
  for (const auto& listener : listeners) {
    std::uint16_t port = 0;
    for (const auto& [name, ep] : started->bound_addresses().listeners) {
      if (name == listener) port = ep.port();
    }
    if (::write(port_out, &port, sizeof port) != sizeof port) return 1;
  }
  for (;;) {
    char c;
    const ssize_t r = ::read(stop_in, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (c == 'm') {
      const struct mallinfo2 mi = ::mallinfo2();
      const std::uint64_t in_use = mi.uordblks + mi.hblkhd;
      if (::write(port_out, &in_use, sizeof in_use) != sizeof in_use) break;
    }
  }
  (void)started->shutdown();
  return 0;
}

inline int serve_in_child(const std::string& config, const std::string& listener, int port_out, int stop_in) {
  return serve_in_child(config, std::vector<std::string>{listener}, port_out, stop_in);
}

// The child's allocator bytes in use, in KiB; -1 when it does not answer.
inline long in_use_kib(int command_fd, int answer_fd) {
  const char c = 'm';
  std::uint64_t in_use = 0;
  if (::write(command_fd, &c, 1) != 1 || ::read(answer_fd, &in_use, sizeof in_use) != sizeof in_use) return -1;
  return static_cast<long>(in_use / 1024);
}

struct Usage {
  long rss_kib = 0;
  long descriptors = 0;
};

inline Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++u.descriptors;
  return u;
}

}  // namespace corvane_bench
