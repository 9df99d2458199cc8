/*
 * Parses log filters, decides which levels pass for a target, and writes each event as one line to
 * stderr or to an installed sink. The active filter is a node behind an atomic pointer that
 * readers load without a lock; the first reader to find none installs one from the environment
 * under a mutex. Each installation takes a new generation number, which call sites store next to
 * their threshold. The emit overloads build the line in write_event and pass it to output without
 * consulting the filter, so the level check has to come before them.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

namespace corvane::log {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into `s`, so it lives no longer than the input. An all-blank string gives an
// empty view; past that test the second search can't fail.
std::string_view trim(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool is_target_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Path segments joined by "::", none empty: the shape prefix matching relies on.
bool valid_target(std::string_view t) noexcept {
  // With no "::" left, `sep` is npos and `seg` is the whole rest. "a::" fails because the rest
  // after the separator is empty, and "a:b" fails because a single colon is not a target
  // character.
  while (true) {
    const auto sep = t.find("::");
    const auto seg = t.substr(0, sep);
    if (seg.empty() || !std::all_of(seg.begin(), seg.end(), is_target_char)) return false;
    if (sep == std::string_view::npos) return true;
    t.remove_prefix(sep + 2);
  }
}

// A prefix counts only at a segment boundary: "corvane" covers "corvane" and "corvane::log" but
// not "corvanex".
bool covers(std::string_view directive_target, std::string_view target) noexcept {
  return target.starts_with(directive_target) &&
         (target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::"));
}

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs this length. Bytes C0 80 decode to 0, below 0x80, so this
    // overlong form is refused, as are surrogates and values above 0x10FFFF.
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Bytes from 0x80 up don't count as control characters, so multi-byte UTF-8 text passes through
// unescaped.
bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

void append_escaped_char(fmt::memory_buffer& out, char c) {
  switch (c) {
    case '\n': out.append(std::string_view("\\n")); break;
    case '\r': out.append(std::string_view("\\r")); break;
    case '\t': out.append(std::string_view("\\t")); break;
    default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
  }
}

// Messages are fixed texts, but one built from peer data must still not be
// able to break the line.
void append_message(fmt::memory_buffer& out, std::string_view msg) {
  for (char c : msg) {
    if (is_control(static_cast<unsigned char>(c))) {
      append_escaped_char(out, c);
    } else {
      out.push_back(c);
    }
  }
}

// Values that could be read as more than one value, or forge a line, are
// quoted with escapes.
void append_value(fmt::memory_buffer& out, std::string_view v) {
  // An empty value is quoted too, giving `key=""`. A backslash alone doesn't cause quoting: `a\b`
  // stays as it is, while `a b\c` becomes `"a b\\c"`.
  const bool quote = v.empty() || std::any_of(v.begin(), v.end(), [](char c) {
                       return c == ' ' || c == '"' || c == '=' || is_control(static_cast<unsigned char>(c));
                     });
  if (!quote) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (is_control(static_cast<unsigned char>(c))) {
      append_escaped_char(out, c);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// `leading_space` concerns the first field only; later ones are always set apart by a space.
// Context passes false to get `{a=1 b=2}`. Keys are written as given, without escaping.
void append_fields(fmt::memory_buffer& out, std::initializer_list<Field> fields, bool leading_space) {
  for (const auto& f : fields) {
    if (leading_space) out.push_back(' ');
    leading_space = true;
    out.append(f.key);
    out.push_back('=');
    append_value(out, f.value);
  }
}

// ---- process state --------------------------------------------------------

struct Installed {
  Filter filter;
  // Kept in the node with its filter, so a reader holding one node gets a matching pair even while
  // another filter is being published.
  std::uint64_t generation;
  const Installed* previous;  // filters are never freed: readers hold no lock
};

// Null until the first installation and never null again.
std::atomic<const Installed*> g_current{nullptr};
std::atomic<bool> g_colour{false};
std::mutex g_install_mutex;           // serialises installation only, never taken to log
// Set by init_from_env and set_filter but not by the lazy installation in current(), so an event
// logged early doesn't stop a later init_from_env from taking effect.
bool g_explicit = false;              // guarded by g_install_mutex
std::uint64_t g_next_generation = 0;  // guarded by g_install_mutex

// Lets output skip the mutex while no sink is set. It is only a hint: g_sink itself is tested
// again under the lock.
std::atomic<bool> g_has_sink{false};
std::mutex g_sink_mutex;
std::function<void(std::string_view)>* g_sink = nullptr;  // guarded by g_sink_mutex

void write_stderr(std::string_view line) noexcept {
  // One write per line: concurrent lines never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted write has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing stderr
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// `line` ends in a line feed, which the sink does not get.
void output(std::string_view line) noexcept {
  if (g_has_sink.load(std::memory_order_acquire)) {
    // The sink runs with this mutex held: calls to it are serialised, and it must neither log nor
    // call set_sink itself. If the sink was removed after the flag was read, the pointer is null
    // here and the line goes to stderr.
    std::lock_guard lock(g_sink_mutex);
    if (g_sink != nullptr) {
      try {
        (*g_sink)(line.substr(0, line.size() - 1));
      } catch (...) {
        // A failing test sink must not take the logging thread with it.
      }
      return;
    }
  }
  write_stderr(line);
}

bool colour_from_env() noexcept { return choose_colour(std::getenv("NO_COLOR"), ::isatty(STDERR_FILENO) == 1); }

// A word alone that is neither a level nor one of this engine's targets is
// a misspelt level ("verbose"): read as a target it would switch every
// other target off.
std::optional<FilterError> misread_bare_word(std::string_view text) {
  while (true) {
    const auto comma = text.find(',');
    const auto d = trim(text.substr(0, comma));
    // Applied to text that Filter::parse has already accepted. "info,verbose" is reported for its
    // second word, while "verbose=debug" and "corvane::log" pass.
    if (!d.empty() && d.find('=') == std::string_view::npos && !parse_level(d) && !d.starts_with("corvane")) {
      return FilterError{FilterErrorKind::UnknownLevel, std::string(d), std::string(d)};
    }
    if (comma == std::string_view::npos) return std::nullopt;
    text.remove_prefix(comma + 1);
  }
}

// The variable's own text, unable to break the line it is shown in.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += is_control(static_cast<unsigned char>(c)) ? '?' : c;
  return out;
}

std::optional<std::string_view> env_filter_text() noexcept {
  const char* v = std::getenv(kFilterVariable.data());
  if (v == nullptr) return std::nullopt;
  const std::string_view text(v);
  // A blank variable or one that isn't valid UTF-8 counts as unset, so the default filter is used
  // with no report.
  if (trim(text).empty() || !valid_utf8(text)) return std::nullopt;
  return text;
}

// Caller holds g_install_mutex.
void publish(Filter filter) {
  // The node is complete before it becomes visible. Numbering starts at 1, which leaves 0 to mean
  // that nothing has been installed.
  auto* node = new Installed{std::move(filter), ++g_next_generation, g_current.load(std::memory_order_relaxed)};
  g_current.store(node, std::memory_order_release);
  // Announced after the pointer, so a thread that sees this number through an acquire load also
  // finds this node, or a later one, in g_current.
  detail::generation.store(node->generation, std::memory_order_release);
}

// Caller holds g_install_mutex. With `report_variable`, a variable that is
// set but not used says so in one line.
void install_from_env(std::string_view default_filter, bool report_variable) {
  g_colour.store(colour_from_env(), std::memory_order_relaxed);
  if (auto text = env_filter_text()) {
    auto f = Filter::parse(*text);
    // Even text that parses may be turned down for a misspelt level. Either way the whole variable
    // is dropped, not just the bad directive.
    std::optional<FilterError> bad = f ? misread_bare_word(*text) : std::optional<FilterError>(f.error());
    if (!bad) {
      publish(std::move(*f));
      return;
    }
    if (report_variable) {
      // Goes straight to output: the caller holds g_install_mutex, which current() would try to
      // take again if no filter is installed yet.
      output(fmt::format("ignoring {} directive `{}`: {}; using the default filter `{}`\n", kFilterVariable,
                         printable(bad->directive), printable(bad->message()), default_filter));
    }
  }
  // Bad directives in the default are reported and skipped, so a filter is installed in any case.
  // current() relies on this when it dereferences the pointer afterwards.
  auto lenient = Filter::parse_lenient(default_filter);
  for (const auto& e : lenient.skipped) {
    output(fmt::format("ignoring `{}`: {}\n", e.directive, e.message()));
  }
  publish(std::move(lenient.filter));
}

// The reference stays valid for the life of the process, since nodes are never freed.
const Installed& current() noexcept {
  if (const auto* c = g_current.load(std::memory_order_acquire)) return *c;
  std::lock_guard lock(g_install_mutex);
  // Tested again because another thread may have installed a filter while this one waited for the
  // mutex. Holding the mutex also makes the relaxed loads sufficient.
  if (g_current.load(std::memory_order_relaxed) == nullptr) install_from_env("info", true);
  return *g_current.load(std::memory_order_relaxed);
}

// Labels are padded to five characters so that the text after them lines up.
std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

void write_event(const Context* context, Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  fmt::memory_buffer out;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut, not rounded, to microseconds:
  // 123456789 is written as 123456.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
  if (g_colour.load(std::memory_order_relaxed)) {
    out.append(level_colour(level));
    out.append(level_label(level));
    out.append(std::string_view("\x1b[0m"));
  } else {
    out.append(level_label(level));
  }
  out.push_back(' ');
  if (context != nullptr && !context->text().empty()) {
    out.append(context->text());
    out.push_back(' ');
  }
  // After the level, a context `conn{id=7}:`, target `net`, message `up` and field a=1 give
  // `conn{id=7}: net: up a=1`.
  out.append(target);
  out.push_back(':');
  if (!message.empty()) {
    out.push_back(' ');
    append_message(out, message);
  }
  append_fields(out, fields, true);
  out.push_back('\n');
  output(std::string_view(out.data(), out.size()));
}

}  // namespace

// ---- filter ----------------------------------------------------------------

std::optional<Level> parse_level(std::string_view word) noexcept {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  for (const auto& [name, level] : kWords) {
    // Only `word` is folded, as the table is lower case already, and only for ASCII letters.
    // "WARN" matches; "warning" doesn't, because the lengths must agree.
    if (word.size() == name.size() && std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

bool choose_colour(const char* no_color, bool terminal) noexcept {
  if (!terminal) return false;
  if (no_color == nullptr || *no_color == '\0') return true;
  // A non-empty NO_COLOR turns colour off only if it is valid UTF-8; otherwise it is treated as
  // unset, as env_filter_text does with the filter variable.
  return !valid_utf8(no_color);
}

std::string FilterError::message() const {
  switch (kind) {
    case FilterErrorKind::UnknownLevel: return fmt::format("unknown level '{}'", offending);
    case FilterErrorKind::EmptyTarget: return "missing target before '='";
    case FilterErrorKind::InvalidTarget: return fmt::format("invalid target '{}'", offending);
    case FilterErrorKind::SpanFilter: return "span and field filters are not supported";
  }
  return "invalid directive";
}

// Takes one trimmed, non-empty directive: "debug" sets the default level, "corvane::log" enables
// that target from Trace up, and "corvane::log=warn" sets its level. Every failure returns before
// `f` is changed, which lets parse_lenient carry on with the same filter.
std::expected<void, FilterError> Filter::add(Filter& f, std::string_view directive) {
  const auto fail = [&](FilterErrorKind kind, std::string_view offending) {
    return std::unexpected(FilterError{kind, std::string(directive), std::string(offending)});
  };
  // Checked first: a span filter's own '=' would otherwise split it oddly.
  if (directive.find_first_of("[]{}") != std::string_view::npos) {
    return fail(FilterErrorKind::SpanFilter, directive);
  }
  // Splits at the first '=', so "a=b=c" has the level word "b=c" and fails as an unknown level.
  const auto eq = directive.find('=');
  const auto target = trim(directive.substr(0, eq));
  std::optional<Level> level;
  if (eq == std::string_view::npos) {
    if ((level = parse_level(target))) {
      f.default_ = *level;
      return {};
    }
    level = Level::Trace;
  } else {
    const auto word = trim(directive.substr(eq + 1));
    level = parse_level(word);
    // The level is judged before the target: "=foo" reports an unknown level, "=debug" a missing
    // target.
    if (!level) return fail(FilterErrorKind::UnknownLevel, word);
  }
  if (target.empty()) return fail(FilterErrorKind::EmptyTarget, target);
  if (!valid_target(target)) return fail(FilterErrorKind::InvalidTarget, target);
  // A later directive for the same target replaces the earlier one.
  const auto same =
      std::find_if(f.directives_.begin(), f.directives_.end(), [&](const Directive& d) { return d.target == target; });
  if (same != f.directives_.end()) {
    same->level = *level;
  } else {
    f.directives_.push_back(Directive{std::string(target), *level});
  }
  return {};
}

// Longest target first, so that the first match in threshold is the most specific. Must run after
// the last add. Equal lengths can't compete: two prefixes of one target with the same length are
// the same text, and add keeps one entry per target.
void Filter::finish() {
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    const auto comma = text.find(',');
    // Empty pieces are skipped, so "info,,corvane=debug," is accepted. The first bad directive
    // discards the whole filter.
    if (const auto d = trim(text.substr(0, comma)); !d.empty()) {
      if (auto r = add(f, d); !r) return std::unexpected(std::move(r.error()));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  f.finish();
  return f;
}

Filter::Lenient Filter::parse_lenient(std::string_view text) {
  Lenient out;
  while (true) {
    const auto comma = text.find(',');
    if (const auto d = trim(text.substr(0, comma)); !d.empty()) {
      // Unlike parse, keeps the good directives and collects the errors in text order.
      if (auto r = add(out.filter, d); !r) out.skipped.push_back(std::move(r.error()));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  out.filter.finish();
  return out;
}

Level Filter::threshold(std::string_view target) const noexcept {
  // With "corvane=info,corvane::log=debug", target "corvane::log::x" meets the longer directive
  // first and gets Debug, "corvane::net" gets Info, and "other" falls through to the default.
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return default_;
}

// ---- context ---------------------------------------------------------------

Context::Context(std::string_view name, std::initializer_list<Field> fields) {
  // The text is rendered once here and reused for each event: `conn{id=7 peer=x}:` with fields,
  // `conn:` without.
  fmt::memory_buffer out;
  out.append(name);
  if (fields.size() != 0) {
    out.push_back('{');
    append_fields(out, fields, false);
    out.push_back('}');
  }
  out.push_back(':');
  text_.assign(out.data(), out.size());
}

// ---- process-wide entry points ---------------------------------------------

namespace detail {

std::atomic<std::uint64_t> generation{0};

bool site_refresh(Site& site, std::string_view target, Level level) noexcept {
  const Installed& c = current();
  const Level threshold = c.filter.threshold(target);
  // Packs both values into one atomic word, the threshold in the low 8 bits: generation 3 with a
  // threshold of numeric value 2 is stored as 0x302. The generation comes from the node just read,
  // not from the global counter, so a publish in between can't label an old threshold as new.
  site.state.store((c.generation << 8) | static_cast<std::uint64_t>(threshold), std::memory_order_relaxed);
  // Off is excluded by name because it would otherwise pass the comparison, even against a
  // threshold of Off.
  return level != Level::Off && level >= threshold;
}

}  // namespace detail

// Searches the current filter on each call and caches nothing, unlike site_refresh.
bool enabled(std::string_view target, Level level) noexcept { return current().filter.enabled(target, level); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  write_event(nullptr, level, target, message, fields);
}

void emit(const Context& context, Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  write_event(&context, level, target, message, fields);
}

// A null context gives the same line as the overload without one.
void emit(const Context* context, Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  write_event(context, level, target, message, fields);
}

bool init_from_env(std::string_view default_filter) {
  std::lock_guard lock(g_install_mutex);
  // False means an earlier init_from_env or set_filter has already decided, and nothing changes.
  // True doesn't mean the variable was used; the default may have replaced it.
  if (g_explicit) return false;
  g_explicit = true;
  // The caller's own default stands in for a bad variable without a word
  // about it (the compatibility logging set-up promises that).
  install_from_env(default_filter, false);
  return true;
}

bool set_filter(std::string_view spec) {
  // Parsed before the lock is taken, so a bad spec leaves the current filter alone. The check for
  // misspelt levels isn't made here: "verbose" is accepted as a target.
  auto f = Filter::parse(spec);
  if (!f) return false;
  std::lock_guard lock(g_install_mutex);
  if (g_current.load(std::memory_order_relaxed) == nullptr) {
    // If this is the first installation, install_from_env has not run to choose the colour, and
    // without this it would stay off.
    g_colour.store(colour_from_env(), std::memory_order_relaxed);
  }
  g_explicit = true;
  publish(std::move(*f));
  return true;
}

void set_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_sink_mutex);
  // Deleting under the mutex means no other thread is still inside the old sink. An empty function
  // removes the sink and sends lines back to stderr.
  delete g_sink;
  g_sink = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

}  // namespace corvane::log
