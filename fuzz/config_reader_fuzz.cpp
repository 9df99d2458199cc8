// Fuzz target of the configuration reader: any text, through every entry
// point, must end in a record or one clean error, never in a crash.
//
// LLVMFuzzerTestOneInput serves libFuzzer where the compiler offers it. The
// main() below is a self-contained driver for the toolchain at hand: it
// mutates a seed corpus with a fixed-seed generator for a bounded number of
// iterations (or seconds), so that a sanitizer build can run it in CI.
//
//   config_reader_fuzz [--iterations N] [--seconds S] [--seed X] [FILE...]

#include "config/entry.hpp"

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

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "config_reader_fuzz: %s\ninput (%zu bytes):\n%.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void check_failure(const ReadFailure& f, std::string_view input) {
  check(!f.error.message.empty(), "empty error message", input);
  check(!f.text.empty() && f.text.back() == '\n', "rendered error does not end with a line feed", input);
  check(f.text.find(f.error.message) != std::string::npos, "rendered error lacks its message", input);
  if (f.error.span) {
    check(f.error.span->begin <= f.error.span->end, "span ends before it begins", input);
    check(f.error.span->begin <= input.size() + 1, "span starts past the text", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using Reader = std::expected<corvane::config::ConfigFile, ReadFailure> (*)(std::string_view);
  const Reader readers[] = {corvane::config::read_config_for_loader, corvane::config::read_config_for_embedding,
                            corvane::config::read_config_for_route_explain};
  for (Reader read : readers) {
    auto r = read(text);
    if (r) {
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

const char* const kSeeds[] = {
    "version = 1\n[process]\nlog_format = \"json\"\nlog_level = \"info\"\nshutdown_grace = \"30s\"\n"
    "[timeouts]\nhandshake = \"5s\"\nconnect = \"10s\"\n[routing]\ndefault = \"direct\"\nrules_file = \"r.txt\"\n",
    "[[listeners]]\nname = \"main\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\", \"http\"]\n"
    "reuse_port = true\nconnection_limit = 100\nudp_enabled = true\n[listeners.auth]\ntype = \"password\"\n"
    "username = \"u\"\npassword = \"p\"\n[listeners.udp]\nmode = \"socks5_udp_associate\"\nmax_associations = 10\n"
    "[listeners.tls]\ncert = \"c.pem\"\nkey = \"k.pem\"\nalpn = [\"h2\"]\n[listeners.unix]\npath = \"/s\"\nmode = 0o660\n",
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

const char* const kTokens[] = {
    "[", "]", "[[", "]]", "{", "}", "=", ".", ",", "\"", "'", "\"\"\"", "'''", "\n", "#", " ", "\\", "\\u00e9",
    "true", "-1", "4294967296", "1e300", "1979-05-27", "07:32:00", "listeners", "rules", "match", "not",
    "all", "any_of", "tls", "udp", "admin", "password", "\xEF\xBB\xBF", "\xC3\xA9", "\xFF", "\r\n",
};

std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  const std::size_t steps = 1 + pick(4);
  for (std::size_t k = 0; k < steps; ++k) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(8)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:  // drop a range
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
        break;
      case 2:  // insert a token
        s.insert(at, kTokens[pick(std::size(kTokens))]);
        break;
      case 3: {  // repeat a short range, sometimes very often
        if (s.empty()) break;
        const std::size_t b = pick(s.size());
        const std::string chunk = s.substr(b, 1 + pick(8));
        const std::size_t times = pick(4) == 0 ? 200 + pick(2000) : 1 + pick(4);
        std::string rep;
        for (std::size_t i = 0; i < times && rep.size() < (1u << 16); ++i) rep += chunk;
        s.insert(b, rep);
        break;
      }
      case 4: {  // splice in part of another seed
        const std::string& o = corpus[pick(corpus.size())];
        s.insert(at, o.substr(pick(o.size() + 1), 1 + pick(64)));
        break;
      }
      case 5:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 6:  // insert a random byte
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      default: {  // open many levels at once
        const char* opens[] = {"[", "{ a = ", ".a", "{ not = ", "[["};
        const std::string o = opens[pick(std::size(opens))];
        std::string rep;
        // Now and then far past any limit: the parser must never see such a tree.
        const std::size_t times = pick(8) == 0 ? 20000 : 50 + pick(300);
        for (std::size_t i = 0; i < times; ++i) rep += o;
        s.insert(at, rep);
        break;
      }
    }
    if (s.size() > (1u << 18)) s.resize(1u << 18);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t iterations = 2000;
  double seconds = 0;
  std::uint64_t seed = 1;
  std::vector<std::string> corpus(std::begin(kSeeds), std::end(kSeeds));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      corpus.push_back(read_file(argv[i]));
    }
  }
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  for (const auto& s : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::string current = corpus[0];
  for (; seconds > 0 || n < iterations; ++n) {
    if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) {
      break;
    }
    if (rng() % 4 == 0) current = corpus[rng() % corpus.size()];
    current = mutate(std::move(current), rng, corpus);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
  }
  std::printf("config_reader_fuzz: %llu inputs, seed %llu, no crash\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(seed));
  return 0;
}
#endif
