#pragma once
// Loopback fixtures for the protocol tests: a stream under test paired with a
// plain socket that plays the hand-written peer, a recording stream wrapper,
// and a background server for real clients (curl, PySocks).

#include "core/stream.hpp"
#include "protocol/inbound_auth.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ptest {

namespace asio = boost::asio;
using corvane::core::BoxedStream;
using corvane::core::tcp;

// The io_context that runs the code under test; it outlives every socket.
inline asio::io_context& io() {
  static asio::io_context ctx;
  return ctx;
}

// Runs one coroutine to completion, bounded in time.
template <class T>
T run(asio::awaitable<T> aw) {
  auto& ctx = io();
  ctx.restart();
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  ctx.run_for(std::chrono::seconds(10));
  if (failure) std::rethrow_exception(failure);
  if (!out) {
    ADD_FAILURE() << "operation did not finish in time";
    throw std::runtime_error("operation did not finish in time");
  }
  return std::move(*out);
}

// Bytes from a list of values, e.g. B({0x05, 0x01, 0x00}).
inline std::string B(std::initializer_list<int> v) {
  std::string out;
  for (int x : v) out.push_back(static_cast<char>(x));
  return out;
}

inline std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A stream under test and the socket at its other end. The peer is used
// with blocking calls from the test thread, before and after run().
struct Pair {
  BoxedStream stream;
  tcp::socket peer;
};

inline Pair loopback_pair() {
  tcp::acceptor acc(io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io());
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  // A peer never blocks a test for long.
  struct timeval tv {
    5, 0
  };
  ::setsockopt(a.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return Pair{std::make_unique<corvane::core::TcpStream>(std::move(b)), std::move(a)};
}

inline void send(tcp::socket& s, std::string_view bytes) { asio::write(s, asio::buffer(bytes.data(), bytes.size())); }
inline void send_eof(tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }

// Everything the other side writes until it closes (or 5 s pass).
inline std::string read_all(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// Reads what the stream under test yields until `n` bytes or end of stream.
inline asio::awaitable<std::string> read_n(corvane::core::ProxyStream& s, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    std::vector<std::byte> buf(n - out.size());
    auto r = co_await s.read_some(buf);
    if (!r || *r == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

// Records every write handed to the inner stream, one entry per call.
class RecordingStream final : public corvane::core::ProxyStream {
public:
  explicit RecordingStream(BoxedStream inner, std::vector<std::string>* writes)
      : inner_(std::move(inner)), writes_(writes) {}
  asio::awaitable<corvane::core::IoResult<std::size_t>> read_some(corvane::core::ByteSpan b) override {
    co_return co_await inner_->read_some(b);
  }
  asio::awaitable<corvane::core::IoResult<std::size_t>> write_some(corvane::core::ConstByteSpan b) override {
    auto n = co_await inner_->write_some(b);
    if (n) writes_->emplace_back(reinterpret_cast<const char*>(b.data()), *n);
    co_return n;
  }
  asio::awaitable<corvane::core::IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<corvane::core::IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  BoxedStream inner_;
  std::vector<std::string>* writes_;
};

// Copies both ways until each side ends.
inline asio::awaitable<void> relay(corvane::core::ProxyStream& a, corvane::core::ProxyStream& b) {
  auto pump = [](corvane::core::ProxyStream& from, corvane::core::ProxyStream& to) -> asio::awaitable<void> {
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await from.read_some(buf);
      if (!n || *n == 0) break;
      auto w = co_await corvane::core::write_all(to, std::span(buf).first(*n));
      if (!w) break;
      (void)co_await to.flush();
    }
    (void)co_await to.shutdown();
  };
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (pump(a, b) && pump(b, a));
}

// A loopback server on its own thread; every accepted connection runs
// `handler` as its own coroutine.
class BackgroundServer {
public:
  using Handler = std::function<asio::awaitable<void>(BoxedStream)>;
  explicit BackgroundServer(Handler handler)
      : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(handler)) {
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~BackgroundServer() {
    ctx_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& context() { return ctx_; }

private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ctx_, handler_(std::make_unique<corvane::core::TcpStream>(std::move(sock))), asio::detached);
    }
  }
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::thread thread_;
};

// An echo server.
inline BackgroundServer::Handler echo_handler() {
  return [](BoxedStream s) -> asio::awaitable<void> {
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await corvane::core::write_all(*s, std::span(buf).first(*n))) break;
    }
  };
}

// Runs a shell command, returns its standard output and sets `status`.
inline std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A loopback port that was free a moment ago, for programs that need one on
// their command line.
inline std::uint16_t free_port() {
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

// Whether something accepts on 127.0.0.1:port, retried for up to 5 s.
inline bool wait_for_port(std::uint16_t port) {
  asio::io_context ctx;
  for (int i = 0; i < 100; ++i) {
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child program in a process group of its own, stopped when this object
// goes away together with whatever it forked (danted's workers).
class ChildProcess {
public:
  explicit ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      // Children that outlived the program; the group is still held by them.
      ::kill(-pid_, SIGKILL);
    }
  }
  bool started() const { return pid_ > 0; }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

private:
  pid_t pid_ = -1;
};

// A reuse table keyed by address text that counts its records.
class CountingReuse final : public corvane::protocol::AuthReuseStore {
public:
  std::optional<corvane::protocol::AuthReuseHit> lookup(const corvane::core::IpAddr& client,
                                                        const corvane::log::Context* = nullptr) override {
    auto it = entries.find(client.to_string());
    if (it == entries.end()) return std::nullopt;
    return corvane::protocol::AuthReuseHit{it->second};
  }
  void record(const corvane::core::IpAddr& client, const corvane::protocol::Identity& identity,
              const corvane::log::Context* = nullptr) override {
    entries[client.to_string()] = identity;
    ++records;
  }
  std::map<std::string, corvane::protocol::Identity> entries;
  int records = 0;
};

// Listener credentials for `user`/`password`, seen from 127.0.0.1.
inline corvane::protocol::InboundAuth password_auth(std::string user, std::string password,
                                                    std::shared_ptr<CountingReuse> reuse = nullptr) {
  auto creds = std::make_shared<corvane::protocol::ListenerCredentials>();
  creds->username = std::move(user);
  creds->password = corvane::core::SecretString(std::move(password));
  corvane::protocol::InboundAuth a;
  a.credentials = creds;
  a.reuse = std::move(reuse);
  a.client_ip = boost::asio::ip::make_address("127.0.0.1");
  return a;
}

}  // namespace ptest
