#include "kestal/args.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace corvane::kestal {

namespace {

constexpr std::array<std::string_view, 4> kShortSchedulers = {"fa", "rr", "rc", "lc"};
constexpr std::array<std::string_view, 4> kLongSchedulers = {"first_available", "round_robin", "random_choice",
                                                             "least_connection"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::string invalid_choice(std::string_view value) {
  return fmt::format("invalid choice: '{}' (choose from fa, rr, rc, lc)", redact_kestal_input(value));
}

void raise_verbose(KestalArgs& out, unsigned by) {
  out.verbose_level = static_cast<std::uint8_t>(std::min(255u, out.verbose_level + by));
}

// -vd, -dd, -vvvv: letters v and d only after one dash.
bool is_stacked_letters(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != '-') return false;
  return std::all_of(arg.begin() + 1, arg.end(), [](char c) { return c == 'v' || c == 'd'; });
}

class Parser {
public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  std::expected<KestalArgs, CompatError> run() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      if (auto step = one(args_[i_]); !step) return std::unexpected(std::move(step.error()));
    }
    return std::move(out_);
  }

private:
  std::expected<std::string, CompatError> value(const std::string& option, bool negative_ok) {
    if (i_ + 1 >= args_.size()) {
      return std::unexpected(CompatError::missing_argument(option + " requires a value"));
    }
    const std::string& next = args_[i_ + 1];
    if (next.starts_with('-') && !(negative_ok && parse_i64(next))) {
      return std::unexpected(CompatError::missing_argument(option + " requires a value"));
    }
    ++i_;
    return next;
  }

  std::expected<void, CompatError> append(const std::string& option, std::vector<std::string>& to) {
    auto v = value(option, false);
    if (!v) return std::unexpected(std::move(v.error()));
    to.push_back(std::move(*v));
    return {};
  }

  std::expected<void, CompatError> set(const std::string& option, std::optional<std::string>& to,
                                       bool negative_ok = false) {
    auto v = value(option, negative_ok);
    if (!v) return std::unexpected(std::move(v.error()));
    to = std::move(*v);
    return {};
  }

  std::expected<void, CompatError> auth(const std::string& option) {
    auto v = value(option, true);
    if (!v) return std::unexpected(std::move(v.error()));
    const std::string_view trimmed = core::trim(*v);
    if (trimmed.empty()) {
      return std::unexpected(CompatError::invalid_args("--auth requires a non-empty numeric value"));
    }
    auto n = parse_i64(trimmed);
    if (!n) {
      return std::unexpected(CompatError::invalid_args(
          fmt::format("--auth value '{}' is not a valid integer", redact_kestal_input(trimmed))));
    }
    out_.auth_timeout = std::chrono::seconds(std::max<std::int64_t>(*n, 0));
    return {};
  }

  std::expected<void, CompatError> scheduler(const std::string& option) {
    auto v = value(option, false);
    if (!v) return std::unexpected(std::move(v.error()));
    if (one_of(kLongSchedulers, *v)) {
      out_.extension_args.push_back("-s " + *v);
    } else if (!one_of(kShortSchedulers, *v)) {
      return std::unexpected(CompatError::invalid_args(invalid_choice(*v)));
    }
    out_.scheduler = std::move(*v);
    return {};
  }

  std::expected<void, CompatError> one(const std::string& arg) {
    if (arg == "-l") return append(arg, out_.listen);
    if (arg == "-r") return append(arg, out_.remote);
    if (arg == "-ul") return append(arg, out_.udp_listen);
    if (arg == "-ur") return append(arg, out_.udp_remote);
    if (arg == "--listen" || arg == "--remote" || arg == "--udp-listen" || arg == "--udp-remote") {
      out_.extension_args.push_back(arg);
      auto& list = arg == "--listen"       ? out_.listen
                   : arg == "--remote"     ? out_.remote
                   : arg == "--udp-listen" ? out_.udp_listen
                                           : out_.udp_remote;
      return append(arg, list);
    }
    if (arg == "-b") return append(arg, out_.block);
    if (arg == "-log" || arg == "--log") {
      out_.extension_args.push_back(arg);
      return append(arg, out_.log);
    }
    if (arg == "-rulefile" || arg == "--rulefile") {
      out_.extension_args.push_back(arg);
      return append(arg, out_.rulefile);
    }
    if (arg == "--get") return append(arg, out_.get);
    if (arg == "--ssl") return set(arg, out_.ssl);
    if (arg == "--pac") return set(arg, out_.pac);
    if (arg == "--test") return set(arg, out_.test);
    if (arg == "-s") return scheduler(arg);
    if (arg == "-a") return set(arg, out_.alive, true);
    if (arg == "--auth") return auth(arg);
    if (arg == "--sys") {
      out_.system_proxy = true;
    } else if (arg == "--reuse") {
      out_.reuse = true;
    } else if (arg == "--daemon") {
      out_.daemon = true;
    } else if (arg == "-d") {
      out_.debug = true;
    } else if (arg == "-v" || arg == "-vv" || arg == "-vvv") {
      raise_verbose(out_, static_cast<unsigned>(arg.size() - 1));
    } else if (arg == "-h" || arg == "--help" || arg == "--version") {
      // Accepted; they change nothing here.
    } else if (is_stacked_letters(arg)) {
      for (char c : std::string_view(arg).substr(1)) {
        if (c == 'v') raise_verbose(out_, 1);
        if (c == 'd') out_.debug = true;
      }
    } else if (arg.starts_with('-')) {
      out_.unknown_flags.push_back(arg);
    } else {
      (out_.listen.empty() ? out_.listen : out_.remote).push_back(arg);
      out_.extension_args.push_back(arg);
    }
    return {};
  }

  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
  KestalArgs out_;
};

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative end: its range is one larger.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    return -value;
  }
  return value;
}

std::expected<KestalArgs, CompatError> parse_kestal_args(const std::vector<std::string>& args) {
  return Parser(args).run();
}

KestalArgs default_kestal_args() {
  KestalArgs args;
  args.listen.emplace_back("http+socks4+socks5://:8080");
  return args;
}

std::vector<std::pair<std::string, std::string>> warn_unknown_flags(const KestalArgs& args) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(args.unknown_flags.size());
  for (const auto& flag : args.unknown_flags) {
    out.emplace_back(fmt::format("unrecognized option '{}'", redact_kestal_input(flag)), "unknown-flag");
  }
  return out;
}

std::expected<std::vector<KestalUri>, CompatError> parse_listen_args(const KestalArgs& args) {
  std::vector<KestalUri> out;
  out.reserve(args.listen.size());
  for (const auto& text : args.listen) {
    auto uri = parse_kestal_uri(text);
    if (!uri) return std::unexpected(std::move(uri.error()));
    out.push_back(std::move(*uri));
  }
  return out;
}

std::expected<std::vector<KestalChain>, CompatError> parse_remote_args(const KestalArgs& args) {
  std::vector<KestalChain> out;
  out.reserve(args.remote.size());
  for (const auto& text : args.remote) {
    auto chain = split_kestal_chain(text);
    if (!chain) return std::unexpected(std::move(chain.error()));
    out.push_back(std::move(*chain));
  }
  return out;
}

std::expected<void, CompatError> validate_arg_values(const KestalArgs& args) {
  auto refuse = [](std::string text) { return std::unexpected(CompatError::invalid_args(std::move(text))); };
  if (auto l = parse_listen_args(args); !l) {
    return refuse(fmt::format("invalid -l URI: {}", format_compat_error(l.error())));
  }
  if (auto r = parse_remote_args(args); !r) {
    return refuse(fmt::format("invalid -r URI: {}", format_compat_error(r.error())));
  }
  if (args.scheduler && !one_of(kShortSchedulers, *args.scheduler)) {
    return refuse(invalid_choice(*args.scheduler));
  }
  if (args.alive && !parse_i64(*args.alive)) {
    return refuse(fmt::format("-a value '{}' is not a valid integer", redact_kestal_input(*args.alive)));
  }
  for (const auto& [name, list] :
       {std::pair{"udp-listen", &args.udp_listen}, std::pair{"udp-remote", &args.udp_remote}}) {
    for (const auto& text : *list) {
      if (auto uri = parse_kestal_uri(text); !uri) {
        return refuse(fmt::format("invalid {} URI: {}", name, format_compat_error(uri.error())));
      }
    }
  }
  return {};
}

}  // namespace corvane::kestal
