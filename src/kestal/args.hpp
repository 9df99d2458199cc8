#pragma once
// The kestal command line: a lenient parser that keeps unknown options and
// translation-only forms for the strict checks, the URI lists of the -l and
// -r arguments, and the strict value checks.

#include "kestal/error.hpp"
#include "kestal/uri.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::kestal {

struct KestalArgs {
  std::vector<std::string> listen;
  std::vector<std::string> remote;
  std::vector<std::string> udp_listen;
  std::vector<std::string> udp_remote;
  std::vector<std::string> block;
  std::vector<std::string> log;
  std::vector<std::string> rulefile;
  std::vector<std::string> get;  // PATH,FILE pairs, verbatim
  std::vector<std::string> unknown_flags;
  std::vector<std::string> extension_args;  // accepted outside the executable contract
  std::optional<std::string> ssl;           // CERT,KEY, verbatim
  std::optional<std::string> pac;
  std::optional<std::string> test;
  std::optional<std::string> scheduler;
  std::optional<std::string> alive;
  std::optional<std::chrono::seconds> auth_timeout;
  bool debug = false;
  bool daemon = false;
  bool reuse = false;
  bool system_proxy = false;
  std::uint8_t verbose_level = 0;  // saturates at 255
  friend bool operator==(const KestalArgs&, const KestalArgs&) = default;
};

// The program name is not part of `args`. Adds no default listener.
std::expected<KestalArgs, CompatError> parse_kestal_args(const std::vector<std::string>& args);

// Empty, except `listen` = ["http+socks4+socks5://:8080"].
KestalArgs default_kestal_args();

// ("unrecognized option '{flag}'", "unknown-flag") per unknown flag, in order.
std::vector<std::pair<std::string, std::string>> warn_unknown_flags(const KestalArgs& args);

// Each -l text as one URI (never split as a chain); the first error as is.
std::expected<std::vector<KestalUri>, CompatError> parse_listen_args(const KestalArgs& args);
// Each -r text as one chain; the first error as is.
std::expected<std::vector<KestalChain>, CompatError> parse_remote_args(const KestalArgs& args);

// Every -l, -r, -ul and -ur value must parse, -s must be fa, rr, rc or lc
// and -a a signed 64-bit integer; the first failure as InvalidArgs.
std::expected<void, CompatError> validate_arg_values(const KestalArgs& args);

// Signed 64-bit decimal: one optional sign, then at least one digit, no
// white space, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;

}  // namespace corvane::kestal
