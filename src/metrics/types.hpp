#pragma once
// The metric kinds of the hub: counters, gauges and labelled families of
// either, and the ordered registry they are rendered from. Counters and
// gauges are single atomics; a family keeps its members under a read/write
// lock that recording takes only to find or create a member.

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::metrics {

enum class MetricType : std::uint8_t { Counter, Gauge };

std::string_view metric_type_name(MetricType t) noexcept;

// A registered metric writes its own sample lines under the family name.
class Metric {
public:
  virtual ~Metric() = default;
  virtual MetricType type() const noexcept = 0;
  virtual void encode(std::string& out, std::string_view name) const = 0;
};

// ---- text helpers shared by the kinds --------------------------------------

// Writes a label value with backslash, double quote and line feed escaped.
void append_escaped(std::string& out, std::string_view value);
// Writes `{n1="v1",n2="v2"}`.
template <std::size_t N>
void append_labels(std::string& out, const std::array<std::string_view, N>& names,
                   const std::array<std::string_view, N>& values) {
  out.push_back('{');
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out.push_back(',');
    out.append(names[i]);
    out.append("=\"");
    append_escaped(out, values[i]);
    out.push_back('"');
  }
  out.push_back('}');
}
void append_number(std::string& out, std::uint64_t v);
void append_number(std::string& out, std::int64_t v);

// ---- plain metrics -----------------------------------------------------------

class Counter final : public Metric {
public:
  static constexpr MetricType kType = MetricType::Counter;
  void inc() noexcept { add(1); }
  void add(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

  MetricType type() const noexcept override { return kType; }
  // The registered names already end in "_total"; the sample line adds a
  // second suffix, as scrapers of this system expect.
  void encode(std::string& out, std::string_view name) const override;
  static constexpr std::string_view kSampleSuffix = "_total";
  void append_value(std::string& out) const { append_number(out, get()); }

private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge final : public Metric {
public:
  static constexpr MetricType kType = MetricType::Gauge;
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  void dec() noexcept { value_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

  MetricType type() const noexcept override { return kType; }
  void encode(std::string& out, std::string_view name) const override;
  static constexpr std::string_view kSampleSuffix = "";
  void append_value(std::string& out) const { append_number(out, get()); }

private:
  std::atomic<std::int64_t> value_{0};
};

// The largest value a gauge shows for an unsigned source.
inline constexpr std::int64_t clamp_to_gauge(std::uint64_t v) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

// ---- label sets ----------------------------------------------------------------
// Owned texts, rendered in field order; two sets are one member when every
// field is equal.

struct RouteLabels {
  std::string rule, action, outcome;
  static constexpr std::array<std::string_view, 3> kNames{"rule", "action", "outcome"};
  std::array<std::string_view, 3> values() const { return {rule, action, outcome}; }
  friend auto operator<=>(const RouteLabels&, const RouteLabels&) = default;
};

struct UpstreamLabels {
  std::string upstream_id, group_id;
  static constexpr std::array<std::string_view, 2> kNames{"upstream_id", "group_id"};
  std::array<std::string_view, 2> values() const { return {upstream_id, group_id}; }
  friend auto operator<=>(const UpstreamLabels&, const UpstreamLabels&) = default;
};

struct DecodeErrorLabels {
  std::string kind;
  static constexpr std::array<std::string_view, 1> kNames{"kind"};
  std::array<std::string_view, 1> values() const { return {kind}; }
  friend auto operator<=>(const DecodeErrorLabels&, const DecodeErrorLabels&) = default;
};

struct UpstreamOpenLabels {
  std::string protocol, outcome;
  static constexpr std::array<std::string_view, 2> kNames{"protocol", "outcome"};
  std::array<std::string_view, 2> values() const { return {protocol, outcome}; }
  friend auto operator<=>(const UpstreamOpenLabels&, const UpstreamOpenLabels&) = default;
};

struct UpstreamFailureLabels {
  std::string protocol, reason;
  static constexpr std::array<std::string_view, 2> kNames{"protocol", "reason"};
  std::array<std::string_view, 2> values() const { return {protocol, reason}; }
  friend auto operator<=>(const UpstreamFailureLabels&, const UpstreamFailureLabels&) = default;
};

struct UnsupportedTransportLabels {
  std::string protocol, transport, reason;
  static constexpr std::array<std::string_view, 3> kNames{"protocol", "transport", "reason"};
  std::array<std::string_view, 3> values() const { return {protocol, transport, reason}; }
  friend auto operator<=>(const UnsupportedTransportLabels&, const UnsupportedTransportLabels&) = default;
};

struct H2StreamLabels {
  std::string upstream_id, outcome;
  static constexpr std::array<std::string_view, 2> kNames{"upstream_id", "outcome"};
  std::array<std::string_view, 2> values() const { return {upstream_id, outcome}; }
  friend auto operator<=>(const H2StreamLabels&, const H2StreamLabels&) = default;
};

// ---- labelled families -----------------------------------------------------------

// Members appear the first time their label set is recorded and stay.
template <class Labels, class M>
class Family final : public Metric {
public:
  // Runs fn on the member of `labels`, creating it at zero when missing.
  template <class Fn>
  void with(Labels labels, Fn&& fn) {
    {
      std::shared_lock read(mutex_);
      if (auto it = members_.find(labels); it != members_.end()) {
        fn(it->second);
        return;
      }
    }
    std::unique_lock write(mutex_);
    auto [it, inserted] = members_.try_emplace(std::move(labels));
    (void)inserted;
    fn(it->second);
  }

  // The member's value, or nothing when it was never recorded.
  template <class Fn>
  bool read(const Labels& labels, Fn&& fn) const {
    std::shared_lock lock(mutex_);
    auto it = members_.find(labels);
    if (it == members_.end()) return false;
    fn(it->second);
    return true;
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return members_.size();
  }

  MetricType type() const noexcept override { return M::kType; }

  void encode(std::string& out, std::string_view name) const override {
    std::shared_lock lock(mutex_);
    for (const auto& [labels, metric] : members_) {
      out.append(name);
      out.append(M::kSampleSuffix);
      append_labels(out, Labels::kNames, labels.values());
      out.push_back(' ');
      metric.append_value(out);
      out.push_back('\n');
    }
  }

private:
  mutable std::shared_mutex mutex_;
  std::map<Labels, M> members_;  // node-based: members never move
};

// The families' types as the family table names them (one argument each).
template <class Labels>
using CounterFamily = Family<Labels, Counter>;
template <class Labels>
using GaugeFamily = Family<Labels, Gauge>;

// ---- registry ------------------------------------------------------------------------

struct Descriptor {
  std::string name;
  std::string help;  // ends with a period
};

// Families in registration order; rendering walks them in that order.
class Registry {
public:
  struct Entry {
    Descriptor descriptor;
    std::shared_ptr<const Metric> metric;
  };

  // Registers `metric` under `name` with `help` (given without its period)
  // and hands the same object back as the recording handle.
  template <class M>
  std::shared_ptr<M> add(std::string_view name, std::string_view help, std::shared_ptr<M> metric) {
    entries_.push_back(Entry{Descriptor{std::string(name), std::string(help) + "."}, metric});
    return metric;
  }

  const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
  std::vector<Entry> entries_;
};

}  // namespace corvane::metrics
