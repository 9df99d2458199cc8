#pragma once
// Structured logging: every event has a level, a target named after the
// component ("corvane_core::relay"), a message and named fields. Output is
// one plain-text line per event on standard error:
//
//   2026-12-19T04:33:45.123456Z  INFO conn{id=7 peer=127.0.0.1:5000}: corvane_core::relay: message
//   key=value
//
// filtered per target by CORVANE_LOG (e.g. "info,corvane_core::relay=debug"),
// with the level coloured when standard error is a terminal and NO_COLOR is
// not set to a non-empty value.
//
//   CORVANE_EVENT(corvane::log::Level::Debug, "corvane_core::relay", "relay direction failed",
//                 corvane::log::field("error", err), corvane::log::field("direction", "upstream"));
//   CORVANE_EVENT_IN(conn_ctx, corvane::log::Level::Info, "corvane_server::execute", "connected");
//
// Fields are only formatted when the event passes the filter.
//
// Filter syntax: comma-separated directives, each one of
//   level            the level for targets no other directive matches
//   target=level     the level for `target` and every target below it
//                    ("a=debug" covers "a" and "a::b", not "ab"); the
//                    directive with the longest matching target wins
//   target           the same as target=trace
// Levels are trace, debug, info, warn, error and off, in any letter case.
// Without a bare level, targets that no directive matches are off.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::log {

// Events pass a threshold when they are at least as severe. Off is only a
// threshold: an event at Off never passes.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Names of the facility, for messages that point users at it.
inline constexpr std::string_view kFilterVariable = "CORVANE_LOG";
inline constexpr std::string_view kFormatterName = "corvane::log";

// "trace" ... "error", "off"; letter case is ignored.
std::optional<Level> parse_level(std::string_view word) noexcept;

struct Field {
  std::string_view key;
  std::string value;
};

template <class T>
Field field(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value)};
}

enum class FilterErrorKind : std::uint8_t { UnknownLevel, EmptyTarget, InvalidTarget, SpanFilter };

struct FilterError {
  FilterErrorKind kind;
  std::string directive;  // the directive as written, without surrounding blanks
  std::string offending;  // the part that is wrong
  std::string message() const;
};

// An immutable per-target filter.
class Filter {
public:
  struct Lenient;

  Filter() = default;  // everything off

  // Every directive must parse; the first bad one is returned.
  static std::expected<Filter, FilterError> parse(std::string_view text);
  // Bad directives are skipped and returned next to the filter of the others.
  static Lenient parse_lenient(std::string_view text);

  Level threshold(std::string_view target) const noexcept;
  bool enabled(std::string_view target, Level level) const noexcept {
    return level != Level::Off && level >= threshold(target);
  }

private:
  struct Directive {
    std::string target;
    Level level;
  };
  static std::expected<void, FilterError> add(Filter& f, std::string_view directive);
  void finish();

  Level default_ = Level::Off;
  std::vector<Directive> directives_;  // longest target first
};

struct Filter::Lenient {
  Filter filter;
  std::vector<FilterError> skipped;
};

// The fields of an enclosing span, written before the target of every event
// logged with it: "conn{id=7 peer=127.0.0.1:5000}:". Formatted once, so
// building one per connection and logging many events with it is cheap.
class Context {
public:
  Context() = default;
  Context(std::string_view name, std::initializer_list<Field> fields);
  std::string_view text() const noexcept { return text_; }

private:
  std::string text_;
};

// Colour codes only on a terminal, and not when `no_color` (NO_COLOR's
// value, nullptr when unset) is non-empty valid UTF-8.
bool choose_colour(const char* no_color, bool terminal) noexcept;

// Whether an event of `level` for `target` passes the current filter. Lock-
// and allocation-free once a filter is installed; the first call before any
// installation reads CORVANE_LOG (default "info") and NO_COLOR once. A
// CORVANE_LOG that does not parse, or holds a word alone that is neither a
// level nor a "corvane..." target ("verbose"), is then reported in one line
// and "info" applies.
bool enabled(std::string_view target, Level level) noexcept;

// Write one event unconditionally; callers check enabled() first (the macros
// below do).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(const Context& context, Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// The same with a context that may be absent.
void emit(const Context* context, Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Installs the process filter, once: CORVANE_LOG when it is set, non-empty,
// valid UTF-8 and valid as a whole (no misspelt level word alone);
// otherwise, without a word about the variable, `default_filter`, whose bad
// directives are skipped with one "ignoring `...`: reason" line each. Colour
// follows NO_COLOR. Returns false and changes nothing when a filter was
// installed already (by this or by set_filter); the implicit default taken by
// an early enabled() does not count.
bool init_from_env(std::string_view default_filter = "info");

// Replaces the filter (same syntax). Returns false and keeps the old filter
// when the text does not parse as a whole. Counts as an installation.
bool set_filter(std::string_view spec);

// Test hook: every output line (without its line feed) goes to `sink` instead
// of standard error. Calls are serialised; the sink must not log. nullptr
// restores standard error.
void set_sink(std::function<void(std::string_view line)> sink);

namespace detail {

// One per event site: the threshold for the site's target under the filter
// of generation `state >> 8`. Targets at a site are compile-time constants,
// so the cached threshold holds until the filter changes.
struct Site {
  std::atomic<std::uint64_t> state{0};
};

// Generation of the current filter; 0 until one is installed.
extern std::atomic<std::uint64_t> generation;

bool site_refresh(Site& site, std::string_view target, Level level) noexcept;

inline bool site_enabled(Site& site, std::string_view target, Level level) noexcept {
  const std::uint64_t g = generation.load(std::memory_order_acquire);
  const std::uint64_t s = site.state.load(std::memory_order_relaxed);
  if (g != 0 && (s >> 8) == g) {
    return level != Level::Off && static_cast<std::uint64_t>(level) >= (s & 0xff);
  }
  return site_refresh(site, target, level);
}

}  // namespace detail
}  // namespace corvane::log

// The target must be a constant expression (a literal or a constexpr
// string_view): each site caches its target's threshold. With a target known
// only at run time, call enabled() and emit() directly.
#define CORVANE_EVENT(level, target, message, ...)                                                        \
  do {                                                                                                    \
    static constexpr ::std::string_view corvane_log_target_{target};                                      \
    static ::corvane::log::detail::Site corvane_log_site_;                                                \
    const ::corvane::log::Level corvane_log_level_ = (level);                                             \
    if (::corvane::log::detail::site_enabled(corvane_log_site_, corvane_log_target_, corvane_log_level_)) \
      ::corvane::log::emit(corvane_log_level_, corvane_log_target_, (message), {__VA_ARGS__});            \
  } while (0)

#define CORVANE_EVENT_IN(context, level, target, message, ...)                                            \
  do {                                                                                                    \
    static constexpr ::std::string_view corvane_log_target_{target};                                      \
    static ::corvane::log::detail::Site corvane_log_site_;                                                \
    const ::corvane::log::Level corvane_log_level_ = (level);                                             \
    if (::corvane::log::detail::site_enabled(corvane_log_site_, corvane_log_target_, corvane_log_level_)) \
      ::corvane::log::emit((context), corvane_log_level_, corvane_log_target_, (message), {__VA_ARGS__}); \
  } while (0)
