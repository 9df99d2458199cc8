// The connection server end to end on loopback: a test accept loop hands
// every accepted socket to serve_connection; clients are raw sockets, curl
// and a second serving listener used as an upstream SOCKS5 proxy.

#include "server/serve.hpp"
#include "core/cancel_scope.hpp"
#include "core/stream.hpp"
#include "log/log.hpp"
#include "protocol/http/basic_auth.hpp"
#include "routing_support.hpp"
#include "server/auth.hpp"
#include "server/dispatch.hpp"
#include "server/execute.hpp"
#include "server/failure.hpp"
#include "server/hop_registry.hpp"
#include "server/outbound.hpp"
#include "server/prefixed_stream.hpp"
#include "server/reply.hpp"
#include "server/transparent.hpp"
#include "test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace core = corvane::core;
namespace server = corvane::server;
namespace proto = corvane::protocol;
namespace lg = corvane::log;
using asio::ip::tcp;
using core::ListenerProtocol;
using server::ConnectionFailure;
using server::ConnectionOutcome;
using server::ConnectionSummary;
using server::FailureClass;
using server::FailureKind;

// ---- test doubles ----

struct RecordingMetrics final : server::ConnectionMetrics {
  std::mutex m;
  long active = 0;
  int opened = 0, completed = 0, abandoned = 0, auth_failures = 0;
  std::vector<std::string> decisions, opens, open_failures;

  void record_connection_opened() override {
    std::lock_guard g(m);
    ++opened;
    ++active;
  }
  void record_connection_completed(const ConnectionSummary&) override {
    std::lock_guard g(m);
    ++completed;
    --active;
  }
  void record_connection_abandoned() override {
    std::lock_guard g(m);
    ++abandoned;
    --active;
  }
  void record_auth_failure() override {
    std::lock_guard g(m);
    ++auth_failures;
  }
  void record_route_decision(std::string_view r, std::string_view a, std::string_view o) override {
    std::lock_guard g(m);
    decisions.push_back(fmt::format("{}/{}/{}", r, a, o));
  }
  void record_upstream_open(std::string_view p, std::string_view o) override {
    std::lock_guard g(m);
    opens.push_back(fmt::format("{}/{}", p, o));
  }
  void record_upstream_open_failure(std::string_view p, std::string_view r) override {
    std::lock_guard g(m);
    open_failures.push_back(fmt::format("{}/{}", p, r));
  }
};

// An in-memory client stream: records writes and shutdowns.
class CaptureStream final : public core::ProxyStream {
public:
  explicit CaptureStream(asio::any_io_executor ex, std::string input = {}) : ex_(ex), input_(std::move(input)) {}
  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override {
    const std::size_t n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override {
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (sink) sink->append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  core::awaitable<core::IoResult<void>> flush() override { co_return core::IoResult<void>{}; }
  core::awaitable<core::IoResult<void>> shutdown() override {
    shut_down = true;
    co_return core::IoResult<void>{};
  }
  asio::any_io_executor get_executor() override { return ex_; }

  std::string written;
  std::string* sink = nullptr;  // also receives the writes; outlives the stream
  bool shut_down = false;

private:
  asio::any_io_executor ex_;
  std::string input_;
  std::size_t pos_ = 0;
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// ---- servers on loopback ----

// One io_context on one thread runs every listener of a test: the serving
// loops, an echo server, a tiny HTTP origin and a server that never answers.
class Loopback {
public:
  Loopback() : work_(asio::make_work_guard(io_)) {}
  ~Loopback() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] { io_.run(); });
  }

  // A serving listener with these settings; returns its port.
  std::uint16_t serve(std::shared_ptr<server::ListenerServeSettings> settings, routing_test::Router router,
                      std::shared_ptr<server::ConnectionMetrics> metrics = nullptr,
                      std::shared_ptr<server::UdpAssociateFactory> udp = nullptr) {
    auto cell = std::make_shared<corvane::routing::RouterCell>();
    corvane::routing::publish_router(*cell, std::move(router));
    server::ServeContext ctx;
    ctx.listener = std::move(settings);
    ctx.resolver = std::make_shared<const corvane::routing::RouteResolver>(cell);
    ctx.hops = hops();
    ctx.metrics = std::move(metrics);
    ctx.udp = std::move(udp);
    auto acc = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acc->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(acc, ctx), asio::detached);
    return port;
  }

  std::uint16_t echo_server() { return spawn_server(&Loopback::echo_one); }
  std::uint16_t http_server() { return spawn_server(&Loopback::http_one); }
  std::uint16_t silent_server() { return spawn_server(&Loopback::silent_one); }

  // Waits for the n-th completion record (in completion order).
  ConnectionSummary summary(std::size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(15), [&] { return summaries_.size() > n; })) {
      ADD_FAILURE() << "no completion record " << n;
      return {};
    }
    return summaries_[n];
  }

  asio::io_context& io() { return io_; }

  static std::shared_ptr<const core::HopRegistry> hops() {
    static auto registry = std::make_shared<const core::HopRegistry>(server::build_hop_registry(nullptr));
    return registry;
  }

private:
  using Handler = asio::awaitable<void> (*)(tcp::socket);

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc, server::ServeContext ctx) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      server::ServeContext c = ctx;
      c.peer = sock.remote_endpoint();
      // Bound to a scope of its own, as the service spawns a connection.
      auto scope = core::CancelScope::create(io_.get_executor());
      c.scope = scope.get();
      asio::co_spawn(io_, serve_one(std::move(c), std::move(sock)),
                     asio::bind_cancellation_slot(scope->slot(), [scope](std::exception_ptr) {}));
    }
  }

  asio::awaitable<void> serve_one(server::ServeContext ctx, tcp::socket sock) {
    core::BoxedStream s = std::make_unique<core::TcpStream>(std::move(sock));
    auto record = co_await server::serve_connection(std::move(ctx), std::move(s));
    std::lock_guard lock(m_);
    summaries_.push_back(std::move(record));
    cv_.notify_all();
  }

  std::uint16_t spawn_server(asio::awaitable<void> (*handler)(tcp::socket)) {
    auto acc = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acc->local_endpoint().port();
    asio::co_spawn(
        io_,
        [acc, handler, this]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, handler(std::move(sock)), asio::detached);
          }
        },
        asio::detached);
    return port;
  }

  static asio::awaitable<void> echo_one(tcp::socket s) {
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> http_one(tcp::socket s) {
    std::string head;
    std::array<char, 1024> buf{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      head.append(buf.data(), n);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the peer to close.
    co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> silent_one(tcp::socket s) {
    std::array<char, 64> buf{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ConnectionSummary> summaries_;
};

std::shared_ptr<server::ListenerServeSettings> listener(std::vector<ListenerProtocol> protocols) {
  auto s = std::make_shared<server::ListenerServeSettings>();
  s->name = "test";
  s->protocols = std::move(protocols);
  s->handshake_timeout = std::chrono::seconds(10);
  s->connect_timeout = std::chrono::seconds(10);
  return s;
}

routing_test::Router direct_router() { return routing_test::router({}, corvane::routing::RouteAction::direct()); }

// A blocking client socket with a receive time limit, so that no test hangs.
class Client {
public:
  explicit Client(std::uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view data) { asio::write(sock_, asio::buffer(data.data(), data.size())); }
  void shutdown_send() { sock_.shutdown(tcp::socket::shutdown_send); }
  // Exactly n bytes, or fewer when the stream ends first.
  std::string recv(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const auto got = asio::read(sock_, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Everything until the server closes.
  std::string recv_all() {
    std::string out;
    std::array<char, 1024> buf{};
    for (;;) {
      boost::system::error_code ec;
      const auto n = sock_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf.data(), n);
    }
    return out;
  }

private:
  asio::io_context io_;
  tcp::socket sock_;
};

std::string socks5_connect_ipv4(std::uint16_t port) {
  return bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
}

const std::string kSocks5Ok = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// ---- PrefixedStream ----

TEST(PrefixedStream, ReplaysThePrefixBeforeReadingTheInnerStream) {
  asio::io_context io;
  corvane::test::run_on(io, [&]() -> asio::awaitable<void> {
    auto inner = std::make_unique<CaptureStream>(io.get_executor(), "world");
    auto* raw = inner.get();
    server::PrefixedStream s({'h', 'e', 'l', 'l', 'o'}, std::move(inner));
    std::array<std::byte, 3> small{};
    auto n = co_await s.read_some(small);
    EXPECT_EQ(*n, 3u);
    std::array<std::byte, 64> big{};
    n = co_await s.read_some(big);  // only the rest of the prefix, not the inner bytes
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), *n), "lo");
    n = co_await s.read_some(big);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), *n), "world");
    co_await s.write_some(core::as_bytes("out"));
    EXPECT_EQ(raw->written, "out");
    EXPECT_FALSE(s.is_write_vectored());
  }());
}

// ---- failure classes, replies, records ----

TEST(FailureClasses, ConnectorErrorsAndTheirRecordedFailures) {
  using K = core::ConnectErrorKind;
  struct Case {
    core::ConnectError error;
    std::string label;
    std::string detail;
    ConnectionFailure failure;
  };
  core::ConnectError reserved{K::ReservedTarget, {}, asio::ip::make_address("10.0.0.1"), std::nullopt};
  core::ConnectError reserved6{K::ReservedTarget, {}, asio::ip::make_address("::1"), std::nullopt};
  core::ConnectError io_err = core::ConnectError::from_io(core::IoError(core::IoErrorKind::BrokenPipe, "pipe broke"));
  const std::vector<Case> cases = {
      {{K::ConnectionRefused, {}, {}, {}}, "connection_refused", "", ConnectionFailure::ConnectionRefused},
      {{K::TimedOut, {}, {}, {}}, "timeout", "", ConnectionFailure::RouteTimeout},
      {{K::Dns, "no such host", {}, {}}, "dns", "", ConnectionFailure::Dns},
      {{K::Tls, "bad cert", {}, {}}, "io", "TLS handshake failed", ConnectionFailure::Relay},
      {reserved, "io", "reserved target: 10.0.0.1", ConnectionFailure::Relay},
      {reserved6, "io", "reserved target: ::1", ConnectionFailure::Relay},
      {io_err, "io", "pipe broke", ConnectionFailure::Relay},
  };
  for (const auto& c : cases) {
    const auto fc = server::classify_connect_error(c.error);
    EXPECT_EQ(server::failure_class_label(fc), c.label);
    EXPECT_EQ(fc.detail, c.detail);
    EXPECT_EQ(server::connection_failure_for(fc), c.failure) << c.label;
  }

  core::ChainError refused;
  refused.kind = core::ChainErrorKind::ConnectFailed;
  refused.hop = 0;
  refused.connect = core::ConnectError{K::ConnectionRefused, {}, {}, {}};
  const auto hop = server::classify_chain_error(refused);
  EXPECT_EQ(server::failure_class_label(hop), "handshake");
  EXPECT_EQ(server::connection_failure_for(hop), ConnectionFailure::RouteHop);
  ASSERT_TRUE(hop.source);
  EXPECT_EQ(hop.source->kind, FailureKind::ConnectionRefused);

  core::ChainError failed;
  failed.kind = core::ChainErrorKind::HandshakeFailed;
  failed.hop = 2;
  failed.error = std::make_shared<core::TextHopError>("server said no");
  const auto hs = server::classify_chain_error(failed);
  EXPECT_EQ(hs.hop, 2u);
  EXPECT_EQ(hs.source->detail, "server said no");
  EXPECT_EQ(server::classify_chain_error(core::ChainError::empty()).detail, "empty chain");
  EXPECT_EQ(server::classify_chain_error(core::ChainError::invalid("M")).detail, "invalid chain: M");
}

TEST(FailureReplies, EachClassReachesItsReplyBytes) {
  using RP = server::RequestProtocol;
  using RC = server::ReplyContext;
  const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
  const std::string k504 = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";
  const std::string k403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  struct Case {
    FailureKind kind;
    std::string http;
    int socks5_rep;
  };
  const std::vector<Case> cases = {
      {FailureKind::Timeout, k504, 0x06},
      {FailureKind::ConnectionRefused, k502, 0x05},
      {FailureKind::NetworkUnreachable, k502, 0x03},
      {FailureKind::HostUnreachable, k502, 0x04},
      {FailureKind::Dns, k502, 0x04},
      {FailureKind::AuthFailed, k502, 0x01},
      {FailureKind::PolicyDenied, k403, 0x02},
      {FailureKind::UpstreamUnavailable, k502, 0x01},
      {FailureKind::Handshake, k502, 0x01},
      {FailureKind::Io, k502, 0x01},
  };
  asio::io_context io;
  corvane::test::run_on(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const auto fc = FailureClass::of(c.kind);
      CaptureStream http(io.get_executor()), s4(io.get_executor()), s5(io.get_executor()), raw(io.get_executor());
      EXPECT_TRUE(co_await server::send_reply(RP::Http, RC::Http, http, fc));
      EXPECT_TRUE(co_await server::send_reply(RP::Socks4, RC::Socks4, s4, fc));
      EXPECT_TRUE(co_await server::send_reply(RP::Socks5, RC::Socks5, s5, fc));
      EXPECT_TRUE(co_await server::send_reply(RP::Raw, RC::Raw, raw, fc));
      const auto label = std::string(server::failure_class_label(fc));
      EXPECT_EQ(http.written, c.http) << label;
      EXPECT_FALSE(http.shut_down);
      EXPECT_EQ(s4.written, bytes({0, 91, 0, 0, 0, 0, 0, 0})) << label;
      EXPECT_EQ(s5.written, bytes({5, c.socks5_rep, 0, 1, 0, 0, 0, 0, 0, 0})) << label;
      EXPECT_TRUE(raw.written.empty());
      EXPECT_TRUE(raw.shut_down);
    }
    // Shadowsocks-family and Trojan requests are closed without bytes.
    for (auto [p, rc] : {std::pair{RP::Ssr, RC::Shadowsocks}, std::pair{RP::Trojan, RC::Trojan}}) {
      CaptureStream s(io.get_executor());
      EXPECT_TRUE(co_await server::send_reply(p, rc, s, FailureClass::of(FailureKind::Io)));
      EXPECT_TRUE(s.written.empty() && s.shut_down);
    }
    CaptureStream mismatch(io.get_executor());
    auto r = co_await server::send_reply(RP::Socks5, RC::Socks4, mismatch, FailureClass::of(FailureKind::Io));
    EXPECT_EQ(r.error(), "mismatched protocol and reply context");
    EXPECT_TRUE(mismatch.written.empty());
    auto ok = co_await server::send_success_reply(RP::Http, RC::Socks5, mismatch);
    EXPECT_EQ(ok.error(), "mismatched protocol and reply context");
    EXPECT_TRUE(mismatch.written.empty());
  }());
}

TEST(CompletionRecord, RouteTextsAndRejectedSummary) {
  using namespace routing_test;
  corvane::routing::DirectRoute fallback;
  fallback.reason = SelectionReason::DirectFallback;
  fallback.decision.rule_id = make_shared_text("r1");
  const corvane::routing::RouteResolution direct_fb = std::move(fallback);
  EXPECT_EQ(server::fmt_route_choice(direct_fb), "direct(fallback)");
  const auto f = server::route_summary_fields(direct_fb);
  EXPECT_EQ(f.rule, "r1");
  EXPECT_FALSE(f.upstream_group);

  corvane::routing::UpstreamRoute up;
  up.group = UpstreamGroupId("eu");
  up.upstream = make_shared_text("proxy-1");
  up.decision.rule_id = make_shared_text("r2");
  const corvane::routing::RouteResolution upstream = std::move(up);
  EXPECT_EQ(server::fmt_route_choice(upstream), "upstream(eu/proxy-1)");
  EXPECT_EQ(server::route_summary_fields(upstream).upstream, "proxy-1");

  const auto rej = server::rejected_summary(std::nullopt, "a.test:80", "reject");
  EXPECT_EQ(rej.route, "reject");
  EXPECT_EQ(rej.rule, "reject");
  EXPECT_EQ(rej.outcome, ConnectionOutcome::RouteFailed);
  EXPECT_EQ(rej.failure, ConnectionFailure::PolicyDenied);
  EXPECT_FALSE(rej.selection_reason);
  EXPECT_TRUE(server::is_failure_outcome(ConnectionOutcome::RouteFailed));
  EXPECT_FALSE(server::is_failure_outcome(ConnectionOutcome::Cancelled));
}

// A client's half-close reaches the target through hops that carry a TCP
// end on; a WebSocket hop anywhere in the chain cannot, nor can an empty one.
TEST(OutboundChains, WhichPassAHalfCloseOn) {
  using corvane::core::ChainHop;
  using corvane::core::ProtocolKind;
  const auto hop = [](std::vector<ProtocolKind> kinds) {
    ChainHop h;
    h.protocols = std::move(kinds);
    return h;
  };
  struct Case {
    std::vector<ChainHop> chain;
    bool passes;
  };
  const Case cases[] = {
      {{hop({ProtocolKind::Socks5})}, true},
      {{hop({ProtocolKind::Http}), hop({ProtocolKind::Trojan}), hop({ProtocolKind::Http2})}, true},
      {{hop({ProtocolKind::Shadowsocks}), hop({ProtocolKind::Raw})}, true},
      {{hop({ProtocolKind::WebSocket})}, false},
      {{hop({ProtocolKind::Socks5}), hop({ProtocolKind::WebSocket})}, false},
      {{hop({ProtocolKind::Http, ProtocolKind::WebSocket})}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::server::chain_passes_end_on(c.chain), c.passes) << c.chain.size();
}

TEST(Transparent, TextForms) {
  using S = server::CapabilityStatus;
  EXPECT_EQ(server::fmt_capability_status(S::Available), "available");
  EXPECT_EQ(server::fmt_capability_status(S::MissingPrivilege), "missing privilege");
  EXPECT_EQ(server::fmt_capability_status(S::UnsupportedPlatform), "unsupported platform");
  EXPECT_EQ(server::fmt_capability_status(S::KernelUnsupported), "kernel unsupported");
  EXPECT_EQ(server::fmt_capability_status(S::DisabledAtCompileTime), "disabled at compile time");
  using K = server::TransparentError::Kind;
  EXPECT_EQ(server::fmt_transparent_error({K::Io, core::IoError(core::IoErrorKind::Other, "boom")}), "I/O error: boom");
  EXPECT_EQ(server::fmt_transparent_error({K::Unsupported, {}}), "transparent proxy is not supported on this platform");
  EXPECT_EQ(server::fmt_transparent_error({K::NoOriginalDestination, {}}),
            "no original destination found for this connection");
  EXPECT_EQ(server::fmt_transparent_error({K::PrivilegeRequired, {}}), "privilege required for transparent proxy");
  EXPECT_EQ(server::platform_capability_name(server::PlatformCapability::LinuxOriginalDstIpv4), "LinuxOriginalDstIpv4");
}

// ---- auth reuse ----

struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  server::AuthReuseCache::NowFn fn() const {
    return [t = t] { return *t; };
  }
  void advance(std::chrono::nanoseconds d) const { *t += d; }
};

TEST(AuthReuseCache, ExpiryIsExactAndLookupsDoNotExtend) {
  FakeClock clock;
  server::AuthReuseCache cache(std::chrono::seconds(5), clock.fn());
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto mapped = asio::ip::make_address("::ffff:192.0.2.1");
  cache.record(a, proto::ClientIdentity::user_name("alice"));
  EXPECT_FALSE(cache.lookup(mapped));  // a separate key
  clock.advance(std::chrono::seconds(5));
  auto hit = cache.lookup(a);  // exactly the time-out old: still fresh
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->identity->name, "alice");
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache.lookup(a));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(AuthReuseCache, FullTableEvictsTheOldestAndReplacesInPlace) {
  FakeClock clock;
  server::AuthReuseCache cache(std::chrono::hours(1), clock.fn(), 4);
  auto ip = [](int i) { return asio::ip::make_address(fmt::format("10.0.0.{}", i)); };
  for (int i = 1; i <= 4; ++i) {
    cache.record(ip(i), proto::ClientIdentity::user_name("u"));
    clock.advance(std::chrono::seconds(1));
  }
  cache.record(ip(3), proto::ClientIdentity::user_name("again"));  // present: nothing evicted
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_TRUE(cache.lookup(ip(1)));
  cache.record(ip(5), proto::ClientIdentity::user_name("new"));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.lookup(ip(1)));  // the oldest
  EXPECT_TRUE(cache.lookup(ip(2)));
}

TEST(AuthReuseCache, PoisonedTableIsClearedAndSocks4UserIdsAreNeverRecorded) {
  server::AuthReuseCache cache(std::chrono::hours(1));
  const auto a = asio::ip::make_address("192.0.2.7");
  cache.record(a, proto::ClientIdentity::socks4_user_id("alice"));
  EXPECT_FALSE(cache.lookup(a));
  cache.record(a, proto::ClientIdentity::user_name("alice"));
  cache.mark_poisoned();
  EXPECT_FALSE(cache.lookup(a));
  cache.record(a, proto::ClientIdentity::user_name("alice"));
  EXPECT_TRUE(cache.lookup(a));
}

// The table is used while a connection is served: what it logs then says
// which connection.
TEST(AuthReuseCache, PoisonedTableWarningCarriesTheConnection) {
  std::vector<std::string> lines;
  lg::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  server::AuthReuseCache cache(std::chrono::hours(1));
  const auto a = asio::ip::make_address("192.0.2.7");
  const lg::Context conn("conn", {lg::field("id", 7), lg::field("peer", "192.0.2.7:5000")});
  cache.mark_poisoned();
  (void)cache.lookup(a, &conn);
  cache.mark_poisoned();
  cache.record(a, proto::ClientIdentity::user_name("alice"), &conn);
  lg::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" WARN conn{id=7 peer=192.0.2.7:5000}: corvane_server::accept: auth reuse cache was poisoned"),
              std::string::npos)
        << line;
  }
}

// ---- end to end ----

class Serve : public ::testing::Test {
protected:
  Loopback lo;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
};

TEST_F(Serve, EchoAndRawPaths) {
  const auto echo_port = lo.echo_server();
  const auto echo_listener = lo.serve(listener({ListenerProtocol::Echo}), direct_router(), metrics);
  auto raw = listener({ListenerProtocol::Raw});
  raw->fixed_target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), echo_port);
  const auto raw_listener = lo.serve(raw, direct_router(), metrics);
  const auto unset = lo.serve(listener({ListenerProtocol::Raw}), direct_router(), metrics);
  lo.start();

  {
    Client c(echo_listener);
    c.send("0123456789");
    c.shutdown_send();
    EXPECT_EQ(c.recv_all(), "0123456789");
    const auto s = lo.summary(0);
    EXPECT_EQ(s.route, "echo");
    EXPECT_EQ(s.protocol, "echo");
    EXPECT_EQ(s.bytes_upstream, 10u);
    EXPECT_EQ(s.bytes_downstream, 10u);
    EXPECT_EQ(s.outcome, ConnectionOutcome::Completed);
  }
  {
    Client c(raw_listener);
    c.send("ping");
    EXPECT_EQ(c.recv(4), "ping");
    c.shutdown_send();
    c.recv_all();
    const auto s = lo.summary(1);
    EXPECT_EQ(s.protocol, "raw");
    EXPECT_EQ(s.route, "direct");
    EXPECT_EQ(s.rule, "default");
    EXPECT_EQ(s.target, fmt::format("127.0.0.1:{}", echo_port));
    EXPECT_EQ(s.bytes_upstream, 4u);
    EXPECT_EQ(s.outcome, ConnectionOutcome::Completed);
  }
  {
    Client c(unset);
    EXPECT_EQ(c.recv_all(), "");
    const auto s = lo.summary(2);
    EXPECT_EQ(s.outcome, ConnectionOutcome::ClientProtocolError);
    EXPECT_EQ(s.route, "unknown");
  }
  std::lock_guard g(metrics->m);
  EXPECT_EQ(metrics->opened, 3);
  EXPECT_EQ(metrics->completed, 3);
  EXPECT_EQ(metrics->active, 0);
  EXPECT_EQ(metrics->decisions, std::vector<std::string>{"default/direct/selected"});
  EXPECT_TRUE(metrics->opens.empty());  // direct routes count no upstream open
}

TEST_F(Serve, DispatchRefusesWhatTheListenerDoesNotServe) {
  const auto mixed =
      lo.serve(listener({ListenerProtocol::Http, ListenerProtocol::Socks4, ListenerProtocol::Socks5}), direct_router());
  const auto socks5_only = lo.serve(listener({ListenerProtocol::Socks5}), direct_router());
  lo.start();
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {mixed, bytes({0x16, 3, 1, 0, 5})},  // a TLS record
      {socks5_only, bytes({4, 1, 0, 80, 127, 0, 0, 1, 0})},
      {mixed, "ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n"},  // 17-letter method
      {mixed, "GET"},                                   // then end of stream
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Client c(cases[i].first);
    c.send(cases[i].second);
    c.shutdown_send();
    EXPECT_EQ(c.recv_all(), "");
    const auto s = lo.summary(i);
    EXPECT_EQ(s.outcome, ConnectionOutcome::ClientProtocolError) << i;
    EXPECT_EQ(s.failure, ConnectionFailure::Protocol) << i;
  }
}

// The sniffed bytes and whatever the client sent behind its request reach
// the handshake and then the target, in order, however the client split
// them: in one write with the request, or a method in pieces.
TEST_F(Serve, BytesSentWithTheRequestOrInPiecesAllArrive) {
  const auto echo_port = lo.echo_server();
  const auto mixed = lo.serve(listener({ListenerProtocol::Http, ListenerProtocol::Socks5}), direct_router());
  lo.start();
  {
    Client c(mixed);
    c.send(socks5_connect_ipv4(echo_port) + "early bytes");
    EXPECT_EQ(c.recv(2), bytes({5, 0}));
    EXPECT_EQ(c.recv(10), kSocks5Ok);
    EXPECT_EQ(c.recv(11), "early bytes");
    c.send("later");
    EXPECT_EQ(c.recv(5), "later");
    c.shutdown_send();
    c.recv_all();
  }
  {
    Client c(mixed);
    const std::string connect = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo_port);
    c.send(connect + "tunnelled");
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    EXPECT_EQ(c.recv(established.size()), established);
    EXPECT_EQ(c.recv(9), "tunnelled");
    c.shutdown_send();
    c.recv_all();
  }
  {
    Client c(mixed);
    c.send("CON");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send(fmt::format("NECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo_port));
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    EXPECT_EQ(c.recv(established.size()), established);
    c.send("x");
    EXPECT_EQ(c.recv(1), "x");
    c.shutdown_send();
    c.recv_all();
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lo.summary(i).outcome, ConnectionOutcome::Completed) << i;
}

TEST_F(Serve, HandshakeDeadlineClosesWithoutReplyAndIsRecorded) {
  auto settings = listener({ListenerProtocol::Socks5});
  settings->handshake_timeout = std::chrono::milliseconds(100);
  const auto port = lo.serve(settings, direct_router(), metrics);
  auto huge = listener({ListenerProtocol::Echo});
  huge->handshake_timeout = std::chrono::nanoseconds::max();  // overflowing deadline: none
  const auto huge_port = lo.serve(huge, direct_router(), metrics);
  lo.start();

  lg::set_filter("corvane_server=info");
  std::mutex lm;
  std::vector<std::string> lines;
  lg::set_sink([&](std::string_view l) {
    std::lock_guard g(lm);
    lines.emplace_back(l);
  });
  Client c(port);
  EXPECT_EQ(c.recv_all(), "");
  const auto s = lo.summary(0);
  lg::set_sink(nullptr);
  lg::set_filter("info");
  EXPECT_EQ(s.outcome, ConnectionOutcome::HandshakeTimedOut);
  EXPECT_EQ(s.failure, ConnectionFailure::HandshakeTimeout);
  EXPECT_EQ(s.route, "unknown");
  EXPECT_FALSE(s.protocol);
  EXPECT_EQ(s.bytes_upstream + s.bytes_downstream, 0u);
  {
    std::lock_guard g(lm);
    ASSERT_FALSE(lines.empty());
    // The log layer quotes values holding quotes.
    EXPECT_NE(lines.back().find("corvane_server: connection completed outcome=HandshakeTimedOut "
                                "failure=Some(HandshakeTimeout) protocol=None target=None route=\"\\\"unknown\\\"\" "
                                "rule=None upstream_group=None upstream=None selection_reason=None bytes_upstream=0 "
                                "bytes_downstream=0"),
              std::string::npos)
        << lines.back();
  }

  Client e(huge_port);
  e.send("x");
  EXPECT_EQ(e.recv(1), "x");
}

TEST_F(Serve, Socks5CompletedRefusedRejectedAndTimedOut) {
  using namespace routing_test;
  const auto echo_port = lo.echo_server();
  const auto silent_port = lo.silent_server();
  // A port nothing listens on.
  std::uint16_t closed_port = 0;
  {
    asio::io_context tmp;
    tcp::acceptor a(tmp, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  corvane::core::ChainHop hop;
  hop.protocols = {corvane::core::ProtocolKind::Socks5};
  hop.host = "127.0.0.1";
  hop.port = silent_port;
  auto m = member("stuck", HealthState::Unknown, true, {hop});
  auto rules = std::vector<CompiledRule>{
      rule("deny", MatchExpr::destination_port(PortMatcher::single(9)), RouteAction::reject(RejectReason::Blocked)),
      rule("slow", MatchExpr::destination_port(PortMatcher::single(10)),
           RouteAction::upstream_group(UpstreamGroupId("g")))};
  auto settings = listener({ListenerProtocol::Socks5});
  settings->connect_timeout = std::chrono::milliseconds(200);
  const auto port = lo.serve(settings, router(std::move(rules), RouteAction::direct(), {group("g", {m})}), metrics);
  lo.start();

  {
    Client c(port);
    c.send(socks5_connect_ipv4(echo_port));
    EXPECT_EQ(c.recv(2), bytes({5, 0}));
    EXPECT_EQ(c.recv(10), kSocks5Ok);
    c.send("abc");
    EXPECT_EQ(c.recv(3), "abc");
    c.shutdown_send();
    c.recv_all();
    const auto s = lo.summary(0);
    EXPECT_EQ(s.outcome, ConnectionOutcome::Completed);
    EXPECT_FALSE(s.failure);
    EXPECT_EQ(s.protocol, "socks5");
    EXPECT_EQ(s.route, "direct");
    EXPECT_EQ(s.selection_reason, SelectionReason::Normal);
    EXPECT_EQ(s.bytes_upstream, 3u);
    EXPECT_EQ(s.bytes_downstream, 3u);
  }
  struct Case {
    std::uint16_t target_port;
    int rep;
    ConnectionFailure failure;
    std::string route;
  };
  const std::vector<Case> cases = {
      {closed_port, 0x05, ConnectionFailure::ConnectionRefused, "error"},
      {9, 0x02, ConnectionFailure::PolicyDenied, "reject"},
      {10, 0x06, ConnectionFailure::RouteTimeout, "error"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Client c(port);
    c.send(socks5_connect_ipv4(cases[i].target_port));
    EXPECT_EQ(c.recv(2), bytes({5, 0}));
    EXPECT_EQ(c.recv_all(), bytes({5, cases[i].rep, 0, 1, 0, 0, 0, 0, 0, 0}));
    const auto s = lo.summary(i + 1);
    EXPECT_EQ(s.outcome, ConnectionOutcome::RouteFailed) << i;
    EXPECT_EQ(s.failure, cases[i].failure) << i;
    EXPECT_EQ(s.route, cases[i].route) << i;
    EXPECT_EQ(s.protocol, "socks5");
    EXPECT_EQ(s.target, fmt::format("127.0.0.1:{}", cases[i].target_port));
    if (cases[i].route == "reject") {
      EXPECT_EQ(s.rule, "reject");
    }
  }
  EXPECT_EQ(m->in_flight.load(), 0u);  // the abandoned attempt gave its unit back
  EXPECT_EQ(m->active.load(), 0u);
  std::lock_guard g(metrics->m);
  EXPECT_EQ(metrics->open_failures, std::vector<std::string>{"socks5/timeout"});
  EXPECT_EQ(metrics->decisions.size(), 3u);  // not for the rejected request
  EXPECT_EQ(metrics->active, 0);
}

TEST_F(Serve, DirectOpenRefusesResolvedReservedAddressesAndBadLocalBinds) {
  const auto echo_port = lo.echo_server();
  const auto port = lo.serve(listener({ListenerProtocol::Socks5}), direct_router());
  auto bad_bind = listener({ListenerProtocol::Socks5});
  bad_bind->local_bind = "127.0.0.1";  // no port
  const auto bad_bind_port = lo.serve(bad_bind, direct_router());
  lo.start();
  const std::string name = "localhost";
  const std::string by_name =
      bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({echo_port >> 8, echo_port & 0xff});
  for (auto [p, request] : {std::pair{port, by_name}, std::pair{bad_bind_port, socks5_connect_ipv4(echo_port)}}) {
    Client c(p);
    c.send(request);
    EXPECT_EQ(c.recv(2), bytes({5, 0}));
    EXPECT_EQ(c.recv_all(), bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));  // io: general failure
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const auto s = lo.summary(i);
    EXPECT_EQ(s.outcome, ConnectionOutcome::RouteFailed);
    EXPECT_EQ(s.failure, ConnectionFailure::Relay);
    EXPECT_EQ(s.route, "error");
  }
}

TEST(OutboundOpen, ClassesOfDirectFailures) {
  asio::io_context io;
  auto cell = std::make_shared<corvane::routing::RouterCell>();
  corvane::routing::publish_router(*cell, direct_router());
  server::ServeContext ctx;
  auto settings = listener({ListenerProtocol::Socks5});
  settings->local_bind = "localhost:0";
  ctx.listener = settings;
  ctx.resolver = std::make_shared<const corvane::routing::RouteResolver>(cell);
  ctx.hops = Loopback::hops();
  const core::TargetAddr name{core::TargetHost{std::string("localhost")}, 80};
  routing_test::Facts facts;
  facts.target = name;
  auto r = corvane::test::run_on(io, server::open_outbound(ctx, facts.ctx()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "invalid local bind 'localhost:0': invalid socket address syntax");
  settings->local_bind.reset();
  r = corvane::test::run_on(io, server::open_outbound(ctx, facts.ctx()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("reserved target: ")) << r.error().detail;
}

TEST_F(Serve, UpstreamChainThroughASecondListenerHoldsTheMember) {
  using namespace routing_test;
  const auto echo_port = lo.echo_server();
  const auto upstream_port = lo.serve(listener({ListenerProtocol::Socks5}), direct_router());
  corvane::core::ChainHop hop;
  hop.protocols = {corvane::core::ProtocolKind::Socks5};
  hop.host = "127.0.0.1";
  hop.port = upstream_port;
  auto m = member("u", HealthState::Unknown, true, {hop});
  const auto port = lo.serve(listener({ListenerProtocol::Socks5}),
                             router({}, RouteAction::upstream_group(UpstreamGroupId("g")), {group("g", {m})}), metrics);
  lo.start();

  Client c(port);
  c.send(socks5_connect_ipv4(echo_port));
  EXPECT_EQ(c.recv(2), bytes({5, 0}));
  EXPECT_EQ(c.recv(10), kSocks5Ok);
  c.send("through");
  EXPECT_EQ(c.recv(7), "through");
  EXPECT_EQ(m->active.load(), 1u);
  c.shutdown_send();
  c.recv_all();
  // Records complete in order: the upstream listener's first or second.
  ConnectionSummary outer;
  for (std::size_t i = 0; i < 2; ++i) {
    auto s = lo.summary(i);
    if (s.upstream) outer = s;
  }
  EXPECT_EQ(outer.route, "upstream(g/u)");
  EXPECT_EQ(outer.upstream_group, "g");
  EXPECT_EQ(outer.outcome, ConnectionOutcome::Completed);
  EXPECT_EQ(m->active.load(), 0u);
  std::lock_guard g(metrics->m);
  EXPECT_EQ(metrics->opens, std::vector<std::string>{"socks5/success"});
  EXPECT_EQ(metrics->decisions, std::vector<std::string>{"default/upstream/selected"});
}

TEST_F(Serve, AuthSuccessFailureReuseAndExpiry) {
  const auto echo_port = lo.echo_server();
  FakeClock clock;
  auto cache = std::make_shared<server::AuthReuseCache>(std::chrono::seconds(60), clock.fn());
  auto settings = listener({ListenerProtocol::Socks4, ListenerProtocol::Socks5});
  settings->credentials = std::make_shared<const proto::ListenerCredentials>(
      proto::ListenerCredentials{"alice", core::SecretString("s3cret")});
  settings->auth_reuse = cache;
  const auto port = lo.serve(settings, direct_router(), metrics);
  lo.start();

  auto login = [&](std::string_view password) {
    auto c = std::make_unique<Client>(port);
    c->send(bytes({5, 1, 2}));
    EXPECT_EQ(c->recv(2), bytes({5, 2}));
    std::string sub = bytes({1, 5}) + "alice" + static_cast<char>(password.size()) + std::string(password);
    c->send(sub);
    auto reply = c->recv(2);
    return std::pair{reply, std::move(c)};
  };
  // A client offering only "no authentication".
  auto anonymous = [&] {
    Client c(port);
    c.send(bytes({5, 1, 0}));
    return c.recv(2);
  };
  std::size_t n = 0;

  EXPECT_EQ(anonymous(), bytes({5, 0xff}));
  EXPECT_EQ(lo.summary(n++).outcome, ConnectionOutcome::ClientProtocolError);

  // SOCKS4 cannot send the password: refused even with the right user ID,
  // and it opens no door for SOCKS5.
  auto socks4 = [&] {
    Client c(port);
    c.send(bytes({4, 1, echo_port >> 8, echo_port & 0xff, 127, 0, 0, 1}) + "alice" + std::string(1, '\0'));
    return c.recv(8);
  };
  EXPECT_EQ(socks4(), bytes({0, 91, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(lo.summary(n++).outcome, ConnectionOutcome::AuthenticationFailed);
  EXPECT_EQ(anonymous(), bytes({5, 0xff}));
  lo.summary(n++);

  {
    auto [reply, c] = login("wrong!");
    EXPECT_EQ(reply, bytes({1, 1}));
  }
  auto s = lo.summary(n++);
  EXPECT_EQ(s.outcome, ConnectionOutcome::AuthenticationFailed);
  EXPECT_EQ(s.failure, ConnectionFailure::Authentication);
  {
    auto [reply, c] = login("s3cret");
    EXPECT_EQ(reply, bytes({1, 0}));
    c->send(socks5_connect_ipv4(echo_port).substr(3));
    EXPECT_EQ(c->recv(10), kSocks5Ok);
  }
  lo.summary(n++);
  {
    Client c(port);  // within the reuse time: no credentials needed
    c.send(bytes({5, 1, 0}));
    EXPECT_EQ(c.recv(2), bytes({5, 0}));
    c.send(socks5_connect_ipv4(echo_port).substr(3));
    EXPECT_EQ(c.recv(10), kSocks5Ok);
  }
  lo.summary(n++);
  // Within the reuse time the address got in over SOCKS4 too.
  EXPECT_EQ(socks4(), bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  lo.summary(n++);
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(anonymous(), bytes({5, 0xff}));
  lo.summary(n++);
  std::lock_guard g(metrics->m);
  EXPECT_EQ(metrics->auth_failures, 2);
  EXPECT_EQ(metrics->active, 0);
}

TEST_F(Serve, CancelledConnectionLowersTheActiveGauge) {
  auto settings = listener({ListenerProtocol::Socks5});
  auto cell = std::make_shared<corvane::routing::RouterCell>();
  corvane::routing::publish_router(*cell, direct_router());
  server::ServeContext ctx;
  ctx.listener = settings;
  ctx.resolver = std::make_shared<const corvane::routing::RouteResolver>(cell);
  ctx.hops = Loopback::hops();
  ctx.metrics = metrics;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  auto accepted = acc.accept();
  corvane::test::run_on(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(io, std::chrono::milliseconds(50));
    auto r = co_await (server::serve_connection(ctx, std::make_unique<core::TcpStream>(std::move(accepted))) ||
                       t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
  }());
  std::lock_guard g(metrics->m);
  EXPECT_EQ(metrics->opened, 1);
  EXPECT_EQ(metrics->completed, 0);
  EXPECT_EQ(metrics->active, 0);
}

TEST_F(Serve, CurlHttpProxyAuthentication) {
  const auto http_port = lo.http_server();
  auto settings = listener({ListenerProtocol::Http});
  settings->credentials = std::make_shared<const proto::ListenerCredentials>(
      proto::ListenerCredentials{"alice", core::SecretString("s3cret")});
  const auto port = lo.serve(settings, direct_router(), metrics);
  lo.start();
  const std::string base = fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} ", port);
  const std::string url = fmt::format(" http://127.0.0.1:{}/", http_port);
  EXPECT_EQ(run_command(base + "-o /dev/null -w '%{http_code}'" + url), "407");
  EXPECT_EQ(lo.summary(0).outcome, ConnectionOutcome::AuthenticationFailed);
  EXPECT_EQ(run_command(base + "-U alice:wrong -o /dev/null -w '%{http_code}'" + url), "407");
  EXPECT_EQ(lo.summary(1).outcome, ConnectionOutcome::AuthenticationFailed);
  EXPECT_EQ(run_command(base + "-U alice:s3cret" + url), "hello");
  EXPECT_EQ(lo.summary(2).outcome, ConnectionOutcome::Completed);
  EXPECT_EQ(run_command(base + "-p -U alice:s3cret" + url), "hello");
  EXPECT_EQ(lo.summary(3).outcome, ConnectionOutcome::Completed);
  std::lock_guard g(metrics->m);
  EXPECT_EQ(metrics->auth_failures, 2);
}

// A factory whose association start ends as the test says.
class FakeUdpFactory final : public server::UdpAssociateFactory {
public:
  enum class Mode { Succeed, Fail, Hang };
  explicit FakeUdpFactory(Mode mode) : mode_(mode) {}
  bool is_udp_enabled() const override { return true; }
  core::awaitable<std::expected<server::UdpAssociationHandle, server::UdpRelayError>> start_udp_association(
      std::string, std::optional<tcp::endpoint>, proto::Identity, server::AssociationValue) override {
    if (mode_ == Mode::Fail) co_return std::unexpected(server::UdpRelayError{"association limit reached"});
    if (mode_ == Mode::Hang) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    server::UdpAssociationHandle h{tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0x1234), 7, token};
    co_return h;
  }
  core::CancellationToken token;

private:
  Mode mode_;
};

TEST(UdpAssociate, RepliesAndRecordsOfEveryEnding) {
  using Mode = FakeUdpFactory::Mode;
  const std::string domain_request = bytes({5, 3, 0, 3, 4}) + "a.bc" + bytes({0, 53});
  const std::string v4_request = bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::optional<Mode> mode;  // none: no factory
    std::string request;
    std::string reply;
    std::string route;
    ConnectionOutcome outcome;
  };
  const std::vector<Case> cases = {
      {std::nullopt, v4_request, bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), "udp_associate_disabled",
       ConnectionOutcome::RouteFailed},
      {Mode::Fail, domain_request, bytes({5, 1, 0, 3, 4}) + "a.bc" + bytes({0, 53}), "udp_associate_failed",
       ConnectionOutcome::RouteFailed},
      {Mode::Hang, v4_request, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "udp_associate_timeout",
       ConnectionOutcome::HandshakeTimedOut},
      {Mode::Succeed, v4_request, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}), "udp_associate",
       ConnectionOutcome::Completed},
  };
  for (const auto& c : cases) {
    Loopback lo;
    auto settings = listener({ListenerProtocol::Socks5});
    settings->connect_timeout = std::chrono::milliseconds(100);
    std::shared_ptr<FakeUdpFactory> factory;
    if (c.mode) factory = std::make_shared<FakeUdpFactory>(*c.mode);
    const auto port = lo.serve(settings, direct_router(), nullptr, factory);
    lo.start();
    Client client(port);
    client.send(bytes({5, 1, 0}));
    EXPECT_EQ(client.recv(2), bytes({5, 0}));
    client.send(c.request);
    EXPECT_EQ(client.recv(c.reply.size()), c.reply) << c.route;
    client.shutdown_send();  // ends the control connection of the live association
    client.recv_all();
    const auto s = lo.summary(0);
    EXPECT_EQ(s.route, c.route);
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.protocol, "socks5");
    if (c.mode == Mode::Succeed) {
      EXPECT_TRUE(factory->token.is_cancelled());
    }
  }
}

TEST(ExecuteRequest, MismatchedReplyContextConnectsThenFails) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto cell = std::make_shared<corvane::routing::RouterCell>();
  corvane::routing::publish_router(*cell, direct_router());
  server::ServeContext ctx;
  ctx.listener = listener({ListenerProtocol::Http});
  ctx.resolver = std::make_shared<const corvane::routing::RouteResolver>(cell);
  ctx.hops = Loopback::hops();
  const auto target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port());
  std::string written;
  auto s = corvane::test::run_on(io, [&]() -> asio::awaitable<ConnectionSummary> {
    auto client = std::make_unique<CaptureStream>(io.get_executor());
    client->sink = &written;
    server::ConnectRequest req{std::nullopt, target, std::move(client), server::ReplyContext::Socks5,
                               server::RequestProtocol::Http};
    auto r = co_await server::execute_request(server::AcceptedRequest(std::move(req)), ctx);
    co_return r;
  }());
  EXPECT_EQ(s.outcome, ConnectionOutcome::ClientProtocolError);
  EXPECT_EQ(s.failure, ConnectionFailure::Protocol);
  EXPECT_EQ(s.route, "direct");
  EXPECT_EQ(s.protocol, "http");
  EXPECT_EQ(s.bytes_upstream + s.bytes_downstream, 0u);
  EXPECT_EQ(written, "");  // no success reply
}

TEST_F(Serve, CurlThroughSocks5HttpConnectAndHttpForward) {
  const auto http_port = lo.http_server();
  const auto port = lo.serve(listener({ListenerProtocol::Http, ListenerProtocol::Socks5}), direct_router(), metrics);
  const auto rejecting =
      lo.serve(listener({ListenerProtocol::Http}),
               routing_test::router({}, corvane::routing::RouteAction::reject(corvane::core::RejectReason::Blocked)));
  lo.start();
  const std::string url = fmt::format("http://127.0.0.1:{}/index.html", http_port);
  const std::string proxy = fmt::format("127.0.0.1:{}", port);
  struct Case {
    std::string args;
    std::string protocol;
  };
  const std::vector<Case> cases = {
      {"--socks5 " + proxy, "socks5"},
      {"-p -x http://" + proxy, "http"},
      {"-x http://" + proxy, "http"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto out = run_command("curl -s --max-time 10 " + cases[i].args + " " + url);
    EXPECT_EQ(out, "hello") << cases[i].args;
    const auto s = lo.summary(i);
    EXPECT_EQ(s.outcome, ConnectionOutcome::Completed) << cases[i].args;
    EXPECT_EQ(s.protocol, cases[i].protocol) << cases[i].args;
    EXPECT_EQ(s.target, fmt::format("127.0.0.1:{}", http_port));
    EXPECT_EQ(s.route, "direct");
    EXPECT_GT(s.bytes_downstream, 0u);
  }
  // A rejected forward request gets the 403 and the rejected record.
  const auto code = run_command(
      fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 -x http://127.0.0.1:{} {}", rejecting, url));
  EXPECT_EQ(code, "403");
  const auto s = lo.summary(cases.size());
  EXPECT_EQ(s.route, "reject");
  EXPECT_EQ(s.outcome, ConnectionOutcome::RouteFailed);
  EXPECT_EQ(s.failure, ConnectionFailure::PolicyDenied);
  EXPECT_FALSE(s.protocol);
}

}  // namespace
