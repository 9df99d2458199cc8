// The admin endpoint: response shapes, the PAC script, credentials and the
// failure limiter, the router and its views, the route explainer, and the
// server over real loopback sockets.

#include "admin/auth.hpp"
#include "admin/explain.hpp"
#include "admin/pac.hpp"
#include "admin/response.hpp"
#include "admin/reverse.hpp"
#include "admin/routes.hpp"
#include "admin/server.hpp"
#include "log/log.hpp"
#include "protocol/http/basic_auth.hpp"
#include "routing/router.hpp"
#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace admin = corvane::admin;
namespace config = corvane::config;
namespace routing = corvane::routing;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Drives one coroutine on a private io_context and hands back its result. The context is run to
// exhaustion before the future is read, so get() finds it ready and cannot deadlock this thread.
// An exception that escapes the coroutine travels through the future and is rethrown in the
// calling test.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// The admin tests capture logs like the runtime tests do.
using Logs = LogCapture;

// ---- response shapes -------------------------------------------------------

TEST(AdminResponse, ContentTypeWithControlBytesBecomesOctetStream) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A tab, bytes from 0x80 up and the empty string pass unchanged; 0x1f and 0x7f mark the edges of
  // what is refused. A bad byte replaces the whole value instead of being cut out: with the line
  // break kept, the text after it would be read as a header line of its own. The NUL case passes
  // an explicit length because a plain literal would end at the NUL.
  const std::vector<Case> cases{
      {"text/html", "text/html"},
      {"text/plain\tx", "text/plain\tx"},
      {"text/\xc3\xa9", "text/\xc3\xa9"},
      {"", ""},
      {"text/plain\nX-Injected: 1", "application/octet-stream"},
      {"a\rb", "application/octet-stream"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"a\x7f", "application/octet-stream"},
      {"a\x1f", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::checked_content_type(c.in), c.out) << c.in;
  // The body and the 200 status survive a bad configured type; the replacement concerns just the
  // header.
  const auto r = admin::static_content_response(config::StaticContent{"/x", "bad\ntype", "body\n"});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type(), "application/octet-stream");
  EXPECT_EQ(r.body, "body\n");
}

// Paths are compared whole and byte by byte: a trailing slash or another letter case makes a
// different path. With two entries for one path the earlier one is served, so the order of the
// configured list matters.
TEST(AdminResponse, StaticLookupIsExactAndFirstWins) {
  const std::vector<config::StaticContent> entries{
      {"/a", "text/plain", "first"}, {"/a", "text/plain", "second"}, {"/b/", "text/html", ""}};
  ASSERT_NE(admin::find_static_content(entries, "/a"), nullptr);
  EXPECT_EQ(admin::find_static_content(entries, "/a")->body, "first");
  EXPECT_EQ(admin::find_static_content(entries, "/a/"), nullptr);
  EXPECT_EQ(admin::find_static_content(entries, "/A"), nullptr);
  EXPECT_EQ(admin::find_static_content(entries, "/b"), nullptr);
  EXPECT_NE(admin::find_static_content(entries, "/b/"), nullptr);
}

// ---- PAC -------------------------------------------------------------------

TEST(AdminPac, EscapesForADoubleQuotedLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The escaped text goes between double quotes in generated JavaScript, so quotes, backslashes
  // and control bytes must not reach it raw. U+2028 and U+2029 count as line ends in older
  // JavaScript and are escaped as well; they are the bytes e2 80 a8 and e2 80 a9. The neighbour e2
  // 80 aa shows that the match needs all three bytes.
  const std::vector<Case> cases{
      {"plain.example", "plain.example"},
      {"a\\b", "a\\\\b"},
      {"a\"b", "a\\\"b"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {std::string("\0", 1), "\\u0000"},
      {"\x7f'</", "\x7f'</"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x80", "\xe2\x80"},  // cut short: passed on as it is
  };
  for (const auto& c : cases) EXPECT_EQ(admin::escape_js_string(c.in), c.out) << c.in;
}

// Empty lists leave out their arrays and loops entirely instead of rendering empty ones. The
// fallback is on by default and adds "; DIRECT"; switching it off removes that suffix.
TEST(AdminPac, EmptyListsGiveFourLines) {
  config::PacSettings pac;
  pac.proxy = "127.0.0.1:8080";
  EXPECT_EQ(admin::render_pac_script(pac),
            "function FindProxyForURL(url, host) {\n"
            "  if (isPlainHostName(host)) return \"DIRECT\";\n"
            "  return \"PROXY 127.0.0.1:8080; DIRECT\";\n"
            "}\n");
  pac.direct_fallback = false;
  // The proxy text is escaped like the host lists: p"x has to appear in the script as p\"x, or the
  // quote would end the return string early.
  pac.proxy = "p\"x";
  EXPECT_EQ(admin::render_pac_script(pac),
            "function FindProxyForURL(url, host) {\n"
            "  if (isPlainHostName(host)) return \"DIRECT\";\n"
            "  return \"PROXY p\\\"x\";\n"
            "}\n");
}

// Sorting makes the script independent of the configured order. It goes by byte value, so
// "Z.example" (0x5a) precedes "a.example" (0x61), and the second "b.example" is kept. The two
// lists match differently: a host entry covers the name itself and its subdomains, while the
// suffix "corp" covers "x.corp" but not "corp".
TEST(AdminPac, ListsAreSortedByBytesWithDuplicatesKept) {
  config::PacSettings pac;
  pac.proxy = "p:1";
  pac.direct_hosts = {"b.example", "a.example", "b.example", "Z.example"};
  pac.direct_suffixes = {"corp", "a\"b"};
  EXPECT_EQ(admin::render_pac_script(pac),
            "function FindProxyForURL(url, host) {\n"
            "  if (isPlainHostName(host)) return \"DIRECT\";\n"
            "  var directHosts = [\"Z.example\", \"a.example\", \"b.example\", \"b.example\"];\n"
            "  for (var i = 0; i < directHosts.length; i++) {\n"
            "    if (host == directHosts[i] || shExpMatch(host, \"*.\" + directHosts[i]))\n"
            "      return \"DIRECT\";\n"
            "  }\n"
            "  var directSuffixes = [\"a\\\"b\", \"corp\"];\n"
            "  for (var i = 0; i < directSuffixes.length; i++) {\n"
            "    if (shExpMatch(host, \"*.\" + directSuffixes[i]))\n"
            "      return \"DIRECT\";\n"
            "  }\n"
            "  return \"PROXY p:1; DIRECT\";\n"
            "}\n");
}

// ---- credentials -------------------------------------------------------------

admin::Headers auth_header(std::string value) { return {{"Authorization", std::move(value)}}; }

// Sets the token and leaves the basic fields at their defaults, so a test can show that the other
// scheme is then refused.
admin::AdminAuthSettings bearer(std::string token) {
  admin::AdminAuthSettings s;
  s.bearer_token = corvane::core::SecretString(std::move(token));
  return s;
}

// The counterpart for user and password, with no bearer token set.
admin::AdminAuthSettings basic(std::string user, std::string password) {
  admin::AdminAuthSettings s;
  s.basic_user = std::move(user);
  s.basic_password = corvane::core::SecretString(std::move(password));
  return s;
}

TEST(AdminAuth, AuthorizationParam) {
  struct Case {
    admin::Headers headers;
    std::string scheme;
    std::optional<std::string> want;
  };
  // Header name and scheme ignore case. The first single space ends the scheme and the rest is
  // returned untouched, so "Bearer  tok " yields " tok " with both outer spaces. Control bytes
  // other than tab, 0x7f and bytes above it void the value. Two Authorization headers give nothing
  // even when one of them fits, which avoids having to choose between them.
  const std::vector<Case> cases{
      {auth_header("Bearer tok"), "Bearer", "tok"},
      {auth_header("bEaReR tok"), "Bearer", "tok"},
      {{{"authorization", "Bearer tok"}}, "Bearer", "tok"},
      {auth_header("Bearer  tok "), "Bearer", " tok "},
      {auth_header("Bearer\ttok"), "Bearer", std::nullopt},  // no space at all
      {auth_header("Bearer a\tb"), "Bearer", "a\tb"},
      {auth_header("Basic tok"), "Bearer", std::nullopt},
      {auth_header("Bearer tok\x7f"), "Bearer", std::nullopt},
      {auth_header("Bearer tok\x01"), "Bearer", std::nullopt},
      {auth_header("Bearer t\xc3\xa9"), "Bearer", std::nullopt},
      {{{"Authorization", "Basic x"}, {"Authorization", "Bearer tok"}}, "Bearer", std::nullopt},
      {{{"X-Other", "Bearer tok"}}, "Bearer", std::nullopt},
      {{}, "Bearer", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::authorization_param(c.headers, c.scheme), c.want) << c.headers.size();
}

TEST(AdminAuth, BearerToken) {
  const auto s = bearer("s3cret");
  struct Case {
    std::string header;
    bool ok;
  };
  // The token must equal the configured one byte for byte, with no trimming: the second space in
  // "Bearer  s3cret" becomes part of the token and makes it differ. The Basic entries fail because
  // these settings hold no user or password.
  const std::vector<Case> cases{
      {"Bearer s3cret", true},   {"bearer s3cret", true},           {"BEARER s3cret", true},  {"Bearer  s3cret", false},
      {"Bearer s3cret ", false}, {"Bearer s3cre", false},           {"Bearer s3creT", false}, {"Bearer ", false},
      {"Basic czNjcmV0", false}, {"Basic dXNlcjpzM2NyZXQ=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::check_admin_auth(auth_header(c.header), s), c.ok) << c.header;
  EXPECT_FALSE(admin::check_admin_auth({}, s));
  // Settings without any credential match nothing, so this check refuses. Running without
  // authentication is a different state, in which the settings themselves are absent; the test of
  // the refusal headers ends with it.
  EXPECT_FALSE(admin::check_admin_auth(auth_header("Bearer s3cret"), admin::AdminAuthSettings{}));
}

TEST(AdminAuth, BasicCredentials) {
  const auto s = basic("ops", "pa:ss");
  struct Case {
    std::string header;
    bool ok;
  };
  // The decoded text is split at its first colon, so "ops:pa:ss" means user "ops" and password
  // "pa:ss". Missing padding and a trailing space are decoding failures and count as wrong
  // credentials, as does the right value under the Bearer scheme.
  const std::vector<Case> cases{
      {"Basic b3BzOnBhOnNz", true},                                   // ops:pa:ss
      {"basic b3BzOnBhOnNz", true},   {"Basic b3BzOnBhOnN6", false},  // ops:pa:sz
      {"Basic b3BzOnBh", false},                                      // ops:pa
      {"Basic b3BzcGFzcw==", false},                                  // no ":"
      {"Basic b3BzcGFzcw", false},                                    // padding missing
      {"Basic b3BzOnBhOnNz ", false}, {"Bearer b3BzOnBhOnNz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::check_admin_auth(auth_header(c.header), s), c.ok) << c.header;
  // A user name holding ":" can never match: the split is at the first one.
  const auto colon_user = basic("o:ps", "pw");
  // "o:ps:pw" is split into "o" and "ps:pw", which cannot equal the configured pair "o:ps" and
  // "pw".
  EXPECT_FALSE(admin::check_admin_auth(auth_header("Basic bzpwczpwdw=="), colon_user));  // o:ps:pw
}

TEST(AdminAuth, Base64IsStrict) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // An empty optional marks input that must be refused. Padding has to be present and of the right
  // length, nothing may follow it, and the URL alphabet and spaces are out. Unused low bits must
  // be zero: "Q" is 16 (010000) and "YQ==" passes, but "R" is 17 (010001) and "YR==" would drop a
  // set bit. Without that rule several texts would decode to the same bytes.
  const std::vector<Case> cases{
      {"", ""},     {"YQ==", "a"},    {"YWI=", "ab"}, {"YWJj", "abc"}, {"+/+/", "\xfb\xff\xbf"},
      {"YQ", {}},   {"YQ=", {}},      {"YR==", {}},   {"YWJ=", {}},    {"Y===", {}},
      {"YQ=a", {}}, {"YQ==YQ==", {}}, {"YW-j", {}},   {"YW_j", {}},    {"====", {}},
      {"YW j", {}},
  };
  for (const auto& c : cases) {
    // The admin credentials use the same strict decoder as the proxy's.
    const auto got = corvane::protocol::http::base64_decode_strict(c.in);
    if (!c.out) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    }
  }
}

// ---- failure limiter -----------------------------------------------------------

const auto kIp = asio::ip::make_address("192.0.2.7");

// Time is passed in rather than read from the clock, so the window and the block can be tested to
// the nanosecond without sleeping.
TEST(AdminLimiter, FiveFailuresBlockForThirtySeconds) {
  admin::AuthFailureTable table;
  const auto t0 = admin::Clock::now();
  // The check comes before the record, as for a real request: the fifth attempt is still let
  // through, and its failure at t0 + 4s starts the block.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(admin::auth_block_remaining(table, kIp, t0 + i * 1s));
    admin::record_auth_failure(table, kIp, t0 + i * 1s);
  }
  const auto blocked_at = t0 + 4s;
  // After 1 ms, 29.999 s remain; the header value is the whole seconds plus one, so 29 + 1 = 30.
  auto remaining = admin::auth_block_remaining(table, kIp, blocked_at + 1ms);
  ASSERT_TRUE(remaining);
  EXPECT_EQ(admin::retry_after_seconds(*remaining), 30u);
  // With 0.5 s left the result is 0 + 1 = 1. The end is inclusive: at exactly 30 s nothing
  // remains, yet the address is still blocked, and one nanosecond later it is free.
  EXPECT_EQ(admin::retry_after_seconds(*admin::auth_block_remaining(table, kIp, blocked_at + 29500ms)), 1u);
  EXPECT_EQ(admin::retry_after_seconds(*admin::auth_block_remaining(table, kIp, blocked_at + 30s)), 1u);
  EXPECT_FALSE(admin::auth_block_remaining(table, kIp, blocked_at + 30s + 1ns));
  // The end of a block does not remove the entry; the count stays for the rest of the window.
  EXPECT_EQ(table.entry(kIp)->failures, 5u);

  // After the block, still inside the window: the sixth failure blocks again.
  const auto later = blocked_at + 31s;
  // This failure comes 35 s after the first one, inside the 60 s window. The count goes from 5 to
  // 6 and a fresh 30 s block starts, so an address past the threshold gets one attempt per block
  // until its window runs out.
  admin::record_auth_failure(table, kIp, later);
  EXPECT_EQ(table.entry(kIp)->failures, 6u);
  EXPECT_EQ(admin::retry_after_seconds(*admin::auth_block_remaining(table, kIp, later + 1ms)), 30u);

  // Clearing removes the entry itself, not just the count, so the table does not hold on to
  // addresses that have logged in.
  admin::clear_auth_failures(table, kIp);
  EXPECT_FALSE(admin::auth_block_remaining(table, kIp, later + 1ms));
  EXPECT_EQ(table.size(), 0u);
}

// A window lasts 60 s from its first failure, and a failure at exactly 60 s already opens a new
// one. Were the counts added up, the first failure at t1 would be the fifth and would block.
TEST(AdminLimiter, APauseOfAWindowStartsCountingAgain) {
  admin::AuthFailureTable table;
  const auto t0 = admin::Clock::now();
  for (int i = 0; i < 4; ++i) admin::record_auth_failure(table, kIp, t0);
  const auto t1 = t0 + 60s;
  for (int i = 0; i < 4; ++i) admin::record_auth_failure(table, kIp, t1);
  EXPECT_EQ(table.entry(kIp)->failures, 4u);
  EXPECT_FALSE(admin::auth_block_remaining(table, kIp, t1));
}

TEST(AdminLimiter, AddressFamiliesAreSeparateKeys) {
  admin::AuthFailureTable table;
  const auto t0 = admin::Clock::now();
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto mapped = asio::ip::make_address("::ffff:127.0.0.1");
  for (int i = 0; i < 5; ++i) admin::record_auth_failure(table, v4, t0);
  admin::record_auth_failure(table, mapped, t0);
  EXPECT_TRUE(admin::auth_block_remaining(table, v4, t0));
  EXPECT_FALSE(admin::auth_block_remaining(table, mapped, t0));
  EXPECT_EQ(table.entry(mapped)->failures, 1u);
}

TEST(AdminLimiter, AFullTableDropsTheOldestWindow) {
  admin::AuthFailureTable table;
  const auto t0 = admin::Clock::now();
  auto addr = [](std::uint32_t i) { return asio::ip::address(asio::ip::address_v4(0x0a000000u + i)); };
  // The oldest is blocked, and still goes first.
  for (int k = 0; k < 5; ++k) admin::record_auth_failure(table, addr(0), t0);
  // Window starts lie one millisecond apart, which makes the order of eviction definite: addr(0)
  // is the oldest and addr(1) the next. The loop starts at 1 because addr(0) already has its
  // entry, and so fills the table exactly.
  for (std::uint32_t i = 1; i < admin::kMaxAuthFailureEntries; ++i)
    admin::record_auth_failure(table, addr(i), t0 + std::chrono::milliseconds(i));
  ASSERT_EQ(table.size(), admin::kMaxAuthFailureEntries);
  const auto newcomer = asio::ip::make_address("192.0.2.200");
  // At 10 s no window has run out, so sweeping frees nothing and a live entry has to go. One is
  // dropped and one added, which keeps the size at the limit.
  admin::record_auth_failure(table, newcomer, t0 + 10s);
  EXPECT_EQ(table.size(), admin::kMaxAuthFailureEntries);
  EXPECT_FALSE(table.entry(addr(0)));
  EXPECT_TRUE(table.entry(addr(1)));
  EXPECT_EQ(table.entry(newcomer)->failures, 1u);

  // Expired windows are swept first, all of them.
  admin::record_auth_failure(table, asio::ip::make_address("192.0.2.201"), t0 + 65s);
  // At 65 s the fillers' windows are over, while the newcomer's, opened at 10 s, is 55 s old and
  // stays. With the address just recorded that makes two.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.entry(newcomer));
}

// An exception thrown while the table's lock is held leaves the entries in doubt. The table then
// drops its contents and carries on, since losing some failure counts costs less than a limiter
// that stops working.
TEST(AdminLimiter, AHolderThatFailsLeavesAnEmptyTableAndAWarning) {
  Logs logs("warn");
  admin::AuthFailureTable table;
  admin::record_auth_failure(table, kIp);
  EXPECT_THROW(
      {
        admin::AuthFailureTable::Lock lock(table);
        lock.entries()[asio::ip::make_address("192.0.2.9")].failures = 3;
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  // Both the entry recorded before the exception and the one written under the lock are gone.
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(logs.count("auth failure limiter was poisoned; clearing it: poisoned lock: another task failed inside"),
            1u);
  // Recovery happens once: the table counts from one again and no second warning appears. The
  // reverse registry behaves differently and stays marked.
  admin::record_auth_failure(table, kIp);
  EXPECT_EQ(table.entry(kIp)->failures, 1u);
  EXPECT_EQ(logs.count("auth failure limiter was poisoned"), 1u);
}

// The result is the whole seconds plus one, hence at least 1: 999 ms gives 0 + 1 and 30 s gives
// 31. A client that waits that long comes back after the block has ended, not at its last instant.
// The largest duration must not overflow on the added second, so the expected value is computed in
// unsigned 64 bits.
TEST(AdminLimiter, RetryAfterSaturates) {
  EXPECT_EQ(admin::retry_after_seconds(0s), 1u);
  EXPECT_EQ(admin::retry_after_seconds(999ms), 1u);
  EXPECT_EQ(admin::retry_after_seconds(30s), 31u);
  EXPECT_EQ(admin::retry_after_seconds(admin::Clock::duration::max()),
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(admin::Clock::duration::max()).count()) +
                1);
}

// ---- reverse registry ------------------------------------------------------------

TEST(AdminReverse, LaterStatusReplacesAndCountersAreLive) {
  // The name is the key: the second registration replaces address and counters of the first, and
  // the snapshot holds one server. Counters may be null, as in the first registration.
  admin::ReverseRegistry registry;
  auto counters = std::make_shared<admin::ReverseServerCounters>();
  admin::register_reverse_status(registry, {std::make_shared<const std::string>("r1"), "0.0.0.0:7000", nullptr});
  admin::register_reverse_status(registry, {std::make_shared<const std::string>("r1"), "127.0.0.1:0", counters});
  // Changed after registration on purpose: the registry shares the counter object, and a snapshot
  // reads the values of its own moment.
  counters->active_streams = 4;
  counters->dropped_pending_limit = 2;
  const auto snap = admin::snapshot_reverse_registry(registry);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].name, "r1");
  EXPECT_EQ(snap[0].control_bind, "127.0.0.1:0");
  EXPECT_EQ(snap[0].active_streams, 4u);
  EXPECT_EQ(snap[0].dropped_pending_limit, 2u);
}

TEST(AdminReverse, AFailedWriterLeavesTheLockMarkedForGood) {
  Logs logs("warn");
  admin::ReverseRegistry registry;
  // An exception under the write lock marks the lock for good. Later calls still work on the data
  // but warn again each time, in contrast to the failure limiter, which clears itself and warns
  // once.
  EXPECT_THROW(registry.with_write_lock([] { throw std::runtime_error("boom"); }), std::runtime_error);
  (void)admin::snapshot_reverse_registry(registry);
  (void)admin::snapshot_reverse_registry(registry);
  admin::register_reverse_status(registry, {std::make_shared<const std::string>("r"), "127.0.0.1:1", nullptr});
  // Two snapshots gave two read warnings and one registration gave one write warning. The braces
  // are part of the expected text and not a placeholder to fill in.
  EXPECT_EQ(logs.count("reverse registry read lock was poisoned; recovering: {}"), 2u);
  EXPECT_EQ(logs.count("reverse registry write lock was poisoned; recovering: {}"), 1u);
  // This snapshot comes after the counts because it takes the marked read lock once more. The
  // registration made after the failure did arrive.
  EXPECT_EQ(admin::snapshot_reverse_registry(registry).size(), 1u);
}

// ---- router and views ------------------------------------------------------------

class FixedViews final : public admin::AdminViewSource, public admin::UdpAssociationCounter {
public:
  // Returned by value from describe_listeners(), so a test can edit this field between requests
  // and the next request sees the change.
  admin::AdminView view;
  // The transparent comparator lets count_for_listener() look up a string_view without building a
  // string first.
  std::map<std::string, std::size_t, std::less<>> udp;
  admin::AdminView describe_listeners() const override { return view; }
  std::uint64_t current_generation() const override { return view.generation; }
  std::size_t count_for_listener(std::string_view name) const override {
    auto it = udp.find(name);
    // A listener without an entry counts as zero, which the UDP view relies on for "tp" and "ux".
    return it == udp.end() ? 0 : it->second;
  }
};

// Both rules match everything, so the first one decides and the second shows up just in listings.
// The quote in the group name is there to exercise escaping. No groups are passed to the router,
// hence the group count of 0 in the config view.
std::shared_ptr<const routing::Router> router_with_rules() {
  std::vector<routing::CompiledRule> rules;
  rules.push_back({routing::make_shared_text("to-edge"), routing::MatchExpr::always(),
                   routing::RouteAction::upstream_group(routing::UpstreamGroupId("ed\"ge"))});
  rules.push_back({routing::make_shared_text("nope"), routing::MatchExpr::always(),
                   routing::RouteAction::reject(corvane::core::RejectReason::Blocked)});
  return std::make_shared<const routing::Router>(
      routing::build_router(std::move(rules), routing::RouteAction::direct(), {}));
}

// A complete admin state without a server around it. The shared pointers are held both here and in
// the state, so a test can flip readiness or raise a counter after construction and the next
// request reads the new value. One FixedViews object serves as view source and as UDP registry.
// Authentication is left unset.
struct Fixture {
  std::shared_ptr<FixedViews> views = std::make_shared<FixedViews>();
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint64_t>> active = std::make_shared<std::atomic<std::uint64_t>>(7);
  std::shared_ptr<corvane::metrics::UdpRelayStats> udp_stats = std::make_shared<corvane::metrics::UdpRelayStats>();
  admin::AdminState state;

  Fixture() {
    views->view.router = router_with_rules();
    views->view.generation = 3;
    // The three descriptions are filled by position, so the order of the struct's members matters
    // here. They differ in their optional fields: "main" has none, "tp" has a capability text and
    // an explicit false for original-destination support, "ux" has a socket path and the unlink
    // flag. Between them they cover the optional keys of the status view.
    admin::ListenerDescription plain{"main", "127.0.0.1:1080", {"socks5", "http"}, "standard", {}, {}, true, {}, {}};
    admin::ListenerDescription tp{
        "tp", "127.0.0.1:1090", {"raw"}, "transparent", std::string("unsupported platform"), {}, false, false, {}};
    admin::ListenerDescription ux{"ux", "/tmp/x.sock", {"http"}, "unix", {}, std::string("/tmp/x.sock"), false,
                                  {},   true};
    views->view.listeners = {plain, tp, ux};
    views->udp["main"] = 2;
    state.ready = ready;
    state.view_source = views;
    state.udp_registry = views;
    state.udp_stats = udp_stats;
    state.active_connections = active;
    state.reverse_registry = std::make_shared<admin::ReverseRegistry>();
    // The half second gives the views room to run: the uptime is cut to whole seconds and reads 5
    // as long as the request comes within 500 ms.
    state.started_at = admin::Clock::now() - 5500ms;
  }

  // Calls the router directly, so neither credentials nor the failure limiter take part, and the
  // request carries no body.
  admin::AdminResponse get(std::string method, std::string target) {
    admin::AdminRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    return run(admin::route_admin_request(std::move(r), state));
  }
};

TEST(AdminRoutes, DispatchByPath) {
  Fixture f;
  f.views->view.static_content = {
      {"/hello", "text/plain", "hi"}, {"/-/health", "text/plain", "never"}, {"/hello", "text/plain", "second"}};
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string content_type;
    std::optional<std::string> body;
  };
  // The query is cut off before the path is compared, and an absolute target is reduced to its
  // path. Matching is exact in letter case and trailing slash. Static entries come after the
  // built-in paths, so the configured "/-/health" is not reached. The method matters in this table
  // just for route-explain; even DELETE is answered elsewhere.
  const std::vector<Case> cases{
      {"GET", "/-/health", 200, "text/plain", "ok"},
      {"POST", "/-/health", 200, "text/plain", "ok"},
      {"GET", "/-/ready", 200, "text/plain", "ready"},
      {"GET", "/-/status?x=1", 200, "application/json", {}},
      {"GET", "/-/status/", 404, "text/plain", "not found"},
      {"GET", "/-/Status", 404, "text/plain", "not found"},
      {"GET", "/-/route-explain", 405, "text/plain", "method not allowed"},
      {"GET", "/metrics", 404, "text/plain", "not found"},  // no hub here
      {"GET", "/pac", 404, "text/plain", "pac not configured"},
      {"DELETE", "/hello?x", 200, "text/plain", "hi"},
      {"GET", "/hello/", 404, "text/plain", "not found"},
      {"GET", "/", 404, "text/plain", "not found"},
      {"GET", "", 404, "text/plain", "not found"},
      {"GET", "http://admin.example:9090/-/health?x", 200, "text/plain", "ok"},
      {"GET", "http://admin.example:9090", 404, "text/plain", "not found"},
      {"GET", "/-/udpx", 404, "text/plain", "not found"},
  };
  for (const auto& c : cases) {
    const auto r = f.get(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.content_type(), c.content_type) << c.target;
    // Cases without a body, such as the status view, have their exact bytes pinned in tests of
    // their own.
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << c.target;
    }
  }
  *f.ready = false;
  // Readiness is read on each request, so a flipped flag shows at once. Health does not depend on
  // it and keeps answering "ok".
  EXPECT_EQ(f.get("GET", "/-/ready").status, 503u);
  EXPECT_EQ(f.get("GET", "/-/ready").body, "not ready");
  EXPECT_EQ(f.get("GET", "/-/health").body, "ok");
}

TEST(AdminRoutes, PacPathAndBuiltinsComeFirst) {
  Fixture f;
  config::PacSettings pac;
  pac.path = "/proxy.pac";
  pac.proxy = "p:1";
  f.views->view.pac = pac;
  // Holds an entry at the PAC path as well, to show that the generated script wins over static
  // content there.
  f.views->view.static_content = {{"/proxy.pac", "text/plain", "static"}, {"/pac", "text/plain", "static pac"}};
  auto r = f.get("POST", "/proxy.pac");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type(), "application/x-ns-proxy-autoconfig");
  EXPECT_EQ(r.body, admin::render_pac_script(pac));
  // With a PAC configured elsewhere, "/pac" is an ordinary path.
  EXPECT_EQ(f.get("GET", "/pac").body, "static pac");
  // Moves the PAC onto a built-in path: the built-in answer comes first, so a configured path
  // cannot hide the health check.
  pac.path = "/-/health";
  f.views->view.pac = pac;
  EXPECT_EQ(f.get("GET", "/-/health").body, "ok");
}

TEST(AdminRoutes, StatusViewBytes) {
  Fixture f;
  const auto r = f.get("GET", "/-/status");
  EXPECT_EQ(r.content_type(), "application/json");
  // Object keys come out in alphabetical order, so the output can be compared as bytes. Optional
  // keys are left out when unset: the unlink flag appears for "ux", while "main" has no such key.
  // The false for original-destination support is printed because it was set explicitly. Doubled
  // braces are fmt's escape for single ones.
  EXPECT_EQ(r.body, fmt::format("{{\"active_connections\":7,\"generation\":3,\"listeners\":["
                                "{{\"bind\":\"127.0.0.1:1080\",\"mode\":\"standard\",\"name\":\"main\","
                                "\"protocols\":[\"socks5\",\"http\"],\"udp_enabled\":true}},"
                                "{{\"bind\":\"127.0.0.1:1090\",\"capability_status\":\"unsupported platform\","
                                "\"mode\":\"transparent\",\"name\":\"tp\",\"original_dst_support\":false,"
                                "\"protocols\":[\"raw\"],\"udp_enabled\":false}},"
                                "{{\"bind\":\"/tmp/x.sock\",\"mode\":\"unix\",\"name\":\"ux\",\"protocols\":[\"http\"],"
                                "\"udp_enabled\":false,\"unix_socket_path\":\"/tmp/x.sock\","
                                "\"unix_socket_unlink_existing\":true}}],"
                                "\"uptime_seconds\":5,\"version\":\"{}\"}}",
                                "1.0.7"));
}

TEST(AdminRoutes, ConfigAndRoutesViewBytes) {
  Fixture f;
  f.views->view.static_content = {{"/a", "text/plain", ""}};
  // This view lists listeners by name alone and gives rules and static entries as counts, without
  // their contents.
  EXPECT_EQ(f.get("GET", "/-/config").body,
            "{\"active_connections\":7,\"default_action\":\"Direct\",\"generation\":3,\"has_pac\":false,"
            "\"has_router\":true,\"listeners\":[\"main\",\"tp\",\"ux\"],\"rule_count\":2,"
            "\"static_routes_count\":1,\"upstream_group_count\":0,\"uptime_seconds\":5}");
  // The group name is escaped twice. Its text ed"ge first becomes UpstreamGroupId("ed\"ge") in the
  // printed action, and JSON then escapes both the backslash and the quotes, which gives ed\\\"ge
  // inside the string.
  EXPECT_EQ(f.get("GET", "/-/routes").body,
            "{\"default_action\":\"Direct\",\"rule_count\":2,\"rules\":["
            "{\"action\":\"UpstreamGroup(UpstreamGroupId(\\\"ed\\\\\\\"ge\\\"))\",\"id\":\"to-edge\"},"
            "{\"action\":\"Reject(Blocked)\",\"id\":\"nope\"}]}");
  EXPECT_EQ(f.get("GET", "/-/upstreams").body, "[]");
}

TEST(AdminRoutes, UdpViewReadsTheRelayCountersThemselves) {
  Fixture f;
  // No metrics rendering has run: the levels still show.
  corvane::metrics::udp_stat(*f.udp_stats, corvane::metrics::UdpStat::associations_active) = 3;
  // Distinct values for the three levels reveal a mix-up. The key "upstream_flows_active" is fed
  // by the counter named upstream_associations_active.
  corvane::metrics::udp_stat(*f.udp_stats, corvane::metrics::UdpStat::target_flows_active) = 5;
  corvane::metrics::udp_stat(*f.udp_stats, corvane::metrics::UdpStat::upstream_associations_active) = 1;
  // Total and per-listener numbers come from two sources: 3 from the relay's counters, 2 from the
  // registry's entry for "main". Nothing adds them up, so they may differ.
  EXPECT_EQ(f.get("GET", "/-/udp").body,
            "{\"associations_active\":3,\"listeners\":["
            "{\"active_associations\":2,\"name\":\"main\",\"udp_enabled\":true},"
            "{\"active_associations\":0,\"name\":\"tp\",\"udp_enabled\":false},"
            "{\"active_associations\":0,\"name\":\"ux\",\"udp_enabled\":false}],"
            "\"target_flows_active\":5,\"upstream_flows_active\":1}");
}

TEST(AdminRoutes, ReverseView) {
  Fixture f;
  // An empty registry still gives a complete document, with an empty list and a zero total.
  EXPECT_EQ(f.get("GET", "/-/reverse").body, "{\"servers\":[],\"totals\":{\"server_count\":0}}");
  auto counters = std::make_shared<admin::ReverseServerCounters>();
  counters->active_control = 2;
  admin::register_reverse_status(*f.state.reverse_registry,
                                 {std::make_shared<const std::string>("r1"), "[::1]:0", counters});
  EXPECT_EQ(f.get("GET", "/-/reverse").body,
            "{\"servers\":[{\"active_control\":2,\"active_streams\":0,\"control_bind\":\"[::1]:0\","
            "\"denied_bind\":0,\"dropped_pending_limit\":0,\"dropped_stream_limit\":0,\"id\":\"r1\","
            "\"pending_external\":0}],\"totals\":{\"server_count\":1}}");
}

// ---- credentials around the router ---------------------------------------------------

TEST(AdminRoutes, RefusalsCarryTheirHeadersInOrder) {
  Fixture f;
  f.state.auth = bearer("tok");
  admin::AuthFailureTable table;
  // Goes through the credential check in front of the router. The table lives outside the lambda,
  // so failures add up across calls as they do across connections.
  auto ask = [&](admin::Headers headers) {
    admin::AdminRequest r;
    r.method = "GET";
    r.target = "/-/health";
    r.headers = std::move(headers);
    return run(admin::handle_admin_request(std::move(r), f.state, kIp, table));
  };
  // A request without any Authorization header counts as a failure too. Five of them are answered
  // with 401 and fill the quota, so the next bad attempt gets 429.
  for (int i = 0; i < 5; ++i) {
    const auto r = ask({});
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "unauthorized");
    EXPECT_EQ(r.headers, (admin::Headers{{"WWW-Authenticate", "Bearer, Basic"}, {"Content-Type", "text/plain"}}));
  }
  const auto blocked = ask(auth_header("Bearer nope"));
  EXPECT_EQ(blocked.status, 429u);
  EXPECT_EQ(blocked.body, "too many authentication failures");
  ASSERT_EQ(blocked.headers.size(), 3u);
  EXPECT_EQ(blocked.headers[0].first, "WWW-Authenticate");
  EXPECT_EQ(blocked.headers[1].first, "Retry-After");
  // This path uses the real clock, so the test pins a range instead of one exact number of
  // seconds.
  EXPECT_GE(std::stoi(blocked.headers[1].second), 1);
  EXPECT_LE(std::stoi(blocked.headers[1].second), 30);
  EXPECT_EQ(blocked.headers[2], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  EXPECT_EQ(table.entry(kIp)->failures, 5u);  // a 429 counts nothing
  // The right token is accepted even while the address is blocked, and it removes the entry. An
  // operator behind a shared address is therefore not locked out by the failures of others.
  EXPECT_EQ(ask(auth_header("Bearer tok")).body, "ok");
  EXPECT_EQ(table.size(), 0u);

  // Without settings a request is admitted unchecked and the table stays empty.
  f.state.auth.reset();
  EXPECT_EQ(ask({}).status, 200u);
  EXPECT_EQ(table.size(), 0u);
}

// ---- route explainer -------------------------------------------------------------------

// A body delivered in fixed frames, or failing after them.
class FramedBody final : public admin::RequestBody {
public:
  FramedBody(std::vector<std::string> frames, bool fail) : frames_(std::move(frames)), fail_(fail) {}
  asio::awaitable<std::expected<std::string, admin::BodyError>> read(std::size_t limit) override {
    std::string held;
    for (const auto& frame : frames_) {
      // Checked before the frame is appended, so the held text does not grow past the limit. A
      // total equal to the limit still passes.
      if (held.size() + frame.size() > limit) co_return std::unexpected(admin::BodyError::TooLarge);
      held += frame;
    }
    // The failure comes after the frames, like a connection that breaks in the middle of a body.
    if (fail_) co_return std::unexpected(admin::BodyError::Failed);
    co_return held;
  }

private:
  std::vector<std::string> frames_;
  bool fail_;
};

// Sends the frames to the explainer's path through the router, so the method check and the body
// limit take part. Tests of the document alone call explain_document() instead.
admin::AdminResponse explain(Fixture& f, std::vector<std::string> frames, bool fail = false,
                             std::string method = "POST") {
  admin::AdminRequest r;
  r.method = std::move(method);
  r.target = "/-/route-explain";
  r.body = std::make_unique<FramedBody>(std::move(frames), fail);
  return run(admin::route_admin_request(std::move(r), f.state));
}

// Fills up with spaces, which JSON allows after the document, so the size changes while the
// content stays valid. The size must not be below the document's own length, or resize() would cut
// it.
std::string padded(std::size_t size) {
  std::string doc = R"({"target":"a.example:1","listener":"l","protocol":"http"})";
  doc.resize(size, ' ');
  return doc;
}

TEST(AdminExplain, BodyLimitAndReadFailure) {
  Fixture f;
  // The limit itself is accepted and one byte more is refused. Both bodies arrive in two frames,
  // the larger of which is below the limit, so it is the running total that decides.
  const auto body = padded(admin::kMaxExplainBody);
  EXPECT_EQ(explain(f, {body.substr(0, 5000), body.substr(5000)}).status, 200u);
  const auto big = padded(admin::kMaxExplainBody + 1);
  auto r = explain(f, {big.substr(0, 16000), big.substr(16000)});
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, R"({"error":"request body too large"})");
  EXPECT_EQ(r.content_type(), "application/json");
  // A body that cannot be read shares status 413 with one that is too large; the error text tells
  // them apart.
  r = explain(f, {"{"}, true);
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, R"({"error":"failed to read request body"})");
  // The method is checked before the body is read: the oversized body would otherwise give 413.
  // This refusal is plain text, unlike the JSON errors of the explainer.
  r = explain(f, {big}, false, "GET");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.content_type(), "text/plain");
  EXPECT_EQ(r.body, "method not allowed");
}

TEST(AdminExplain, DocumentChecksInOrder) {
  Fixture f;
  const auto view = f.views->view;
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::string base = R"("target":"a.example:1","listener":"l","protocol":"http")";
  const std::vector<Case> cases{
      {"", 400, "invalid JSON body"},
      {"{" + base + "}x", 400, "invalid JSON body"},
      {"{" + base + "}\v", 400, "invalid JSON body"},
      {"{" + base + "} \t\r\n", 200, ""},
      {"[]", 400, "missing 'target' field"},
      {"\"text\"", 400, "missing 'target' field"},
      {R"({"target":1})", 400, "missing 'target' field"},
      {R"({"target":"a:1"})", 400, "missing 'listener' field"},
      {R"({"target":"a:1","listener":null,"protocol":1})", 400, "missing 'listener' field"},
      {R"({"target":"a:1","listener":"l"})", 400, "missing 'protocol' field"},
      {R"({"target":"a","listener":"l","protocol":"http"})", 400, "invalid target: "},
      {R"({"target":"[::1","listener":"l","protocol":"http"})", 400,
       "invalid target: invalid target format: missing closing ']' in '[::1'"},
      {R"({"target":"a:1","listener":"l","protocol":"SOCKS5"})", 400, "unknown protocol: SOCKS5"},
      {R"({"target":"a:1","listener":"l","protocol":"socks4"})", 200, ""},
      {"{" + base + R"(,"source":"127.0.0.1"})", 400, "invalid source: invalid socket address syntax"},
      {"{" + base + R"(,"source":"::1:80"})", 400, "invalid source: invalid socket address syntax"},
      {"{" + base + R"(,"source":"[::1]:80"})", 200, ""},
      {"{" + base + R"(,"source":9})", 200, ""},
      {"{" + base + R"(,"identity":""})", 400, "identity must be non-empty"},
      {"{" + base + R"(,"identity":")" + std::string(256, 'i') + "\"}", 200, ""},
      {"{" + base + R"(,"identity":")" + std::string(257, 'i') + "\"}", 400, "identity too long"},
      {"{" + base + R"(,"identity":"\u00e9)" + std::string(255, 'i') + "\"}", 400, "identity too long"},
      {std::string(8000, '[') + std::string(8000, ']'), 400, "missing 'target' field"},
  };
  for (const auto& c : cases) {
    const auto r = admin::explain_document(c.body, view);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.content_type(), "application/json");
    // An expected text ending in ": " pins just the beginning, since the detail behind it is not
    // fixed here.
    if (c.status == 400 && c.error.ends_with(": ")) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":")" + c.error)) << r.body;
    } else if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}") << c.body.substr(0, 80);
    }
  }
}

TEST(AdminExplain, ExplanationBytesInFieldOrder) {
  // Leaves matched_rule unset and puts a quote and a line break into names, so null output and
  // escaping are covered in one document.
  routing::RouteExplanation e;
  e.target = "a.example:1";
  e.listener = "l\"1";
  e.protocol = "socks5";
  e.transport = "tcp";
  e.action = "upstream group g";
  e.upstream_group = "g";
  e.scheduler = "round-robin";
  e.eligible_upstreams = {{"m\n1", "Healthy", true, 2, 1}, {"m2", "Unhealthy", false, 0, 0}};
  e.selected_upstream = "m\n1";
  e.chain = "socks5://***@h:1";
  e.generation = 9;
  // Unlike the admin views, this document keeps a fixed field order and not an alphabetical one.
  // Unset values are written as null instead of being left out, so a reader finds the same keys in
  // both documents of this test.
  EXPECT_EQ(admin::route_explanation_json(e),
            "{\"target\":\"a.example:1\",\"listener\":\"l\\\"1\",\"protocol\":\"socks5\",\"transport\":\"tcp\","
            "\"matched_rule\":null,\"action\":\"upstream group g\",\"upstream_group\":\"g\","
            "\"scheduler\":\"round-robin\",\"eligible_upstreams\":["
            "{\"id\":\"m\\n1\",\"health\":\"Healthy\",\"eligible\":true,\"active\":2,\"in_flight\":1},"
            "{\"id\":\"m2\",\"health\":\"Unhealthy\",\"eligible\":false,\"active\":0,\"in_flight\":0}],"
            "\"selected_upstream\":\"m\\n1\",\"chain\":\"socks5://***@h:1\",\"generation\":9}");
  routing::RouteExplanation d;
  d.target = "x:1";
  d.matched_rule = "default";
  d.action = "direct";
  EXPECT_EQ(admin::route_explanation_json(d),
            "{\"target\":\"x:1\",\"listener\":\"\",\"protocol\":\"\",\"transport\":\"\",\"matched_rule\":\"default\","
            "\"action\":\"direct\",\"upstream_group\":null,\"scheduler\":null,\"eligible_upstreams\":[],"
            "\"selected_upstream\":null,\"chain\":null,\"generation\":0}");
}

TEST(AdminExplain, ExplainsAgainstTheViewsRouter) {
  Fixture f;
  const auto r = admin::explain_document(R"({"target":"a.example:1","listener":"l","protocol":"http"})", f.views->view);
  ASSERT_EQ(r.status, 200u);
  // Just the beginning and the end are pinned. The first matching rule names the result, and the
  // generation is the view's 3.
  EXPECT_TRUE(r.body.starts_with(R"({"target":"a.example:1","listener":"l","protocol":"http","transport":"tcp",)"
                                 R"("matched_rule":"to-edge",)"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(R"("generation":3})")) << r.body;
}

// ---- the server over loopback sockets --------------------------------------------------

// An admin server on a thread of its own.
class Server {
public:
  // Binding port 0 lets the kernel pick a free port, so tests can run side by side. The socket
  // listens before the constructor returns, so a client may connect before the server's thread has
  // started.
  explicit Server(admin::AdminLimits limits = {}, std::shared_ptr<admin::AdminState> state = nullptr)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The default state holds nothing but readiness, which is enough for the health and ready
    // paths.
    if (!state) {
      state = std::make_shared<admin::AdminState>();
      state->ready = std::make_shared<std::atomic<bool>>(true);
    }
    // Read before the acceptor is moved into the server coroutine; after the move the member has
    // no socket to ask.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, admin::run_admin_server(std::move(acceptor_), state, token_, limits), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before its std::thread member is destroyed, or the program
  // terminates. Stopping the context makes run() return without waiting for open connections, so
  // the join cannot hang on an idle client.
  ~Server() {
    token_.cancel();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Cancels without stopping the context, so a test can watch what happens to connections that are
  // already open.
  void cancel() { token_.cancel(); }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  corvane::core::CancellationToken token_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Uses the throwing connect, so a refused connection ends the test here. Tests that expect a
// refusal open their own socket and pass an error code.
tcp::socket dial(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Everything the peer sends until it closes.
std::string read_all(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const auto n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    // A reset ends the read like an orderly close does, so an empty result means that the peer
    // ended the connection without sending a byte.
    if (ec) return out;
  }
}

// Reads one answer from a connection that stays open, where reading to the end would block. The
// length comes from Content-Length, and a missing header counts as no body. If the server closes
// without an answer the result is empty, so a caller's starts_with() simply fails.
std::string read_response(tcp::socket& s) {
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read_until(s, buf, "\r\n\r\n", ec);
  // read_until() may take in bytes beyond the blank line, so the text can already hold part of the
  // body or all of it. The loop below fetches what is still missing.
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  const auto cl = head.find("Content-Length: ");
  const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
  const auto end = head.find("\r\n\r\n") + 4;
  while (head.size() < end + length) {
    char c[512];
    // Asks for no more than the rest of this body, so the loop leaves what follows it in the
    // socket for the next call.
    const auto n = s.read_some(asio::buffer(c, std::min<std::size_t>(sizeof c, end + length - head.size())), ec);
    if (ec) break;
    head.append(c, n);
  }
  return head;
}

// Has no "Connection: close", so under HTTP/1.1 the connection stays open and can be used again.
const std::string kHealth = "GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(AdminServer, ConnectionsBeyondTheLimitAreClosedWithoutBytes) {
  Logs logs("warn");
  // The limits are, in order, the number of connections, the deadline for a whole connection and
  // the deadline for a request head. The long deadlines keep the held connections from timing out
  // during the test.
  Server server(admin::AdminLimits{2, 30s, 10s});
  asio::io_context io;
  auto a = dial(io, server.port());
  auto b = dial(io, server.port());
  // Waiting for both answers matters: connect() returns as soon as the kernel has queued the
  // connection, but an answer proves that the server has taken it and counts it.
  asio::write(a, asio::buffer(kHealth));
  EXPECT_TRUE(read_response(a).starts_with("HTTP/1.1 200 OK"));
  asio::write(b, asio::buffer(kHealth));
  EXPECT_TRUE(read_response(b).starts_with("HTTP/1.1 200 OK"));
  auto c = dial(io, server.port());
  EXPECT_EQ(read_all(c), "");
  EXPECT_TRUE(logs.wait_for("admin connection limit (2) reached; rejecting connection"));
  EXPECT_EQ(logs.count("admin connection limit (2) reached"), 1u);
  // The held ones are undisturbed; once one ends, a newcomer is served.
  asio::write(a, asio::buffer(kHealth));
  EXPECT_TRUE(read_response(a).starts_with("HTTP/1.1 200 OK"));
  b.close();
  bool served = false;
  // The server notices the closed connection in its own time, so newcomers may be turned away at
  // first. The pauses add up to at most 100 times 20 ms, or two seconds.
  for (int i = 0; i < 100 && !served; ++i) {
    auto d = dial(io, server.port());
    asio::write(d, asio::buffer(kHealth));
    served = read_response(d).starts_with("HTTP/1.1 200 OK");
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(AdminServer, TheConnectionDeadlineCutsABusyClient) {
  Logs logs("debug");
  // One second for the whole connection. The requests come 100 ms apart, so a deadline that
  // started again with each request would not cut this client.
  Server server(admin::AdminLimits{64, 1s, 1s});
  asio::io_context io;
  auto s = dial(io, server.port());
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    boost::system::error_code ec;
    // The cut can show up on the write or on the read, so neither may throw; both lead out of the
    // loop.
    asio::write(s, asio::buffer(kHealth), ec);
    if (ec || !read_response(s).starts_with("HTTP/1.1 200")) break;
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // More than two answers prove that the connection was reused, and fewer than 100 that it was
  // cut. The lower time bound stays 100 ms under the deadline because the client's clock starts
  // after the connect, slightly later than the server may have begun to count.
  EXPECT_GT(answered, 2);
  EXPECT_LT(answered, 100);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_TRUE(logs.wait_for("admin connection timed out"));
}

TEST(AdminServer, ASilentClientIsCutAtTheHeadDeadline) {
  Logs logs("debug");
  // The head deadline is set far below the connection deadline, so it is the one that ends this
  // client, whose head lacks the closing blank line.
  Server server(admin::AdminLimits{64, 30s, 300ms});
  asio::io_context io;
  auto s = dial(io, server.port());
  asio::write(s, asio::buffer(std::string("GET /-/health HTTP/1.1\r\n")));  // and then nothing
  EXPECT_EQ(read_all(s), "");
  EXPECT_TRUE(logs.wait_for("admin connection timed out"));
}

// The opening bytes of HTTP/2 are treated as a connection error: the server closes without an
// HTTP/1 answer, where a client might expect HTTP/2 frames.
TEST(AdminServer, TheHttp2PrefaceIsRefused) {
  Logs logs("debug");
  Server server;
  asio::io_context io;
  auto s = dial(io, server.port());
  asio::write(s, asio::buffer(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
  EXPECT_EQ(read_all(s), "");
  EXPECT_TRUE(logs.wait_for("admin connection error: "));
}

TEST(AdminServer, AnUnreadBodyEndsTheConnectionAfterItsAnswer) {
  Server server;
  asio::io_context io;
  auto s = dial(io, server.port());
  // The health path answers without reading the body. The 17 bytes declared as body are the start
  // of what looks like another request, 35 bytes long. If the connection went on, those bytes
  // could be taken for a request, so the server has to close after its answer.
  asio::write(s, asio::buffer("POST /-/health HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n" + kHealth));
  const auto all = read_all(s);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK")) << all;
  EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;  // the body was not served as a request
}

// Closing a TCP socket while received data is still unread can send a reset, which may destroy the
// answer before the client has read it. Whether that happens depends on timing, hence the five
// rounds.
TEST(AdminServer, ALargeUnreadBodyStillLetsTheAnswerThrough) {
  Server server;
  asio::io_context io;
  for (int i = 0; i < 5; ++i) {
    auto s = dial(io, server.port());
    asio::write(s, asio::buffer("POST /-/health HTTP/1.1\r\nHost: a\r\nContent-Length: 30000\r\n\r\n" +
                                std::string(30000, 'b')));
    const auto all = read_all(s);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK") && all.ends_with("ok")) << all;
  }
}

TEST(AdminServer, ExpectContinueIsAnsweredBeforeTheBody) {
  Fixture f;
  // The state is copied, but its shared pointers still lead to the fixture's views, so the
  // explainer sees the fixture's router.
  Server server({}, std::make_shared<admin::AdminState>(f.state));
  asio::io_context io;
  auto s = dial(io, server.port());
  const std::string doc = R"({"target":"a:1","listener":"l","protocol":"http"})";
  asio::write(s, asio::buffer(fmt::format("POST /-/route-explain HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                          "Content-Length: {}\r\n\r\n",
                                          doc.size())));
  // The interim answer is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
  // The document is sent after it has arrived, so a server that waited for the body first would
  // leave both sides waiting.
  std::string interim(25, '\0');
  asio::read(s, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(doc));
  const auto answer = read_response(s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  // The rule name proves that the document sent after the interim answer reached the explainer.
  EXPECT_NE(answer.find(R"("matched_rule":"to-edge")"), std::string::npos) << answer;
}

TEST(AdminServer, AHeadAnswerCarriesNoBody) {
  Server server;
  asio::io_context io;
  auto s = dial(io, server.port());
  // Three requests in one write; the last one asks for the close that lets read_all() return.
  asio::write(s, asio::buffer("HEAD /-/health HTTP/1.1\r\nHost: a\r\n\r\n" + kHealth +
                              "GET /-/ready HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const auto all = read_all(s);
  // The HEAD answer announces the 2 bytes that a GET would bring but sends none. The next status
  // line must follow the blank line directly, or a client would lose its place in the stream.
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nHTTP/1.1 200"))
      << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\nready")) << all;
}

TEST(AdminServer, HttpOneZeroAndPipelinedRequests) {
  Server server;
  asio::io_context io;
  auto s = dial(io, server.port());
  asio::write(s, asio::buffer(kHealth + "GET /-/ready HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const auto both = read_all(s);
  const auto ok = both.find("\r\n\r\nok");
  const auto ready = both.find("\r\n\r\nready");
  EXPECT_NE(ok, std::string::npos) << both;
  EXPECT_NE(ready, std::string::npos) << both;
  // Pipelined answers carry nothing that links them to their requests, so their order has to be
  // that of the requests.
  EXPECT_LT(ok, ready);
  // An HTTP/1.0 request without keep-alive is answered in its own version and the connection is
  // then closed, which is what ends read_all().
  auto old = dial(io, server.port());
  asio::write(old, asio::buffer(std::string("GET /-/health HTTP/1.0\r\n\r\n")));
  const auto all = read_all(old);
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK")) << all;
  EXPECT_TRUE(all.ends_with("ok"));
}

TEST(AdminServer, CancellationStopsAcceptingButNotOpenConnections) {
  Server server;
  asio::io_context io;
  auto s = dial(io, server.port());
  asio::write(s, asio::buffer(kHealth));
  EXPECT_TRUE(read_response(s).ends_with("ok"));
  server.cancel();
  bool refused = false;
  // Cancellation takes effect on the server's thread, so the first probes may still connect. A
  // refusal shows that the listening socket is closed.
  for (int i = 0; i < 100 && !refused; ++i) {
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    refused = ec == asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  // The connection opened before the cancellation is still served, so a shutdown does not cut off
  // clients in the middle of their work.
  asio::write(s, asio::buffer(kHealth));
  EXPECT_TRUE(read_response(s).ends_with("ok"));
}

// Lowers the descriptor limit for one test, restoring it afterwards.
class DescriptorLimit {
public:
  // Lowers just the soft limit and keeps the hard one. An unprivileged process may raise its soft
  // limit again up to the hard limit, which is what lets the destructor restore it. Failure is
  // reported through ok() and not thrown.
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

private:
  rlimit saved_{};
  bool ok_ = false;
};

// Probes descriptors 0 to 65535 with a harmless query that fails for closed ones. Counting the
// open ones would not do, because there may be gaps between them.
int highest_open_descriptor() {
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  return highest;
}

TEST(AdminServer, RunningOutOfDescriptorsAtAcceptIsSurvived) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks open a pipe to probe memory; with no descriptor
  // left they report every object as invalid.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  Logs logs("error");
  Server server;
  asio::io_context io;
  std::vector<int> fillers;
  {
    // Leaves a little room above what is in use. If the highest open descriptor were 12, the soft
    // limit would be 28 and new descriptors could go up to 27. A small limit also keeps the
    // filling loop short.
    DescriptorLimit limit(static_cast<rlim_t>(highest_open_descriptor() + 16));
    ASSERT_TRUE(limit.ok());
    // The client's socket is made while there is room; then every free
    // descriptor is taken, so the server's accept fails.
    tcp::socket client(io);
    client.open(tcp::v4());
    for (;;) {
      // Copies of standard input are the cheapest fillers, and dup() fails once the limit is
      // reached. Descriptor 0 has to be open for this; otherwise the loop would end at once with
      // nothing filled.
      const int fd = ::dup(0);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    // Succeeds although the server has no descriptor left for its side: the kernel completes the
    // handshake and keeps the connection in the listen queue.
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // The fillers are released after this wait, so that the accept has really failed once before
    // there is room again.
    EXPECT_TRUE(logs.wait_for("admin accept error: "));
    for (const int fd : fillers) ::close(fd);
    fillers.clear();
    // The retry takes the queued connection and serves it.
    timeval tv{10, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(client, asio::buffer(kHealth));
    EXPECT_TRUE(read_response(client).ends_with("ok"));
  }
  // The limit is restored by now. A second connection shows that the accept loop is still running
  // and did not end after serving the queued client.
  auto again = dial(io, server.port());
  asio::write(again, asio::buffer(kHealth));
  EXPECT_TRUE(read_response(again).ends_with("ok"));
}

}  // namespace
