// Fuzz target of the configuration reader: any text, through every entry
// point, must end in a record or one clean error, never in a crash.
//
// It runs under the plain driver of driver.hpp, with the reader's own
// seeds, tokens and a nesting mutation.
//
//   config_reader_fuzz [--iterations N] [--seconds S] [--seed X] [FILE...]

#include "config/entry.hpp"
#include "driver.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::config::ReadFailure;

using corvane::fuzz::check;

// Holds every reader to the same contract for a failed read: a message, a rendered text built
// around it, and an optional span that must fit the input.
void check_failure(const ReadFailure& f, std::string_view input) {
  check(!f.error.message.empty(), "empty error message", input);
  // The emptiness test comes first because back() on an empty string is undefined; an empty
  // rendering therefore fails this check.
  check(!f.text.empty() && f.text.back() == '\n', "rendered error does not end with a line feed", input);
  check(f.text.find(f.error.message) != std::string::npos, "rendered error lacks its message", input);
  if (f.error.span) {
    check(f.error.span->begin <= f.error.span->end, "span ends before it begins", input);
    // Allows a start up to one past the end-of-text offset: for a 10-byte input 0 to 11 pass and
    // 12 fails. Only the start is bounded by the text; the end is merely required not to precede
    // it.
    check(f.error.span->begin <= input.size() + 1, "span starts past the text", input);
  }
}

}  // namespace

// Keeps no state between calls, so a failing input can be replayed alone. The name and C linkage
// are what libFuzzer looks up, so neither can change.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view of the raw bytes, not a copy: it may be empty, hold NUL bytes or invalid UTF-8, and has
  // no terminator.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using Reader = std::expected<corvane::config::ConfigFile, ReadFailure> (*)(std::string_view);
  // A further entry point with this signature needs only a line here to get the same checks.
  const Reader readers[] = {corvane::config::read_config_for_loader, corvane::config::read_config_for_embedding,
                            corvane::config::read_config_for_route_explain};
  for (Reader read : readers) {
    auto r = read(text);
    if (r) {
      // An accepted record is also rendered, so that code is exercised too; only the opening brace
      // is checked, not the rest of the output.
      const std::string d = corvane::config::describe(*r);
      check(!d.empty() && d.front() == '{', "describe() of a record", text);
    } else {
      check_failure(r.error(), text);
    }
  }
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

// Adjacent literals join into one seed and only a comma ends it, so a dropped comma silently
// merges two documents. One seed writes a listener as a positional array instead of a table, and
// the last covers TOML value syntax rather than known keys.
const char* const kSeeds[] = {
    "version = 1\n[process]\nlog_format = \"json\"\nlog_level = \"info\"\nshutdown_grace = \"30s\"\n"
    "[timeouts]\nhandshake = \"5s\"\nconnect = \"10s\"\n[routing]\ndefault = \"direct\"\nrules_file = \"r.txt\"\n",
    "[[listeners]]\nname = \"main\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\", \"http\"]\n"
    "reuse_port = true\nconnection_limit = 100\nudp_enabled = true\n[listeners.auth]\ntype = \"password\"\n"
    "username = \"u\"\npassword = \"p\"\n[listeners.udp]\nmode = \"socks5_udp_associate\"\nmax_associations = 10\n"
    "[listeners.tls]\ncert = \"c.pem\"\nkey = \"k.pem\"\nalpn = [\"h2\"]\n[listeners.unix]\npath = \"/s\"\nmode = "
    "0o660\n",
    "listeners = [[\"a\", \"b\", [\"http\"], true, 10, { type = \"password\" }, false, {}, [\"c\", \"k\"], "
    "[\"m\", \"p\"], [], [\"t\"], [true, \"redir\"], [\"/s\", true, 1], \"1.2.3.4:80\", \"0.0.0.0\"]]\n",
    "[[upstreams]]\nid = \"u1\"\nuri = \"socks5://1.2.3.4:1080\"\n[upstreams.health]\nmode = \"tcp_connect\"\n"
    "interval = \"5s\"\nfailures_to_unhealthy = 3\n[upstreams.h2]\npool_size = 2\n"
    "[[upstream_groups]]\nid = \"g\"\nscheduler = \"round-robin\"\nmembers = [\"u1\"]\nfallback = \"direct\"\n",
    "[[rules]]\nid = \"r1\"\nhost_suffix = \".example\"\nupstream_group = \"g\"\n[[rules]]\nid = \"r2\"\n"
    "match = { all = [{ host_exact = \"a\" }, { not = { destination_port_range = [1, 1024] } }] }\n"
    "reject = \"blocked\"\n[[rules]]\nid = \"r3\"\n[rules.match]\nany_of = [{ listener = \"main\" }]\ndirect = true\n",
    "[admin]\nbind = \"127.0.0.1:9090\"\nenabled = true\nmetrics = false\n[admin.auth]\nbearer_token = \"t\"\n"
    "[admin.auth.basic_auth]\nuser = \"u\"\npassword_env = \"P\"\n[admin.pac]\nproxy = \"PROXY 1.2.3.4:8080\"\n"
    "direct_hosts = [\"lan\"]\n[[admin.static_content]]\npath = \"/x\"\nbody = \"hi\"\n",
    "[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"0.0.0.0:7000\"\nexternal_bind = \"0.0.0.0:8000\"\n"
    "max_streams = 8\nkestal_compat = true\n[reverse_servers.tls]\ncert = \"c\"\nkey = \"k\"\n"
    "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"1.2.3.4:7000\"\ndefault_target_port = 80\n"
    "tls = [\"ca.pem\", \"example.com\"]\n",
    "a = \"\"\"\nmulti \"\" line\"\"\"\nb = '''lit'''\nc = 1979-05-27T07:32:00Z\nd = [1.5, -inf, nan]\n",
};

// Includes edge values: 4294967296 is one more than 32 unsigned bits hold, EF BB BF is the UTF-8
// byte order mark, and FF never occurs in valid UTF-8.
const char* const kTokens[] = {
    "[",        "]",          "[[",       "]]",        "{",      "}",        "=",
    ".",        ",",          "\"",       "'",         "\"\"\"", "'''",      "\n",
    "#",        " ",          "\\",       "\\u00e9",   "true",   "-1",       "4294967296",
    "1e300",    "1979-05-27", "07:32:00", "listeners", "rules",  "match",    "not",
    "all",      "any_of",     "tls",      "udp",       "admin",  "password", "\xEF\xBB\xBF",
    "\xC3\xA9", "\xFF",       "\r\n",
};

// Opens many levels at once, now and then far past any limit: the parser
// must never see such a tree.
void nest(std::string& s, std::size_t at, std::mt19937_64& rng) {
  // Nothing here is ever closed; ".a" deepens a dotted key without any bracket.
  const char* opens[] = {"[", "{ a = ", ".a", "{ not = ", "[["};
  const std::string o = opens[rng() % std::size(opens)];
  // One draw in eight gives 20000 levels, the others 50 to 349. With the 8-byte "{ not = " the
  // large case adds 160,000 bytes.
  const std::size_t times = rng() % 8 == 0 ? 20000 : 50 + rng() % 300;
  std::string rep;
  for (std::size_t i = 0; i < times; ++i) rep += o;
  // Requires at <= s.size(), since insert throws past that; at == s.size() appends.
  s.insert(at, rep);
}

const std::vector<std::string> kSeedCorpus(std::begin(kSeeds), std::end(kSeeds));
// These views point into string literals, which live for the whole program; being built from char
// pointers, a token would stop at an embedded NUL.
const std::vector<std::string_view> kTokenList(std::begin(kTokens), std::end(kTokens));

}  // namespace

// Left out under CORVANE_LIBFUZZER, as libFuzzer brings its own main and would clash with this
// one.
int main(int argc, char** argv) {
  const corvane::fuzz::DriverSpec spec{"config_reader_fuzz", kSeedCorpus, kTokenList, 1u << 18, nest};
  return corvane::fuzz::run_driver(spec, argc, argv);
}
#endif
