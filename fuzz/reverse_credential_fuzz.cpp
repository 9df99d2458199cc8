// Fuzz target of the reverse tunnel's credential line: any bytes from a
// control connection end in one line or a clean error; the reader never
// takes a byte past the line's LF (those are the relay's), never more than
// the line's limit, and hands out valid UTF-8; only the configured
// credentials match, and the line's redacted form never shows a password.
//
// Byte 0: bits 0-2 the size of the pieces the bytes arrive in. The rest is
// what the client sends.

#include "core/text.hpp"
#include "driver.hpp"
#include "protocol/reverse/wire.hpp"

#include <memory>

namespace {

using namespace corvane;
using namespace corvane::protocol::reverse;

constexpr std::size_t kPieces[] = {1, 2, 3, 10, 100, 4095, 4097, 1u << 20};
constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "s3cret:pw";

bool valid_utf8(std::string_view s) { return core::utf8_lossy(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = kPieces[data[0] & 7];
  const std::string_view client = input.substr(1);
  static boost::asio::io_context io;

  std::string written;
  fuzz::MemoryStream stream(io.get_executor(), client, piece, written);
  auto line = fuzz::run(io, read_credential_line(stream), input);
  fuzz::check(written.empty(), "the reader wrote to the client", input);
  const auto lf = client.find('\n');
  const std::size_t line_end = std::min(lf == std::string_view::npos ? client.size() : lf, kMaxCredentialLine);
  if (!line) {
    fuzz::check(client.empty() && line.error().kind == ReverseErrorKind::ConnectionClosed,
                "an error other than the end of an empty stream", input);
    fuzz::check(!fmt_reverse_error(line.error()).empty(), "an empty error text", input);
    return 0;
  }
  // Read up to and with the LF, or up to the limit, or to the end.
  const std::size_t expected_consumed = lf != std::string_view::npos && lf < kMaxCredentialLine ? lf + 1 : line_end;
  fuzz::check(stream.consumed() == expected_consumed, "the reader took bytes past the line", input);
  fuzz::check(line->find('\n') == std::string::npos, "a line with its LF", input);
  fuzz::check(valid_utf8(*line), "a line that is not UTF-8", input);
  const std::string_view raw = client.substr(0, line_end);
  if (valid_utf8(raw)) fuzz::check(*line == raw, "a valid line was changed", input);

  const bool matches = credential_line_matches(*line, kUser, kPassword);
  fuzz::check(matches == (*line == "alice:s3cret:pw"), "the credentials match another line", input);

  const std::string redacted = redact_credentials(*line);
  const auto colon = line->find(':');
  if (colon != std::string::npos) {
    fuzz::check(redacted == line->substr(0, colon) + ":****", "the redacted line is not user:****", input);
    const Credentials c = split_credentials(*line);
    fuzz::check(join_credentials(c.user, c.password) == *line, "split and join disagree", input);
  } else {
    fuzz::check(redacted == (line->empty() ? "" : "****"), "a password-only line was shown", input);
  }
  return 0;
}

#ifndef CORVANE_LIBFUZZER
namespace {

const std::string kSeeds[] = {
    std::string("\x00", 1) + "alice:s3cret:pw\n",
    std::string("\x03", 1) + "alice:s3cret:pw\nrelayed bytes",
    std::string("\x01", 1) + "alice:wrong\n",
    std::string("\x02", 1) + "alice",
    std::string("\x04", 1) + "\xc3\xa9t\xc3\xa9:\xff\xfe\n",
    std::string("\x05", 1) + std::string(5000, 'u') + "\n",
    std::string("\x06", 1) + ":\n",
    std::string("\x07", 1),
};

const std::string_view kTokens[] = {
    "\n", ":", "alice", "s3cret:pw", "\r\n", "\xc3\xa9", "\xe2\x82", "\xff", std::string_view("\x00", 1),
};

}  // namespace

int main(int argc, char** argv) {
  return corvane::fuzz::run_driver({"reverse_credential_fuzz", kSeeds, kTokens, 9000}, argc, argv);
}
#endif
