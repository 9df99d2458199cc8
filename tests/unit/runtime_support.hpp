#pragma once
// Helpers of the service run-time tests: compiling a configuration, a
// service on a thread of its own, an echo server, blocking loopback clients.

#include "config/load.hpp"
#include "core/worker_pool.hpp"
#include "log/log.hpp"
#include "runtime/state.hpp"
#include "runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace rt = corvane::runtime;

// Polls `done` for up to `limit`; its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

inline corvane::config::CompiledConfig compile(const std::string& text) {
  auto loaded = corvane::config::load_config_from_str(text);
  if (!loaded) {
    ADD_FAILURE() << corvane::config::format_config_error(loaded.error());
    return {};
  }
  return std::move(loaded->compiled);
}

inline std::string listener(const std::string& name, const std::string& bind, const std::string& protocols,
                            const std::string& extra = "") {
  return fmt::format("[[listeners]]\nname = \"{}\"\nbind = \"{}\"\nprotocols = [{}]\n{}", name, bind, protocols, extra);
}

// A free loopback port for a configuration that must name it before the
// service binds it. Drawn below the kernel's ephemeral range, so that no
// other test's bind to port 0 can take it in between.
inline std::uint16_t unused_port() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A running service on a thread of its own.
class Service {
public:
  // `customise` sees the setup before the service starts (to attach seams).
  explicit Service(const std::string& text, std::function<void(rt::SupervisorSetup&)> customise = {}) {
    auto setup = rt::build_runtime_state(compile("version = 1\n" + text), std::nullopt);
    if (!setup) {
      ADD_FAILURE() << rt::fmt_runtime_error(setup.error());
      return;
    }
    if (customise) customise(*setup);
    state_ = setup->state;
    shutdown_ = setup->shutdown_token;
    thread_ = std::thread([this, s = std::move(*setup)]() mutable { result_ = rt::run_supervisor(std::move(s)); });
  }
  ~Service() {
    if (thread_.joinable()) stop();
  }

  std::expected<void, rt::RuntimeError> wait_ready() {
    if (!state_) return std::unexpected(rt::RuntimeError{rt::RuntimeFailure{"no state"}});
    return rt::wait_until_ready(*state_, std::chrono::seconds(30));
  }
  std::uint16_t port(std::size_t i) {
    auto addrs = state_->bound_addresses();
    return i < addrs.size() && addrs[i] ? addrs[i]->port() : 0;
  }
  std::expected<void, rt::RuntimeError> stop() {
    rt::cancel_from_outside(*state_, shutdown_);
    return join();
  }
  std::expected<void, rt::RuntimeError> join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  rt::RuntimeState& state() { return *state_; }

private:
  std::shared_ptr<rt::RuntimeState> state_;
  corvane::core::CancellationToken shutdown_;
  std::thread thread_;
  std::expected<void, rt::RuntimeError> result_;
};

// What the service's connection workers weigh in all (their counts, less
// the connections ending); -1 without workers.
inline int weighed_on_workers(Service& s) {
  auto workers = s.state().connection_workers;
  if (!workers) return -1;
  int n = 0;
  for (std::size_t i = 0; i < workers->size(); ++i) n += workers->load(i);
  return n;
}

// What a service's workers count, connections marked ending included.
inline int served_on_workers(Service& s) {
  auto workers = s.state().connection_workers;
  if (!workers) return -1;
  int n = 0;
  for (std::size_t i = 0; i < workers->size(); ++i) n += workers->served(i);
  return n;
}

// Echoes every connection, on one thread.
class EchoServer {
public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket sock) {
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, m] = co_await asio::async_write(sock, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A blocking client socket that gives up after ten seconds.
inline tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline void send_greeting(tcp::socket& s) {
  const std::array<std::uint8_t, 3> hello{5, 1, 0};
  asio::write(s, asio::buffer(hello));
}

// A SOCKS5 UDP ASSOCIATE on a new control connection, with the no-login
// greeting: the reply code and the relay address it gives.
struct UdpAssociateReply {
  int code = -1;
  asio::ip::udp::endpoint relay;
};
inline UdpAssociateReply udp_associate(tcp::socket& control) {
  send_greeting(control);
  std::array<std::uint8_t, 2> method{};
  asio::read(control, asio::buffer(method));
  const std::array<std::uint8_t, 10> req{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  asio::write(control, asio::buffer(req));
  std::array<std::uint8_t, 10> reply{};
  asio::read(control, asio::buffer(reply));
  return {reply[1], asio::ip::udp::endpoint(asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
                                            static_cast<std::uint16_t>((reply[8] << 8) | reply[9]))};
}

// Completes a SOCKS5 CONNECT to 127.0.0.1:target after the greeting; the
// reply code.
inline int finish_socks_connect(tcp::socket& s, std::uint16_t target) {
  std::array<std::uint8_t, 2> method{};
  asio::read(s, asio::buffer(method));
  const std::array<std::uint8_t, 10> req{
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8), static_cast<std::uint8_t>(target & 0xff)};
  asio::write(s, asio::buffer(req));
  std::array<std::uint8_t, 4> head{};
  asio::read(s, asio::buffer(head));
  std::vector<std::uint8_t> rest(head[3] == 4 ? 18 : 6);
  asio::read(s, asio::buffer(rest));
  return head[1];
}

inline int socks_connect(tcp::socket& s, std::uint16_t target) {
  send_greeting(s);
  return finish_socks_connect(s, target);
}

inline bool echoes(tcp::socket& s, const std::string& text) {
  asio::write(s, asio::buffer(text));
  std::string back(text.size(), '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(back), ec);
  return !ec && back == text;
}

// Collects every log line of the process while it lives.
// Echoes datagrams of any size on loopback until destroyed.
class UdpEcho {
public:
  UdpEcho() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    timeval tv{0, 100000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> b(65536);
      while (!stop_) {
        // Plain calls: the receive time-out lets the loop see `stop_`.
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const auto n =
            ::recvfrom(socket_.native_handle(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
          (void)::sendto(socket_.native_handle(), b.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LogCapture {
public:
  explicit LogCapture(std::string_view filter = "info") {
    corvane::log::set_filter(filter);
    corvane::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    corvane::log::set_sink(nullptr);
    corvane::log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits up to ten seconds for a line holding `text`.
  bool wait_for(std::string_view text) const {
    for (int i = 0; i < 200; ++i) {
      if (count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace
