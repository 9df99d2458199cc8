/*
 * Builds the JavaScript text of a proxy auto-configuration script from the PAC settings. The
 * script tests plain host names first, then the direct hosts, then the direct suffixes, and
 * returns the proxy if nothing matched; the first return wins. Configured text goes through
 * escape_js_string before it is placed between quotes.
 */
#include "admin/pac.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace corvane::admin {

std::string escape_js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Each continue here moves the for loop on to the next byte; only the default case goes on to
    // the checks below.
    switch (b) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (b < 0x20) {
      out += fmt::format("\\u{:04x}", b);
      continue;
    }
    // U+2028 and U+2029 end a line in older JavaScript engines.
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        out += last == 0xA8 ? "\\u2028" : "\\u2029";
        // The loop adds the third step, so all three bytes E2 80 A8 are replaced by the one
        // escape. A sequence cut off at the end of the text fails the length check and is copied
        // as it is.
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

namespace {

// The test is pasted in as code, unescaped, and has to index var with i. Sorting a copy makes the
// script independent of the configured order: "b", "a" gives ["a", "b"]. Duplicates stay.
void write_list(std::string& out, std::string_view var, const std::vector<std::string>& entries,
                std::string_view test) {
  std::vector<std::string> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end());
  out += fmt::format("  var {} = [", var);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += escape_js_string(sorted[i]);
    out += '"';
  }
  out += "];\n";
  out += fmt::format("  for (var i = 0; i < {}.length; i++) {{\n", var);
  out += fmt::format("    if ({})\n", test);
  out += "      return \"DIRECT\";\n";
  out += "  }\n";
}

}  // namespace

std::string render_pac_script(const config::PacSettings& pac) {
  std::string out = "function FindProxyForURL(url, host) {\n";
  out += "  if (isPlainHostName(host)) return \"DIRECT\";\n";
  // An empty list emits no code. A direct host "corp.lan" matches itself and "a.corp.lan", while a
  // direct suffix "corp.lan" matches only the latter.
  if (!pac.direct_hosts.empty())
    write_list(out, "directHosts", pac.direct_hosts,
               "host == directHosts[i] || shExpMatch(host, \"*.\" + directHosts[i])");
  if (!pac.direct_suffixes.empty())
    write_list(out, "directSuffixes", pac.direct_suffixes, "shExpMatch(host, \"*.\" + directSuffixes[i])");
  out += "  return \"PROXY ";
  out += escape_js_string(pac.proxy);
  // For proxy "p:8080" the last return is "PROXY p:8080; DIRECT" with the fallback and "PROXY
  // p:8080" without it.
  out += pac.direct_fallback ? "; DIRECT\";\n" : "\";\n";
  out += "}\n";
  return out;
}

}  // namespace corvane::admin
