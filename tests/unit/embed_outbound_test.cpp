// The outbound connector's constructors, the direct connect, the chain
// redactors, the endpoint check and the upstream test's report.

#include "config/load.hpp"
#include "core/runtime_marker.hpp"
#include "embed/chain_redact.hpp"
#include "embed/endpoint_check.hpp"
#include "embed/outbound.hpp"
#include "embed/upstream_test.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// A loopback listener on its own thread. `answer` true: accepted
// connections get their bytes echoed; false: they are held open in silence
// until the peer goes away.
class Peer {
public:
  explicit Peer(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int ended() const { return ended_; }

private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
        if (answer_) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ++ended_;
      ::close(c);
    }
  }
  bool answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

std::string toml_with_upstreams(std::initializer_list<std::pair<std::string, std::string>> ups) {
  std::string out = "version = 1\n";
  for (const auto& [id, uri] : ups) out += "[[upstreams]]\nid = \"" + id + "\"\nuri = \"" + uri + "\"\n";
  return out;
}

// ---------------------------------------------------------------------------
// Connector constructors.

TEST(OutboundConnector, FromTomlCountsUpstreamsAndValidateCountsHops) {
  const std::string text = toml_with_upstreams({{"a", "socks5://127.0.0.1:1__http://127.0.0.1:2"},
                                                {"b", "socks5://127.0.0.1:3"},
                                                {"c", "socks5://127.0.0.1:4"}});
  auto c = embed::outbound_from_toml(text);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->upstream_count(), 3u);
  EXPECT_FALSE((*c)->is_direct());
  auto hops = embed::validate_outbound_config(text);
  ASSERT_TRUE(hops);
  EXPECT_EQ(*hops, 2u);
  EXPECT_EQ(embed::outbound_direct()->upstream_count(), 0u);
}

TEST(OutboundConnector, RefusalsKeepTheirOwnTexts) {
  struct Case {
    std::string text;
    std::string from_toml;
    std::string validate;
  };
  const Case cases[] = {
      {"version = 1\n", "config error: no upstreams configured",
       "config error: no upstreams configured; cannot make outbound connections"},
      {"version = 2\n", "config error: unsupported config version: 2", "config error: unsupported config version: 2"},
  };
  for (const auto& c : cases) {
    auto built = embed::outbound_from_toml(c.text);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), c.from_toml);
    auto hops = embed::validate_outbound_config(c.text);
    ASSERT_FALSE(hops);
    EXPECT_EQ(hops.error().text(), c.validate);
  }
}

// ---------------------------------------------------------------------------
// Connects.

// Streams live on `io`, which must outlive them.
std::expected<embed::OutboundConnection, embed::EmbedError> connect(boost::asio::io_context& io,
                                                                    const embed::SharedConnector& c, std::string host,
                                                                    std::uint16_t port) {
  return test::run_on(io, embed::connect_outbound_tcp(c, std::move(host), port));
}

TEST(OutboundConnect, DirectToLiteralLoopbackPassesAndToLocalhostIsRefused) {
  Peer peer(true);
  boost::asio::io_context io;
  auto direct = embed::outbound_direct();
  auto ok = connect(io, direct, "127.0.0.1", peer.port());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->hop_count, 0u);
  EXPECT_FALSE(ok->peer_addr);
  EXPECT_FALSE(ok->local_addr);

  auto refused = connect(io, direct, "localhost", peer.port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, embed::EmbedErrorKind::Runtime);
  EXPECT_TRUE(refused.error().detail.starts_with("reserved or private target IP: ")) << refused.error().detail;
}

TEST(OutboundConnect, ChainReportsFirstHopAndFailsBeforeConnectingUnknownHops) {
  Peer peer(true);
  boost::asio::io_context io;
  auto c = embed::outbound_from_toml(toml_with_upstreams({{"u", "raw://127.0.0.1:" + std::to_string(peer.port())}}));
  ASSERT_TRUE(c);
  auto ok = connect(io, *c, "example.com", 80);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->hop_count, 1u);
  ASSERT_TRUE(ok->peer_addr);
  EXPECT_EQ(core::fmt_endpoint(*ok->peer_addr), "127.0.0.1:" + std::to_string(peer.port()));

  // A hop nobody serves is refused before any connection is made.
  core::ChainHop hop;
  hop.protocols = {core::ProtocolKind::Ssh};
  hop.host = "127.0.0.1";
  hop.port = peer.port();
  for (int i = 0; i < 200 && peer.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  const int before = peer.accepted();
  ASSERT_EQ(before, 1);
  auto refused = connect(io, embed::outbound_from_hops("h", {hop}), "example.com", 80);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "invalid chain: hop 0: no handler for protocols: [Ssh]");
  EXPECT_EQ(peer.accepted(), before);
}

TEST(OutboundConnect, DeadlineAbandonsTheHalfBuiltChain) {
  Peer silent(false);
  auto c =
      embed::outbound_from_toml(toml_with_upstreams({{"u", "socks5://127.0.0.1:" + std::to_string(silent.port())}}));
  ASSERT_TRUE(c);
  boost::asio::io_context io;
  auto r = test::run_on(io, embed::with_deadline(embed::connect_outbound_tcp(*c, "127.0.0.1", 9), 200ms));
  EXPECT_FALSE(r);
  // The abandoned attempt closed its connection: the peer sees it end.
  for (int i = 0; i < 200 && silent.ended() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_EQ(silent.ended(), 1);
}

TEST(OutboundRuntime, BlockOnRunsOnTheRuntimeAndPassesExceptionsOut) {
  auto rt = embed::OutboundRuntime::create(2);
  ASSERT_TRUE(rt);
  auto strand = (*rt)->new_strand();
  auto on_runtime = []() -> core::awaitable<bool> { co_return core::in_runtime(); };
  EXPECT_TRUE((*rt)->block_on(strand, on_runtime()));
  auto throws = []() -> core::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW((*rt)->block_on(strand, throws()), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Redactors.

// Stands in for the chain URI parser: "ok://" segments parse.
std::optional<std::string> fake_display(std::string_view segment) {
  if (segment.starts_with("ok://")) return "ok://****:****@shown";
  return std::nullopt;
}

TEST(ChainRedact, SegmentsShowParsedOrByTheTextFallback) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ok://u:p@h:1", "ok://****:****@shown"},                            // parsable segment
      {"bogus://user:pw@host:1#frag:x", "bogus://****:****@host:1#****"},  // fragment with ':'
      {"user@host", "****:****@host"},                                     // no "://"
      {"user:pw@host:1", "****:****@host:1"},                              // no "://", with password
      {"plain-host:1", "plain-host:1"},                                    // nothing to hide
      {"x://[fe80::1@x]:1", "x://[fe80::1@x]:1"},                          // '@' inside brackets
      {"x://u:p[w@h:1", "x://****:****@h:1"},                              // '[' inside a password
      {"unix:///run/secret.sock", "unix://****"},
      {"ok://a@b__bad://u:p@h:2", "ok://****:****@shown__bad://****:****@h:2"},  // two segments
      {"__x://u:p@h:1__", "__x://****:****@h:1__"},                              // empty segments kept
      {"x://u:p@h:1___y://v:q@h:2", "x://****:****@h:1___y://****:****@h:2"},    // "___": the third starts the next
      {"x://{u__p}@h:1", "x://****:****@h:1"},                                   // "__" inside braces
  };
  for (const auto& c : cases) EXPECT_EQ(embed::redact_chain_text(c.in, fake_display), c.out) << c.in;
}

TEST(ChainRedact, UrisInsideFreeText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"failed near socks5://u:p@h:1 here", "failed near socks5://****:****@h:1 here"},
      {"see http://h:1/x#top and", "see http://h:1/x#top and"},
      {"'http://a:b@h:1#c:d' (x)", "'http://****:****@h:1#****' (x)"},
      {"(x://[::1@a]:1)", "(x://[::1@a]:1)"},
      {"no uri at all", "no uri at all"},
      {"a://u:p@h\xC2\xA0tail", "a://****:****@h\xC2\xA0tail"},  // ends at U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(embed::redact_uris_in_text(c.in), c.out) << c.in;
}

TEST(ChainRedact, ScrubLongestFirstAndPercentEncoded) {
  const embed::ChainCredentials creds[] = {
      {std::string("al"), std::string("p@ss word"), std::string("al:p@ss word")},
  };
  EXPECT_EQ(embed::scrub_chain_credentials("x al:p@ss word y p%40ss%20word z al", creds), "x **** y **** z ****");
}

TEST(ChainRedact, MessageQuotingOneSegmentWithoutSchemeIsMasked) {
  // A parser message that quotes only the second segment, which has no "://".
  const std::string raw = "ok://a:b@h:1__user:pass@host:2";
  const std::string msg = "missing scheme in URI: user:pass@host:2";
  const std::string shown = embed::redact_chain_message(msg, raw, fake_display);
  EXPECT_EQ(shown, "missing scheme in URI: ****:****@host:2");
  const std::string whole = embed::redact_chain_message("bad chain " + raw, raw, fake_display);
  EXPECT_EQ(whole.find("pass"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("a:b"), std::string::npos) << whole;
}

// ---------------------------------------------------------------------------
// Endpoint check.

TEST(EndpointCheck, DescribesTheUrisEndpoint) {
  struct Case {
    const char* uri;
    const char* host;
    std::uint16_t port;
    const char* scheme;
    bool auth;
    const char* redacted;
  };
  const Case cases[] = {
      {"socks5://u:p@h", "h", 1080, "socks5", true, "socks5://****@h:1080"},
      {"HTTPS://Ex%41mple.COM/path?q#f", "example.com", 443, "https", false, "https://example.com:443"},
      {"https://h:443", "h", 443, "https", false, "https://h:443"},
      {"http://h:80", "h", 80, "http", false, "http://h:80"},
      {"ws://h:80", "h", 80, "ws", false, "ws://h:80"},
      {"ss://k@h", "h", 8388, "ss", true, "ss://****@h:8388"},
      {"trojan://:@h", "h", 443, "trojan", false, "trojan://h:443"},
      {"foo://h", "h", 0, "foo", false, "foo://h:0"},
      {"socks5://[::1]:9", "[::1]", 9, "socks5", false, "socks5://[::1]:9"},
  };
  for (const auto& c : cases) {
    auto e = embed::describe_uri_endpoint(c.uri);
    ASSERT_TRUE(e) << c.uri << ": " << e.error();
    EXPECT_EQ(e->host, c.host) << c.uri;
    EXPECT_EQ(e->port, c.port) << c.uri;
    EXPECT_EQ(e->scheme, c.scheme) << c.uri;
    EXPECT_EQ(e->has_auth, c.auth) << c.uri;
    EXPECT_EQ(e->redacted_uri, c.redacted) << c.uri;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"//h:1", "invalid URI: relative URL without a base"},
      {"h:1", "URI has no host"},
      {"mailto:a@b", "URI has no host"},
      {"http://", "invalid URI: empty host"},
      {"http://h:99999", "invalid URI: invalid port number"},
      {"http://[zz]:1", "invalid URI: invalid IPv6 address"},
  };
  for (const auto& [uri, text] : refused) {
    auto e = embed::describe_uri_endpoint(uri);
    ASSERT_FALSE(e) << uri;
    EXPECT_EQ(e.error(), text);
  }
}

TEST(EndpointCheck, TimeoutsAndConnects) {
  EXPECT_EQ(embed::duration_from_secs(1.5).value(), 1500ms);
  EXPECT_EQ(embed::duration_from_secs(-1).error(), "cannot convert float seconds to Duration: value is negative");
  EXPECT_EQ(embed::duration_from_secs(-INFINITY).error(),
            "cannot convert float seconds to Duration: value is negative");
  for (double bad : {double(NAN), double(INFINITY), 1.9e19}) {
    EXPECT_EQ(embed::duration_from_secs(bad).error(),
              "cannot convert float seconds to Duration: value is either too big or NaN");
  }

  Peer peer(true);
  const std::string addr = "127.0.0.1:" + std::to_string(peer.port());
  auto ok = embed::connect_with_timeout_blocking(2s, addr);
  EXPECT_TRUE(ok.connected);
  EXPECT_TRUE(ok.latency_us);
  EXPECT_FALSE(ok.error);
  auto zero = embed::connect_with_timeout_blocking(0s, addr);
  EXPECT_FALSE(zero.connected);
  EXPECT_EQ(zero.error, "connect to " + addr + " failed: cannot set a 0 duration timeout");
}

// ---------------------------------------------------------------------------
// Upstream test: targets, report lines and the driver.

TEST(UpstreamTest, BuildTestTarget) {
  struct Case {
    const char* in;
    const char* target;  // fmt_target_addr, or the error
    bool ok;
  };
  const Case cases[] = {
      {"example.org:8080", "example.org:8080", true},
      {"http://example.org", "example.org:80", true},
      {"HTTPS://example.org/a?b=c", "example.org:443", true},
      {"http://[2001:db8::1]:8443/", "[2001:db8::1]:8443", true},
      {"http://10.0.0.1/", "10.0.0.1:80", true},
      {"ftp://example.org", "invalid test URL 'ftp://example.org': unsupported scheme 'ftp'", false},
      {"example.org", "invalid test URL 'example.org': missing scheme", false},
      {"http://[zz]:1/", "invalid test URL 'http://[zz]:1/': invalid IPv6 host: invalid IP address syntax", false},
      {"http:///x", "invalid test URL 'http:///x': missing host", false},
  };
  for (const auto& c : cases) {
    auto t = embed::build_test_target(c.in);
    if (c.ok) {
      ASSERT_TRUE(t) << c.in << ": " << t.error();
      EXPECT_EQ(core::fmt_target_addr(*t), c.target);
    } else {
      ASSERT_FALSE(t) << c.in;
      EXPECT_EQ(t.error(), c.target);
    }
  }
  auto ip = embed::build_test_target("http://10.0.0.1/");
  EXPECT_TRUE(ip->host.is_ip());
}

TEST(UpstreamTest, ReportLinesAndJson) {
  embed::UpstreamTestResult up{"up", "h", 1, "t:443", "proxy", true, 12, std::nullopt, std::nullopt, std::nullopt};
  embed::UpstreamTestResult down{"down",
                                 "::1",
                                 2,
                                 "[::1]:443",
                                 "tcp",
                                 false,
                                 std::nullopt,
                                 "a\"b\\c\nd\x01"
                                 "e\xC3\xA9",
                                 std::nullopt,
                                 std::nullopt};
  EXPECT_EQ(embed::format_test_result(up), "up h:1 [reachable] latency=12ms\n");
  embed::UpstreamTestResult timed = down;
  timed.error = "connection timed out";
  EXPECT_EQ(embed::format_test_result(timed), "down ::1:2 [unreachable] latency=n/a (connection timed out)\n");

  const embed::UpstreamTestResult both[] = {up, down};
  EXPECT_EQ(embed::format_test_results_json(both),
            "[\n"
            "  {\n"
            "    \"id\": \"up\",\n"
            "    \"host\": \"h\",\n"
            "    \"port\": 1,\n"
            "    \"target\": \"t:443\",\n"
            "    \"mode\": \"proxy\",\n"
            "    \"reachable\": true,\n"
            "    \"latency_ms\": 12,\n"
            "    \"error\": null,\n"
            "    \"failure\": null,\n"
            "    \"failed_hop\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"down\",\n"
            "    \"host\": \"::1\",\n"
            "    \"port\": 2,\n"
            "    \"target\": \"[::1]:443\",\n"
            "    \"mode\": \"tcp\",\n"
            "    \"reachable\": false,\n"
            "    \"latency_ms\": null,\n"
            "    \"error\": \"a\\\"b\\\\c\\nd\\u0001e\xC3\xA9\",\n"
            "    \"failure\": null,\n"
            "    \"failed_hop\": null\n"
            "  }\n"
            "]\n");
}

// Captures what the driver writes to its two descriptors.
struct Captured {
  std::uint8_t status = 255;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

Captured run_test(const config::CompiledConfig& cfg, std::optional<std::string_view> target, std::string_view mode,
                  bool json, std::chrono::nanoseconds timeout = 300ms) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  auto status = embed::run_upstream_test(cfg, target, mode, timeout, json, {out[1], err[1]});
  ::close(out[1]);
  ::close(err[1]);
  Captured c;
  EXPECT_TRUE(status) << status.error();
  if (status) c.status = *status;
  c.out = drain(out[0]);
  c.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  return c;
}

std::string no_latency(std::string text) {
  return std::regex_replace(text, std::regex("latency=[0-9]+ms"), "latency=Nms");
}

config::CompiledConfig two_upstreams(std::uint16_t live, std::uint16_t dead) {
  auto cfg = config::load_config_toml(toml_with_upstreams(
      {{"live", "raw://127.0.0.1:" + std::to_string(live)}, {"dead", "socks5://127.0.0.1:" + std::to_string(dead)}}));
  EXPECT_TRUE(cfg) << cfg.error();
  return std::move(*cfg);
}

TEST(UpstreamTest, DriverReportsALiveAndADeadUpstream) {
  Peer live(true);
  Peer silent(false);
  const auto cfg = two_upstreams(live.port(), silent.port());
  const std::string lp = std::to_string(live.port());
  const std::string dp = std::to_string(silent.port());

  auto text = run_test(cfg, "example.org:80", "proxy", false);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(no_latency(text.out), "live 127.0.0.1:" + lp + " [reachable] latency=Nms\n" + "dead 127.0.0.1:" + dp +
                                      " [unreachable] latency=n/a (connection timed out)\n");

  auto json = run_test(cfg, std::nullopt, "proxy", true);
  EXPECT_EQ(json.status, 0);
  const std::string normalised =
      std::regex_replace(json.out, std::regex("\"latency_ms\": [0-9]+"), "\"latency_ms\": N");
  EXPECT_EQ(normalised,
            "[\n  {\n    \"id\": \"live\",\n    \"host\": \"127.0.0.1\",\n    \"port\": " + lp +
                ",\n    \"target\": \"example.com:443\",\n    \"mode\": \"proxy\",\n    \"reachable\": true,\n"
                "    \"latency_ms\": N,\n    \"error\": null,\n    \"failure\": null,\n    \"failed_hop\": null\n"
                "  },\n  {\n    \"id\": \"dead\",\n    \"host\": \"127.0.0.1\",\n    \"port\": " +
                dp +
                ",\n    \"target\": \"example.com:443\",\n    \"mode\": \"proxy\",\n    \"reachable\": false,\n"
                "    \"latency_ms\": null,\n    \"error\": \"connection timed out\",\n    \"failure\": null,\n"
                "    \"failed_hop\": null\n  }\n]\n");

  // Mode tcp reaches both listeners: the silent one accepts.
  auto tcp = run_test(cfg, "[::1]:8443", "tcp", false);
  EXPECT_EQ(tcp.status, 0);
  EXPECT_EQ(no_latency(tcp.out), "live 127.0.0.1:" + lp + " [reachable] latency=Nms\n" + "dead 127.0.0.1:" + dp +
                                     " [reachable] latency=Nms\n");
}

TEST(UpstreamTest, NoneReachableRefusedAndFromInsideARuntime) {
  // Bound but never listening: connects are refused, and no other test can
  // take the ports while both reports are made.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket a(io), b(io);
  for (auto* s : {&a, &b}) {
    s->open(boost::asio::ip::tcp::v4());
    s->bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  }
  const auto cfg = two_upstreams(a.local_endpoint().port(), b.local_endpoint().port());
  auto r = run_test(cfg, "h:1", "proxy", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("dead 127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.out.find("[unreachable] latency=n/a (hop 0: connection to 127.0.0.1:"), std::string::npos) << r.out;

  // On a thread that drives a run time the probes get a thread of their own;
  // the report is the same.
  boost::asio::io_context outer;
  core::RuntimeScope scope(outer);
  auto inside = run_test(cfg, "h:1", "proxy", false);
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.out, r.out);
}

TEST(UpstreamTest, RefusalsGoToStandardErrorOnly) {
  const auto cfg = two_upstreams(1, 2);
  struct Case {
    std::optional<std::string_view> target;
    std::string_view mode;
    std::uint8_t status;
    std::string err;
  };
  const Case cases[] = {
      {"bad", "Proxy", 2, "invalid upstream test mode 'Proxy': expected 'proxy' or 'tcp'\n"},
      {"h:1", " proxy", 2, "invalid upstream test mode ' proxy': expected 'proxy' or 'tcp'\n"},
      {"example.org", "tcp", 2, ""},  // the parser's text follows, checked below
  };
  for (const auto& c : cases) {
    auto r = run_test(cfg, c.target, c.mode, false);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("invalid target: ")) << r.err;
    }
  }
  // Nothing tested is not a success.
  for (bool json : {false, true}) {
    auto none = run_test(config::CompiledConfig{}, std::nullopt, "proxy", json);
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "no upstreams found matching criteria\n");
  }
}

}  // namespace
