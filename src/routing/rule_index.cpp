#include "routing/rule_index.hpp"

#include "routing/host_text.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::routing {

namespace {

using host_text::ascii_lower;
using host_text::drop_trailing_dot;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kPortCount = 65536;
// Per pattern set; the automaton's state cache takes what the program leaves.
constexpr std::int64_t kRegexSetMemory = std::int64_t{32} << 20;

// Lowest rule position for a folded host text, as an exact name and as a
// suffix.
struct HostEntry {
  std::uint32_t exact = kNone;
  std::uint32_t suffix = kNone;
};

// Open-addressed table from folded host text to its entry. Keys are hashed
// from their last byte backwards, so one pass over a host yields the hash of
// each of its suffixes.
class HostTable {
public:
  static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;
  static std::uint64_t step(std::uint64_t h, char c) noexcept {
    return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  static std::uint64_t hash_of(std::string_view key) noexcept {
    std::uint64_t h = kSeed;
    for (auto it = key.rbegin(); it != key.rend(); ++it) h = step(h, *it);
    return h;
  }

  HostTable() = default;
  explicit HostTable(const std::unordered_map<std::string, HostEntry>& entries) {
    if (entries.empty()) return;
    std::size_t capacity = 16;
    while (capacity < 2 * entries.size()) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (const auto& [key, entry] : entries) {
      const std::uint64_t h = hash_of(key);
      std::size_t i = spread(h) & mask_;
      while (slots_[i].len != kEmpty) i = (i + 1) & mask_;
      slots_[i] = Slot{h, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size()), entry};
      keys_ += key;
    }
  }

  bool empty() const noexcept { return slots_.empty(); }

  // `hash` is hash_of(key).
  const HostEntry* find(std::string_view key, std::uint64_t hash) const noexcept {
    for (std::size_t i = spread(hash) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.len == kEmpty) return nullptr;
      if (s.hash == hash && s.len == key.size() && std::string_view(keys_).substr(s.offset, s.len) == key) {
        return &s.entry;
      }
    }
  }

private:
  static constexpr std::uint32_t kEmpty = kNone;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t len = kEmpty;
    HostEntry entry;
  };
  static std::size_t spread(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(h ^ (h >> 33));
  }

  std::vector<Slot> slots_;  // at most half full, so every probe ends
  std::string keys_;
  std::size_t mask_ = 0;
};

struct V6Key {
  std::array<std::uint8_t, 16> bytes{};  // masked to the prefix
  std::uint8_t prefix = 0;
  friend bool operator==(const V6Key&, const V6Key&) = default;
};

struct V6Hash {
  std::size_t operator()(const V6Key& k) const noexcept {
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | k.bytes[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | k.bytes[i];
    std::uint64_t h = (hi ^ (std::uint64_t{k.prefix} << 56)) * 0x9e3779b97f4a7c15ULL;
    h ^= lo + 0x632be59bd9b4e019ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

std::uint32_t v4_mask(unsigned prefix) noexcept { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

std::uint64_t v4_key(std::uint32_t addr, unsigned prefix) noexcept {
  return (std::uint64_t{prefix} << 32) | (addr & v4_mask(prefix));
}

std::uint32_t v4_number(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

V6Key v6_key(const std::array<std::uint8_t, 16>& addr, unsigned prefix) noexcept {
  V6Key k;
  k.prefix = static_cast<std::uint8_t>(prefix);
  unsigned bits = prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    k.bytes[i] = static_cast<std::uint8_t>(addr[i] & (0xff << (8 - take)));
    bits -= take;
  }
  return k;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) noexcept {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

bool utf8_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string fold(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_folded(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return ascii_lower(c) == c; });
}

// Host patterns are compiled by compile_regex with the engine's defaults;
// only those share one set's syntax. Memory and logging do not change what
// matches.
bool default_syntax(const re2::RE2::Options& o) {
  const re2::RE2::Options d;
  return o.encoding() == d.encoding() && o.posix_syntax() == d.posix_syntax() &&
         o.longest_match() == d.longest_match() && o.literal() == d.literal() && o.never_nl() == d.never_nl() &&
         o.dot_nl() == d.dot_nl() && o.never_capture() == d.never_capture() &&
         o.case_sensitive() == d.case_sensitive() && o.perl_classes() == d.perl_classes() &&
         o.word_boundary() == d.word_boundary() && o.one_line() == d.one_line();
}

// A domain with one trailing "." dropped and ASCII letters lower-cased, or an
// IP target's normalized text: what exact and suffix tests compare against.
class FoldedHost {
public:
  explicit FoldedHost(const core::TargetHost& host) {
    if (host.is_ip()) {
      host_text::write_normalized(ip_, host.ip());
      view_ = ip_.view();
      return;
    }
    const std::string_view name = drop_trailing_dot(host.domain());
    char* out = small_;
    if (name.size() > sizeof small_) {
      big_.resize(name.size());
      out = big_.data();
    }
    for (std::size_t i = 0; i < name.size(); ++i) out[i] = ascii_lower(name[i]);
    view_ = std::string_view(out, name.size());
  }
  FoldedHost(const FoldedHost&) = delete;
  FoldedHost& operator=(const FoldedHost&) = delete;
  std::string_view view() const noexcept { return view_; }

private:
  host_text::IpText ip_;
  char small_[256];
  std::string big_;
  std::string_view view_;
};

// Text a host pattern searches: the normalized host.
class PatternHost {
public:
  explicit PatternHost(const core::TargetHost& host) {
    if (host.is_ip()) {
      host_text::write_normalized(ip_, host.ip());
      view_ = ip_.view();
    } else {
      name_.emplace(host.domain());
      view_ = name_->view();
    }
  }
  std::string_view view() const noexcept { return view_; }

private:
  host_text::IpText ip_;
  std::optional<host_text::NormalizedHost> name_;
  std::string_view view_;
};

struct PatternSet {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<std::uint32_t> rules;  // rule position of each pattern, ascending
};

}  // namespace

struct RuleIndex::Tables {
  std::uint32_t first_always = kNone;
  HostTable hosts;
  std::unordered_map<std::uint64_t, std::uint32_t> v4;  // v4_key -> lowest position
  std::vector<std::uint8_t> v4_prefixes;                // distinct lengths in v4
  std::unordered_map<V6Key, std::uint32_t, V6Hash> v6;
  std::vector<std::uint8_t> v6_prefixes;
  std::vector<std::uint32_t> ports;      // kPortCount entries when any port rule exists
  std::vector<PatternSet> pattern_sets;  // in rule order, disjoint
  std::vector<std::uint32_t> in_order;   // rules no table covers, ascending

  std::uint32_t host_lookup(const core::TargetHost& host) const;
  std::uint32_t cidr_lookup(const core::IpAddr& addr) const;
  std::uint32_t pattern_lookup(std::span<const CompiledRule> rules, const RouteContext& ctx, std::uint32_t limit) const;

  class Builder;
};

class RuleIndex::Tables::Builder {
public:
  explicit Builder(Tables& t) : t_(t) {}

  void add(const CompiledRule& rule, std::uint32_t pos) {
    const MatchExpr& m = rule.matcher;
    switch (m.kind()) {
      case MatchKind::Always: t_.first_always = std::min(t_.first_always, pos); return;
      case MatchKind::HostExact:
        // An IP target is compared byte for byte, so only a text already in
        // folded form can share the folded table.
        if (!is_folded(m.text())) break;
        lower(hosts_[m.text()].exact, pos);
        return;
      case MatchKind::HostSuffix: lower(hosts_[fold(drop_trailing_dot(m.text()))].suffix, pos); return;
      case MatchKind::HostRegex:
        if (!m.regex().ok() || !default_syntax(m.regex().options())) break;
        patterns_.emplace_back(pos, &m.regex());
        return;
      case MatchKind::DestinationCidr: add_network(m.network(), pos); return;
      case MatchKind::DestinationPort:
        // An inverted range warns each time it is tested, so it keeps its place in order.
        if (m.ports().kind() == PortMatcher::Kind::Range && m.ports().end() < m.ports().start()) break;
        add_ports(m.ports(), pos);
        return;
      default: break;
    }
    t_.in_order.push_back(pos);
  }

  void finish() {
    t_.hosts = HostTable(hosts_);
    std::sort(t_.v4_prefixes.begin(), t_.v4_prefixes.end());
    t_.v4_prefixes.erase(std::unique(t_.v4_prefixes.begin(), t_.v4_prefixes.end()), t_.v4_prefixes.end());
    std::sort(t_.v6_prefixes.begin(), t_.v6_prefixes.end());
    t_.v6_prefixes.erase(std::unique(t_.v6_prefixes.begin(), t_.v6_prefixes.end()), t_.v6_prefixes.end());
    for (std::size_t at = 0; at < patterns_.size(); at += RuleIndex::kRegexSetSize) {
      const std::size_t end = std::min(patterns_.size(), at + RuleIndex::kRegexSetSize);
      add_pattern_set(std::span(patterns_).subspan(at, end - at));
    }
    std::sort(t_.in_order.begin(), t_.in_order.end());
  }

private:
  static void lower(std::uint32_t& slot, std::uint32_t pos) { slot = std::min(slot, pos); }

  void add_network(const IpNetwork& net, std::uint32_t pos) {
    if (net.v6) {
      auto [it, fresh] = t_.v6.try_emplace(v6_key(net.bytes, net.prefix), pos);
      if (!fresh) lower(it->second, pos);
      t_.v6_prefixes.push_back(net.prefix);
    } else {
      auto [it, fresh] = t_.v4.try_emplace(v4_key(v4_number(net.bytes.data()), net.prefix), pos);
      if (!fresh) lower(it->second, pos);
      t_.v4_prefixes.push_back(net.prefix);
    }
  }

  // Rules arrive in order, so a port already taken keeps its lower position;
  // `next_free_` skips taken ports, so ranges cost no more than the ports
  // they newly take.
  void add_ports(const PortMatcher& m, std::uint32_t pos) {
    if (t_.ports.empty()) {
      t_.ports.assign(kPortCount, kNone);
      next_free_.resize(kPortCount + 1);
      for (std::size_t p = 0; p <= kPortCount; ++p) next_free_[p] = static_cast<std::uint32_t>(p);
    }
    switch (m.kind()) {
      case PortMatcher::Kind::Single: take(m.port(), pos); return;
      case PortMatcher::Kind::Set:
        for (auto p : m.set()) take(p, pos);
        return;
      case PortMatcher::Kind::Range:
        for (std::uint32_t p = free_from(m.start()); p <= m.end(); p = free_from(p)) take(p, pos);
        return;
    }
  }

  void take(std::uint32_t port, std::uint32_t pos) {
    if (t_.ports[port] != kNone) return;
    t_.ports[port] = pos;
    next_free_[port] = port + 1;
  }

  std::uint32_t free_from(std::uint32_t p) {
    while (next_free_[p] != p) {
      next_free_[p] = next_free_[next_free_[p]];
      p = next_free_[p];
    }
    return p;
  }

  void add_pattern_set(std::span<const std::pair<std::uint32_t, const re2::RE2*>> patterns) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kRegexSetMemory);
    PatternSet ps;
    ps.set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    for (const auto& [pos, re] : patterns) {
      if (ps.set->Add(re->pattern(), nullptr) < 0) {
        t_.in_order.push_back(pos);
        continue;
      }
      ps.rules.push_back(pos);
    }
    if (ps.rules.empty()) return;
    if (!ps.set->Compile()) {
      // Too large to compile: these rules keep their place in order instead.
      t_.in_order.insert(t_.in_order.end(), ps.rules.begin(), ps.rules.end());
      return;
    }
    t_.pattern_sets.push_back(std::move(ps));
  }

  Tables& t_;
  std::unordered_map<std::string, HostEntry> hosts_;
  std::vector<std::pair<std::uint32_t, const re2::RE2*>> patterns_;
  std::vector<std::uint32_t> next_free_;
};

RuleIndex::RuleIndex(std::span<const CompiledRule> rules) {
  // Positions are 32-bit; a list that long is left to the plain walk.
  if (rules.size() >= kNone) return;
  auto t = std::make_shared<Tables>();
  Tables::Builder b(*t);
  for (std::size_t i = 0; i < rules.size(); ++i) b.add(rules[i], static_cast<std::uint32_t>(i));
  b.finish();
  tables_ = std::move(t);
}

std::uint32_t RuleIndex::Tables::host_lookup(const core::TargetHost& host) const {
  const FoldedHost folded(host);
  const std::string_view h = folded.view();
  std::uint32_t best = kNone;
  std::uint64_t hash = HostTable::kSeed;
  // Walking back from the end, `hash` is always that of h.substr(i + 1). A
  // suffix holds from a label boundary that does not split a character.
  for (std::size_t i = h.size(); i-- > 0;) {
    if (h[i] == '.') {
      const std::string_view rest = h.substr(i + 1);
      if (rest.empty() || !utf8_continuation(rest.front())) {
        if (const HostEntry* e = hosts.find(rest, hash)) best = std::min(best, e->suffix);
      }
    }
    hash = HostTable::step(hash, h[i]);
  }
  if (const HostEntry* e = hosts.find(h, hash)) best = std::min({best, e->exact, e->suffix});
  return best;
}

std::uint32_t RuleIndex::Tables::cidr_lookup(const core::IpAddr& addr) const {
  std::uint32_t best = kNone;
  auto v4_from = [&](std::uint32_t a) {
    for (auto p : v4_prefixes) {
      if (auto it = v4.find(v4_key(a, p)); it != v4.end()) best = std::min(best, it->second);
    }
  };
  if (addr.is_v4()) {
    if (!v4.empty()) v4_from(addr.to_v4().to_uint());
    return best;
  }
  const auto b = addr.to_v6().to_bytes();
  // A mapped address is tested as its IPv4 address too.
  if (!v4.empty() && is_v4_mapped(b)) v4_from(v4_number(b.data() + 12));
  for (auto p : v6_prefixes) {
    if (auto it = v6.find(v6_key(b, p)); it != v6.end()) best = std::min(best, it->second);
  }
  return best;
}

std::uint32_t RuleIndex::Tables::pattern_lookup(std::span<const CompiledRule> rules, const RouteContext& ctx,
                                                std::uint32_t limit) const {
  const PatternHost host(ctx.target.host);
  const re2::StringPiece text(host.view().data(), host.view().size());
  // One list per thread: the decision path takes no lock and, after warm-up,
  // no allocation of its own.
  thread_local std::vector<int> hits;
  for (const auto& ps : pattern_sets) {
    if (ps.rules.front() >= limit) break;
    re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
    // The first call stops at any match; only a set that matched is asked which.
    bool matched = ps.set->Match(text, nullptr, &error);
    if (matched) matched = ps.set->Match(text, &hits, &error);
    if (matched) {
      std::uint32_t best = kNone;
      for (int h : hits) best = std::min(best, ps.rules[static_cast<std::size_t>(h)]);
      // Later sets hold later rules only.
      return std::min(best, limit);
    }
    if (error.kind != re2::RE2::Set::kNoError) {
      // The automaton gave up on this text: test the set's rules one by one.
      for (auto pos : ps.rules) {
        if (pos >= limit) break;
        if (evaluate_match(rules[pos].matcher, ctx)) return pos;
      }
    }
  }
  return limit;
}

std::size_t RuleIndex::first_match(std::span<const CompiledRule> rules, const RouteContext& ctx) const {
  if (!tables_) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (evaluate_match(rules[i].matcher, ctx)) return i;
    }
    return rules.size();
  }
  const Tables& t = *tables_;
  const auto& target = ctx.target;
  // A table is asked only while it could still name an earlier rule, and
  // the request's facts are read only for a table that is asked.
  std::uint32_t best = t.first_always;
  if (best > 0 && !t.hosts.empty()) best = std::min(best, t.host_lookup(target.host));
  if (best > 0 && (!t.v4.empty() || !t.v6.empty()) && target.host.is_ip()) {
    best = std::min(best, t.cidr_lookup(target.host.ip()));
  }
  if (best > 0 && !t.ports.empty()) best = std::min(best, t.ports[target.port]);
  if (!t.pattern_sets.empty() && t.pattern_sets.front().rules.front() < best) {
    best = t.pattern_lookup(rules, ctx, best);
  }
  // Rules no table covers keep their order before the best candidate.
  for (auto pos : t.in_order) {
    if (pos >= best) break;
    if (evaluate_match(rules[pos].matcher, ctx)) return pos;
  }
  return best == kNone ? rules.size() : best;
}

}  // namespace corvane::routing
