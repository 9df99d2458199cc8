#include "embed/chain_redact.hpp"

#include "uri/redact.hpp"
#include "uri/uri.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::embed {

using uri::last_userinfo_at;
using uri::replace_all;

namespace {

constexpr std::string_view kMaskedUserinfo = "****:****@";

// Segments at every "__" outside square brackets and curly braces.
std::vector<std::string_view> chain_segments(std::string_view text) {
  std::vector<std::string_view> out;
  int square = 0;
  int curly = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '[') {
      ++square;
    } else if (c == ']') {
      square = std::max(0, square - 1);
    } else if (c == '{') {
      ++curly;
    } else if (c == '}') {
      curly = std::max(0, curly - 1);
    } else if (c == '_' && square == 0 && curly == 0 && i + 1 < text.size() && text[i + 1] == '_') {
      out.push_back(text.substr(start, i - start));
      i += 2;
      start = i;
      continue;
    }
    ++i;
  }
  out.push_back(text.substr(start));
  return out;
}

std::string show_segment(std::string_view segment, const SegmentDisplay& display) {
  if (segment.empty()) return {};
  if (display) {
    if (auto shown = display(segment)) return std::move(*shown);
  }
  return redact_segment_text(segment);
}

}  // namespace

std::string redact_segment_text(std::string_view segment) {
  std::string_view suffix;
  if (const auto hash = segment.find('#'); hash != std::string_view::npos) {
    segment = segment.substr(0, hash);
    suffix = "#****";
  }
  if (segment.size() >= 7 && segment.starts_with("unix://")) return "unix://****" + std::string(suffix);

  std::string out;
  if (const auto sep = segment.find("://"); sep != std::string_view::npos) {
    const std::string_view after = segment.substr(sep + 3);
    if (const auto at = last_userinfo_at(after)) {
      out = std::string(segment.substr(0, sep)) + "://" + std::string(kMaskedUserinfo);
      out += after.substr(*at + 1);
    } else {
      out = std::string(segment);
    }
  } else if (const auto at = last_userinfo_at(segment)) {
    out = std::string(kMaskedUserinfo) + std::string(segment.substr(*at + 1));
  } else {
    out = std::string(segment);
  }
  out += suffix;
  return out;
}

std::string redact_chain_text(std::string_view text, const SegmentDisplay& display) {
  std::string out;
  bool first = true;
  for (std::string_view segment : chain_segments(text)) {
    if (!first) out += "__";
    first = false;
    out += show_segment(segment, display);
  }
  return out;
}

std::string redact_chain_message(std::string_view message, std::string_view raw, const SegmentDisplay& display) {
  std::string out(message);
  replace_all(out, raw, redact_chain_text(raw, display));
  // A message may quote one segment alone; longest first, so a segment that
  // holds another is replaced whole.
  std::vector<std::string_view> segments = chain_segments(raw);
  std::stable_sort(segments.begin(), segments.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view segment : segments) {
    if (segment.empty()) continue;
    const std::string shown = show_segment(segment, display);
    if (shown != segment) replace_all(out, segment, shown);
  }
  return redact_uris_in_text(out);
}

}  // namespace corvane::embed
