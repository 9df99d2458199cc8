#pragma once
// The plain driver shared by the wire decoders' fuzz targets. Each target
// defines LLVMFuzzerTestOneInput (for libFuzzer, where the compiler offers
// it) and calls run_driver() from main() with its seeds and tokens: the
// driver mutates the seeds with a fixed-seed generator for a bounded number
// of iterations (or seconds), so that a sanitizer build can run it in CI.
//
//   NAME [--iterations N] [--seconds S] [--seed X] [FILE...]
//
// A check that fails prints the input in hex and aborts.

#include "core/stream.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corvane::fuzz {

inline const char* g_name = "fuzz";

[[noreturn]] inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %s\ninput (%zu bytes):", g_name, what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view input) {
  if (!ok) fail(what, input);
}

// An in-memory client: reads hand out the input in pieces of at most
// `piece` bytes (so that every reader meets short reads), then the end of
// the stream; writes go to `sink` (which outlives the stream), up to a bound.
class MemoryStream final : public core::ProxyStream {
public:
  MemoryStream(boost::asio::any_io_executor ex, std::string_view input, std::size_t piece, std::string& sink)
      : ex_(std::move(ex)), input_(input), piece_(std::max<std::size_t>(piece, 1)), written_(sink) {}

  core::awaitable<core::IoResult<std::size_t>> read_some(core::ByteSpan buf) override {
    const std::size_t n = std::min({buf.size(), piece_, input_.size() - at_});
    std::copy_n(reinterpret_cast<const std::byte*>(input_.data() + at_), n, buf.data());
    at_ += n;
    co_return n;
  }
  core::awaitable<core::IoResult<std::size_t>> write_some(core::ConstByteSpan buf) override {
    if (written_.size() < (1u << 20)) written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  core::awaitable<core::IoResult<void>> flush() override { co_return core::IoResult<void>{}; }
  core::awaitable<core::IoResult<void>> shutdown() override { co_return core::IoResult<void>{}; }
  boost::asio::any_io_executor get_executor() override { return ex_; }

  std::size_t consumed() const noexcept { return at_; }

private:
  boost::asio::any_io_executor ex_;
  std::string_view input_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::string& written_;
};

// Runs one handshake to its end on a context of its own thread. The
// streams above never suspend, so the run ends when the coroutine does.
template <class T>
T run(boost::asio::io_context& io, core::awaitable<T> work, std::string_view input) {
  io.restart();
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    thrown = e;
    if (!e) out = std::move(v);
  });
  io.run();
  if (thrown) fail("the handshake threw", input);
  if (!out) fail("the handshake did not finish", input);
  return std::move(*out);
}

// A seed written as byte values.
inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A mutation of a target's own, given the input and a position in it.
using ExtraMutation = void (*)(std::string& s, std::size_t at, std::mt19937_64& rng);

inline std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& corpus,
                          std::span<const std::string_view> tokens, std::size_t max_size,
                          ExtraMutation extra = nullptr) {
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  const std::size_t steps = 1 + pick(4);
  for (std::size_t k = 0; k < steps; ++k) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(extra ? 10 : 9)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:  // flip one bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 2:  // drop a range
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
        break;
      case 3:  // insert a token
        if (!tokens.empty()) s.insert(at, tokens[pick(tokens.size())]);
        break;
      case 4: {  // repeat a short range, sometimes very often
        if (s.empty()) break;
        const std::size_t b = pick(s.size());
        const std::string chunk = s.substr(b, 1 + pick(8));
        const std::size_t times = pick(8) == 0 ? 100 + pick(2000) : 1 + pick(4);
        std::string rep;
        for (std::size_t i = 0; i < times && rep.size() < max_size; ++i) rep += chunk;
        s.insert(b, rep);
        break;
      }
      case 5: {  // splice in part of another seed
        const std::string& o = corpus[pick(corpus.size())];
        s.insert(at, o.substr(pick(o.size() + 1), 1 + pick(64)));
        break;
      }
      case 6:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 7:  // insert a random byte
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 8:  // a boundary value
        if (!s.empty()) {
          constexpr unsigned char kEdges[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, ' ', '\r', '\n', ':'};
          s[pick(s.size())] = static_cast<char>(kEdges[pick(std::size(kEdges))]);
        }
        break;
      default: extra(s, at, rng); break;
    }
    if (s.size() > max_size) s.resize(max_size);
  }
  return s;
}

struct DriverSpec {
  const char* name;
  std::span<const std::string> seeds;
  std::span<const std::string_view> tokens;
  std::size_t max_size = 1u << 16;
  ExtraMutation extra = nullptr;
};

inline int run_driver(const DriverSpec& spec, int argc, char** argv) {
  g_name = spec.name;
  // Millions of refused inputs would each log; CORVANE_LOG asks for them.
  if (!std::getenv("CORVANE_LOG")) corvane::log::set_filter("off");
  std::uint64_t iterations = 2000;
  double seconds = 0;
  std::uint64_t seed = 1;
  std::vector<std::string> corpus(spec.seeds.begin(), spec.seeds.end());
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
  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& s : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::uint64_t n = 0;
  std::string current = corpus[0];
  for (; seconds > 0 || n < iterations; ++n) {
    if (seconds > 0 && (n & 0xff) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) {
      break;
    }
    if (rng() % 4 == 0) current = corpus[rng() % corpus.size()];
    current = mutate(std::move(current), rng, corpus, spec.tokens, spec.max_size, spec.extra);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
  }
  std::printf("%s: %llu inputs, seed %llu, no crash\n", spec.name, static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(seed));
  return 0;
}

}  // namespace corvane::fuzz
