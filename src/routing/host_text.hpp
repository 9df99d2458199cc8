#pragma once
// The host texts that host leaves test, built on the stack. Shared by the
// matcher and the rule index so both see exactly the same text.

#include "core/target_addr.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::routing::host_text {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr std::string_view drop_trailing_dot(std::string_view s) noexcept {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Longest IPv6 text is 45 characters ("ffff:...:255.255.255.255").
struct IpText {
  char buf[64];
  std::size_t len = 0;
  std::string_view view() const noexcept { return {buf, len}; }
  void put(char c) noexcept { buf[len++] = c; }
  void put_dec(unsigned v) noexcept {
    auto r = std::to_chars(buf + len, buf + sizeof buf, v);
    len = static_cast<std::size_t>(r.ptr - buf);
  }
  void put_hex(unsigned v) noexcept {
    auto r = std::to_chars(buf + len, buf + sizeof buf, v, 16);
    len = static_cast<std::size_t>(r.ptr - buf);
  }
};

// The standard text passed through normalize_host: a mapped address reads as
// its IPv4 address.
void write_normalized(IpText& out, const core::IpAddr& addr) noexcept;

// normalize_host into a stack buffer for ordinary names; longer ones spill.
class NormalizedHost {
public:
  explicit NormalizedHost(std::string_view host);
  NormalizedHost(const NormalizedHost&) = delete;
  NormalizedHost& operator=(const NormalizedHost&) = delete;
  std::string_view view() const noexcept { return view_; }

private:
  IpText ip_;
  char small_[256];
  std::string big_;
  std::string_view view_;
};

}  // namespace corvane::routing::host_text
