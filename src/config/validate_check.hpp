#pragma once
// Shared pieces of the validation sections: the problem sink and the word
// helpers. Private to src/config/validate*.cpp.

#include "config/validate.hpp"
#include "config/values.hpp"

#include "core/target_addr.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane::config::detail {

// Nodes at depth 0..9 are examined; deeper ones are refused.
inline constexpr std::size_t kMaxMatchDepth = 9;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

template <std::size_t N>
std::string join_words(const std::array<std::string_view, N>& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

class Checker {
public:
  explicit Checker(ConfigProblems& out) : out_(out) {}

  void push(std::string path, std::string message) {
    out_.push_back(config_error_at(std::move(path), std::move(message)));
  }

  // "invalid duration: {value}" when unparsable.
  void duration(const std::optional<std::string>& value, const std::string& path) {
    if (value && !parse_duration(*value)) push(path, "invalid duration: " + *value);
  }

  // As `duration`, and zero refused with "must be greater than 0, got: {value}".
  void positive_duration(const std::optional<std::string>& value, const std::string& path) {
    if (!value) return;
    auto d = parse_duration(*value);
    if (!d) {
      push(path, "invalid duration: " + *value);
    } else if (d->is_zero()) {
      push(path, "must be greater than 0, got: " + *value);
    }
  }

  // Zero refused; an unparsable value is left to compilation.
  void nonzero_duration(const std::optional<std::string>& value, const std::string& path) {
    if (!value) return;
    if (auto d = parse_duration(*value); d && d->is_zero()) {
      push(path, "must be greater than 0, got: " + *value);
    }
  }

  template <class N>
  void nonzero_count(const std::optional<N>& value, const std::string& path) {
    if (value && *value == 0) push(path, "must be greater than 0");
  }

private:
  ConfigProblems& out_;
};

// Whether a connection to `target_text` would reach a listener bound at
// `bind_text`. Names and port 0 are never judged (false).
bool targets_own_bind(const std::string& bind_text, const std::string& target_text);

// The same for a connection to `address` and `port` (a name's address, say).
bool address_reaches_bind(const std::string& bind_text, const core::IpAddr& address, std::uint16_t port);

// Addresses of host names, as the system resolver gives them.
using HostAddresses = std::unordered_map<std::string, std::vector<core::IpAddr>>;

// Looks the names up one after another on a thread of its own and waits at
// most `budget` for them all: a name unanswered by then (its lookup ends
// unwatched) or one that does not resolve has no entry.
HostAddresses resolve_host_names(std::vector<std::string> names, std::chrono::milliseconds budget);

// The sections, each run only when its part of the file is present.
void validate_listeners(const std::vector<ListenerConfig>& listeners, Checker& c);
void validate_upstreams(const std::vector<UpstreamConfig>& upstreams, Checker& c);
void validate_groups(const std::vector<UpstreamGroupConfig>& groups,
                     const std::unordered_set<std::string>& upstream_ids, Checker& c);
void validate_rules(const std::vector<RuleConfig>& rules, const std::unordered_set<std::string>& group_ids,
                    ConfigProblems& out, Checker& c);
void validate_timeouts(const TimeoutConfig& t, Checker& c);
void validate_process(const ProcessConfig& p, Checker& c);
void validate_admin(const AdminConfig& a, Checker& c);
// Needs both `upstreams` and `upstream_groups`.
void validate_udp_capability(const ConfigFile& f, Checker& c);

}  // namespace corvane::config::detail
